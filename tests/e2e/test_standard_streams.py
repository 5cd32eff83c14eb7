"""Standard descriptors as launchers hand them over: closed, or a pipe whose reader has gone. The
program keeps the backend's output out of its own files and its display connection, ends on
SIGTERM, and no write to standard error ends it."""
import os
import signal
import subprocess
import sys

from harness import Harness, Results, wait_for

MARKER = "chatty-backend-line"


def chatty_backend(h):
    """A backend that announces the harness and then writes to both streams until it is stopped,
    counting its lines in a file of its own."""
    path = os.path.join(h.tmp, "chatty-cli")
    count = os.path.join(h.tmp, "chatty-count")
    with open(path, "w") as f:
        f.write(f"""#!/bin/sh
echo '{{"type":"ready","endpoint":"{h.url}","mode":"e2e"}}'
echo $$ >> {h.tmp}/backend-pids
n=0
while :; do
  n=$((n + 1))
  echo "{MARKER} out $n"
  echo "{MARKER} err $n" >&2
  echo $n > {count}.new && mv {count}.new {count}
  sleep 0.02
done
""")
    os.chmod(path, 0o755)
    return path, count


def lines_written(count):
    try:
        with open(count) as f:
            return int(f.read() or 0)
    except (FileNotFoundError, ValueError):
        return 0


def chatty_env(h, unusable_folder):
    """The environment that starts the chatty backend, and where it counts its lines; with
    unusable_folder, a single-instance folder that others may write to, which the program must
    not use."""
    cli, count = chatty_backend(h)
    extra = {"TARVO_DESKTOP_CLI_BIN": cli}
    if unusable_folder:
        extra["QUENDA_SINGLE_INSTANCE_DIR"] = os.path.join(h.tmp, "open-folder")
        os.mkdir(extra["QUENDA_SINGLE_INSTANCE_DIR"])
        os.chmod(extra["QUENDA_SINGLE_INSTANCE_DIR"], 0o755)
    return h.env(**extra), cli, count


def launch_with(h, streams, env, stderr=subprocess.DEVNULL):
    """The program started through sh with the given redirections (e.g. '>&- 2>&-')."""
    proc = subprocess.Popen(["sh", "-c", f'exec "$0" {streams}', h.exe], cwd=h.tmp, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
    h.procs.append(proc)
    return proc


def hello_or_end(h, proc, timeout=120):
    """The page's hello, or None once the program has ended without one."""
    def seen():
        if not h.hellos.empty():
            return h.hellos.get()
        return "ended" if proc.poll() is not None else None
    try:
        hello = wait_for(seen, timeout, what="the page's hello or the program's end")
    except AssertionError:
        return None
    return None if hello == "ended" else hello


def standard_targets(pid):
    return [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in range(3)]


def files_holding(folder, text):
    found = []
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            try:
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        if text.encode() in f.read():
                            found.append(path)
            except OSError:
                pass
    return found


def stop(h, proc):
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(60)
    except subprocess.TimeoutExpired:
        return None


def ignores_sigpipe(pid):
    with open(f"/proc/{pid}/status") as f:
        ignored = int(f.read().split("SigIgn:")[1].split()[0], 16)
    return ignored & (1 << (signal.SIGPIPE - 1)) != 0


def no_file_of_ours_takes_the_lines(r, h, proc, cli):
    # The single-instance lock file was the first to take fd 2.
    targets = standard_targets(proc.pid)
    r.check("closed descriptors are /dev/null", targets[1:] == ["/dev/null", "/dev/null"], targets)
    holding = [p for p in files_holding(h.tmp, MARKER) if not p.startswith(cli)]
    r.check("no file of ours receives the backend's output", holding == [], holding)


def the_display_connection_does_not_take_them(r, h, proc, cli):
    # The display connection was the first to take fd 2: backend lines went into the X protocol
    # stream, and the program never ended on SIGTERM.
    targets = standard_targets(proc.pid)
    r.check("stderr is /dev/null", targets[2] == "/dev/null", targets)


def no_write_ends_the_program(r, h, proc, cli):
    # The line that says there is no single-instance folder was written before SIGPIPE was
    # ignored, and ended the program.
    r.check("still runs while the backend writes", proc.poll() is None, proc.returncode)
    r.check("the program ignores SIGPIPE", ignores_sigpipe(proc.pid))
    r.check("the backend starts with SIGPIPE at its default", not ignores_sigpipe(h.backend_pids()[-1]))


# (what the launcher hands over, redirections, single-instance folder unusable, stderr a pipe
# whose reader has gone, the checks while the backend writes)
CASES = [
    ("stdout and stderr closed", ">&- 2>&-", False, False, no_file_of_ours_takes_the_lines),
    ("stderr closed, no single-instance folder", "2>&-", True, False, the_display_connection_does_not_take_them),
    ("stderr a pipe without a reader, no single-instance folder", "", True, True, no_write_ends_the_program),
]


def main(exe, artifacts):
    r = Results()
    for name, streams, unusable_folder, reader_gone, checks in CASES:
        h = Harness(exe, artifacts)
        try:
            env, cli, count = chatty_env(h, unusable_folder)
            stderr = subprocess.DEVNULL
            if reader_gone:
                read_end, stderr = os.pipe()
                os.close(read_end)
            proc = launch_with(h, streams, env, stderr)
            if reader_gone:
                os.close(stderr)
            hello = hello_or_end(h, proc)
            r.check(f"{name}: the page loads", hello is not None, proc.returncode)
            if hello is not None:
                wait_for(lambda: lines_written(count) >= 100, what="the backend's lines")
                checks(r, h, proc, cli)
            r.check(f"{name}: ends on SIGTERM", stop(h, proc) is not None)
        finally:
            h.close()
    return r.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
