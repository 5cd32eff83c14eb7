// Benchmark agent: reports when its first script runs, then runs the round-trip measurements
// the harness asks for. The same page is loaded by the shell and by the bare window.
const HARNESS = 'http://127.0.0.1:47200';
const PAGE = String(Math.random()).slice(2);
fetch(HARNESS + '/first', { method: 'POST', body: JSON.stringify({ page: PAGE, at: performance.now() }) });

const shell = window.__QUENDA__;
const call = shell
  ? () => shell.invoke('get_update_status', {})
  : () => window.webkit.messageHandlers.bench.postMessage('{"id":1}').catch(() => {});

// performance.now() is coarse here (1 ms), so each timed batch is long: a batch of 1,000
// calls takes a few hundred milliseconds.
async function sequential(count, batch) {
  const batches = [];
  for (let done = 0; done < count; done += batch) {
    const start = performance.now();
    for (let i = 0; i < batch; i++) await call();
    batches.push((performance.now() - start) / batch);
  }
  batches.sort((a, b) => a - b);
  const median = batches[batches.length >> 1];
  const us = (ms) => (ms * 1000).toFixed(0);
  return { per_call_ms: median, batch_spread: `${us(batches[0])}-${us(batches[batches.length - 1])} us` };
}

async function inFlight(count) {
  const start = performance.now();
  await Promise.all(Array.from({ length: count }, call));
  return count / ((performance.now() - start) / 1000);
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
    if (task.op === 'roundtrip') {
      await sequential(task.batch, task.batch);  // warm-up
      const result = await sequential(task.calls, task.batch);
      result.in_flight_per_s = await inFlight(task.in_flight);
      await fetch(HARNESS + '/result', { method: 'POST', body: JSON.stringify(result) });
    }
  }
})();
