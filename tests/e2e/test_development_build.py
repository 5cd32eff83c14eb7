"""A development build shows the front end's development server at 127.0.0.1:3125 with the
bridge working, and serves nothing from the embedded table. A page on another port of
127.0.0.1 gets the bridge's script (the address patterns know no ports) but the native origin
check refuses every call it makes."""
import functools
import json
import os
import queue
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, SimpleHTTPRequestHandler, ThreadingHTTPServer

from harness import Harness, Results


class Quiet(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


OTHER_PORT_PAGE = """<!DOCTYPE html><html><body><script>
(async () => {
  const result = {bridge: typeof window.__QUENDA__};
  try { await window.__QUENDA__.invoke('quit_app', {}); result.invoke = 'answered'; }
  catch (e) { result.invoke = 'refused: ' + e; }
  // Straight to the relay, as a page that ignores the bridge object would.
  result.forged = await new Promise((resolve) => {
    document.addEventListener('__quenda_reply', (event) => resolve(JSON.parse(event.detail)));
    document.dispatchEvent(new CustomEvent('__quenda_invoke', {detail: '77\\n"relaunch_app"\\n{}'}));
  });
  await fetch('/result', {method: 'POST', body: JSON.stringify(result)});
})();
</script></body></html>"""


def other_port_server(results):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            body = OTHER_PORT_PAGE.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            results.put(json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0))))
            self.send_response(204)
            self.end_headers()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main(exe, artifacts):
    site = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")
    dev = ThreadingHTTPServer(("127.0.0.1", 3125), functools.partial(Quiet, directory=site))
    threading.Thread(target=dev.serve_forever, daemon=True).start()
    h = Harness(exe, artifacts)
    r = Results()
    try:
        proc = h.launch()
        hello = h.wait_hello()
        r.check("development address loaded", hello["href"] == "http://127.0.0.1:3125/", hello)
        status = h.invoke("get_update_status")
        r.check("bridge works on the development address", status["ok"], status)
        table = h.run("const r = await fetch('quenda://localhost/index.html'); return r.status;")
        r.check("embedded table is not served", not table["ok"], table)

        results = queue.Queue()
        other = other_port_server(results)
        other_url = f"http://127.0.0.1:{other.server_address[1]}/"
        h.tasks.put({"op": "run", "id": 0, "code": f"setTimeout(() => {{ location.href = {json.dumps(other_url)}; }}, 0); return null;"})
        try:
            seen = results.get(timeout=120)
        except queue.Empty:
            raise AssertionError("timed out waiting for the page on another port") from None
        r.check("a page on another port gets the script object", seen["bridge"] == "object", seen)
        r.check("its call is refused by the native check", seen["invoke"].startswith("refused: ") and "quit_app" in seen["invoke"], seen)
        r.check("a call written to the relay is refused", "relaunch_app" in str(seen["forged"].get("err")), seen)
        r.check("nothing ran for it", proc.poll() is None)
        other.shutdown()
        proc.send_signal(signal.SIGTERM)
        r.check("ends with 0 when asked to", proc.wait(timeout=60) == 0)
    finally:
        h.close()
        dev.shutdown()
    return r.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
