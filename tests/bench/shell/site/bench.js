// Benchmark agent: reports when its first script runs, then runs the round-trip measurements
// the harness asks for. The same page is loaded by the shell and by the bare window.
const HARNESS = 'http://127.0.0.1:47200';
const PAGE = String(Math.random()).slice(2);
fetch(HARNESS + '/first', { method: 'POST', body: JSON.stringify({ page: PAGE }) });

const shell = window.__QUENDA__;
const call = shell
  ? () => shell.invoke('get_update_status', {})
  : () => window.webkit.messageHandlers.bench.postMessage('{"id":1}').catch(() => {});

// performance.now() is coarse here (1 ms): a batch of 1,000 sequential calls takes a few
// hundred milliseconds, so it is timed to well under 1%.
async function batch(count) {
  const start = performance.now();
  for (let i = 0; i < count; i++) await call();
  return { per_call_ms: (performance.now() - start) / count };
}

async function inFlight(count) {
  const start = performance.now();
  await Promise.all(Array.from({ length: count }, call));
  return { per_s: count / ((performance.now() - start) / 1000) };
}

(async () => {
  for (;;) {
    let task;
    try {
      task = await (await fetch(HARNESS + '/next?page=' + PAGE)).json();
    } catch (_) {
      await new Promise((r) => setTimeout(r, 100));
      continue;
    }
    let result;
    if (task.op === 'batch') result = await batch(task.calls);
    else if (task.op === 'in_flight') result = await inFlight(task.calls);
    else continue;
    await fetch(HARNESS + '/result', { method: 'POST', body: JSON.stringify({ page: PAGE, ...result }) });
  }
})();
