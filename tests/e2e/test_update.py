"""A real update through the page: the test build checks a loopback HTTPS server, the page
approves, the signed package downloads and verifies, and restarting runs its installer after
the backend has stopped."""
import os
import subprocess
import sys
import time

from harness import Harness, Results


def main(exe, artifacts, release, port, server_script):
    marker = os.path.join(release, "installer-ran")
    if os.path.exists(marker):
        os.remove(marker)
    server = subprocess.Popen([sys.executable, server_script, "--port", port, "--root", os.path.join(release, "www"),
                               "--cert", os.path.join(release, "tls/server.pem"),
                               "--key", os.path.join(release, "tls/server.key")],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    server.stdout.readline()  # "PORT <n>": listening
    h = Harness(exe, artifacts)
    r = Results()
    try:
        env = h.env()
        env.pop("QUENDA_AUTO_UPDATE", None)
        proc = h.launch(env=env)
        h.wait_hello()
        status = h.invoke("check_for_update_now", {"approve": False})
        r.check("check finds the newer release", status["ok"] and status["value"]["state"] == "available"
                and status["value"]["version"] == "0.0.77", status)
        status = h.invoke("approve_update", timeout=120)
        r.check("approval downloads and verifies", status["ok"] and status["value"]["state"] == "ready"
                and status["value"]["version"] == "0.0.77", status)
        status = h.invoke("get_update_status")
        r.check("status stays ready", status["value"] == {"state": "ready", "version": "0.0.77", "error": None,
                                                          "progress": None}, status)
        backends = h.backend_pids()
        h.tasks.put({"op": "run", "id": 0, "code": "bridge.invoke('restart_to_apply_update', {}); return null;"})
        r.check("the program ends with 0 to let the installer work", proc.wait(timeout=120) == 0)
        h.wait_for(lambda: os.path.exists(marker), what="the installer")
        with open(marker) as f:
            args = f.read().split("\n")
        r.check("installer started with its arguments", args[:3] == ["--passive", "--update", "--args"], args)
        alive = [p for p in backends if os.path.exists(f"/proc/{p}") and
                 open(f"/proc/{p}/stat").read().split()[2] != "Z"]
        r.check("backend stopped before installing", alive == [], alive)
    finally:
        h.close()
        server.terminate()
        server.wait()
    return r.finish()


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
