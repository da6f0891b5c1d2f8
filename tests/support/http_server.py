#!/usr/bin/python3
"""HTTP server on loopback for the tests: serves files from --root and a few special routes.

  /status/<code>[/...]  answers <code> with the body "status <code> body"
  /redirect/<path>      answers 302 with Location /<path>
  /flaky/<path>         first request: a body that is not JSON; later requests: the file <path>
  /hits/<path>          the number of requests seen so far for /<path>, as text
  /stall/<path>         the headers and first half of the file <path>, then nothing for a minute

Prints the bound port on the first line of standard output.
"""
import argparse
import http.server
import os
import sys
import threading
import time
from collections import Counter

hits = Counter()
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, code, body, content_type="text/plain"):
        if code in (204, 304):
            body = b""
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_file(self, relative):
        path = os.path.realpath(os.path.join(self.server.root, relative.lstrip("/")))
        if not path.startswith(self.server.root + os.sep) or not os.path.isfile(path):
            self.send_body(404, b"no such file")
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(os.path.getsize(path)))
        self.end_headers()
        with open(path, "rb") as f:
            self.wfile.flush()
            self.connection.sendfile(f)

    def send_stalled(self, relative):
        path = os.path.realpath(os.path.join(self.server.root, relative.lstrip("/")))
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        time.sleep(60)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/hits/"):
            with lock:
                count = hits["/" + path[len("/hits/"):]]
            self.send_body(200, str(count).encode())
            return
        with lock:
            hits[path] += 1
            count = hits[path]
        if path.startswith("/status/"):
            code = int(path.split("/")[2])
            self.send_body(code, ("status %d body" % code).encode())
        elif path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", "/" + path[len("/redirect/"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path.startswith("/stall/"):
            self.send_stalled(path[len("/stall/"):])
        elif path.startswith("/flaky/"):
            if count == 1:
                self.send_body(200, b"{ this is not json")
            else:
                self.send_file(path[len("/flaky/"):])
        else:
            self.send_file(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.root = os.path.realpath(args.root)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
