// Benchmark agent: reports when its first script runs, then runs the round-trip measurements
// the harness asks for. The same page is loaded by the shell and by the bare window.
const HARNESS = 'http://127.0.0.1:47200';
fetch(HARNESS + '/first', { method: 'POST', body: String(performance.now()) });

const shell = window.__QUENDA__;
const call = shell
  ? () => shell.invoke('get_update_status', {})
  : () => window.webkit.messageHandlers.bench.postMessage('{"id":1}').catch(() => {});

async function sequential(count, batch) {
  const batches = [];
  for (let done = 0; done < count; done += batch) {
    const start = performance.now();
    for (let i = 0; i < batch; i++) await call();
    batches.push((performance.now() - start) / batch);
  }
  batches.sort((a, b) => a - b);
  const at = (q) => batches[Math.min(batches.length - 1, Math.floor(q * batches.length))];
  return { median_ms: at(0.5), p99_ms: at(0.99), batches: batches.length };
}

async function inFlight(count) {
  const start = performance.now();
  await Promise.all(Array.from({ length: count }, call));
  const ms = performance.now() - start;
  return { total_ms: ms, calls_per_s: count / (ms / 1000) };
}

(async () => {
  for (;;) {
    let task;
    try { task = await (await fetch(HARNESS + '/next')).json(); } catch (_) { await new Promise(r => setTimeout(r, 100)); continue; }
    if (task.op === 'roundtrip') {
      await sequential(500, 50);  // warm-up
      const result = { sequential: await sequential(10000, 50), inflight: await inFlight(10000) };
      await fetch(HARNESS + '/result', { method: 'POST', body: JSON.stringify(result) });
    }
  }
})();
