"""Window main through the real program: a second launch that has no display still hands over,
and a page reached by going back gets its events."""
import sys

from harness import Harness, Results


def main(exe, artifacts):
    h = Harness(exe, artifacts)
    r = Results()
    try:
        first = h.launch()
        h.wait_hello()
        win = h.wait_for(lambda: h.windows(), what="window main")[0]
        h.wait_for(lambda: h.map_state(win) == "IsViewable", what="window shown")

        # A launch from a terminal without a display (ssh, a service, a broken launcher)
        # hands over like any other: the running window comes back, the launch ends with 0.
        h.invoke("plugin:window|close")
        h.wait_for(lambda: h.map_state(win) == "IsUnMapped", what="window hidden")
        env = h.env()
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        blind = h.launch(args=["--no-display"], env=env)
        code = blind.wait(timeout=60)
        r.check("a second launch without a display exits 0", code == 0, f"{code}: {h.stderr_of(blind)}")
        h.wait_for(lambda: h.map_state(win) == "IsViewable", what="window shown by the launch without a display")
        r.check("the launch without a display shows the window", h.map_state(win) == "IsViewable")

        # Leave the page and come back: the page shown after going back receives events sent
        # to the listeners it registered when it loaded.
        # No answer is awaited: leaving the page can cut off the answer's request.
        h.tasks.put({"op": "run", "id": 0, "code": "setTimeout(() => { location.href = '/index.html?away'; }, 0); return null;"})
        away = h.wait_hello()
        r.check("left the first page", away["href"].endswith("?away"), away)
        h.tasks.put({"op": "run", "id": 0, "code": "setTimeout(() => history.back(), 0); return null;"})

        def back_and_signalled():
            # Any page may pick a task up while the navigation settles: only an answer from
            # the page gone back to counts.
            try:
                result = h.run("""
                    if (location.search) return {href: location.href};
                    await bridge.invoke('plugin:event|emit', {event: 'e2e-page-event', payload: 'after-back'});
                    for (let i = 0; i < 100 && !events.includes('after-back'); i++)
                      await new Promise((resolve) => setTimeout(resolve, 50));
                    return {href: location.href, events};""", timeout=30)
            except TimeoutError:
                return None
            value = result.get("value") or {}
            return value if "events" in value else None

        back = h.wait_for(back_and_signalled, timeout=120, interval=0.2, what="an answer from the page gone back to")
        r.check("the page gone back to receives its events", "after-back" in back["events"], back)

        h.invoke("quit_app")
        r.check("quit exits 0", first.wait(timeout=60) == 0)
    finally:
        h.close()
    return r.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
