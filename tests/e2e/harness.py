"""End-to-end harness: runs the real program under the test display and drives the test agent
page inside window "main" through a small HTTP server on 127.0.0.1.

The program finds the harness through its backend: a fake companion tool announces the
harness's address as the backend endpoint, and the agent page asks for it with
get_desktop_backend_endpoint, then fetches tasks and posts results.
"""
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FOREIGN_PAGE = """<!DOCTYPE html><html><body><script>
(async () => {
  const report = (body) => fetch('/foreign-result', {method: 'POST', body: JSON.stringify(body)});
  const result = {bridge: typeof window.__QUENDA__, handler: null, parent: null};
  try { result.handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quenda); }
  catch (e) { result.handler = 'error: ' + e; }
  try { result.parent = typeof window.parent.__QUENDA__; await window.parent.__QUENDA__.invoke('quit_app', {}); result.parent = 'called'; }
  catch (e) { result.parent = 'refused: ' + e; }
  try { window.parent.document.dispatchEvent(new CustomEvent('__quenda_invoke', {detail: '1\\n"quit_app"\\n{}'})); result.forged = 'sent'; }
  catch (e) { result.forged = 'refused: ' + e; }
  await report(result);
})();
</script></body></html>"""


# A warning or critical as GLib's default writer prints it: "(prgname:pid): Domain-CRITICAL **:
# 12:00:00.000: message", or "** (prgname:pid): WARNING **: ..." when there is no domain. A
# critical is a failed check in a library that GLib reports and goes past, so the program's
# standard error is the only place it shows; each one fails the test, as in the GoogleTest
# executables (tests/support/glib_log_check.cpp). The program's helpers (WebKit's processes)
# write to the same standard error and are held to the same rule.
GLIB_ALERT = re.compile(r"\((?P<program>[^():]+):(?P<pid>\d+)\): (?:(?P<domain>\S+)-)?"
                        r"(?P<level>CRITICAL|WARNING) \*\*: (?:\d\d:\d\d:\d\d\.\d+: )?(?P<message>.*)$")

# Messages that a library prints of its own accord, as (program, domain, regular expression of
# the whole message), each with why it is not ours.
LIBRARY_MESSAGES = [
    # test_orphans takes the X server away under the program; WebKit may start a web process
    # after that, and GTK in it says it has no display (the program itself reports the loss in
    # a line of its own and ends).
    ("WebKitWebProcess", "Gtk", r"cannot open display: :\d+"),
]

# What the programs of every closed harness logged; Results.finish fails on any of it.
glib_alerts = []


def glib_alerts_in(text):
    """The GLib warnings and criticals in a program's standard error that no library owns."""
    found = []
    for line in text.splitlines():
        alert = GLIB_ALERT.search(line)  # another process may have written the start of the line
        if not alert:
            continue
        program, domain, message = alert["program"], alert["domain"] or "", alert["message"]
        if any(program == p and domain == d and re.fullmatch(pattern, message) for p, d, pattern in LIBRARY_MESSAGES):
            continue
        found.append(line)
    return found


