"""Desktop services through the real program on a private session bus: the indicator's menu
clicked as a tray host does, its status lines, a session notification's "Open", and Quit."""
import re
import subprocess
import sys

from harness import Harness, Results


def gdbus(dest, path, method, *args):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                          "--method", method, "--", *args], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip())
    return out.stdout


class Tray:
    """A tray host's view of the program's indicator."""

    def __init__(self, item):
        slash = item.index("/")
        self.bus, self.path = item[:slash], item[slash:]
        menu = gdbus(self.bus, self.path, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu")
        self.menu = re.search(r"'(/[^']*)'", menu).group(1)

    def items(self):
        layout = gdbus(self.bus, self.menu, "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
        found = {}
        for ident, props in re.findall(r"<\((\d+), \{([^}]*)\}", layout):
            label = re.search(r"'label': <'((?:[^'\\]|\\.)*)'>", props)
            enabled = "'enabled': <false>" not in props
            if label:
                found[label.group(1)] = (int(ident), enabled)
        return found

    def wait_for_lines(self, h, wanted):
        def showing():
            labels = self.items()
            return labels if all(w in labels for w in wanted) else None
        return h.wait_for(showing, what=f"the lines {wanted} in the menu")

    def click(self, label):
        ident = self.items()[label][0]
        gdbus(self.bus, self.menu, "com.canonical.dbusmenu.Event", str(ident), "clicked", "<0>", "0")


def main(exe, artifacts, fake_services):
    services = subprocess.Popen([fake_services, "--notifications", "--watcher"], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, text=True)
    services.stdout.readline()  # "ready"
    control = ("org.kde.StatusNotifierWatcher", "/app/quenda/test")
    h = Harness(exe, artifacts)
    r = Results()
    try:
        proc = h.launch()
        h.wait_hello()
        h.value("""
            window.__got = [];
            await bridge.listen('desktop-action-pending', async () => {
              window.__got.push(...await bridge.invoke('drain_desktop_actions', {}));
            });
            return true;""")
        items = h.wait_for(lambda: re.findall(r"'([^']+)'", gdbus(*control, "app.quenda.test.Control.Items")),
                           what="the indicator's registration")
        tray = Tray(items[0])
        labels = tray.items()
        r.check("menu shows product, status and sessions lines",
                "Quenda Code v0.0.76" in labels and "Status: Healthy" in labels and "0 sessions running" in labels
                and not labels["Status: Healthy"][1], labels)

        win = h.wait_for(lambda: h.windows(), what="window main")[0]
        h.invoke("plugin:window|close")
        h.wait_for(lambda: h.map_state(win) == "IsUnMapped", what="window hidden")
        tray.click("New Session")
        h.wait_for(lambda: h.map_state(win) == "IsViewable", what="window shown by the tray")
        got = h.wait_for(lambda: h.value("return window.__got;"), what="drained action")
        r.check("New Session reaches the front end", got == [{"type": "new-session"}], got)

        h.invoke("set_tray_status", {"hubHealthy": False, "runningSessions": 2})
        # The exported menu follows the GTK menu on the program's main loop.
        labels = tray.wait_for_lines(h, ["Status: Hub Disconnected", "2 sessions running"])
        r.check("status lines follow the front end", True, labels)

        session = 's-1 "é"'
        shown = h.invoke("show_session_notification", {"title": " Done ", "body": "Session finished",
                                                       "sessionId": session})
        r.check("notification shown", shown["ok"], shown)
        notes = gdbus(*control, "app.quenda.test.Control.Notifications")
        note_id = re.search(r"\(uint32 (\d+)|\((\d+),", notes)
        note_id = next(g for g in note_id.groups() if g)
        r.check("notification carries title and Open", "'Done'" in notes and "'open-session', 'Open'" in notes, notes)
        gdbus(*control, "app.quenda.test.Control.InvokeAction", note_id, "open-session")
        got = h.wait_for(lambda: [a for a in h.value("return window.__got;") if a["type"] == "open-session"],
                         what="open-session")
        r.check("Open queues open-session with the id", got == [{"type": "open-session", "sessionId": session}], got)

        tray.click("Quit")
        r.check("Quit in the tray exits 0", proc.wait(timeout=60) == 0)
    finally:
        h.close()
        services.terminate()
        services.wait()
    return r.finish()


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
