// Test agent: asks the test harness what to do next and reports what happened. The harness
// is found through the backend endpoint, which the test's fake backend announces.
(async () => {
  const state = document.getElementById('state');
  const bridge = window.__QUENDA__;
  if (!bridge) { state.textContent = 'no bridge'; return; }
  const events = [];
  window.__AGENT_EVENTS__ = events;
  // Registered once per document, as a front end registers its listeners when it loads.
  await bridge.listen('e2e-page-event', (e) => events.push(e.payload));
  let harness;
  for (;;) {
    try { harness = await bridge.invoke('get_desktop_backend_endpoint', {}); break; }
    catch (e) { state.textContent = 'waiting for endpoint: ' + e; await new Promise(r => setTimeout(r, 200)); }
  }
  state.textContent = 'connected';
  const post = (path, body) => fetch(harness + path, { method: 'POST', body: JSON.stringify(body) });
  await post('/hello', { href: location.href, ready: true });
  for (;;) {
    let task;
    try {
      const response = await fetch(harness + '/next');
      task = await response.json();
    } catch (e) { await new Promise(r => setTimeout(r, 200)); continue; }
    if (!task || task.op === 'idle') continue;
    let result;
    try {
      const fn = new Function('bridge', 'events', `return (async () => { ${task.code} })();`);
      result = { ok: true, value: await fn(bridge, events) };
    } catch (e) {
      result = { ok: false, error: typeof e === 'string' ? e : String(e && e.message || e) };
    }
    await post('/result', { id: task.id, ...result });
  }
})();
