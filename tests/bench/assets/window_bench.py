"""Asset requests as the program serves them, in a real web view: the shell with the synthetic
front end embedded, against a bare WebKitGTK window that serves the same files, decoded, from
disk. The same page (the front end's main page, whose agent takes orders from this harness)
fetches every file in both, one after the other and then all at once, in rounds whose order
alternates, both programs running. An LD_PRELOAD probe times each request in both programs from
the scheme handler's call to the return of the call that finishes it (on whichever thread that
is); the page times what it sees. Prints every round, then per figure the median and range
over the rounds for both sides and their ratio, with the load. Asserts nothing.

usage: window_bench.py <build dir> <front-end folder> <rounds>
The program under test can be replaced with QUENDA_BENCH_SHELL_PROGRAM (e.g. an older build).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from agents import Agents, load, load_range, spread, stop  # noqa: E402

build, frontend, rounds = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), int(sys.argv[3])
bench = os.path.join(build, "tests/bench/assets")
programs = {
    "shell": os.environ.get("QUENDA_BENCH_SHELL_PROGRAM") or os.path.join(bench, "app/quenda-code-asset-bench"),
    "bare": os.path.join(bench, "bare-asset-window"),
}
probe = os.path.join(bench, "libquenda_asset_probe.so")
ORIGIN = "quenda://localhost"
agents = None  # the harness the pages talk to, from main()


def front_end_files():
    files = []
    for folder, _, names in os.walk(frontend):
        for name in names:
            path = os.path.join(folder, name)
            files.append(("/" + os.path.relpath(path, frontend), os.path.getsize(path)))
    return sorted(files)


class Program:
    def __init__(self, kind, work):
        self.kind = kind
        self.probe_out = os.path.join(work, f"{kind}.probe")
        self.offset = 0
        env = dict(os.environ, LD_PRELOAD=probe, QUENDA_ASSET_PROBE_OUT=self.probe_out)
        argv = [programs[kind]] if kind == "shell" else [programs[kind], frontend]
        self.proc, _, _ = agents.start(kind, argv, work, env)

    def probed(self, tag):
        """The probe's lines for the requests of one batch: (µs from handler to finish, finished
        within the handler's call)."""
        with open(self.probe_out) as f:
            f.seek(self.offset)
            text = f.read()
            self.offset = f.tell()
        out = {}
        for line in text.splitlines():
            start, finish, same, uri = line.split(" ", 3)
            if uri.endswith(f"?r={tag}"):
                out[uri[len(ORIGIN):-len(f"?r={tag}")]] = ((int(finish) - int(start)) / 1000, same == "1")
        return out


def run_batch(program, files, mode, tag):
    result = agents.ask(program.kind, {"op": "fetch", "mode": mode, "paths": [p for p, _ in files], "tag": tag})
    probed = program.probed(tag)
    wrong = sum(1 for (path, size), (status, length, origin) in zip(files, result["answers"])
                if status != 200 or length != size or origin != ORIGIN)
    handler = [probed[p][0] for p, _ in files if p in probed]
    total_bytes = sum(size for _, size in files)
    largest = max(files, key=lambda f: f[1])[0]
    return {
        "wrong": wrong + (len(files) - len(handler)),
        "handler_us": statistics.median(handler),
        "handler_sum_ms": sum(handler) / 1000,
        "handler_mbps": total_bytes / sum(handler) if handler else 0,
        "largest_us": probed.get(largest, (0, True))[0],
        "later": sum(1 for p, _ in files if p in probed and not probed[p][1]),
        "page_ms": result["total_ms"],
        "page_per_request_us": result["total_ms"] * 1000 / len(files),
    }


