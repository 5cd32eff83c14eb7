"""Window lifecycle through the real program: close hides, a second launch brings the window
back, twenty launches at once leave one instance, relaunch hands over to a new process."""
import sys

from harness import Harness, Results, running


def main(exe, artifacts):
    h = Harness(exe, artifacts)
    r = Results()
    try:
        first = h.launch()
        h.wait_hello()
        win = h.wait_for(lambda: h.windows(), what="window main")[0]
        h.wait_for(lambda: h.map_state(win) == "IsViewable", what="window shown")

        # Close from the title bar: hidden, process alive, page still loaded.
        h.invoke("plugin:window|close")
        h.wait_for(lambda: h.map_state(win) == "IsUnMapped", what="window hidden")
        r.check("close hides the window", h.map_state(win) == "IsUnMapped")
        r.check("process still runs", first.poll() is None)
        marker = h.value("window.__e2eMarker = 42; return document.readyState;")
        r.check("page stays loaded while hidden", marker == "complete", marker)

        # A second launch brings it back and ends with 0.
        second = h.launch(args=["--from-second", "ü x"])
        r.check("second launch exits 0", second.wait(timeout=60) == 0)
        h.wait_for(lambda: h.map_state(win) == "IsViewable", what="window shown again")
        r.check("second launch shows the window", h.map_state(win) == "IsViewable")
        r.check("same page after showing", h.value("return window.__e2eMarker;") == 42)

        # Twenty launches at once: all hand over.
        h.invoke("plugin:window|close")
        h.wait_for(lambda: h.map_state(win) == "IsUnMapped", what="window hidden")
        crowd = [h.launch() for _ in range(20)]
        codes = [p.wait(timeout=120) for p in crowd]
        r.check("twenty launches exit 0", codes == [0] * 20, codes)
        r.check("first instance survives", first.poll() is None)
        h.wait_for(lambda: h.map_state(win) == "IsViewable", what="window shown by the crowd")
        r.check("exactly one window", len(h.windows()) == 1, h.windows())

        # Relaunch: the old process ends with 0, its backend is stopped, a new one takes over.
        old_backends = h.backend_pids()
        h.tasks.put({"op": "run", "id": 0, "code": "bridge.invoke('relaunch_app', {}); return null;"})
        r.check("relaunch ends the old process with 0", first.wait(timeout=60) == 0)
        alive = running(old_backends)
        r.check("old backend stopped before the restart", alive == [], alive)
        hello = h.wait_hello()
        r.check("new process loads the page", hello["href"].startswith("quenda://localhost/"))
        h.screenshot("relaunched.png")
        # The new process is the running instance: a further launch hands over to it.
        again = h.launch()
        r.check("new process is the running instance", again.wait(timeout=60) == 0)
        # The new process is no child of ours: it is known as the parent of its backend.
        new_backend = h.wait_for(lambda: set(h.backend_pids()) - set(old_backends), what="the new process's backend")
        program = h.wait_for(lambda: h.program_of_backend(next(iter(new_backend))), what="the new process")
        quit_result = h.invoke("quit_app")
        r.check("quit from the new process", quit_result["ok"])
        h.wait_for(lambda: not running([program]), what=f"the new process {program} to end after quit")
    finally:
        h.close()
    return r.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
