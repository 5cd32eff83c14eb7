#!/usr/bin/env python3
"""Makes a signed test release for a loopback update server.

Usage: make_test_release.py OUT --base-url https://127.0.0.1:PORT/files [--version 0.0.77] [--zip] [--legacy]

Writes into OUT (created when missing):
  tls/ca.pem, tls/server.pem, tls/server.key   a throwaway CA and a 127.0.0.1 certificate
                                               (plus an unrelated CA, see https_make_certs.sh)
  keys/update.pub, keys/update.key             a Minisign key pair without password
  www/package.run (or www/package.zip)         a fake installer: a shell script that writes its
                                               arguments, one per line, to OUT/installer-ran
  www/latest.json                              the release manifest for the version, its package
                                               under "linux-x86_64-run" at BASE-URL/package.run
                                               (or .zip) with the package's signature

Prints the public key as the update settings carry it (base64 of keys/update.pub) on standard
output, nothing else. Serve OUT/www with tests/support/https_server.py, whose /files/<name>
route matches BASE-URL=https://127.0.0.1:PORT/files. --zip puts the installer into a ZIP as its
one ".run" entry; --legacy signs with the legacy (non-prehashed) algorithm.
"""
import argparse
import base64
import json
import os
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_CERTS = os.path.join(HERE, "..", "support", "https_make_certs.sh")


def run(argv):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed: {done.stdout.decode(errors='replace')}")


def fake_installer(marker):
    # Written to a temporary file first, so a reader never sees half of it.
    return (
        "#!/bin/sh\n"
        "# Fake update installer: records its arguments.\n"
        f"marker='{marker}'\n"
        'printf \'%s\\n\' "$@" > "$marker.tmp" && mv "$marker.tmp" "$marker"\n'
    ).encode()


def main():
    p = argparse.ArgumentParser(description="Make a signed test release for a loopback update server.")
    p.add_argument("out")
    p.add_argument("--base-url", required=True, help="address under which www/ is served, e.g. https://127.0.0.1:8443/files")
    p.add_argument("--version", default="0.0.77")
    p.add_argument("--zip", action="store_true", help="package the installer inside a ZIP")
    p.add_argument("--legacy", action="store_true", help="sign with the legacy algorithm")
    args = p.parse_args()

    out = os.path.abspath(args.out)
    if "'" in out:
        sys.exit("the output folder's path must not hold a quotation mark")
    tls, keys, www = (os.path.join(out, d) for d in ("tls", "keys", "www"))
    for d in (tls, keys, www):
        os.makedirs(d, exist_ok=True)

    run(["bash", MAKE_CERTS, tls])
    pub, sec = os.path.join(keys, "update.pub"), os.path.join(keys, "update.key")
    run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", sec])

    installer = fake_installer(os.path.join(out, "installer-ran"))
    name = "package.zip" if args.zip else "package.run"
    package = os.path.join(www, name)
    if args.zip:
        with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("README.txt", "test release\n")
            z.writestr(f"quenda-code-{args.version}-installer.run", installer)
    else:
        with open(package, "wb") as f:
            f.write(installer)

    sig = package + ".minisig"
    argv = ["minisign", "-S", "-s", sec, "-m", package, "-x", sig, "-t", f"quenda test release {args.version}"]
    if args.legacy:
        argv.append("-l")
    run(argv)
    with open(sig, "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    os.remove(sig)

    manifest = {
        "version": args.version,
        "notes": "Test release",
        "pub_date": "2025-01-01T00:00:00Z",
        "platforms": {"linux-x86_64-run": {"url": f"{args.base_url.rstrip('/')}/{name}", "signature": signature}},
    }
    with open(os.path.join(www, "latest.json"), "w") as f:
        json.dump(manifest, f, indent=2)

    with open(pub, "rb") as f:
        print(base64.b64encode(f.read()).decode())


if __name__ == "__main__":
    main()
