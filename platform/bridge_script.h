#pragma once
// The page's side of the command bridge (platform/bridge.h reads what it sends): the scripts
// injected into the top frame of the application's own pages. The relay talks to a native
// message handler that answers each message with a promise.
#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

#include "platform/bridge.h"

namespace quenda {

// The length of a text constant: a string literal, or an array that a function below made.
template <class T>
struct TextLength;
template <std::size_t N>
struct TextLength<char[N]> {
    static constexpr std::size_t value = N - 1;
};
template <std::size_t N>
struct TextLength<std::array<char, N>> {
    static constexpr std::size_t value = N - 1;
};

// The texts one after the other, as one constant.
template <class... Parts>
consteval std::array<char, (TextLength<Parts>::value + ... + 1)> join_script(const Parts&... parts) {
    std::array<char, (TextLength<Parts>::value + ... + 1)> out{};
    std::size_t at = 0;
    ((std::copy_n(std::data(parts), TextLength<Parts>::value, out.begin() + at), at += TextLength<Parts>::value), ...);
    return out;
}

// The decimal digits of N, as a text constant.
template <std::size_t N>
consteval auto decimal_text() {
    constexpr std::size_t digits = [] {
        std::size_t count = 1;
        for (std::size_t rest = N; rest >= 10; rest /= 10) ++count;
        return count;
    }();
    std::array<char, digits + 1> out{};
    std::size_t rest = N;
    for (std::size_t i = digits; i > 0; --i, rest /= 10) out[i - 1] = char('0' + rest % 10);
    return out;
}

// The relay runs in a script world of this name and posts to the message handler of this name,
// both registered by the transport.
inline constexpr const char* kBridgeWorld = "quenda-bridge";
inline constexpr char kBridgeHandlerName[] = "quenda";

// The opening of both scripts below. They dispatch their texts on the document from one event
// object per type, filled anew for each text: a fresh event per call cost as much as the rest
// of the relay. A new one only while that one is being dispatched (a listener calling again).
inline constexpr char kBridgeEventSender[] = R"JS((() => {
  const eventSender = (type) => {
    const event = new CustomEvent(type);
    let dispatching = false;
    return (detail) => {
      if (dispatching) {
        document.dispatchEvent(new CustomEvent(type, { detail }));
        return;
      }
      dispatching = true;
      try {
        event.initCustomEvent(type, false, false, detail);
        document.dispatchEvent(event);
      } finally {
        dispatching = false;
      }
    };
  };)JS";

// Runs in the bridge's own script world, where the native message handler lives. Page
// scripts cannot reach this world; they talk to it through DOM events carrying JSON text.
inline constexpr auto kBridgeRelayScriptText =
    join_script(kBridgeEventSender, "\n  const maxMessageUnits = ", decimal_text<kMaxBridgeMessageUnits>(),
                ", cutUnits = ", decimal_text<kBridgeCutUnits>(), ";",
                "\n  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.",
                kBridgeHandlerName, ";", R"JS(
  if (!handler) return;
  const send = eventSender('__quenda_reply');
  document.addEventListener('__quenda_invoke', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    // The shell answers through the reply's error text: {"id":…,"ok":…} or {"id":…,"err":…}.
    const forward = (answer) => {
      let detail = String(answer && answer.message !== undefined ? answer.message : answer);
      if (!detail.startsWith('{"id":')) detail = JSON.stringify({ id: parseInt(text, 10), err: detail });
      send(detail);
    };
    // A text longer than the shell takes is refused for its length alone: only its head, which
    // gives the answer, crosses (as an array of one string).
    const message = text.length > maxMessageUnits ? [text.slice(0, cutUnits)] : text;
    handler.postMessage(message).then(forward, forward);
  });
})();)JS");
inline constexpr const char* kBridgeRelayScript = kBridgeRelayScriptText.data();

// Runs in the page's world: window.__QUENDA__ with invoke() and listen(), and the standard
// Notification interface routed through the notification commands.
inline constexpr auto kBridgePageScriptText = join_script(kBridgeEventSender, R"JS(
  if (window.__QUENDA__) return;
  let nextId = 1;
  const pending = new Map();
  const handlers = new Map();
  document.addEventListener('__quenda_reply', (event) => {
    let message;
    try { message = JSON.parse(event.detail); } catch (_) { return; }
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (Object.prototype.hasOwnProperty.call(message, 'ok')) call.resolve(message.ok);
    else call.reject(message.err);
  });
  const send = eventSender('__quenda_invoke');
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    let body;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) body = 'raw';
      else body = JSON.stringify(args === undefined ? {} : args);
      if (body === undefined) body = 'null';
    } catch (error) { reject(String(error)); return; }
    pending.set(id, { resolve, reject });
    send(id + '\n' + JSON.stringify(String(cmd)) + '\n' + body);
  });
  const unlisten = (event, id) => {
    handlers.delete(id);
    return invoke('plugin:event|unlisten', { event, eventId: id });
  };
  const listen = (event, handler) => {
    const id = nextId++;
    handlers.set(id, { event, handler });
    return invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id })
      .then(() => () => unlisten(event, id), (error) => { handlers.delete(id); throw error; });
  };
  Object.defineProperty(window, '__QUENDA_EVENT__', {
    value: (event, payloadText) => {
      const payload = JSON.parse(payloadText);
      for (const [id, entry] of handlers) {
        if (entry.event !== event) continue;
        try { entry.handler({ event, id, payload }); } catch (error) { console.error(error); }
      }
    },
  });
  Object.defineProperty(window, '__QUENDA__', { value: Object.freeze({ invoke, listen }) });

  class ShellNotification {
    static get permission() { return 'granted'; }
    static requestPermission() { return invoke('plugin:notification|request_permission', {}); }
    constructor(title, options = {}) {
      this.title = String(title);
      this.body = options.body === undefined ? '' : String(options.body);
      invoke('plugin:notification|notify', { options: { title: this.title, body: this.body } }).catch(() => {});
    }
    close() {}
  }
  try { Object.defineProperty(window, 'Notification', { value: ShellNotification, configurable: true }); } catch (_) {}
})();)JS");
inline constexpr const char* kBridgePageScript = kBridgePageScriptText.data();

}  // namespace quenda
