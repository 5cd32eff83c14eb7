"""What the window benchmarks share: a loopback HTTP server through which the agent script of the
page in each program ("shell" and "bare") reports its first run, takes orders and hands back
results; and how figures over rounds are printed."""
import json
import os
import queue
import statistics
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

KINDS = ("shell", "bare")


class Agents:
    def __init__(self, port):
        self.first_script = queue.Queue()  # (monotonic time, page id) as each page's script first runs
        self.results = {kind: queue.Queue() for kind in KINDS}
        self.tasks = {kind: queue.Queue() for kind in KINDS}
        self.pages = {}  # page id -> the program it runs in
        self.server = ThreadingHTTPServer(("127.0.0.1", port), self._handler())
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def start(self, kind, argv, work, env=None):
        """Starts one program from an empty folder in work and waits for its page's first
        script. The shell gets a single-instance folder of its own and no backend. Returns the
        process, its page's id and the milliseconds from the start to the first script."""
        cwd = tempfile.mkdtemp(prefix=f"{kind}-cwd-", dir=work)
        env = dict(env or os.environ)
        if kind == "shell":
            env["QUENDA_SINGLE_INSTANCE_DIR"] = tempfile.mkdtemp(prefix="instance-", dir=work)
            # Both name nothing, and the empty working folder has no backend below it.
            env["TARVO_DESKTOP_CLI_BIN"] = "/nonexistent/tarvo-cli"
            env["TARVO_DESKTOP_BACKEND_BUNDLE"] = "/nonexistent/index.js"
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            t_first, page = self.first_script.get(timeout=120)
        except queue.Empty:
            stop(proc)
            raise SystemExit(f"{kind}: the page's first script did not report within 120 s")
        self.pages[page] = kind
        return proc, page, (t_first - t0) * 1000

    def ask(self, kind, task, timeout=600):
        self.tasks[kind].put(task)
        return self.results[kind].get(timeout=timeout)

    def shutdown(self):
        self.server.shutdown()

    def _handler(self):
        agents = self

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
                # Work goes to the page of the program it is meant for; a page of a program that
                # has been stopped gets none.
                kind = agents.pages.get(parse_qs(urlparse(self.path).query).get("page", [""])[0])
                task = {"op": "idle"}
                if kind:
                    try:
                        task = agents.tasks[kind].get(timeout=1)
                    except queue.Empty:
                        pass
                try:
                    self.reply(json.dumps(task).encode())
                except OSError:
                    if task["op"] != "idle":
                        agents.tasks[kind].put(task)

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)))
                if self.path == "/first":
                    agents.first_script.put((time.monotonic(), body["page"]))
                elif self.path == "/result" and body["page"] in agents.pages:
                    agents.results[agents.pages[body["page"]]].put(body)
                self.reply()

        return Handler


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def load_range(rows):
    """The 1-minute load average over the rounds (each row's "load"): lowest-highest."""
    ones = [float(r["load"].split()[0]) for r in rows]
    return f"{min(ones):.2f}-{max(ones):.2f}"


def spread(values, digits=2, unit=""):
    return (f"median {statistics.median(values):.{digits}f}{unit}, "
            f"range {min(values):.{digits}f}-{max(values):.{digits}f}")
