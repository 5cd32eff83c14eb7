#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

Layers, bottom to top: platform (platform/gtk beside it, for the programs only), config,
backend, updates, shell; shell/src holds the programs' entry and may include everything.
Each layer is a CMake library linking only those below it; this keeps the headers in step.

Usage: check_layers.py <source root>
"""
import pathlib
import re
import sys

# What each layer may include, itself included.
ALLOWED = {
    "platform": {"platform"},
    "platform/gtk": {"platform", "platform/gtk"},
    "config": {"platform", "config"},
    "backend": {"platform", "config", "backend"},
    "updates": {"platform", "config", "backend", "updates"},
    "shell": {"platform", "config", "backend", "updates", "shell"},
    "shell/src": {"platform", "platform/gtk", "config", "backend", "updates", "shell", "shell/src"},
}
# Nested folders that form a layer of their own; any other folder belongs to its top folder.
NESTED = ("platform/gtk", "shell/src")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(path):
    for nested in NESTED:
        if path == nested or path.startswith(nested + "/"):
            return nested
    top = path.split("/", 1)[0]
    return top if top in ALLOWED else None


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    faults = []
    files = 0
    for top in sorted({layer.split("/")[0] for layer in ALLOWED}):
        for source in sorted((root / top).rglob("*")):
            if source.suffix not in (".h", ".hpp", ".cpp", ".cc", ".inc") or not source.is_file():
                continue
            files += 1
            relative = source.relative_to(root).as_posix()
            layer = layer_of(relative)
            for number, line in enumerate(source.read_text(encoding="utf-8").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = layer_of(match.group(1))
                if target is not None and target not in ALLOWED[layer]:
                    faults.append(f'{relative}:{number}: layer {layer} includes "{match.group(1)}" '
                                  f"of layer {target}")
    for fault in faults:
        print(fault)
    if not files:
        print(f"no sources found under {root}")
        return 1
    print(f"{files} files, {len(faults)} includes from a higher layer")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
