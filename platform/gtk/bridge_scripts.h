#pragma once
// Scripts injected into the top frame of the application's own pages.

namespace quenda::gtk {

// Runs in the bridge's own script world, where the native message handler lives. Page
// scripts cannot reach this world; they talk to it through DOM events carrying JSON text.
inline constexpr const char* kBridgeRelayScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quenda;
  if (!handler) return;
  const reply = new CustomEvent('__quenda_reply');
  let replying = false;
  const send = (detail) => {
    // One event object, filled anew for each answer: a new one per answer costs as much as the
    // rest of the relay. A new one only while it is being dispatched.
    if (replying) {
      document.dispatchEvent(new CustomEvent('__quenda_reply', { detail }));
      return;
    }
    replying = true;
    try {
      reply.initCustomEvent('__quenda_reply', false, false, detail);
      document.dispatchEvent(reply);
    } finally {
      replying = false;
    }
  };
  document.addEventListener('__quenda_invoke', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    // The shell answers through the reply's error text: {"id":…,"ok":…} or {"id":…,"err":…}.
    const forward = (answer) => {
      let detail = String(answer && answer.message !== undefined ? answer.message : answer);
      if (!detail.startsWith('{"id":')) detail = JSON.stringify({ id: parseInt(text, 10), err: detail });
      send(detail);
    };
    handler.postMessage(text).then(forward, forward);
  });
})();)JS";

// Runs in the page's world: window.__QUENDA__ with invoke() and listen(), and the standard
// Notification interface routed through the notification commands.
inline constexpr const char* kBridgePageScript = R"JS((() => {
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
  const request = new CustomEvent('__quenda_invoke');
  let sending = false;
  const send = (detail) => {
    // As in the relay: one event object, a new one only while it is being dispatched.
    if (sending) {
      document.dispatchEvent(new CustomEvent('__quenda_invoke', { detail }));
      return;
    }
    sending = true;
    try {
      request.initCustomEvent('__quenda_invoke', false, false, detail);
      document.dispatchEvent(request);
    } finally {
      sending = false;
    }
  };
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
})();)JS";

}  // namespace quenda::gtk
