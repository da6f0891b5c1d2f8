#!/usr/bin/python3
"""HTTP server on loopback for the tests: serves files from --root and a few special routes.

  /status/<code>[/...]  answers <code> with the body "status <code> body"
  /redirect/<path>      answers 302 with Location /<path>
  /flaky/<path>         first request: a body that is not JSON; later requests: the file <path>
  /hits/<path>          the number of requests seen so far for /<path>, as text
  /loop/<n>             answers 302 with Location /loop/<n+1>: a server that redirects for ever. After
                        1000 hops it answers 200 "no redirect limit", so a client without a limit shows
                        up as a wrong result instead of a hang
  /elsewhere?to=<url>   answers 302 with Location <url> (any scheme)
  /stall/silent         reads the request and then sends nothing for 10 minutes
  /stall/midway         sends the headers and the first half of a 100-byte body, then nothing for 10 minutes
  /stall-file/<path>    the headers and first half of the file <path>, then nothing for a minute
  /stall-once/<path>    first request: as /stall-file/<path>; later requests: the file <path> (a server
                        that hung once and is well again)

Prints the bound port on the first line of standard output.
"""
import argparse
import http.server
import os
import sys
import threading
import time
import urllib.parse
from collections import Counter

STALL_SECONDS = 600
LOOP_GIVES_UP_AFTER = 1000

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

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def stall(self, where):
        if where == "midway":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 50)
            self.wfile.flush()
        time.sleep(STALL_SECONDS)
        self.close_connection = True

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
        path, _, query = self.path.partition("?")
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
            self.redirect("/" + path[len("/redirect/"):])
        elif path.startswith("/loop/"):
            hop = int(path.split("/")[2])
            with lock:
                hits["/loop"] += 1
            if hop >= LOOP_GIVES_UP_AFTER:
                self.send_body(200, b"no redirect limit")
            else:
                self.redirect("/loop/%d" % (hop + 1))
        elif path == "/elsewhere":
            self.redirect(urllib.parse.parse_qs(query)["to"][0])
        elif path.startswith("/stall/"):
            self.stall(path[len("/stall/"):])
        elif path.startswith("/stall-file/"):
            self.send_stalled(path[len("/stall-file/"):])
        elif path.startswith("/stall-once/"):
            if count == 1:
                self.send_stalled(path[len("/stall-once/"):])
            else:
                self.send_file(path[len("/stall-once/"):])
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
