"""No backend process outlives the program, however the program ends: killed with SIGKILL (also
after its orphan guard was killed, or sent the signals of a logout), after the health check
restarted a backend that had left a helper behind and then Quit, or when the display goes away
(also while nobody reads its standard error). The fake companion tool leads its process group and
starts a helper in it. This process adopts orphans, so the detached guard is its child and a
backend that the program did not reap itself shows up here."""
import ctypes
import os
import signal
import subprocess
import sys
import time

from harness import Harness, Results, wait_for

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


def processes():
    """(pid, comm, the stat fields after comm) of every process; comm is cut to 15 bytes."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        yield int(entry), stat[stat.find("(") + 1:stat.rfind(")")], stat[stat.rfind(")") + 2:].split()


def live_members(pgid):
    """Processes of the group that still run (zombies count as ended)."""
    return [pid for pid, _, fields in processes() if int(fields[2]) == pgid and fields[0] != "Z"]


def until_gone(pgids, what, timeout=30):
    start = time.monotonic()
    wait_for(lambda: not any(live_members(g) for g in pgids), timeout=timeout, interval=0.01, what=what)
    return time.monotonic() - start


def holds_within(predicate, timeout):
    try:
        wait_for(predicate, timeout, 0.01)
        return True
    except AssertionError:
        return False


def gone_within(pgids, timeout):
    return holds_within(lambda: not any(live_members(g) for g in pgids), timeout)


def end_groups(h):
    """Whatever a failed check left running."""
    for leader, _ in groups_of(h):
        if live_members(leader):
            os.killpg(leader, signal.SIGKILL)


def reap_orphans():
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


def live_guards():
    """The orphan guards that run as this process's children."""
    return [pid for pid, comm, fields in processes()
            if comm == "quenda-code-gua" and int(fields[1]) == os.getpid() and fields[0] != "Z"]


def killed_with_sigkill(quenda_code, artifacts, r):
    h = Harness(quenda_code, artifacts)
    try:
        proc = h.launch(env=h.env(TARVO_DESKTOP_CLI_BIN=group_cli(h)))
        leader, helper = h.wait_for(lambda: groups_of(h), timeout=60, what="the backend's group")[0]
        r.check("the backend's group runs", sorted(live_members(leader)) == sorted([leader, helper]),
                live_members(leader))
        proc.kill()
        proc.wait(timeout=30)
        took = until_gone([leader], "the group of a shell killed with SIGKILL to end")
        print(f"     group gone {took * 1000:.0f} ms after the shell was killed")
        r.check("SIGKILL of the shell ends the backend's whole group", not live_members(leader))
    finally:
        end_groups(h)
        h.close()
        reap_orphans()


def restarted_then_quit(quenda_code_e2e, artifacts, r):
    h = Harness(quenda_code_e2e, artifacts)
    try:
        proc = h.launch(env=h.env(TARVO_DESKTOP_CLI_BIN=group_cli(h, exit_first=True)))
        h.wait_hello()
        launches = h.wait_for(lambda: len(groups_of(h)) >= 2 and groups_of(h), timeout=60,
                              what="the backend started again")
        (first, first_helper), (second, _) = launches[0], launches[1]
        until_gone([first], "the helper of the first launch to end")
        r.check("the reaped launch's helper ended", not live_members(first), live_members(first))
        r.check("the second launch runs", len(live_members(second)) == 2, live_members(second))
        r.check("quit answers", h.invoke("quit_app")["ok"])
        r.check("the program ends with 0", proc.wait(timeout=30) == 0)
        until_gone([first, second], "both launches to end after Quit")
        r.check("no process of either launch remains", not live_members(first) and not live_members(second))
    finally:
        end_groups(h)
        h.close()
        reap_orphans()


def guard_signalled(quenda_code, artifacts, r, signals):
    """The guard gets `signals`; after a SIGKILL the program starts a new one, hands it the
    running backend's group and says so. Either way the program's SIGKILL ends that group."""
    h = Harness(quenda_code, artifacts)
    name = "+".join(signal.Signals(s).name for s in signals)
    try:
        before = set(live_guards())
        proc = h.launch(env=h.env(TARVO_DESKTOP_CLI_BIN=group_cli(h)))
        leader, _ = h.wait_for(lambda: groups_of(h), timeout=60, what="the backend's group")[0]
        guard = h.wait_for(lambda: [g for g in live_guards() if g not in before], timeout=60, what="the guard")[0]
        for s in signals:
            os.kill(guard, s)
        if signal.SIGKILL in signals:
            notice = "[desktop-backend] orphan guard ended; started a new one"
            r.check("the program starts a new guard and says so", holds_within(lambda: notice in h.stderr_of(proc), 30),
                    h.stderr_of(proc))
        proc.kill()
        proc.wait(timeout=30)
        r.check(f"{name} to the guard, then SIGKILL to the program: no process of the group remains within 2 s",
                gone_within([leader], 2), live_members(leader))
    finally:
        end_groups(h)
        h.close()
        reap_orphans()


def display_lost(quenda_code, artifacts, r, stderr_full):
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
    stderr_pipe = None
    try:
        env = h.env(TARVO_DESKTOP_CLI_BIN=group_cli(h), DISPLAY=":" + display.decode().strip())
        if stderr_full:
            # Full before the program starts, filled through a second open file description so
            # that the program's own end stays blocking; nobody reads it until the end.
            stderr_pipe = os.pipe()
            filler = os.open(f"/proc/self/fd/{stderr_pipe[1]}", os.O_WRONLY | os.O_NONBLOCK)
            try:
                while True:
                    os.write(filler, b"x" * 4096)
            except BlockingIOError:
                pass
            os.close(filler)
            proc = subprocess.Popen([h.exe], cwd=h.tmp, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=stderr_pipe[1])
            h.procs.append(proc)
        else:
            proc = h.launch(env=env)
        leader, helper = h.wait_for(lambda: groups_of(h), timeout=60, what="the backend's group")[0]
        xvfb.kill()
        xvfb.wait()
        try:
            code = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = None
        how = "with standard error full" if stderr_full else "with standard error read"
        r.check(f"{how}: the program ends with 1", code == 1, code)
        # The program reaped its backend before it ended: no orphan of it came here.
        r.check(f"{how}: the program stopped its backend before it ended", not os.path.exists(f"/proc/{leader}"),
                f"leader {leader} was left to the system")
        if not stderr_full:
            r.check("it says why", "lost the connection to the display" in h.stderr_of(proc), h.stderr_of(proc))
        if code is None:
            proc.kill()
            proc.wait()
        r.check(f"{how}: no process of the group remains", gone_within([leader], 30), live_members(leader))
    finally:
        if xvfb.poll() is None:
            xvfb.kill()
        end_groups(h)
        h.close()
        if stderr_pipe:
            os.close(stderr_pipe[0])
            os.close(stderr_pipe[1])
        reap_orphans()


def main(quenda_code, quenda_code_e2e, artifacts):
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    r = Results()
    killed_with_sigkill(quenda_code, artifacts, r)
    guard_signalled(quenda_code, artifacts, r, [signal.SIGKILL])
    guard_signalled(quenda_code, artifacts, r, [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
    restarted_then_quit(quenda_code_e2e, artifacts, r)
    display_lost(quenda_code, artifacts, r, stderr_full=False)
    display_lost(quenda_code, artifacts, r, stderr_full=True)
    return r.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None))