class Harness:
    def __init__(self, exe, artifacts=None):
        self.exe = exe
        self.tmp = tempfile.mkdtemp(prefix="quenda-e2e-")
        self.artifacts = artifacts or os.path.join(self.tmp, "artifacts")
        os.makedirs(self.artifacts, exist_ok=True)
        self.tasks = queue.Queue()
        self.results = {}
        self.results_cv = threading.Condition()
        self.hellos = queue.Queue()
        self.foreign = queue.Queue()
        self.next_id = 1
        self.procs = []
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self.server.handle_error = lambda request, address: None
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.runtime_dir = os.path.join(self.tmp, "run")
        os.makedirs(self.runtime_dir, mode=0o700)
        self.cli = self._fake_backend()

    # --- HTTP side -----------------------------------------------------------------------
    def _handler(self):
        harness = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, code, body, ctype="application/json"):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _body(self):
                length = int(self.headers.get("Content-Length") or 0)
                return json.loads(self.rfile.read(length) or b"null")

            def do_GET(self):
                if self.path == "/next":
                    try:
                        task = harness.tasks.get(timeout=1.0)
                    except queue.Empty:
                        task = {"op": "idle"}
                    try:
                        self._send(200, json.dumps(task))
                    except OSError:
                        if task.get("op") != "idle":
                            harness.tasks.put(task)  # the page went away; the next one takes it
                elif self.path.startswith("/foreign.html"):
                    self._send(200, FOREIGN_PAGE, "text/html")
                else:
                    self._send(404, "{}")

            def do_POST(self):
                body = self._body()
                if self.path == "/hello":
                    harness.hellos.put(body)
                elif self.path == "/result":
                    with harness.results_cv:
                        harness.results[body["id"]] = body
                        harness.results_cv.notify_all()
                elif self.path == "/foreign-result":
                    harness.foreign.put(body)
                self._send(200, "{}")

        return Handler

    def _fake_backend(self):
        cli = os.path.join(self.tmp, "fake-cli")
        with open(cli, "w") as f:
            f.write("#!/bin/sh\n")
            f.write(f"echo '{{\"type\":\"ready\",\"endpoint\":\"{self.url}\",\"pid\":'$$',\"mode\":\"e2e\"}}'\n")
            f.write(f"echo $$ >> {self.tmp}/backend-pids\n")
            f.write("echo 'fake backend running'\n")
            f.write("exec sleep 100000\n")
        os.chmod(cli, 0o755)
        self.bundle = os.path.join(self.tmp, "bundle.js")
        open(self.bundle, "w").close()
        return cli

    # --- the program ---------------------------------------------------------------------
    def env(self, **extra):
        env = dict(os.environ)
        env.update({
            "TARVO_DESKTOP_CLI_BIN": self.cli,
            "TARVO_DESKTOP_BACKEND_BUNDLE": self.bundle,
            "QUENDA_SINGLE_INSTANCE_DIR": self.runtime_dir,
            "HOME": self.tmp,
        })
        env.update(extra)
        return env

    def launch(self, args=(), cwd=None, env=None):
        stderr_path = os.path.join(self.tmp, f"stderr-{len(self.procs)}.log")
        err = open(stderr_path, "wb")
        proc = subprocess.Popen([self.exe, *args], cwd=cwd or self.tmp, env=env or self.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        proc.stderr_path = stderr_path
        self.procs.append(proc)
        return proc

    def wait_hello(self, timeout=120):
        try:
            return self.hellos.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"timed out after {timeout} s waiting for the page's hello") from None

    def run(self, code, timeout=60):
        task_id = self.next_id
        self.next_id += 1
        self.tasks.put({"op": "run", "id": task_id, "code": code})
        deadline = time.monotonic() + timeout
        with self.results_cv:
            while task_id not in self.results:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no result for task {task_id}: {code}")
                self.results_cv.wait(left)
            return self.results.pop(task_id)

    def value(self, code, timeout=60):
        result = self.run(code, timeout)
        if not result["ok"]:
            raise AssertionError(f"page task failed: {result['error']} ({code})")
        return result.get("value")

    def invoke(self, name, args=None, timeout=60):
        return self.run(f"return await bridge.invoke({json.dumps(name)}, {json.dumps(args or {})});", timeout)

    # --- the display ---------------------------------------------------------------------
    def windows(self, name="Quenda Code", visible=True):
        only = ["--onlyvisible"] if visible else []
        out = subprocess.run(["xdotool", "search", *only, "--name", f"^{name}$"], capture_output=True, text=True)
        return [w for w in out.stdout.split() if w]

    def map_state(self, window):
        out = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if "Map State:" in line:
                return line.split(":", 1)[1].strip()
        return "unknown"

    def wait_for(self, predicate, timeout=60, interval=0.1, what="condition"):
        return wait_for(predicate, timeout, interval, what)

    def screenshot(self, name):
        path = os.path.join(self.artifacts, name)
        subprocess.run(["import", "-window", "root", path], capture_output=True)
        return path

    def wait_for_paint(self, name, min_colours=50, timeout=90):
        """Screenshots the display until the page has painted (more than min_colours distinct
        colours); the last screenshot stays in the artifacts."""
        seen = []

        def painted():
            seen.append(distinct_colours(self.screenshot(name)))
            return seen[-1] > min_colours

        self.wait_for(painted, timeout, 0.2, f"a painted page (> {min_colours} colours; last screenshots: {seen[-5:]})")
        return seen[-1]

    def program_of_backend(self, backend_pid):
        """The program that started a backend (its parent), or None once it has gone."""
        try:
            with open(f"/proc/{backend_pid}/stat") as f:
                return int(f.read().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            return None

    def backend_pids(self):
        try:
            with open(os.path.join(self.tmp, "backend-pids")) as f:
                return [int(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stderr_of(self, proc):
        with open(proc.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for pid in self.backend_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for proc in self.procs:
            if hasattr(proc, "stderr_path"):
                for line in glib_alerts_in(self.stderr_of(proc)):
                    print(f"GLib warning or critical from {os.path.basename(self.exe)}: {line}")
                    glib_alerts.append(line)
        self.server.shutdown()
        shutil.rmtree(self.tmp, ignore_errors=True)


def wait_for(predicate, timeout=60, interval=0.1, what="condition"):
    """Polls predicate until it returns something true (which is returned); fails naming what
    it waited for once the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def running(pids):
    """The processes of pids that still run (zombies count as ended)."""
    alive = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    alive.append(pid)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return alive


def status_kib(pid, key):
    """A figure in KiB from /proc/<pid>/status (VmRSS, VmHWM, ...)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} in /proc/{pid}/status")


def reset_peak_rss(pid):
    """From here on VmHWM is the peak since now."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def distinct_colours(path):
    out = subprocess.run(["convert", path, "-format", "%k", "info:"], capture_output=True, text=True)
    try:
        return int(out.stdout.strip())
    except ValueError:
        return 0


class Results:
    """Collects named checks and prints the closing line."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, condition, detail=""):
        if condition:
            self.passed += 1
            print(f"ok   {name}")
        else:
            self.failed += 1
            print(f"FAIL {name} {detail}")

    def finish(self):
        self.check("the programs logged no GLib warning or critical", not glib_alerts, "\n".join(glib_alerts))
        print(f"{self.passed} passed, {self.failed} failed")
        return 0 if self.failed == 0 else 1
