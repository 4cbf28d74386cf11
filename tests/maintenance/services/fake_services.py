#!/usr/bin/env python3
"""HTTPS server standing in for the package index, the release API and the download hosts.

Answers GET <path> on host <host> with the file <root>/<host><path> (the query is ignored),
and beside it:
  <file>.status    an HTTP status to answer with instead of 200 (body: the file, if any)
  <file>.redirect  a URL to redirect to (302)
  <file>.cut       the body is cut after this many bytes while Content-Length promises it all
  <file>.delay     seconds to wait before answering
  <file>.pace      seconds to spread the body over (sent in 35 pieces)
  <file>.stall     the first piece of the body, then nothing for this many seconds, then the end

  fake_services.py ROOT CERT KEY PORT READY_FILE
"""
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("fake-services: %s %s\n" % (self.headers.get("Host", "?"), fmt % args))

    def do_GET(self):
        root = self.server.root
        host = (self.headers.get("Host") or "").split(":")[0].lower()
        path = self.path.split("?", 1)[0]
        target = os.path.realpath(os.path.join(root, host + path))
        if not target.startswith(os.path.realpath(root) + os.sep):
            return self._answer(400, b"bad path")
        if os.path.isfile(target + ".delay"):
            with open(target + ".delay") as fh:
                time.sleep(float(fh.read().strip()))
        if os.path.isfile(target + ".redirect"):
            with open(target + ".redirect") as fh:
                self.send_response(302)
                self.send_header("Location", fh.read().strip())
                self.send_header("Content-Length", "0")
                self.end_headers()
            return
        status = 200
        if os.path.isfile(target + ".status"):
            with open(target + ".status") as fh:
                status = int(fh.read().strip())
        if not os.path.isfile(target):
            return self._answer(404 if status == 200 else status, b"not found")
        with open(target, "rb") as fh:
            body = fh.read()
        if os.path.isfile(target + ".cut"):
            with open(target + ".cut") as fh:
                cut = int(fh.read().strip())
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:cut])
            self.wfile.flush()
            self.close_connection = True
            return
        for name in (".pace", ".stall"):
            if os.path.isfile(target + name):
                with open(target + name) as fh:
                    seconds = float(fh.read().strip())
                return self._trickle(status, body, seconds, name == ".stall")
        self._answer(status, body)

    def _trickle(self, status, body, seconds, stall):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        piece = len(body) // 35 + 1
        try:
            for start in range(0, len(body), piece):
                self.wfile.write(body[start:start + piece])
                self.wfile.flush()
                if stall:
                    time.sleep(seconds)
                    break
                time.sleep(seconds / 35)
        except OSError:
            pass  # the client gave up
        self.close_connection = True

    def _answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    root, cert, key, port, ready = sys.argv[1:6]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
    server.root = root
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(ready, "w") as fh:
        fh.write("ready\n")
    server.serve_forever()


if __name__ == "__main__":
    main()
