"""The command bridge through the real page: round trips, errors, events, the capability and
the origin check."""
import json
import queue
import sys

from harness import Harness, Results, reset_peak_rss, status_kib

# What the refused calls below may add to the shell's peak memory. Those that reach it are a few
# MB, and they are copied a few times on their way; a tree of the 60 MB call's values took
# gigabytes.
PEAK_GROWTH_KIB = 128 * 1024

# The shell's bounds on a call's head and arguments (platform/bridge.h).
MAX_HEAD_BYTES = 4096
MAX_ARGUMENT_BYTES = 1 << 20

# Names whose JSON text is plain ASCII, has a character beyond it, or has an escape: an
# oversize call is refused the same whatever its name.
OVERSIZE_NAMES = ["set_tray_status", "set_tray_statué", "set_tray\\status"]


def relay_send(h, rest_script, timeout=60):
    """Sends a message straight to the bridge's relay, as any script of the page can, whatever
    the page's own invoke would send: the call's id and a newline, then the text rest_script
    gives (the name's line and the arguments). The answer."""
    return h.value(f"""
        const id = 900000 + Math.floor(Math.random() * 1000);
        const text = id + '\\n' + ({rest_script});
        return await new Promise((resolve) => {{
          const on = (event) => {{
            const answer = JSON.parse(event.detail);
            if (answer.id !== id) return;
            document.removeEventListener('__quenda_reply', on);
            resolve(answer);
          }};
          document.addEventListener('__quenda_reply', on);
          document.dispatchEvent(new CustomEvent('__quenda_invoke', {{detail: text}}));
        }});""", timeout)


def relay_call(h, name, args_script, timeout=60):
    """Sends a call of the command name straight to the relay; args_script gives the arguments'
    text. The answer."""
    return relay_send(h, f"{json.dumps(json.dumps(name))} + '\\n' + ({args_script})", timeout)


def relay_sized(h, head, filler, units, timeout=60):
    """Sends a message of exactly `units` UTF-16 units: the id line, head, then filler repeated
    (and cut) to the length. The answer."""
    return relay_send(h, f"""(() => {{
          const head = {json.dumps(head)}, filler = {json.dumps(filler)};
          const rest = {units} - String(id).length - 1 - head.length;
          return head + filler.repeat(Math.ceil(rest / filler.length)).slice(0, rest);
        }})()""", timeout)


def refusal(name):
    """The shell's answer to a call of name whose arguments are over the bound."""
    return f"invalid args for command `{name}`: larger than {MAX_ARGUMENT_BYTES} bytes"


def bounded(h, proc, r, what, send):
    """Runs send, then checks that the next call is answered and that the shell's peak memory
    grew by less than PEAK_GROWTH_KIB meanwhile."""
    reset_peak_rss(proc.pid)
    before = status_kib(proc.pid, "VmRSS")
    send()
    tiny = h.invoke("get_update_status")
    r.check(f"the next call is answered after {what}", tiny["ok"] and proc.poll() is None, tiny)
    peak = status_kib(proc.pid, "VmHWM")
    r.check(f"the shell's peak memory stays bounded by {what} ({(peak - before) // 1024} MiB above "
            f"{before // 1024} MiB)", peak - before < PEAK_GROWTH_KIB, f"peak {peak} KiB")


def oversize_call(exe, artifacts, r, name):
    """60 MB of arguments that would be 20 million values, for the command name, straight
    through the relay: refused with the shell's answer before they cross to it, whatever the
    name's JSON text holds. Each name in a program of its own: what an earlier call left
    resident would hide part of what this one takes."""
    h = Harness(exe, artifacts)
    try:
        proc = h.launch()
        h.wait_hello()

        def send():
            answer = relay_call(h, name, "'{\"a\":[' + '{},'.repeat(19999999) + '{}]}'", timeout=300)
            r.check(f"60 MB of arguments for {name} are refused by the relay", answer.get("err") == refusal(name),
                    str(answer)[:300])
        bounded(h, proc, r, f"60 MB for {name}", send)
    finally:
        h.close()


