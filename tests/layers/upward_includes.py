#!/usr/bin/env python3
"""The layer check of every compile (tests/support/check_layers.py) against includes that run
upwards by each path a source could take, or sideways between layers that stand beside each
other, compiled by the build's compiler in a small tree of its own: a platform header, a
backend header, a shell header, and the platform's include root as the build makes it (a folder
holding a link to platform/).

Usage: upward_includes.py <source root> <compiler> [compiler flags...]
"""
import os
import subprocess
import sys
import tempfile

ROOT_LINK = ["-I", "include-roots/platform"]
SOURCE_ROOT = ["-I", "."]  # what every library exported before it had an include root

# (unit, include line, include folders, what the compile must end with: "" = it builds)
# clang-format off
PROBES = [
    ("platform/probe.cpp", '#include "platform/lower.h"', ROOT_LINK, ""),
    ("platform/probe.cpp", "#include <shell/upper.h>", ROOT_LINK, "shell/upper.h"),  # not found
    ("platform/probe.cpp", "#include <shell/upper.h>", SOURCE_ROOT,
     "layer check: platform/probe.cpp (layer platform) uses shell/upper.h of layer shell"),
    ("platform/probe.cpp", '#include "../shell/upper.h"', ROOT_LINK,
     "layer check: platform/probe.cpp (layer platform) uses shell/upper.h of layer shell"),
    ("platform/probe.cpp", '#include "platform/../shell/upper.h"', ROOT_LINK,
     "layer check: platform/probe.cpp (layer platform) uses shell/upper.h of layer shell"),
    ("tests/updates/probe.cpp", '#include "../../shell/upper.h"', ROOT_LINK,
     "layer check: tests/updates/probe.cpp (layer updates) uses shell/upper.h of layer shell"),
    ("updates/probe.cpp", '#include "../backend/side.h"', ROOT_LINK,
     "layer check: updates/probe.cpp (layer updates) uses backend/side.h of layer backend, which lies beside it"),
    ("elsewhere/probe.cpp", '#include "../platform/lower.h"', ROOT_LINK, "elsewhere/probe.cpp lies in no layer"),
]
# clang-format on


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    source_root, compiler = sys.argv[1], sys.argv[2:]
    checker = os.path.join(source_root, "tests/support/check_layers.py")
    failures = []
    with tempfile.TemporaryDirectory() as tree:
        write(os.path.join(tree, "platform/lower.h"), "#pragma once\ninline int lower() { return 1; }\n")
        write(os.path.join(tree, "shell/upper.h"), "#pragma once\ninline int upper() { return 2; }\n")
        write(os.path.join(tree, "backend/side.h"), "#pragma once\ninline int side() { return 3; }\n")
        os.makedirs(os.path.join(tree, "include-roots/platform"))
        os.symlink(os.path.join(tree, "platform"), os.path.join(tree, "include-roots/platform/platform"))
        for unit, include, folders, expected in PROBES:
            write(os.path.join(tree, unit), include + "\nint probe() { return 0; }\n")
            command = [sys.executable, checker, tree, os.path.join(tree, "generated"), "--", *compiler, *folders,
                       "-MD", "-MT", "probe.o", "-MF", "probe.o.d", "-o", "probe.o", "-c", os.path.join(tree, unit)]
            run = subprocess.run(command, cwd=tree, capture_output=True, text=True)
            built = os.path.exists(os.path.join(tree, "probe.o"))
            name = f"{unit} with {include} ({' '.join(folders)})"
            if not expected and (run.returncode != 0 or not built):
                failures.append(f"{name}: did not build\n{run.stderr}")
            elif expected and (run.returncode == 0 or built or expected not in run.stderr):
                failures.append(f"{name}: built, or failed without \"{expected}\" (status {run.returncode}, "
                                f"object {'kept' if built else 'removed'})\n{run.stderr}")
            for leftover in ("probe.o", "probe.o.d"):
                if os.path.exists(os.path.join(tree, leftover)):
                    os.remove(os.path.join(tree, leftover))
            os.remove(os.path.join(tree, unit))
    for failure in failures:
        print(failure)
    print(f"{len(PROBES)} probes, {len(failures)} not refused as they should be")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
