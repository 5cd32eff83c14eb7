"""What one oversized bridge call costs the shell, and what the largest accepted calls cost.

Each round starts the end-to-end test program (the test agent page as its front end) afresh
and, from the page:
- times 50 small calls one after the other (get_update_status), the baseline;
- sends a 60 MB call of 20 million empty objects straight to the bridge's relay, as any page
  script can, and right behind it a small call, and times both answers; the shell's peak
  resident memory (VmHWM) is reset before and read after, and its resident memory read again
  30 s later;
- times calls with the largest arguments the bridge accepts: a 1 MiB string, and 65,536 values;
- sends the largest call that the relay lets through and the shell refuses by its size: 1 Mi
  characters that are 3 MB of UTF-8, and a small call behind it, with the peak read as above.
With a second build (of another commit, say), the rounds alternate between the two, each
program running alone. Prints every round and, per build, the median and range over the rounds,
with the load average. Asserts nothing.

usage: bench.py <rounds> <build dir> [<build dir to compare with>]
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from harness import Harness, reset_peak_rss, status_kib  # noqa: E402

rounds, builds = int(sys.argv[1]), sys.argv[2:]
SETTLE_S = 30

BASELINE = """
    const times = [];
    for (let i = 0; i < 50; i++) {
      const t0 = performance.now();
      await bridge.invoke('get_update_status');
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return times[25];"""

# The small call goes out once the large text has been handed to the relay; its time is counted
# from then.
OVERSIZED_TEMPLATE = """
    const id = 990001;
    const text = id + '\\n"set_tray_status"\\n' + ARGS;
    const answered = new Promise((resolve) => {
      const on = (event) => {
        const answer = JSON.parse(event.detail);
        if (answer.id !== id) return;
        document.removeEventListener('__quenda_reply', on);
        resolve([performance.now(), answer]);
      };
      document.addEventListener('__quenda_reply', on);
    });
    const t0 = performance.now();
    document.dispatchEvent(new CustomEvent('__quenda_invoke', {detail: text}));
    const t1 = performance.now();
    const small = bridge.invoke('get_update_status').then(() => performance.now());
    const [[tBig, answer], tSmall] = await Promise.all([answered, small]);
    return {big_ms: tBig - t0, small_ms: tSmall - t1, answer: String(answer.err || answer.ok).slice(0, 100)};"""

OVERSIZED = OVERSIZED_TEMPLATE.replace("ARGS", "'{\"a\":[' + '{},'.repeat(19999999) + '{}]}'")
WIDEST = OVERSIZED_TEMPLATE.replace("ARGS", "'{\"a\":\"' + '\\u4e00'.repeat((1 << 20) - 8) + '\"}'")

LARGEST = """
    const time = async (args) => {
      const times = [];
      for (let i = 0; i < 5; i++) {
        const t0 = performance.now();
        await bridge.invoke('get_update_status', args);
        times.push(performance.now() - t0);
      }
      times.sort((a, b) => a - b);
      return times[2];
    };
    return {
      string_ms: await time({pad: 'x'.repeat((1 << 20) - 10)}),
      values_ms: await time({pad: new Array(65534).fill({})}),
    };"""


def run_round(build):
    h = Harness(os.path.join(build, "tests/e2e/app/quenda-code-e2e"))
    try:
        proc = h.launch()
        h.wait_hello()
        figures = {"baseline_ms": h.value(BASELINE)}
        reset_peak_rss(proc.pid)
        before = status_kib(proc.pid, "VmRSS")
        figures.update(h.value(OVERSIZED, timeout=600))
        figures["rss_before_mib"] = before / 1024
        figures["peak_growth_mib"] = (status_kib(proc.pid, "VmHWM") - before) / 1024
        time.sleep(SETTLE_S)
        figures["rss_later_mib"] = status_kib(proc.pid, "VmRSS") / 1024
        figures.update(h.value(LARGEST, timeout=600))
        reset_peak_rss(proc.pid)
        before = status_kib(proc.pid, "VmRSS")
        widest = h.value(WIDEST, timeout=600)
        figures.update({"wide_" + key: value for key, value in widest.items()})
        figures["wide_peak_growth_mib"] = (status_kib(proc.pid, "VmHWM") - before) / 1024
        return figures
    finally:
        h.close()


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    print(f"load average at start: {load()} ({os.cpu_count()} cores)")
    rows = {build: [] for build in builds}
    for i in range(rounds):
        for build in builds if i % 2 == 0 else builds[::-1]:
            row = run_round(build)
            rows[build].append(row)
            print(f"round {i + 1}, {build}, load {load()}: small call {row['baseline_ms']:.1f} ms; 60 MB call "
                  f"answered in {row['big_ms']:.0f} ms ({row['answer']}), the small call behind it in "
                  f"{row['small_ms']:.0f} ms; peak +{row['peak_growth_mib']:.0f} MiB over {row['rss_before_mib']:.0f} "
                  f"MiB, {row['rss_later_mib']:.0f} MiB resident {SETTLE_S} s later; largest accepted: 1 MiB string "
                  f"{row['string_ms']:.0f} ms, 65,536 values {row['values_ms']:.0f} ms; 3 MB that reach the shell "
                  f"answered in {row['wide_big_ms']:.0f} ms ({row['wide_answer']}), the small call behind it in "
                  f"{row['wide_small_ms']:.0f} ms, peak +{row['wide_peak_growth_mib']:.0f} MiB", flush=True)
    for build in builds:
        print(f"\nsummary for {build} over {rounds} rounds:")
        for title, key, unit in [
            ("small call, alone", "baseline_ms", " ms"),
            ("60 MB call, until answered", "big_ms", " ms"),
            ("small call sent right behind it, until answered", "small_ms", " ms"),
            ("peak resident memory (VmHWM) above the resident memory before", "peak_growth_mib", " MiB"),
            (f"resident memory {SETTLE_S} s later", "rss_later_mib", " MiB"),
            ("call with a 1 MiB string argument", "string_ms", " ms"),
            ("call with 65,536 values in its arguments", "values_ms", " ms"),
            ("3 MB call that reaches the shell, until answered", "wide_big_ms", " ms"),
            ("small call sent right behind it, until answered", "wide_small_ms", " ms"),
            ("peak resident memory above the resident memory before", "wide_peak_growth_mib", " MiB"),
        ]:
            values = [r[key] for r in rows[build]]
            print(f"  {title}: median {statistics.median(values):.1f}{unit}, "
                  f"range {min(values):.1f}-{max(values):.1f}{unit}")
    print(f"load average at end: {load()}")


main()