def main(exe, artifacts):
    h = Harness(exe, artifacts)
    r = Results()
    try:
        proc = h.launch()
        hello = h.wait_hello()
        r.check("page loaded from the embedded table", hello["href"] == "quenda://localhost/index.html", hello)

        # Requests through the real scheme: content types and fallbacks.
        served = h.value("""
            const out = {};
            for (const path of ['/', '/static/agent.js', '/settings', '/missing.js', '/static/style.css',
                                '/api/data', '/%69ndex.html?x=1#y', '/static%5Cagent.js', '/Index.html', '/a/../static/agent.js']) {
              const r = await fetch(path);
              const text = await r.text();
              out[path] = [r.status, r.headers.get('Content-Type'), r.headers.get('Access-Control-Allow-Origin'),
                           text.includes('e2e agent') ? 'index' : text.includes('Test agent') ? 'agent' : text.slice(0, 20)];
            }
            return out;""")
        expected = {
            "/": [200, "text/html", "quenda://localhost", "index"],
            "/static/agent.js": [200, "text/javascript", "quenda://localhost", "agent"],
            "/settings": [200, "text/html", "quenda://localhost", "index"],
            "/missing.js": [200, "text/html", "quenda://localhost", "index"],
            "/static/style.css": [200, "text/css", "quenda://localhost", "body { margin: 0; }\n"],
            "/api/data": [200, "text/html", "quenda://localhost", '{"releases":[]}\n'],
            "/%69ndex.html?x=1#y": [200, "text/html", "quenda://localhost", "index"],
            "/static%5Cagent.js": [200, "text/javascript", "quenda://localhost", "agent"],
            "/Index.html": [200, "text/html", "quenda://localhost", "index"],
            "/a/../static/agent.js": [200, "text/javascript", "quenda://localhost", "agent"],
        }
        for path, want in expected.items():
            r.check(f"scheme serves {path}", served.get(path) == want, served.get(path))

        # JSON answers and error answers.
        status = h.invoke("get_update_status")
        r.check("invoke answers JSON", status["ok"] and status["value"]["state"] in ("idle", "checking", "error"), status)
        drained = h.invoke("drain_desktop_actions")
        r.check("drain answers an array", drained["ok"] and drained["value"] == [], drained)
        bad = h.invoke("set_tray_status", {"runningSessions": 2.5})
        r.check("missing key is named", not bad["ok"] and "hubHealthy" in bad["error"], bad)
        bad = h.invoke("set_tray_status", {"hubHealthy": True, "runningSessions": -1})
        r.check("out-of-range u32 is refused", not bad["ok"] and "runningSessions" in bad["error"], bad)
        unknown = h.invoke("Quit_app")
        r.check("unknown command is not found", not unknown["ok"] and "not found" in unknown["error"], unknown)
        raw = h.run("return await bridge.invoke('show_session_notification', new Uint8Array([1,2,3]));")
        r.check("raw bytes are refused", not raw["ok"] and "title" in raw["error"] and "raw bytes" in raw["error"], raw)
        lone = h.run("return await bridge.invoke('set_app_icon', {icon: '\\ud800'});")
        r.check("unreadable strings are refused", not lone["ok"], lone)
        big = h.run("return await bridge.invoke('set_app_icon', {icon: 'x'.repeat(8 << 20)});")
        r.check("large payloads answer", not big["ok"] and "icon" in big["error"], {k: str(v)[:200] for k, v in big.items()})
        # Arguments nested 100,000 deep, written straight to the relay (the page's own JSON
        # writer would give up first): refused for every kind of command, and the program goes on.
        deep_args = "'{\"event\":\"e2e-ping\",\"icon\":\"classic\",\"payload\":' + '['.repeat(100000) + ']'.repeat(100000) + '}'"
        deep = [relay_call(h, name, deep_args) for name in ("plugin:event|emit", "set_app_icon", "quit_app")]
        r.check("deeply nested arguments are refused", all("nested deeper than 128 levels" in str(a.get("err")) for a in deep), deep)
        after = h.invoke("get_update_status")
        r.check("the program goes on after deep arguments", after["ok"] and proc.poll() is None, after)

        # 60 MB of arguments that would be 20 million values, through the page's own invoke:
        # refused with the shell's answer before they cross to it. What does cross the shell
        # checks itself: 600,000 characters that are 1.2 MB of UTF-8, and one value too many.
        def by_page():
            answer = h.run("return await bridge.invoke('set_tray_status', {a: new Array(20000000).fill({})});",
                           timeout=300)
            r.check("60 MB of arguments are refused by invoke",
                    not answer["ok"] and answer.get("error") == refusal("set_tray_status"), str(answer)[:300])
        bounded(h, proc, r, "60 MB through invoke", by_page)

        def by_shell():
            answer = relay_call(h, "set_tray_status", "'{\"a\":\"' + '\\u00e9'.repeat(600000) + '\"}'")
            r.check("the shell refuses 1.2 MB of arguments", answer.get("err") == refusal("set_tray_status"),
                    str(answer)[:300])
            values = relay_call(h, "set_tray_status", "'[' + '0,'.repeat(65536) + '0]'")
            r.check("the shell refuses one value too many",
                    values.get("err") == "invalid args for command `set_tray_status`: more than 65536 values", values)
        bounded(h, proc, r, "the calls the shell checks", by_shell)

        # A message one unit longer than the longest one the shell could take crosses as its
        # head alone: the answer is the one the whole message gets from the shell, which a
        # message of the longest length still reaches whole. Heads that name a command in plain,
        # accented or escaped JSON or with an unpaired surrogate, a head too long in bytes but not
        # in units, one cut inside a surrogate pair, malformed names, and no head at all.
        longest = MAX_HEAD_BYTES + 1 + MAX_ARGUMENT_BYTES
        smile = "\U0001f600"  # two UTF-16 units
        heads = [
            *((f"name {name}", json.dumps(name) + "\n", "é", refusal(name)) for name in OVERSIZE_NAMES),
            # After the 7 units of the id line and these 19, the cut falls between a pair's halves.
            ("arguments cut inside a pair", '"set_tray_status"\n ', smile, refusal("set_tray_status")),
            # An unpaired surrogate reads as U+FFFD, whole or cut, rather than ending the text.
            ("an unpaired surrogate in the name", '"set_tray\ud800status"\n', "é", refusal("set_tray\ufffdstatus")),
            ("a head of more bytes than units", '"' + "é" * 3000 + '"\n', "x", "command message too large"),
            ("a head cut inside a pair", '"' + smile * 3000 + '"\n', "x", "command message too large"),
            ("no head", "x", "é", "command message too large"),
            ("a name that is not a string", '["set_tray_status"]\n', "é",
             "malformed command name: command name is not a string"),
            ("a name that is not JSON", '"set_tray\\q"\n', "é", None),
        ]
        for what, head, filler, want in heads:
            whole = relay_sized(h, head, filler, longest)
            cut = relay_sized(h, head, filler, longest + 1)
            r.check(f"{what}: a cut message gets the answer of a whole one",
                    "err" in cut and cut.get("err") == whole.get("err"), {"whole": whole, "cut": cut})
            if want is None:
                r.check(f"{what}: refused as malformed", str(cut.get("err")).startswith("malformed command name: "),
                        cut)
            else:
                r.check(f"{what}: refused with the shell's answer", cut.get("err") == want, cut)
        tiny = h.invoke("get_update_status")
        r.check("the next call is answered after the cut messages", tiny["ok"] and proc.poll() is None, tiny)

        # A call made while the bridge's own request is being dispatched (a page listener for
        # it calls again) goes out as well: both calls are answered.
        nested = h.value("""
            let inner = null;
            const onRequest = () => {
              document.removeEventListener('__quenda_invoke', onRequest);
              inner = bridge.invoke('plugin:app|name');
            };
            document.addEventListener('__quenda_invoke', onRequest);
            const outer = await bridge.invoke('get_update_status');
            return [outer.state, await inner];""")
        # The outer state is whatever the update task has reached by now (idle, checking, error).
        r.check("a call from inside the bridge's own dispatch is answered",
                nested[0] in ("idle", "checking", "error") and nested[1] == "Quenda Code", nested)

        # Window-shell commands through the capability.
        name = h.invoke("plugin:app|name")
        r.check("granted window-shell command runs", name["ok"] and name["value"] == "Quenda Code", name)
        version = h.invoke("plugin:app|version")
        r.check("app version", version["ok"] and version["value"] == "0.0.76", version)
        for key in ["plugin:window|set_size", "plugin:window|set_min_size", "plugin:window|set_position",
                    "plugin:updater|check"]:
            refused = h.invoke(key, {"value": {"Logical": {"width": 600, "height": 400}}})
            r.check(f"{key} refused", not refused["ok"] and key in refused["error"], refused)
        maximized = h.invoke("plugin:window|is_maximized")
        r.check("is_maximized answers", maximized["ok"] and maximized["value"] is False, maximized)

        # Events: listen, emit, unlisten.
        # Events reach the page in the order they are emitted: once a later event has arrived,
        # an earlier one that was going to arrive has too.
        got = h.value("""
            const seen = [];
            const until = async (what, cond) => {
              for (const end = Date.now() + 60000; !cond(); await new Promise(r => setTimeout(r, 20)))
                if (Date.now() > end) throw 'timed out waiting for ' + what;
            };
            const un = await bridge.listen('e2e-ping', (e) => seen.push(e.payload));
            let pongs = 0;
            await bridge.listen('e2e-pong', () => pongs++);
            await bridge.invoke('plugin:event|emit', {event: 'e2e-ping', payload: {n: 1, s: "é\\"\\n"}});
            await until('the first ping', () => seen.length > 0);
            await un();
            await bridge.invoke('plugin:event|emit', {event: 'e2e-ping', payload: {n: 2}});
            await bridge.invoke('plugin:event|emit', {event: 'e2e-pong', payload: null});
            await until('the pong after the second ping', () => pongs > 0);
            return seen;""")
        r.check("listen receives the payload once, unlisten stops it", got == [{"n": 1, "s": "é\"\n"}], got)

        # A foreign page inside the app's page can reach nothing.
        h.value(f"""
            const frame = document.createElement('iframe');
            frame.src = '{h.url}/foreign.html';
            document.body.appendChild(frame);
            return true;""")
        try:
            foreign = h.foreign.get(timeout=60)
        except queue.Empty:
            raise AssertionError("timed out waiting for the foreign page's report") from None
        r.check("foreign iframe has no bridge", foreign["bridge"] == "undefined" and foreign["handler"] == "undefined", foreign)
        r.check("foreign iframe cannot use the parent's", foreign["parent"].startswith("refused"), foreign)
        r.check("foreign iframe cannot forge a call", str(foreign.get("forged")).startswith("refused"), foreign)
        # The page's calls are handled in order: an answer to a later one means a quit the
        # foreign page got through would have been handled by now.
        later = h.invoke("get_update_status")
        r.check("nothing ran for the foreign page", later["ok"] and proc.poll() is None, later)

        h.screenshot("bridge.png")
        # Quit answers null and ends the process with 0.
        quit_result = h.invoke("quit_app")
        r.check("quit answers null", quit_result["ok"] and quit_result["value"] is None, quit_result)
        code = proc.wait(timeout=60)
        r.check("quit exits 0", code == 0, code)
    finally:
        h.close()
    for name in OVERSIZE_NAMES:
        oversize_call(exe, artifacts, r, name)
    return r.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
