"""The real program with the stand-in front end and backend: the window shows the embedded
page, the page reaches the backend over its WebSocket, and quitting leaves no backend."""
import subprocess
import sys

from harness import Harness, Results, running


def main(exe, artifacts):
    h = Harness(exe, artifacts)
    r = Results()
    try:
        env = h.env()
        for key in ("TARVO_DESKTOP_CLI_BIN", "TARVO_DESKTOP_BACKEND_BUNDLE"):
            env.pop(key)  # the installed layout beside the executable is used
        proc = h.launch(env=env)
        h.wait_for(lambda: h.windows(), what="window main")
        h.wait_for(lambda: "front end connected" in h.stderr_of(proc), timeout=120, what="the page's WebSocket")
        r.check("page connected to the stand-in backend", True)
        colours = h.wait_for_paint("standin.png")
        r.check("the page rendered", colours > 50, colours)
        children = [int(p) for p in subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True,
                                                    text=True).stdout.split()]
        backend_pids = [p for p in children if b"desktop-backend" in open(f"/proc/{p}/cmdline", "rb").read()]
        r.check("a backend child runs", len(backend_pids) >= 1, backend_pids)
        # Quit the way the tray's Quit and the page do: an exit request.
        win = h.windows()[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", win], capture_output=True)
        proc.send_signal(15)
        code = proc.wait(timeout=60)
        r.check("program ended", code is not None, code)
        # Ended backends are reaped by whoever inherits them, so allow that a moment.
        h.wait_for(lambda: not running(backend_pids), timeout=30, what=f"the backends {backend_pids} to end")
        r.check("no backend left behind", running(backend_pids) == [], running(backend_pids))
    finally:
        h.close()
    return r.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
