import json
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

build, runs = sys.argv[1], int(sys.argv[2])
here = os.path.dirname(os.path.abspath(__file__))
shell = os.path.join(build, "tests/bench/shell/app/quenda-code-bench")
bare = os.path.join(build, "tests/bench/shell/bare-webkit-window")
first_script = queue.Queue()
results = queue.Queue()
tasks = queue.Queue()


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
        try:
            task = tasks.get(timeout=1)
        except queue.Empty:
            task = {"op": "idle"}
        try:
            self.reply(json.dumps(task).encode())
        except OSError:
            pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path == "/first":
            first_script.put(time.monotonic())
        elif self.path == "/result":
            results.put(json.loads(body))
        self.reply()


server = ThreadingHTTPServer(("127.0.0.1", 47200), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()


def tree_rss_kib(pid):
    pids, total = [pid], 0
    while pids:
        p = pids.pop()
        try:
            with open(f"/proc/{p}/status") as f:
                total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            with open(f"/proc/{p}/task/{p}/children") as f:
                pids += [int(c) for c in f.read().split()]
        except (FileNotFoundError, StopIteration, ProcessLookupError):
            pass
    return total


def start(kind):
    env = dict(os.environ)
    if kind == "shell":
        env["QUENDA_SINGLE_INSTANCE_DIR"] = tempfile.mkdtemp()
        os.chmod(env["QUENDA_SINGLE_INSTANCE_DIR"], 0o700)
        env["TARVO_DESKTOP_CLI_BIN"] = "/nonexistent"
        argv = [shell]
    else:
        argv = [bare, os.path.join(here, "site")]
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    return proc, t0


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


figures = {"shell": {"first_ms": [], "rss_mib": []}, "bare": {"first_ms": [], "rss_mib": []}}
roundtrip = {}
for i in range(runs):
    for kind in ("bare", "shell"):
        proc, t0 = start(kind)
        figures[kind]["first_ms"].append((first_script.get(timeout=60) - t0) * 1000)
        time.sleep(3)
        figures[kind]["rss_mib"].append(tree_rss_kib(proc.pid) / 1024)
        if i == 0:
            tasks.put({"op": "roundtrip"})
            roundtrip[kind] = results.get(timeout=600)
        stop(proc)
        time.sleep(0.5)

print("start-up to first script (ms, median of %d):" % runs)
for kind in ("bare", "shell"):
    print(f"  {kind:5}  {statistics.median(figures[kind]['first_ms']):8.1f}   runs {[round(x) for x in figures[kind]['first_ms']]}")
print("resident memory, program + web processes, 3 s after the first script (MiB, median):")
for kind in ("bare", "shell"):
    print(f"  {kind:5}  {statistics.median(figures[kind]['rss_mib']):8.1f}")
ratio_first = statistics.median(figures["shell"]["first_ms"]) / statistics.median(figures["bare"]["first_ms"])
ratio_rss = statistics.median(figures["shell"]["rss_mib"]) / statistics.median(figures["bare"]["rss_mib"])
print(f"  ratios shell/bare: first script {ratio_first:.2f}x, memory {ratio_rss:.2f}x")
print("bridge round trip (10,000 sequential calls in batches of 50; 10,000 in flight):")
for kind in ("bare", "shell"):
    r = roundtrip[kind]
    print(f"  {kind:5}  median {r['sequential']['median_ms']:.3f} ms  p99 {r['sequential']['p99_ms']:.3f} ms  "
          f"in flight {r['inflight']['calls_per_s']:.0f} calls/s")
print(f"  ratio shell/bare median: {roundtrip['shell']['sequential']['median_ms'] / roundtrip['bare']['sequential']['median_ms']:.2f}x")
server.shutdown()
