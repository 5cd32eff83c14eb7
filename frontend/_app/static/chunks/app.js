// Stand-in front end: exercises every desktop command and event of the shell.
import { bridge, invoke, listen, showStatus, errorText, recordAction, NO_BRIDGE } from "./bridge.js";

const $ = (id) => document.getElementById(id);
const root = document.documentElement;
const standin = window.__STANDIN__;
const ignore = () => {};

function setResult(el, text, state) {
  el.textContent = text;
  el.dataset.state = state;
}

// ---------------------------------------------------------------------------------------------
// Routes: /, /sessions, /sessions/<id>, /settings. The shell answers unknown paths with
// index.html, so anything else lands here and gets the not-found view.

const TITLES = { home: "Quenda Code", sessions: "Quenda Code — Sessions", settings: "Quenda Code — Settings" };
let currentPath = location.protocol === "file:" ? "/" : location.pathname;
let lastTitle = null;

function decodeSegment(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

function parseRoute(pathname) {
  let p = pathname.replace(/\/+$/, "") || "/";
  if (p === "/index.html") p = "/";
  if (p === "/") return { view: "home" };
  if (p === "/sessions" || p === "/settings") return { view: p.slice(1) };
  const m = /^\/sessions\/(.+)$/.exec(p);
  if (m) return { view: "sessions", sessionId: decodeSegment(m[1]) };
  return { view: "not-found" };
}

function navigate(path) {
  if (path === currentPath) return render();
  currentPath = path;
  try {
    history.pushState(null, "", path);
  } catch {
    // file:// pages cannot push other paths; the view still changes.
  }
  render();
}

function render() {
  const route = parseRoute(currentPath);
  root.dataset.route = route.view;
  for (const view of document.querySelectorAll(".view")) view.hidden = view.dataset.view !== route.view;
  for (const link of document.querySelectorAll("#nav a[data-route]")) {
    link.classList.toggle("active", link.dataset.route === route.view);
  }
  if (route.view === "not-found") $("not-found-path").textContent = currentPath;
  if (route.sessionId !== undefined) selectSession(route.sessionId);
  if (route.view === "settings") refreshUpdate();

  const title = TITLES[route.view] || "Quenda Code — Not found";
  document.title = title;
  if (lastTitle !== null && title !== lastTitle && bridge()) {
    invoke("plugin:window|set_title", { value: title }).catch(ignore);
  }
  lastTitle = title;
}

// ---------------------------------------------------------------------------------------------
// Title bar. A press on the drag area starts a native move; the second press of a double
// click toggles maximize instead (the native move can swallow the dblclick event, so the
// press count is the reliable signal; a dblclick that arrives anyway is not counted twice).

let toggledByPressAt = -Infinity;

function toggleMaximizeFromTitle() {
  invoke("plugin:window|internal_toggle_maximize", {}).then(refreshMaximized, ignore);
}

async function refreshMaximized() {
  if (!bridge()) return;
  try {
    const maximized = (await invoke("plugin:window|is_maximized", {})) === true;
    const btn = $("btn-maximize");
    const label = maximized ? "Restore" : "Maximize";
    btn.title = label;
    btn.setAttribute("aria-label", label);
    btn.dataset.maximized = String(maximized);
    btn.textContent = maximized ? "\u2750" : "\u25A1";
  } catch {
    // shown in the status line
  }
}

function wireTitleBar() {
  const drag = $("titlebar-drag");
  drag.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    if (e.detail === 2) {
      toggledByPressAt = performance.now();
      toggleMaximizeFromTitle();
    } else if (e.detail < 2) {
      invoke("plugin:window|start_dragging", {}).catch(ignore);
    }
  });
  drag.addEventListener("dblclick", () => {
    if (performance.now() - toggledByPressAt < 1000) return;
    toggleMaximizeFromTitle();
  });
  $("btn-minimize").addEventListener("click", () => invoke("plugin:window|minimize", {}).catch(ignore));
  $("btn-maximize").addEventListener("click", () =>
    invoke("plugin:window|toggle_maximize", {}).then(refreshMaximized, ignore),
  );
  $("btn-close").addEventListener("click", () => invoke("plugin:window|close", {}).catch(ignore));

  // Maximizing is applied asynchronously by the window manager; the resize that follows is
  // the moment to ask again.
  let pending = false;
  window.addEventListener("resize", () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      refreshMaximized();
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Desktop backend: ask the shell for the endpoint, keep a WebSocket to it, and reconnect with
// backoff. The endpoint is asked for again each time, since a restarted backend listens on a
// new port.

const backend = { endpoint: null, ws: null, retries: 0, hubHealthy: false, hubSessions: null };
const MAX_BACKOFF_MS = 10000;

function setWsState(state, text) {
  const el = $("ws-state");
  el.dataset.state = state;
  el.textContent = text || state;
}

function renderHub() {
  const el = $("hub-health");
  el.dataset.healthy = String(backend.hubHealthy);
  el.textContent = backend.ws ? (backend.hubHealthy ? "healthy" : "unhealthy") : "unknown";
  $("hub-sessions").textContent = backend.hubSessions === null ? "—" : String(backend.hubSessions);
}

function toWebSocketUrl(endpoint) {
  const url = new URL(endpoint.trim());
  if (url.protocol === "http:") url.protocol = "ws:";
  else if (url.protocol === "https:") url.protocol = "wss:";
  if (url.protocol !== "ws:" && url.protocol !== "wss:") throw `unsupported endpoint: ${endpoint}`;
  return url.href;
}

function scheduleReconnect() {
  const delay = Math.min(1000 * 2 ** backend.retries, MAX_BACKOFF_MS);
  backend.retries += 1;
  setWsState("disconnected", `disconnected, retrying in ${delay / 1000} s`);
  setTimeout(connectBackend, delay);
}

async function connectBackend() {
  setWsState("resolving", "waiting for endpoint");
  let endpoint;
  try {
    endpoint = await invoke("get_desktop_backend_endpoint", {});
    if (typeof endpoint !== "string") throw `unexpected endpoint: ${JSON.stringify(endpoint)}`;
  } catch (e) {
    showStatus(`get_desktop_backend_endpoint: ${errorText(e)}`, "error");
    scheduleReconnect();
    return;
  }
  backend.endpoint = endpoint;
  $("endpoint").textContent = endpoint;

  let ws;
  try {
    ws = new WebSocket(toWebSocketUrl(endpoint));
  } catch (e) {
    showStatus(`backend connection: ${errorText(e)}`, "error");
    scheduleReconnect();
    return;
  }
  backend.ws = ws;
  setWsState("connecting");
  ws.addEventListener("open", () => {
    backend.retries = 0;
    setWsState("connected");
    ws.send(JSON.stringify({ type: "hello" }));
  });
  ws.addEventListener("message", (ev) => {
    let msg;
    try {
      msg = JSON.parse(ev.data);
    } catch {
      return; // not ours to understand
    }
    if (!msg || msg.type !== "hub") return;
    backend.hubHealthy = msg.healthy === true;
    backend.hubSessions = Number.isInteger(msg.sessions) && msg.sessions >= 0 ? msg.sessions : null;
    renderHub();
    reportTrayStatus();
  });
  ws.addEventListener("close", () => {
    if (backend.ws !== ws) return;
    backend.ws = null;
    backend.hubHealthy = false;
    backend.hubSessions = null;
    renderHub();
    reportTrayStatus();
    scheduleReconnect();
  });
}

// ---------------------------------------------------------------------------------------------
// Tray status: sent whenever hub health or the running-session count changes. One call at a
// time; changes that arrive meanwhile are folded into the next call.

const tray = { reported: null, inFlight: false, again: false };

async function reportTrayStatus() {
  if (!bridge()) return;
  if (tray.inFlight) {
    tray.again = true;
    return;
  }
  const want = { hubHealthy: backend.hubHealthy, runningSessions: runningSessions() };
  if (tray.reported && tray.reported.hubHealthy === want.hubHealthy && tray.reported.runningSessions === want.runningSessions) {
    return;
  }
  tray.inFlight = true;
  try {
    await invoke("set_tray_status", want);
    tray.reported = want;
  } catch {
    // shown in the status line; the next change tries again
  } finally {
    tray.inFlight = false;
    if (tray.again) {
      tray.again = false;
      reportTrayStatus();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Sessions: local stand-ins, enough to drive the tray count and session notifications.

const sessions = [];
let selectedId = null;
let sessionSerial = 0;

function runningSessions() {
  return sessions.filter((s) => s.running).length;
}

function sessionPath(id) {
  return `/sessions/${encodeURIComponent(id)}`;
}

function newSession() {
  sessionSerial += 1;
  const id = `session-${Date.now().toString(36)}-${sessionSerial}`;
  sessions.push({ id, title: `Session ${sessionSerial}`, running: true });
  renderSessions();
  reportTrayStatus();
  navigate(sessionPath(id));
  return id;
}

function selectSession(id) {
  selectedId = id;
  renderSessions();
}

function renderSessions() {
  const list = $("sessions-list");
  list.replaceChildren();
  for (const s of sessions) {
    const li = document.createElement("li");
    li.dataset.sessionId = s.id;
    li.dataset.running = String(s.running);
    li.classList.toggle("selected", s.id === selectedId);
    const name = document.createElement("button");
    name.type = "button";
    name.className = "session-open";
    name.textContent = s.title;
    name.addEventListener("click", () => navigate(sessionPath(s.id)));
    const meta = document.createElement("span");
    meta.className = "muted";
    meta.textContent = `${s.id} · ${s.running ? "running" : "stopped"}`;
    const stop = document.createElement("button");
    stop.type = "button";
    stop.className = "session-stop";
    stop.textContent = "Stop";
    stop.disabled = !s.running;
    stop.addEventListener("click", () => {
      s.running = false;
      renderSessions();
      reportTrayStatus();
    });
    li.append(name, meta, stop);
    list.append(li);
  }
  const running = runningSessions();
  $("session-count").textContent = String(running);
  $("nav-session-count").textContent = String(running);
  $("sessions-empty").hidden = sessions.length > 0;

  const selected = $("session-selected");
  const known = sessions.find((s) => s.id === selectedId);
  selected.dataset.sessionId = selectedId ?? "";
  if (selectedId === null) selected.textContent = "None";
  else if (known) selected.textContent = `${known.title} (${known.id}) — ${known.running ? "running" : "stopped"}`;
  else selected.textContent = `${selectedId} (not in this window's list)`;
  $("btn-notify").disabled = selectedId === null;
}

async function notifySelected() {
  const result = $("notify-result");
  if (selectedId === null) return setResult(result, "Select a session first", "error");
  const args = { title: $("notify-title").value, body: $("notify-body").value, sessionId: selectedId };
  const sound = $("notify-sound").value;
  if (sound.trim() !== "") args.sound = sound;
  try {
    await invoke("show_session_notification", args);
    setResult(result, `Notification sent for ${selectedId}`, "ok");
  } catch (e) {
    setResult(result, e, "error");
  }
}

// ---------------------------------------------------------------------------------------------
// Desktop actions: the shell signals "desktop-action-pending"; each signal means at least one
// queued action, and one drain takes them all, so signals that arrive during a drain are
// folded into one more drain.

const drain = { running: false, again: false };
const ACTION_LIST_LIMIT = 20;

async function drainActions() {
  if (drain.running) {
    drain.again = true;
    return;
  }
  drain.running = true;
  try {
    do {
      drain.again = false;
      const actions = await invoke("drain_desktop_actions", {});
      if (Array.isArray(actions)) for (const action of actions) handleAction(action);
    } while (drain.again);
  } catch {
    // shown in the status line
  } finally {
    drain.running = false;
  }
}

function listAction(text) {
  const list = $("actions-list");
  const li = document.createElement("li");
  li.textContent = `${new Date().toLocaleTimeString()}  ${text}`;
  list.prepend(li);
  while (list.children.length > ACTION_LIST_LIMIT) list.lastElementChild.remove();
}

function handleAction(action) {
  const type = action && typeof action.type === "string" ? action.type : null;
  const sessionId = action && typeof action.sessionId === "string" ? action.sessionId : undefined;
  recordAction({ type, sessionId });
  listAction(sessionId === undefined ? String(type) : `${type} ${sessionId}`);
  switch (type) {
    case "new-session":
      newSession();
      break;
    case "open-settings":
      navigate("/settings");
      break;
    case "check-for-updates":
      navigate("/settings");
      checkForUpdates(false);
      break;
    case "export-diagnostics":
      navigate("/");
      exportDiagnostics();
      break;
    case "zoom-in":
      setZoom(zoom + ZOOM_STEP);
      break;
    case "zoom-out":
      setZoom(zoom - ZOOM_STEP);
      break;
    case "zoom-reset":
      setZoom(1);
      break;
    case "open-session":
      if (sessionId === undefined) showStatus("open-session action without a session id", "error");
      else navigate(sessionPath(sessionId));
      break;
    default:
      showStatus(`unknown desktop action: ${JSON.stringify(action)}`, "error");
  }
}

// Zoom scales the root font size; every length in the style sheet is in rem.
const ZOOM_STEP = 0.1;
let zoom = 1;

function setZoom(value) {
  zoom = Math.round(Math.min(2, Math.max(0.5, value)) * 10) / 10;
  root.style.fontSize = `${zoom * 100}%`;
  root.dataset.zoom = String(zoom);
  $("zoom-level").textContent = `${Math.round(zoom * 100)}%`;
}

function exportDiagnostics() {
  const report = {
    exportedAt: new Date().toISOString(),
    route: currentPath,
    bridge: Boolean(bridge()),
    endpoint: backend.endpoint,
    connection: $("ws-state").dataset.state,
    hubHealthy: backend.hubHealthy,
    hubSessions: backend.hubSessions,
    runningSessions: runningSessions(),
    update: update.status,
    zoom,
    recentCalls: standin.log.slice(-20),
  };
  standin.diagnostics = report;
  const pre = $("diagnostics");
  pre.textContent = JSON.stringify(report, null, 2);
  pre.hidden = false;
}

// ---------------------------------------------------------------------------------------------
// Workspace folder, application icon, MCP settings.

async function pickWorkspace() {
  const btn = $("btn-pick-workspace");
  const input = $("workspace-initial");
  const result = $("workspace-result");
  const args = { environmentId: "local" };
  if (input.value.trim() !== "") args.initialPath = input.value;
  btn.disabled = true;
  setResult(result, "Waiting for the folder dialog…", "pending");
  try {
    const path = await invoke("pick_workspace_directory", args);
    if (path === null) {
      setResult(result, "cancelled", "cancelled");
    } else {
      setResult(result, String(path), "ok");
      input.value = String(path);
    }
  } catch (e) {
    setResult(result, e, "error");
  } finally {
    btn.disabled = false;
  }
}

async function switchIcon(name) {
  const result = $("icon-result");
  try {
    await invoke("set_app_icon", { icon: name });
    for (const b of document.querySelectorAll("#icon-choices button")) {
      b.setAttribute("aria-pressed", String(b.dataset.icon === name));
    }
    setResult(result, `Icon set to ${name}`, "ok");
  } catch (e) {
    setResult(result, e, "error");
  }
}

async function openMcpSettings() {
  const result = $("mcp-result");
  try {
    setResult(result, String(await invoke("open_mcp_settings_file", {})), "ok");
  } catch (e) {
    setResult(result, e, "error");
  }
}

// ---------------------------------------------------------------------------------------------
// Updates. There is no update event, so the status is polled: every second while a check or
// download runs (for the progress), every ten seconds while the settings are on screen.

const update = { status: null, busy: 0, fastPoll: null, refreshing: false };
const ACTIVE_STATES = new Set(["checking", "downloading"]);

function applyUpdateStatus(s) {
  if (!s || typeof s !== "object" || typeof s.state !== "string") {
    showStatus(`unexpected update status: ${JSON.stringify(s)}`, "error");
    return;
  }
  update.status = s;
  const stateEl = $("update-state");
  stateEl.dataset.state = s.state;
  stateEl.textContent = s.state;
  $("update-version").textContent = s.version ?? "—";
  $("update-error").textContent = s.error ?? "—";
  const bar = $("update-progress");
  const text = $("update-progress-text");
  if (s.state === "downloading") {
    bar.hidden = false;
    if (Number.isInteger(s.progress)) {
      bar.value = s.progress;
      text.textContent = `${s.progress}%`;
    } else {
      bar.removeAttribute("value"); // indeterminate: no announced size
      text.textContent = "size unknown";
    }
  } else {
    bar.hidden = true;
    text.textContent = s.state === "ready" ? "100%" : "—";
  }
  $("btn-update-approve").disabled = !(s.state === "available" || s.state === "error");
  $("btn-update-restart").disabled = s.state !== "ready";
  syncFastPoll();
}

function syncFastPoll() {
  const active = update.busy > 0 || (update.status && ACTIVE_STATES.has(update.status.state));
  if (active && update.fastPoll === null) {
    update.fastPoll = setInterval(refreshUpdate, 1000);
  } else if (!active && update.fastPoll !== null) {
    clearInterval(update.fastPoll);
    update.fastPoll = null;
  }
}

async function refreshUpdate() {
  if (!bridge() || update.refreshing) return;
  update.refreshing = true;
  try {
    applyUpdateStatus(await invoke("get_update_status", {}));
  } catch {
    // shown in the status line
  } finally {
    update.refreshing = false;
  }
}

async function runUpdateCommand(name, args) {
  update.busy += 1;
  $("btn-update-check").disabled = true;
  syncFastPoll();
  try {
    applyUpdateStatus(await invoke(name, args));
  } catch {
    // shown in the status line
  } finally {
    update.busy -= 1;
    $("btn-update-check").disabled = update.busy > 0;
    syncFastPoll();
  }
}

function checkForUpdates(approve) {
  return runUpdateCommand("check_for_update_now", approve ? { approve: true } : {});
}

function restartToUpdate() {
  showStatus("Restarting to apply the update…", "info");
  invoke("restart_to_apply_update", {}).catch(ignore);
}

// ---------------------------------------------------------------------------------------------
// Application info and release notes.

async function loadAppInfo() {
  try {
    $("app-name").textContent = String(await invoke("plugin:app|name", {}, { quiet: true }));
  } catch {
    // keep the built-in name
  }
  try {
    $("app-version").textContent = `v${await invoke("plugin:app|version", {}, { quiet: true })}`;
  } catch {
    $("app-version").textContent = "";
  }
  try {
    const granted = await invoke("plugin:notification|is_permission_granted", {}, { quiet: true });
    $("notify-permission").textContent = granted === null ? "undecided" : String(granted);
  } catch (e) {
    $("notify-permission").textContent = `unknown (${e})`;
  }
}

async function loadChangelog() {
  const list = $("changelog");
  try {
    const response = await fetch("/api/changelog");
    if (!response.ok) throw `HTTP ${response.status}`;
    const releases = await response.json();
    list.replaceChildren();
    for (const r of Array.isArray(releases.releases) ? releases.releases : []) {
      const li = document.createElement("li");
      const head = document.createElement("strong");
      head.textContent = `${r.version} · ${r.date}`;
      const notes = document.createElement("span");
      notes.textContent = Array.isArray(r.notes) ? r.notes.join(" ") : "";
      li.append(head, notes);
      list.append(li);
    }
  } catch (e) {
    list.replaceChildren();
    const li = document.createElement("li");
    li.className = "muted";
    li.textContent = `Release notes unavailable: ${errorText(e)}`;
    list.append(li);
  }
}

// ---------------------------------------------------------------------------------------------

function wire() {
  wireTitleBar();
  document.addEventListener("click", (e) => {
    const link = e.target instanceof Element ? e.target.closest("a[href^='/']") : null;
    if (!link || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey) return;
    e.preventDefault();
    navigate(link.getAttribute("href"));
  });
  window.addEventListener("popstate", () => {
    currentPath = location.pathname;
    render();
  });
  $("btn-new-session").addEventListener("click", () => newSession());
  $("btn-notify").addEventListener("click", notifySelected);
  $("btn-pick-workspace").addEventListener("click", pickWorkspace);
  for (const b of document.querySelectorAll("#icon-choices button")) {
    b.addEventListener("click", () => switchIcon(b.dataset.icon));
  }
  $("btn-mcp").addEventListener("click", openMcpSettings);
  $("btn-update-check").addEventListener("click", () => checkForUpdates(false));
  $("btn-update-approve").addEventListener("click", () => runUpdateCommand("approve_update", {}));
  $("btn-update-restart").addEventListener("click", restartToUpdate);
  $("btn-relaunch").addEventListener("click", () => {
    showStatus("Relaunching…", "info");
    invoke("relaunch_app", {}).catch(ignore);
  });
  $("btn-quit").addEventListener("click", () => invoke("quit_app", {}).catch(ignore));
  setInterval(() => {
    if (root.dataset.route === "settings" && !document.hidden && update.fastPoll === null) refreshUpdate();
  }, 10000);
}

async function start() {
  wire();
  setZoom(1);
  renderSessions();
  renderHub();
  render();
  loadChangelog();

  if (!bridge()) {
    root.dataset.bridge = "absent";
    $("bridge-state").hidden = false;
    setWsState("unavailable", NO_BRIDGE);
    showStatus(NO_BRIDGE, "warn");
    return;
  }
  root.dataset.bridge = "present";
  showStatus("Ready", "info");

  // The window shell refuses this; the call is made as the product's front end makes it.
  invoke("plugin:window|set_min_size", { value: { Logical: { width: 600, height: 400 } } }, { quiet: true }).catch(ignore);
  loadAppInfo();
  refreshMaximized();
  refreshUpdate();
  reportTrayStatus();
  connectBackend();

  standin.unlisten = await listen("desktop-action-pending", () => drainActions());
  // Actions queued before the page was listening (a tray click during load) are picked up here.
  drainActions();
  root.dataset.ready = "1";
}

start().catch((e) => showStatus(`start-up failed: ${errorText(e)}`, "error"));
