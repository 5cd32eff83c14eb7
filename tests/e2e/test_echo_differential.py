"""The backend's echo through the real program, against its rules: a backend writes random logs on
both streams in writes of random sizes, and every line comes out on the program's stderr byte for
byte as the rules make it, or is counted in a note of dropped lines. Once with stderr a file, once
with a pipe that a slow reader takes from."""
import json
import os
import random
import re
import subprocess
import sys
import threading
import time

from harness import Harness, Results, wait_for

SEED = 25
BYTES_PER_STREAM = 8_000_000
PREFIX = {"out": b"[desktop-backend] ", "err": b"[desktop-backend:err] "}
NOTE = re.compile(rb"\[desktop-backend\] (\d+) lines of backend output were dropped while standard error took no more$")

# Unicode White_Space, which the echo trims at both ends of a line.
WHITE_SPACE = [0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029,
               0x202F, 0x205F, 0x3000]
WHITE_SPACE_CHARS = "".join(chr(c) for c in WHITE_SPACE)
PRINTABLE = bytes(range(0x21, 0x7F))


class Lines:
    """Random lines of every kind a backend writes; the weights make most of them plain."""

    def __init__(self, seed, endpoint):
        self.r = random.Random(seed)
        self.endpoint = endpoint
        # (weight, kind): a table rather than a chain of cases.
        self.kinds = [
            (850, self.plain), (20, self.indented), (15, self.carriage_return), (15, self.unicode_space_at_an_end),
            (15, self.non_ascii), (10, self.not_utf8), (10, lambda: b""), (10, lambda: b" \t \r"),
            (10, self.control_bytes), (15, self.json_record), (5, self.ready_line), (5, self.ready_without_endpoint),
            (5, self.not_a_record), (3, self.long_line),
        ]
        self.total = sum(w for w, _ in self.kinds)

    def text(self, n):
        r = self.r
        if n < 64:
            return bytes(r.choice(PRINTABLE) for _ in range(n))
        return (bytes(r.choice(PRINTABLE) for _ in range(16)) * (n // 16 + 1))[:n]

    def length(self):
        return min(3000, int(self.r.expovariate(1 / 80)) + 1)

    def plain(self):
        line = bytearray(self.text(self.length()))
        if len(line) > 4 and self.r.random() < 0.3:
            line[self.r.randrange(1, len(line) - 1)] = 0x20
        return bytes(line)

    def indented(self):
        return b" " * self.r.randint(1, 4) + self.text(self.length()) + b"\t" * self.r.randint(0, 2)

    def carriage_return(self):
        return self.text(self.length()) + b"\r"

    def unicode_space_at_an_end(self):
        space = chr(self.r.choice([c for c in WHITE_SPACE if c != 0x0A])).encode()
        text = self.text(self.length())
        return space + text if self.r.random() < 0.5 else text + space

    def non_ascii(self):
        middle = self.r.choice(["é", "日本", "\u3000x", "\u00a0y", "😀"]).encode()
        return self.text(self.length() // 2 + 1) + middle + self.text(self.length() // 2 + 1)

    def not_utf8(self):
        return self.text(self.length() // 2 + 1) + self.r.choice([b"\xff\xfe", b"\xc3", b"\x80", b"\xed\xa0\x80"]) + b"ab"

    def control_bytes(self):
        control = bytes([self.r.choice([0, 1, 0x1C, 0x1F, 0x7F])])
        return self.text(self.length() // 2 + 1) + control + (self.text(2) if self.r.random() < 0.5 else b"")

    def json_record(self):
        return json.dumps({"type": "log", "level": "info", "n": self.r.randint(0, 10**6)}).encode()

    def ready_line(self):
        return json.dumps({"type": "ready", "endpoint": self.endpoint, "mode": "e2e"}).encode()

    def ready_without_endpoint(self):
        return b"  " + json.dumps({"type": "ready"}).encode() + b" "

    def not_a_record(self):
        return self.r.choice([b"[1,2,3", b"{not json", b'["ready",1]', b'{"type":"ready"} x', b"[" + self.text(20)])

    def long_line(self):
        return self.text(self.r.randint(16_000, 60_000))

    def next(self):
        pick = self.r.randrange(self.total)
        for weight, kind in self.kinds:
            if pick < weight:
                return kind()
            pick -= weight
        raise AssertionError("unreachable")


def is_ready_line(text):
    try:
        value = json.loads(text)
    except ValueError:
        return False
    if isinstance(value, dict):
        return value.get("type") == "ready"
    return isinstance(value, list) and len(value) == 5 and value[0] == "ready"


def echo_of(line, stream):
    """The echo line the rules make of a written line, or None."""
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError:
        return None
    text = text.strip(WHITE_SPACE_CHARS)
    if not text or (stream == "out" and text[0] in "{[" and is_ready_line(text)):
        return None
    return PREFIX[stream] + text.encode()


def make_streams(folder, endpoint):
    """The two streams' bytes in files for the backend, and the echo lines expected of each."""
    lines = Lines(SEED, endpoint)
    expected = {}
    for stream in ("out", "err"):
        raw = bytearray()
        echo = []
        if stream == "out":
            raw += lines.ready_line() + b"\n"
        while len(raw) < BYTES_PER_STREAM:
            line = lines.next()
            raw += line + b"\n"
            made = echo_of(line, stream)
            if made is not None:
                echo.append(made)
        with open(os.path.join(folder, stream + ".bin"), "wb") as f:
            f.write(raw)
        expected[stream] = echo
    return expected


BACKEND = """#!/usr/bin/env python3
# Writes out.bin to stdout and err.bin to stderr at once, each in writes of random sizes, then
# notes that it is done and waits to be stopped.
import os, random, signal, threading
folder = os.path.dirname(os.path.abspath(__file__))
def pump(name, fd, seed):
    r = random.Random(seed)
    data = memoryview(open(os.path.join(folder, name + ".bin"), "rb").read())
    at = 0
    while at < len(data):
        chunk = data[at:at + r.choice([1, 7, 100, 4096, 65536, 200000, r.randint(1, 300000)])]
        at += len(chunk)
        while chunk:
            chunk = chunk[os.write(fd, chunk):]
with open(os.path.join(folder, "backend-pids"), "a") as f:
    f.write(str(os.getpid()) + "\\n")
err = threading.Thread(target=pump, args=("err", 2, 2))
err.start()
pump("out", 1, 1)
err.join()
open(os.path.join(folder, "done"), "w").close()
signal.pause()
"""


class Tally:
    """Reads the program's stderr as it grows: each echo line must come next in its stream's
    expected order (lines may be missing, none may be out of order or changed), and the notes
    say how many were dropped."""

    def __init__(self, expected):
        self.expected = expected
        self.next = {"out": 0, "err": 0}
        self.delivered = {"out": 0, "err": 0}
        self.noted = 0
        self.problems = []
        self.rest = b""

    def feed(self, data):
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()
        for line in lines:
            note = NOTE.match(line)
            if note:
                self.noted += int(note.group(1))
                continue
            stream = "err" if line.startswith(PREFIX["err"]) else "out" if line.startswith(PREFIX["out"]) else None
            if stream is None:
                continue  # not ours: a library's message
            expected = self.expected[stream]
            j = self.next[stream]
            while j < len(expected) and expected[j] != line:
                j += 1
            if j == len(expected):
                if len(self.problems) < 5:
                    self.problems.append(f"{stream}: a line not in the expected order: {line[:100]!r}")
                continue
            self.next[stream] = j + 1
            self.delivered[stream] += 1

    def accounted(self):
        return sum(self.delivered.values()) + self.noted

    def sent(self):
        return sum(len(e) for e in self.expected.values())

    def summary(self):
        return (f"delivered {self.delivered}, noted as dropped {self.noted}, sent "
                f"{ {s: len(e) for s, e in self.expected.items()} }, problems {self.problems}")


def run_case(exe, artifacts, slow_reader):
    h = Harness(exe, artifacts)
    try:
        backend = os.path.join(h.tmp, "differential-backend")
        with open(backend, "w") as f:
            f.write(BACKEND)
        os.chmod(backend, 0o755)
        expected = make_streams(h.tmp, h.url)
        tally = Tally(expected)
        env = h.env(TARVO_DESKTOP_CLI_BIN=backend)
        if slow_reader:
            read_end, write_end = os.pipe()
            proc = subprocess.Popen([exe], cwd=h.tmp, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=write_end)
            os.close(write_end)
            h.procs.append(proc)
            lock = threading.Lock()

            def read_slowly():
                # Far slower than the backend writes: the echo queue fills and lines are dropped.
                while True:
                    data = os.read(read_end, 4096)
                    if not data:
                        return
                    with lock:
                        tally.feed(data)
                    time.sleep(0.0005)

            reader = threading.Thread(target=read_slowly, daemon=True)
            reader.start()

            def settled():
                with lock:
                    return tally.accounted() >= tally.sent() or tally.problems
        else:
            proc = h.launch(env=env)
            offset = [0]

            def settled():
                with open(proc.stderr_path, "rb") as f:
                    f.seek(offset[0])
                    data = f.read()
                offset[0] += len(data)
                tally.feed(data)
                return tally.accounted() >= tally.sent() or tally.problems

        wait_for(lambda: os.path.exists(os.path.join(h.tmp, "done")), 600, 0.2, "the backend to write both streams")
        try:
            wait_for(settled, 600, 0.2, "every line delivered or noted as dropped")
        except AssertionError as e:
            return False, f"{e}: {tally.summary()}"
        ok = not tally.problems and tally.accounted() == tally.sent() and proc.poll() is None
        return ok, tally.summary()
    finally:
        h.close()


def main(exe, artifacts):
    r = Results()
    for name, slow in (("stderr a file", False), ("stderr a pipe with a slow reader", True)):
        ok, detail = run_case(exe, artifacts, slow)
        r.check(f"every line delivered byte for byte or counted, {name}", ok, detail)
        print(f"     {detail}")
    return r.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
