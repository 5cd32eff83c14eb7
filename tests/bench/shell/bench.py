"""Start-up, memory and bridge round trip: the shell against a bare WebKitGTK window loading
the same page, in interleaved rounds (the order alternates), each program from an empty folder
outside any git tree so that the shell finds no backend to start. Prints every round's figures
and, per metric, the median and range of the shell/bare ratio over the rounds, with the load
average. Asserts nothing.

usage: bench.py <build dir> <rounds>
"""
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

build, rounds = sys.argv[1], int(sys.argv[2])
here = os.path.dirname(os.path.abspath(__file__))
programs = {
    "shell": os.path.join(build, "tests/bench/shell/app/quenda-code-bench"),
    "bare": os.path.join(build, "tests/bench/shell/bare-webkit-window"),
}
SETTLE_S = 3  # memory is read this long after the page's first script ran
CALLS, BATCH, IN_FLIGHT = 10_000, 1_000, 10_000

first_script = queue.Queue()
results = queue.Queue()
tasks = queue.Queue()
current_page = {"id": None}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def reply(self, body=b"{}"):
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        # Only the page of the program running now gets work: a request left over from the
        # previous program must not take the next task.
        page = parse_qs(urlparse(self.path).query).get("page", [""])[0]
        task = {"op": "idle"}
        if page == current_page["id"]:
            try:
                task = tasks.get(timeout=1)
            except queue.Empty:
                pass
        try:
            self.reply(json.dumps(task).encode())
        except OSError:
            if task["op"] != "idle":
                tasks.put(task)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path == "/first":
            first_script.put((time.monotonic(), json.loads(body)["page"]))
        elif self.path == "/result":
            results.put(json.loads(body))
        self.reply()


def process_set(pid):
    """The program and every process below it (its web and network processes)."""
    pids, out = [pid], []
    while pids:
        p = pids.pop()
        out.append(p)
        for task in os.listdir(f"/proc/{p}/task") if os.path.isdir(f"/proc/{p}/task") else []:
            try:
                with open(f"/proc/{p}/task/{task}/children") as f:
                    pids += [int(c) for c in f.read().split()]
            except OSError:
                pass
    return out


def memory_kib(pids):
    rss = pss = 0
    names = []
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                names.append(f.read().strip())
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss, sorted(names)


def outside_git(folder):
    return subprocess.run(["git", "-C", folder, "rev-parse", "--git-dir"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0


def run_one(kind, work):
    cwd = tempfile.mkdtemp(prefix=f"{kind}-cwd-", dir=work)
    env = dict(os.environ)
    argv = [programs[kind]]
    if kind == "shell":
        env["QUENDA_SINGLE_INSTANCE_DIR"] = tempfile.mkdtemp(prefix="instance-", dir=work)
        # Both name nothing, the empty working folder has no backend below it and the bench
        # program has none beside it: no backend runs.
        env["TARVO_DESKTOP_CLI_BIN"] = "/nonexistent/tarvo-cli"
        env["TARVO_DESKTOP_BACKEND_BUNDLE"] = "/nonexistent/index.js"
    else:
        argv.append(os.path.join(here, "site"))
    while not first_script.empty():
        first_script.get()
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        t_first, page = first_script.get(timeout=120)
        current_page["id"] = page
        figures = {"first_ms": (t_first - t0) * 1000}
        time.sleep(SETTLE_S)
        rss, pss, names = memory_kib(process_set(proc.pid))
        figures.update(rss_mib=rss / 1024, pss_mib=pss / 1024, processes=names)
        tasks.put({"op": "roundtrip", "calls": CALLS, "batch": BATCH, "in_flight": IN_FLIGHT})
        r = results.get(timeout=900)
        figures.update(call_us=r["per_call_ms"] * 1000, batch_spread=r["batch_spread"],
                       in_flight_per_s=r["in_flight_per_s"])
        return figures
    finally:
        current_page["id"] = None
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def spread(values, digits=2, unit=""):
    return f"median {statistics.median(values):.{digits}f}{unit}, range {min(values):.{digits}f}-{max(values):.{digits}f}"


def main():
    work = tempfile.mkdtemp(prefix="quenda-shell-bench-")
    if not outside_git(work):
        sys.exit(f"{work} is inside a git tree: the shell would find a backend there")
    server = ThreadingHTTPServer(("127.0.0.1", 47200), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"load average at start: {load()} ({os.cpu_count()} cores)")
    rows = []
    try:
        for i in range(rounds):
            order = ("bare", "shell") if i % 2 == 0 else ("shell", "bare")
            row = {kind: run_one(kind, work) for kind in order}
            row["load"] = load()
            rows.append(row)
            s, b = row["shell"], row["bare"]
            print(f"round {i + 1} ({order[0]} first), load {row['load']}:")
            for kind in ("bare", "shell"):
                f = row[kind]
                print(f"  {kind:5} first script {f['first_ms']:6.0f} ms  RSS {f['rss_mib']:6.1f} MiB  "
                      f"PSS {f['pss_mib']:6.1f} MiB  call {f['call_us']:6.1f} us (batches {f['batch_spread']})  "
                      f"in flight {f['in_flight_per_s']:6.0f}/s  [{', '.join(f['processes'])}]")
            print(f"  shell/bare: first script {s['first_ms'] / b['first_ms']:.2f}x, RSS {s['rss_mib'] / b['rss_mib']:.2f}x, "
                  f"PSS {s['pss_mib'] / b['pss_mib']:.2f}x, call {s['call_us'] / b['call_us']:.2f}x", flush=True)
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)

    print(f"\nsummary over {rounds} rounds (each program started once per round, order alternating):")
    metrics = [
        ("start-up to the page's first script", "first_ms", " ms", 0),
        (f"resident memory (RSS), program + its processes, {SETTLE_S} s after", "rss_mib", " MiB", 1),
        (f"proportional memory (PSS), same processes", "pss_mib", " MiB", 1),
        (f"bridge round trip, {CALLS} sequential calls in batches of {BATCH}", "call_us", " us", 1),
        (f"calls in flight ({IN_FLIGHT} at once), higher is better", "in_flight_per_s", "/s", 0),
    ]
    for title, key, unit, digits in metrics:
        shell = [r["shell"][key] for r in rows]
        bare = [r["bare"][key] for r in rows]
        ratios = [s / b for s, b in zip(shell, bare)]
        print(f"  {title}:")
        print(f"    shell {spread(shell, digits, unit)};  bare {spread(bare, digits, unit)}")
        print(f"    ratio shell/bare {spread(ratios, 2, 'x')}")
    print(f"load average at end: {load()}")


main()
