"""No backend process outlives the program, however the program ends: killed with SIGKILL, after
the health check restarted a backend that had left a helper behind and then Quit, or when the
display goes away. The fake companion tool leads its process group and starts a helper in it."""
import ctypes
import os
import signal
import subprocess
import sys
import time

from harness import Harness, Results

PR_SET_CHILD_SUBREAPER = 36


def group_cli(h, exit_first=False):
    """A companion tool that starts a helper in its group, records "<leader> <helper>" and becomes
    ready; with exit_first, the first launch then ends and leaves its helper behind."""
    path = os.path.join(h.tmp, "group-cli")
    groups = os.path.join(h.tmp, "groups")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n")
        f.write("sleep 100000 &\n")
        f.write(f"echo \"$$ $!\" >> {groups}\n")
        f.write(f"echo '{{\"type\":\"ready\",\"endpoint\":\"{h.url}\",\"pid\":'$$'}}'\n")
        if exit_first:
            f.write(f"[ \"$(wc -l < {groups})\" -gt 1 ] || exit 0\n")
        f.write("exec sleep 100000\n")
    os.chmod(path, 0o755)
    return path


def groups_of(h):
    try:
        with open(os.path.join(h.tmp, "groups")) as f:
            return [tuple(int(p) for p in line.split()) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def live_members(pgid):
    """Processes of the group that still run (zombies count as ended)."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(entry))
    return members


def until_gone(h, pgids, what):
    start = time.monotonic()
    h.wait_for(lambda: not any(live_members(g) for g in pgids), timeout=30, interval=0.01, what=what)
    return time.monotonic() - start


def killed_with_sigkill(quenda_code, artifacts, r):
    h = Harness(quenda_code, artifacts)
    try:
        proc = h.launch(env=h.env(TARVO_DESKTOP_CLI_BIN=group_cli(h)))
        leader, helper = h.wait_for(lambda: groups_of(h), timeout=60, what="the backend's group")[0]
        r.check("the backend's group runs", sorted(live_members(leader)) == sorted([leader, helper]),
                live_members(leader))
        proc.kill()
        proc.wait(timeout=30)
        took = until_gone(h, [leader], "the group of a shell killed with SIGKILL to end")
        print(f"     group gone {took * 1000:.0f} ms after the shell was killed")
        r.check("SIGKILL of the shell ends the backend's whole group", not live_members(leader))
    finally:
        h.close()


def restarted_then_quit(quenda_code_e2e, artifacts, r):
    h = Harness(quenda_code_e2e, artifacts)
    try:
        proc = h.launch(env=h.env(TARVO_DESKTOP_CLI_BIN=group_cli(h, exit_first=True)))
        h.wait_hello()
        launches = h.wait_for(lambda: len(groups_of(h)) >= 2 and groups_of(h), timeout=60,
                              what="the backend started again")
        (first, first_helper), (second, _) = launches[0], launches[1]
        until_gone(h, [first], "the helper of the first launch to end")
        r.check("the reaped launch's helper ended", not live_members(first), live_members(first))
        r.check("the second launch runs", len(live_members(second)) == 2, live_members(second))
        r.check("quit answers", h.invoke("quit_app")["ok"])
        r.check("the program ends with 0", proc.wait(timeout=30) == 0)
        until_gone(h, [first, second], "both launches to end after Quit")
        r.check("no process of either launch remains", not live_members(first) and not live_members(second))
    finally:
        h.close()


def display_lost(quenda_code, artifacts, r):
    # Orphans come to this process: a backend that the program did not reap itself shows up here.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    display = b""
    while not display.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        display += chunk
    os.close(read_end)
    h = Harness(quenda_code, artifacts)
    try:
        proc = h.launch(env=h.env(TARVO_DESKTOP_CLI_BIN=group_cli(h), DISPLAY=":" + display.decode().strip()))
        leader, helper = h.wait_for(lambda: groups_of(h), timeout=60, what="the backend's group")[0]
        xvfb.kill()
        xvfb.wait()
        code = proc.wait(timeout=30)
        # The program reaped its backend before it ended: no orphan of it came here.
        r.check("the program stopped its backend before it ended", not os.path.exists(f"/proc/{leader}"),
                f"leader {leader} was left to the system")
        r.check("it ends with 1", code == 1, code)
        r.check("it says why", "lost the connection to the display" in h.stderr_of(proc), h.stderr_of(proc))
        until_gone(h, [leader], "the group to end")
        r.check("no process of the group remains", not live_members(leader))
    finally:
        if xvfb.poll() is None:
            xvfb.kill()
        h.close()
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    break
            except ChildProcessError:
                break


def main(quenda_code, quenda_code_e2e, artifacts):
    r = Results()
    killed_with_sigkill(quenda_code, artifacts, r)
    restarted_then_quit(quenda_code_e2e, artifacts, r)
    display_lost(quenda_code, artifacts, r)
    return r.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None))