def main():
    files = front_end_files()
    total_bytes = sum(size for _, size in files)
    work = tempfile.mkdtemp(prefix="quenda-asset-window-bench-")
    global agents
    agents = Agents(47201)
    webkit = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True,
                            text=True).stdout.strip()
    print(f"load average at start: {load()} ({os.cpu_count()} cores, this run on CPUs "
          f"{sorted(os.sched_getaffinity(0))})")
    print(f"front end: {len(files)} files, {total_bytes} bytes decoded, fetched in this order by the same page "
          f"in both programs, each URL with a query of its batch and cache 'no-store'")
    print(f"shell: {programs['shell']} (release build, the files embedded as brotli streams, each request "
          f"answered from the table as the program does)")
    print(f"bare:  {programs['bare']} (bare WebKitGTK window, each request answered on the main thread from "
          f"the decoded file: open, fstat, read into an uninitialised buffer of the file's size; same headers)")
    print(f"both:  WebKitGTK {webkit}, one Xvfb display, both running, batches taking turns; "
          f"handler time = scheme handler called -> finishing call returned (LD_PRELOAD probe, both sides); "
          f"page time = the page's performance.now() around its fetches (1 ms resolution)")
    rows = []
    running = {}
    try:
        for kind in ("bare", "shell"):
            running[kind] = Program(kind, work)
        for kind in ("bare", "shell"):  # warm-up: page cache, decoder memory, the web process
            run_batch(running[kind], files, "sequential", "warm")
        for i in range(rounds):
            order = ("bare", "shell") if i % 2 == 0 else ("shell", "bare")
            row = {kind: {} for kind in order}
            for mode in ("sequential", "parallel"):
                for kind in order:
                    row[kind][mode] = run_batch(running[kind], files, mode, f"{i}{mode[0]}")
            row["load"] = load()
            rows.append(row)
            print(f"round {i + 1} ({order[0]} first), load {row['load']}:")
            for kind in ("bare", "shell"):
                s, p = row[kind]["sequential"], row[kind]["parallel"]
                print(f"  {kind:5} one by one: handler median {s['handler_us']:6.1f} us, sum {s['handler_sum_ms']:6.1f} ms "
                      f"({s['handler_mbps']:6.0f} MB/s), largest file {s['largest_us']:7.1f} us, page "
                      f"{s['page_per_request_us']:5.0f} us/request;  all at once: handler median "
                      f"{p['handler_us']:7.1f} us, page {p['page_ms']:5.0f} ms;  finished after the handler returned "
                      f"{s['later']}+{p['later']}, wrong answers {s['wrong']}+{p['wrong']}")
            sh, ba = row["shell"]["sequential"], row["bare"]["sequential"]
            print(f"  shell/bare throughput: handler {sh['handler_mbps'] / ba['handler_mbps']:.2f}x, page one by one "
                  f"{ba['page_ms'] / sh['page_ms']:.2f}x, page all at once "
                  f"{row['bare']['parallel']['page_ms'] / row['shell']['parallel']['page_ms']:.2f}x", flush=True)
    finally:
        for program in running.values():
            stop(program.proc)
        agents.shutdown()
        shutil.rmtree(work, ignore_errors=True)

    print(f"\nsummary over {rounds} rounds (order alternating between rounds), 1-minute load {load_range(rows)}; "
          f"ratios are shell/bare throughput (above 1: the shell is faster):")
    metrics = [
        ("handler time, median request, one by one", "sequential", "handler_us", " us", 1, False),
        ("handler throughput, one by one (decoded bytes / summed handler time)", "sequential", "handler_mbps",
         " MB/s", 0, True),
        ("handler time of the largest file, one by one", "sequential", "largest_us", " us", 1, False),
        ("page time per request, one by one (batch / requests)", "sequential", "page_per_request_us", " us", 0,
         False),
        ("handler time, median request, all at once", "parallel", "handler_us", " us", 1, False),
        ("page time of all requests at once", "parallel", "page_ms", " ms", 0, False),
    ]
    for title, mode, key, unit, digits, higher_is_faster in metrics:
        shell = [r["shell"][mode][key] for r in rows]
        bare = [r["bare"][mode][key] for r in rows]
        ratios = [s / b if higher_is_faster else b / s for s, b in zip(shell, bare)]
        print(f"  {title} ({rounds} rounds, load {load_range(rows)}):")
        print(f"    shell {spread(shell, digits, unit)};  bare {spread(bare, digits, unit)}")
        print(f"    ratio {spread(ratios, 2, 'x')}")
    wrong = sum(r[k][m]["wrong"] for r in rows for k in ("shell", "bare") for m in ("sequential", "parallel"))
    print(f"  wrong or missing answers over all rounds: {wrong}")
    print(f"load average at end: {load()}")
    # The goal, on the request as the program serves it against the same request answered by a file
    # read: throughput over every file one by one (bytes weigh), and the median request.
    goals = [("handler throughput, one by one", "handler_mbps", True),
             ("handler time of the median request, one by one", "handler_us", False)]
    for title, key, higher_is_faster in goals:
        ratios = [(r["shell"]["sequential"][key] / r["bare"]["sequential"][key]) ** (1 if higher_is_faster else -1)
                  for r in rows]
        verdict = "met" if statistics.median(ratios) >= 0.5 else "MISSED"
        print(f"goal: the program's request path at >= 0.50x of the file read, {title}: {spread(ratios, 2, 'x')} "
              f"over {rounds} rounds, load {load_range(rows)}: {verdict}")


main()
