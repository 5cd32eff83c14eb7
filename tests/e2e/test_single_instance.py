"""Single instance through the real program where the usual folders fail it: a runtime folder
whose socket path is too long for a socket address, and a /tmp/quenda-<uid> that another user
made first. Either way a second launch hands over, ends with 0 and one window stays."""
import ctypes
import os
import subprocess
import sys

from harness import Harness, Results

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
NOBODY = 65534


def bus_folders():
    """The top-level entries of /tmp that hold the session bus's socket."""
    folders = set()
    for address in os.environ.get("DBUS_SESSION_BUS_ADDRESS", "").split(";"):
        _, _, params = address.partition(":")
        for param in params.split(","):
            key, _, value = param.partition("=")
            if key == "path" and value.startswith("/tmp/"):
                folders.add(value.split("/")[2])
    return folders


def tmp_folders_of(paths):
    """The top-level entries of /tmp that the given paths lie in (a checkout or a build under /tmp)."""
    folders = set()
    for path in paths:
        parts = os.path.realpath(path).split("/")
        if len(parts) > 2 and parts[1] == "tmp" and parts[2]:
            folders.add(parts[2])
    return folders


def sanitizer_log_folders():
    """Where the sanitizers of the programs under test write their reports."""
    folders = []
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
        for option in os.environ.get(var, "").split(":"):
            key, _, value = option.partition("=")
            if key == "log_path" and value:
                folders.append(os.path.dirname(value))
    return folders


def private_tmp(keep):
    """Moves this process into a mount and a network namespace of its own, with a fresh tmpfs on
    /tmp: there /tmp/quenda-<uid> can belong to another user, and the abstract socket names that
    the program falls back to reach no other test's instance. The display's and the session bus's
    sockets are carried over from the old /tmp, and so is every folder of /tmp that the paths in
    keep lie in. Answers why not where the host refuses."""
    libc = ctypes.CDLL(None, use_errno=True)

    def call(what, result):
        if result != 0:
            err = ctypes.get_errno()
            raise OSError(err, f"{what}: {os.strerror(err)}")

    try:
        call("cannot make namespaces", libc.unshare(CLONE_NEWNS | CLONE_NEWNET))
    except OSError as e:
        return str(e)
    call("cannot make the mounts private", libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None))
    old_tmp = os.open("/tmp", os.O_PATH | os.O_DIRECTORY)
    call("cannot mount a tmpfs on /tmp", libc.mount(b"tmpfs", b"/tmp", b"tmpfs", MS_NOSUID | MS_NODEV, b"mode=1777"))
    for name in {".X11-unix"} | bus_folders() | tmp_folders_of(keep):
        source = f"/proc/self/fd/{old_tmp}/{name}"
        if os.path.isdir(source):
            os.mkdir(f"/tmp/{name}")
            call(f"cannot carry over /tmp/{name}",
                 libc.mount(source.encode(), f"/tmp/{name}".encode(), None, MS_BIND | MS_REC, None))
    os.close(old_tmp)
    # The harness talks to the page over loopback.
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return None


def exit_code(proc, timeout=60):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def second_launch_hands_over(exe, artifacts, r, name, env_for):
    """First launch, window hidden, second launch: it ends with 0, the window comes back and is
    the only one. env_for(harness) gives the launches' environment."""
    h = Harness(exe, artifacts)
    try:
        env = env_for(h)
        first = h.launch(env=env)
        h.wait_hello()
        win = h.wait_for(lambda: h.windows(), what="window main")[0]
        h.wait_for(lambda: h.map_state(win) == "IsViewable", what="window shown")
        h.invoke("plugin:window|close")
        h.wait_for(lambda: h.map_state(win) == "IsUnMapped", what="window hidden")

        second = h.launch(args=["--second"], env=env)
        code = exit_code(second)
        r.check(f"{name}: second launch exits 0", code == 0, code)
        h.wait_for(lambda: h.map_state(win) == "IsViewable", what="window shown again")
        r.check(f"{name}: second launch shows the window", h.map_state(win) == "IsViewable")
        r.check(f"{name}: exactly one window", len(h.windows()) == 1, h.windows())
        said = h.stderr_of(first) + h.stderr_of(second)
        r.check(f"{name}: nothing said about running alone", "single instance" not in said, said)
        r.check(f"{name}: first instance still runs", first.poll() is None)
        h.invoke("quit_app")
        r.check(f"{name}: first instance quits", exit_code(first) == 0)
    except AssertionError as e:  # a wait that timed out; the other case still runs
        r.check(f"{name}: {e}", False)
    finally:
        h.close()


def main(exe, artifacts):
    r = Results()
    # The program, the artifacts, this checkout and the sanitizer reports may lie under /tmp.
    keep = [exe, artifacts or os.getcwd(), os.getcwd(), os.path.dirname(os.path.abspath(__file__))]
    refused = private_tmp(keep + sanitizer_log_folders()) if os.geteuid() == 0 else "needs root"

    def long_runtime_folder(h):
        folder = h.tmp
        for c in "abc":
            folder = os.path.join(folder, c * 50)
            os.mkdir(folder, 0o700)
        env = h.env(XDG_RUNTIME_DIR=folder)
        del env["QUENDA_SINGLE_INSTANCE_DIR"]
        return env

    second_launch_hands_over(exe, artifacts, r, "runtime folder too long", long_runtime_folder)

    if refused:
        print(f"skip /tmp/quenda-<uid> of another user: {refused}")
    else:
        def tmp_folder_of_another_user(h):
            folder = f"/tmp/quenda-{os.geteuid()}"
            os.mkdir(folder, 0o700)
            os.chown(folder, NOBODY, NOBODY)
            env = h.env()
            del env["QUENDA_SINGLE_INSTANCE_DIR"]
            env.pop("XDG_RUNTIME_DIR", None)
            return env

        second_launch_hands_over(exe, artifacts, r, "/tmp folder of another user", tmp_folder_of_another_user)
    return r.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
