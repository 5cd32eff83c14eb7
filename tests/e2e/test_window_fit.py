"""Window main fits small screens: the real program on X servers of several sizes (no window
manager, so the work area is the whole screen) shrinks the 1200 x 800 window to what fits and
centres it with its new size, never pushing its top left corner off the screen."""
import os
import subprocess
import sys
import tempfile

from harness import Harness, Results


class Screen:
    """An X server of its own with one screen of the given size."""

    def __init__(self, width, height):
        self.log = tempfile.TemporaryFile()
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=self.log, stderr=self.log)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()  # written once the server accepts connections
        if not number:
            self.close()
            raise AssertionError(f"Xvfb {width}x{height} did not start")
        self.display = f":{number}"

    def run(self, *args):
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(list(args), capture_output=True, text=True, env=env).stdout

    def geometry(self):
        """(x, y, width, height) of the visible window main, or None."""
        ids = self.run("xdotool", "search", "--onlyvisible", "--name", "^Quenda Code$").split()
        if not ids:
            return None
        info = {}
        for line in self.run("xwininfo", "-id", ids[0]).splitlines():
            key, _, value = line.strip().partition(":")
            info[key] = value.strip()
        try:
            return (int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"]),
                    int(info["Width"]), int(info["Height"]))
        except (KeyError, ValueError):
            return None

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def main(exe, artifacts):
    r = Results()
    cases = [
        # screen, expected geometry of the window
        ((1024, 600), (0, 0, 1024, 600)),      # too wide and too tall
        ((1366, 768), (83, 0, 1200, 768)),     # only too tall: centred across
        ((800, 480), (0, 0, 800, 480)),
        ((500, 350), (0, 0, 600, 400)),        # below the minimum size: kept on the screen
        ((1920, 1080), (0, 0, 1200, 800)),     # fits: neither resized nor moved
    ]
    for (width, height), expected in cases:
        name = f"{width}x{height}"
        screen = Screen(width, height)
        h = Harness(exe, artifacts)
        try:
            proc = h.launch(env=h.env(DISPLAY=screen.display))
            h.wait_hello()
            last = [None]

            def settled():
                last[0] = screen.geometry()
                return last[0] == expected

            try:
                h.wait_for(settled, timeout=30, what=f"window main at {expected} on {name}")
            except AssertionError:
                pass
            r.check(f"{name}: window at {expected}", last[0] == expected, last[0])
            quit_result = h.invoke("quit_app")
            r.check(f"{name}: quit", quit_result["ok"] and proc.wait(timeout=60) == 0, quit_result)
        finally:
            h.close()
            screen.close()
    return r.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
