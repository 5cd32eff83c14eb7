"""A development build shows the front end's development server at 127.0.0.1:3125 with the
bridge working, and serves nothing from the embedded table."""
import functools
import os
import sys
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

from harness import Harness, Results


class Quiet(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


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
        h.invoke("quit_app")
        r.check("quit exits 0", proc.wait(timeout=60) == 0)
    finally:
        h.close()
        dev.shutdown()
    return r.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
