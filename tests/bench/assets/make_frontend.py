#!/usr/bin/env python3
"""Writes a synthetic front end shaped like the real one into a folder.

543 files, about 23 MB: 442 scripts (one of 1.2 MB), 73 TrueType-flavoured fonts (33 WOFF2,
20 WOFF, 20 TTF), 6 PNGs (four identical app-icon previews), 3 pages (two identical), 13
page-data texts, 2 style sheets, 2 SVGs and 2 extension-less JSON documents. Contents are
seeded, so every run writes the same bytes.

usage: make_frontend.py <folder>
"""
import os
import random
import sys
import zlib
import struct

rng = random.Random(1542)
root = sys.argv[1]
WORDS = [w for w in (
    "function return const let var if else for while switch case break continue new this null "
    "undefined true false typeof instanceof await async yield import export default class extends "
    "super try catch finally throw Object Array Promise Map Set Symbol JSON Math Error length push "
    "map filter reduce forEach then catch props state children className style onClick useState "
    "useEffect useMemo useCallback useRef createElement jsx jsxs Fragment module exports require "
    "document window addEventListener removeEventListener setTimeout clearTimeout".split())]
IDENTS = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_$")
                  for _ in range(rng.randint(1, 3))) for _ in range(1500)]
PUNCT = ["(", ")", "{", "}", "[", "]", ";", ",", ".", "=", "=>", "===", "!==", "&&", "||", "?", ":", "+", "-", "!"]


def tokens(size):
    out = []
    n = 0
    while n < size:
        r = rng.random()
        if r < 0.35:
            t = rng.choice(WORDS)
        elif r < 0.75:
            t = rng.choice(IDENTS)
        elif r < 0.93:
            t = rng.choice(PUNCT)
        elif r < 0.97:
            t = str(rng.randint(0, 99999))
        else:
            t = '"' + "".join(rng.choice("abcdefghijklmnopqrstuvwxyz -") for _ in range(rng.randint(3, 24))) + '"'
        out.append(t)
        n += len(t) + 1
    return " ".join(out)


# Bundles repeat the same idioms: files are mostly snippets from a shared pool, plus some
# code of their own, which gives them about the compression ratio of minified scripts.
SNIPPETS = [tokens(rng.randint(30, 400)) for _ in range(3000)]


def script(size):
    out = []
    n = 0
    while n < size:
        if rng.random() < 0.7:
            t = SNIPPETS[min(int(rng.paretovariate(0.8)) - 1, len(SNIPPETS) - 1)]
        else:
            t = tokens(rng.randint(20, 120))
        out.append(t)
        n += len(t)
    return "".join(out)[:size].encode()


def noise(n):
    return rng.randbytes(n)


def write(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


def png(width, height):
    raw = b"".join(b"\x00" + noise(width * 4) if y % 3 == 0 else b"\x00" + bytes(width * 4) for y in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


total = 0
build = "Rk3xb9ZqTt1"
# Scripts: 439 chunks, 3 build-manifest scripts; sizes skewed like a bundler's output.
sizes = [1_232_783] + [int(rng.lognormvariate(10.1, 1.0)) + 80 for _ in range(438)]
scale = 18_000_000 / sum(sizes[1:])
sizes = [sizes[0]] + [max(80, min(900_000, int(s * scale))) for s in sizes[1:]]
for i, s in enumerate(sizes):
    total += write(f"_next/static/chunks/{i:03d}-{rng.getrandbits(48):012x}.js", script(s))
for name in ("_buildManifest.js", "_ssgManifest.js", "_middlewareManifest.js"):
    total += write(f"_next/static/{build}/{name}", script(rng.randint(200, 3000)))
# Fonts: compressed formats are mostly noise, TTF partly so.
for i in range(33):
    total += write(f"_next/static/media/f{i:02d}.woff2", b"wOF2\x00\x01\x00\x00" + noise(rng.randint(18_000, 32_000)))
for i in range(20):
    total += write(f"_next/static/media/g{i:02d}.woff", b"wOFF\x00\x01\x00\x00" + noise(rng.randint(25_000, 45_000)))
for i in range(20):
    body = b"".join(noise(64) + bytes(64) for _ in range(rng.randint(400, 700)))
    total += write(f"_next/static/media/h{i:02d}.ttf", b"\x00\x01\x00\x00\x00" + body)
total += write("_next/static/css/app.css", b".a{margin:0;padding:0}" * 4000)
total += write("_next/static/css/theme.css", b".t-%d{color:#%06x}" % (1, 0) * 3000)
# Root files. The main page carries the agent of window_bench.py, which does nothing unless that
# harness listens.
AGENT = b"""<script>
(() => {
  const HARNESS = 'http://127.0.0.1:47201';
  const PAGE = String(Math.random()).slice(2);
  const post = (path, body) => fetch(HARNESS + path, { method: 'POST', body: JSON.stringify(body) });
  async function one(path, tag) {
    const r = await fetch(path + '?r=' + tag, { cache: 'no-store' });
    const body = await r.arrayBuffer();
    return [r.status, body.byteLength, r.headers.get('Access-Control-Allow-Origin')];
  }
  async function run(task) {
    const start = performance.now();
    let answers = [];
    if (task.mode === 'parallel') answers = await Promise.all(task.paths.map((p) => one(p, task.tag)));
    else for (const p of task.paths) answers.push(await one(p, task.tag));
    return { page: PAGE, tag: task.tag, total_ms: performance.now() - start, answers };
  }
  post('/first', { page: PAGE }).catch(() => {});
  (async () => {
    for (;;) {
      let task;
      try {
        task = await (await fetch(HARNESS + '/next?page=' + PAGE)).json();
      } catch (_) {
        await new Promise((r) => setTimeout(r, 1000));
        continue;
      }
      if (task.op === 'fetch') await post('/result', await run(task));
    }
  })();
})();
</script>"""
page = (b"<!DOCTYPE html><html><head><title>Quenda Code</title>" + AGENT + b"</head><body>" + script(30_000)
        + b"</body></html>")
total += write("index.html", page)
not_found = b"<!DOCTYPE html><html><body><h1>404</h1>" + script(8_000) + b"</body></html>"
total += write("404.html", not_found)
total += write("_not-found.html", not_found)
total += write("icon.png", png(512, 512))
total += write("32x32.png", png(32, 32))
icon = png(148, 148)
for name in ("chip", "classic", "hologram", "midnight"):
    total += write(f"app-icons/{name}.png", icon)
total += write("icon.svg", b'<svg xmlns="http://www.w3.org/2000/svg">' + b'<path d="M0 0h8v8z"/>' * 40 + b"</svg>")
total += write("glyph.svg", b'<svg xmlns="http://www.w3.org/2000/svg"><circle r="4"/></svg>')
pages = [script(rng.randint(2_000, 30_000)) for _ in range(10)]
for i in range(7):
    total += write(f"page{i}.txt" if i else "index.txt", pages[i % 4])
for i in range(6):
    total += write(f"_not-found/p{i}.txt", pages[4 + i])
total += write("api/changelog", b'[{"version":"0.0.76","notes":"' + script(40_000) + b'"}]')
total += write("api/catalogue", b'{"items":[' + script(20_000) + b']}')

count = sum(len(f) for _, _, f in os.walk(root))
print(f"{count} files, {total} bytes in {root}")
