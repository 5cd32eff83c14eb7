// Thin layer over the shell's bridge: every call is recorded in window.__STANDIN__.log so
// end-to-end tests can read what the page asked and what came back.

const LOG_LIMIT = 1000;
export const NO_BRIDGE = "not running inside the shell";

const standin = (window.__STANDIN__ = window.__STANDIN__ || {});
standin.log = standin.log || [];
standin.events = standin.events || [];
standin.actions = standin.actions || [];
let seq = 0;

export function bridge() {
  const q = window.__QUENDA__;
  return q && typeof q.invoke === "function" ? q : null;
}

function remember(list, entry) {
  list.push(entry);
  // Keep memory flat on long runs (the update poll adds one entry a second).
  if (list.length > LOG_LIMIT) list.splice(0, list.length - LOG_LIMIT);
}

export function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

export function showStatus(text, kind = "info") {
  const el = document.getElementById("status-line");
  if (!el) return;
  el.textContent = text;
  el.dataset.kind = kind;
  if (kind === "error") standin.lastError = text;
}

// quiet: a failure is expected (a refused window call) and is only logged.
export async function invoke(name, args = {}, { quiet = false } = {}) {
  const entry = { seq: ++seq, name, args };
  remember(standin.log, entry);
  const q = bridge();
  try {
    if (!q) throw NO_BRIDGE;
    const value = await q.invoke(name, args);
    entry.ok = true;
    entry.value = value === undefined ? null : value;
    return entry.value;
  } catch (e) {
    const error = errorText(e);
    entry.ok = false;
    entry.error = error;
    if (!quiet) showStatus(`${name}: ${error}`, "error");
    throw error;
  }
}

// Resolves to an unlisten function, or null when there is nothing to listen on.
export async function listen(event, handler) {
  const q = bridge();
  if (!q || typeof q.listen !== "function") {
    showStatus(`listen ${event}: ${NO_BRIDGE}`, "error");
    return null;
  }
  try {
    return await q.listen(event, (message) => {
      remember(standin.events, { event, payload: message ? message.payload : undefined });
      handler(message);
    });
  } catch (e) {
    showStatus(`listen ${event}: ${errorText(e)}`, "error");
    return null;
  }
}

export function recordAction(action) {
  remember(standin.actions, action);
}
