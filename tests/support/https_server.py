#!/usr/bin/env python3
"""A loopback HTTPS server for update tests and benchmarks.

Prints "PORT <n>" on standard output once it listens on 127.0.0.1. Routes (GET):
  /files/<name>            the file <root>/<name> with Content-Length
  /chunked/<name>          the same, chunked (no Content-Length)
  /truncated/<name>        announces the full length, sends half, closes the connection
  /announce/<n>/<name>     announces n bytes, sends the file, closes the connection
  /status/<code>           an empty answer with that status
  /redirect?to=<url>       302 to the (percent-encoded) address
  /endless/<code>          that status with a chunked body that never ends
  /slow/<n>/<name>         the file with Content-Length, n bytes a second (a stalling server)
Every request is appended to --log as a JSON line {"path", "headers"}.
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

CHUNK = 1 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        if not self.server.log_path:
            return
        entry = {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}}
        with self.server.log_lock, open(self.server.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def file_path(self, name):
        name = urllib.parse.unquote(name)
        if "/" in name or name in ("", ".", ".."):
            return None
        path = os.path.join(self.server.root, name)
        return path if os.path.isfile(path) else None

    def empty(self, code, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        if code not in (204, 304):
            self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def send_slowly(self, path, per_second):
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        step = max(1, per_second // 4)
        for at in range(0, len(data), step):
            self.wfile.write(data[at:at + step])
            self.wfile.flush()
            time.sleep(step / per_second)

    def send_file(self, path, length_header, limit=None, chunked=False):
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/json" if path.endswith(".json") else "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length_header if length_header is not None else size))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        remaining = size if limit is None else limit
        with open(path, "rb") as f:
            while remaining > 0:
                data = f.read(min(CHUNK, remaining))
                if not data:
                    break
                remaining -= len(data)
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
                else:
                    self.wfile.write(data)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")[1:]
        try:
            if len(parts) == 2 and parts[0] in ("files", "chunked", "truncated"):
                path = self.file_path(parts[1])
                if path is None:
                    return self.empty(404)
                if parts[0] == "files":
                    return self.send_file(path, None)
                if parts[0] == "chunked":
                    return self.send_file(path, None, chunked=True)
                return self.send_file(path, None, limit=os.path.getsize(path) // 2)
            if len(parts) == 3 and parts[0] == "announce":
                path = self.file_path(parts[2])
                if path is None:
                    return self.empty(404)
                return self.send_file(path, int(parts[1]))
            if len(parts) == 3 and parts[0] == "slow":
                path = self.file_path(parts[2])
                if path is None:
                    return self.empty(404)
                return self.send_slowly(path, max(1, int(parts[1])))
            if len(parts) == 2 and parts[0] == "status":
                return self.empty(int(parts[1]))
            if len(parts) == 2 and parts[0] == "endless":
                self.send_response(int(parts[1]))
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.close_connection = True
                block = b"x" * 65536
                while True:
                    self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
            if parts == ["redirect"]:
                to = urllib.parse.parse_qs(url.query).get("to", [""])[0]
                return self.empty(302, [("Location", to)])
            return self.empty(404)
        except OSError:  # the client went away (broken pipe, reset, TLS alert)
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, args):
        super().__init__(("127.0.0.1", args.port), Handler)
        self.root = args.root
        self.log_path = args.log
        self.log_lock = threading.Lock()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        self.ctx = ctx

    def server_bind(self):
        # HTTPServer.server_bind looks up the host's name, which can take seconds; not needed.
        http.server.socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs in the request's thread, so a refused client blocks nobody.
        return self.ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--log")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    server = Server(args)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
