#!/usr/bin/env python3
"""Compiles one translation unit, then refuses it when it depends on a file of a layer above
its own. The build runs every C and C++ compile through this (the compiler launcher), so an
upward include fails the build at the source that makes it.

Layers, bottom to top: platform (platform/gtk beside it, for the programs only), config,
backend and updates (beside each other: neither uses the other), shell; shell/src holds the
programs' entry and may use everything.

The files a unit depends on come from the compiler (the depfile of -MD -MF), each resolved to
its real path, so neither an include root nor a relative path ("../shell/x.h",
"platform/../shell/x.h") gets around the check.

Usage: check_layers.py <source root> <generated folder> -- <launcher and compiler command...>
"""
import os
import subprocess
import sys

# What each layer may depend on, itself included.
ALLOWED = {
    "platform": {"platform"},
    "platform/gtk": {"platform", "platform/gtk"},
    "config": {"platform", "config"},
    "backend": {"platform", "config", "backend"},
    "updates": {"platform", "config", "updates"},
    "shell": {"platform", "config", "backend", "updates", "shell"},
    "shell/src": {"platform", "platform/gtk", "config", "backend", "updates", "shell", "shell/src"},
}

# Folder -> layer of the files in it; the longest matching folder wins. Every compiled source
# lies in one of these folders (tests in the layer they test); a header of the tests belongs
# to no layer, but whatever it includes is checked as a dependency of the unit.
SOURCE_LAYERS = {
    "platform": "platform",
    "platform/gtk": "platform/gtk",
    "config": "config",
    "backend": "backend",
    "updates": "updates",
    "shell": "shell",
    "shell/src": "shell/src",
    "tests/platform": "platform",
    "tests/platform/gtk": "platform/gtk",
    "tests/config": "config",
    "tests/backend": "backend",
    "tests/updates": "updates",
    "tests/shell": "shell",
    "tests/shell/gtk": "shell/src",
    "tests/e2e": "shell/src",
    "tests/bench/assets": "config",
    "tests/bench/backend": "backend",
    "tests/bench/update": "updates",
    "tests/bench/shell": "shell/src",
    "tests/support": "platform",
    "tests/layers": "platform",
}
HEADER_FOLDERS = {folder for folder in SOURCE_LAYERS if not folder.startswith("tests/")}


def layer_in(relative, folders):
    parts = relative.split("/")
    for end in range(len(parts) - 1, 0, -1):
        folder = "/".join(parts[:end])
        if folder in folders:
            return SOURCE_LAYERS[folder]
    return None


def option_value(command, flag):
    for i, arg in enumerate(command[:-1]):
        if arg == flag:
            return command[i + 1]
    return None


def read_depfile(path):
    """The prerequisites of a Make-style depfile."""
    with open(path, encoding="utf-8") as f:
        text = f.read().replace("\\\n", " ")
    deps = []
    for rule in text.splitlines():
        target, sep, prerequisites = rule.partition(": ")
        if not sep:
            continue
        word = ""
        escaped = False
        for ch in prerequisites + " ":
            if escaped:
                word += ch
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch.isspace():
                if word:
                    deps.append(word)
                word = ""
            else:
                word += ch
    return deps


class Resolver:
    """Real paths, resolving each folder once. A ".." follows the links before it, as the
    compiler's open() did: "root/platform/../shell" with root/platform a link to the platform
    folder names the shell folder, so nothing is normalised by its text."""

    def __init__(self):
        self.folders = {}

    def __call__(self, path):
        folder, name = os.path.split(os.path.join(os.getcwd(), path))
        real_folder = self.folders.get(folder)
        if real_folder is None:
            real_folder = self.folders[folder] = os.path.realpath(folder)
        full = os.path.join(real_folder, name)
        return os.path.realpath(full) if os.path.islink(full) else full


def relative_to(path, root):
    return path[len(root) + 1 :] if path.startswith(root + "/") else None


def faults_of(source, depfile, root, generated):
    """What is wrong with the unit: its upward dependencies, or that it lies in no layer."""
    resolve = Resolver()
    real_source = resolve(source)
    if relative_to(real_source, generated):
        relative, layer = real_source, "config"  # the embedded front end's generated table
    else:
        relative = relative_to(real_source, root)
        layer = layer_in(relative, SOURCE_LAYERS) if relative else None
    if layer is None:
        return [f"layer check: {source} lies in no layer; give its folder one in {os.path.realpath(__file__)}"]
    faults = []
    for dep in read_depfile(depfile):
        dep_relative = relative_to(resolve(dep), root)
        dep_layer = layer_in(dep_relative, HEADER_FOLDERS) if dep_relative else None
        if dep_layer is not None and dep_layer not in ALLOWED[layer]:
            where = "above" if layer in ALLOWED[dep_layer] else "beside"
            faults.append(f"layer check: {relative} (layer {layer}) uses {dep_relative} of layer {dep_layer}, "
                          f"which lies {where} it")
    return faults


def main(argv):
    if len(argv) < 5 or argv[3] != "--":
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root, generated, command = os.path.realpath(argv[1]), os.path.realpath(argv[2]), argv[4:]

    status = subprocess.call(command)
    if status != 0:
        return status

    source, depfile, output = option_value(command, "-c"), option_value(command, "-MF"), option_value(command, "-o")
    if not source or not depfile:
        print(f"layer check: no source (-c) or depfile (-MF) in: {' '.join(command)}", file=sys.stderr)
        return 1
    faults = faults_of(source, depfile, root, generated)
    if not faults:
        return 0
    for fault in faults:
        print(fault, file=sys.stderr)
    # The unit did not build: nothing of it may look up to date.
    for path in (output, depfile):
        if path and os.path.exists(path):
            os.remove(path)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
