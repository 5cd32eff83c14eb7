"""A context that cannot be built ends start-up with code 101 and one line on standard error."""
import subprocess
import sys

proc = subprocess.run([sys.argv[1]], capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
lines = proc.stderr.decode("utf-8", "replace").splitlines()
ok = proc.returncode == 101 and len(lines) == 1 and "generated context" in lines[0]
print(f"exit {proc.returncode}, stderr {lines!r}")
print(f"{int(ok)} passed, {int(not ok)} failed")
sys.exit(0 if ok else 1)
