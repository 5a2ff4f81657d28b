#!/usr/bin/env python3
"""HTTPS server on loopback for the native fetch tests.

Prints its port on the first line of standard output once it listens, and appends one
JSON line per request (method, path, headers, body) to the log file.

  /echo           answers 200 with the request as JSON (with the client's port and whether
                  its TLS session was resumed)
  /set-cookie     sets the cookie "jar=kept" for an hour
  /status/<n>     answers status n with a short text body
  /redirect?code=<n>&to=<address>   answers n with Location <address>
  /chunks         sends "first", waits until /release is requested, sends "second"
  /release        lets /chunks go on
  /loop           redirects to itself
  /big?n=<count>  answers <count> bytes of a repeating pattern
"""
import argparse
import json
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

release = threading.Event()
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k.lower(), v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "client_port": self.client_address[1],
            "tls_resumed": self.connection.session_reused,
        }
        with log_lock, open(self.server.log_path, "a") as log:
            log.write(json.dumps(entry) + "\n")
        return entry

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD" and status not in (204, 304):
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = self.record(body)
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/echo":
            self.reply(200, json.dumps(entry).encode(), [("Content-Type", "application/json")])
        elif url.path == "/set-cookie":
            self.reply(200, b"set", [("Set-Cookie", "jar=kept; Max-Age=3600; Path=/")])
        elif url.path.startswith("/status/"):
            status = int(url.path.split("/")[2])
            self.reply(status, b"status body", [("Content-Type", "text/plain")])
        elif url.path == "/redirect":
            self.reply(int(query.get("code", "302")), b"", [("Location", query["to"])])
        elif url.path == "/loop":
            self.reply(302, b"", [("Location", "/loop")])
        elif url.path == "/big":
            count = int(query.get("n", "0"))
            pattern = bytes(range(256))
            data = (pattern * (count // 256 + 1))[:count]
            self.reply(200, data, [("Content-Type", "application/octet-stream")])
        elif url.path == "/release":
            release.set()
            self.reply(200, b"released")
        elif url.path in ("/chunks", "/cut-character"):
            # /cut-character ends its first piece inside a character (U+00E9, C3 A9), and the rest
            # is large enough to cross as bytes.
            first, second = (b"first", b"second") if url.path == "/chunks" else (b"caf\xc3", b"\xa9" + b"!" * 100000)
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.write_chunk(first)
            release.wait(30)
            release.clear()
            self.write_chunk(second)
            self.write_chunk(b"")
        else:
            self.reply(404, b"no such path")

    def write_chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.log_path = args.log
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    # Ends with its parent: standard input closes when the test process goes.
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
