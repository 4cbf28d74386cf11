#!/usr/bin/env python3
"""A slow file server for screenshots: serves the files of a folder on 127.0.0.1 with HEAD and
byte ranges, each connection throttled, so downloads stay visibly in progress for a while.

Usage: screenshot_server.py FOLDER PORT_FILE [BYTES_PER_SECOND_PER_CONNECTION] [LIFETIME_SECONDS]
The chosen port is written to PORT_FILE; the server stops by itself after LIFETIME_SECONDS.
"""
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.abspath(sys.argv[1])
RATE = int(sys.argv[3]) if len(sys.argv) > 3 else 400 * 1024
LIFETIME = float(sys.argv[4]) if len(sys.argv) > 4 else 120.0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _target(self):
        name = os.path.basename(self.path.split("?", 1)[0])
        path = os.path.join(ROOT, name)
        return path if name and os.path.isfile(path) else None

    def _head(self, body):
        path = self._target()
        if path is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        size = os.path.getsize(path)
        start, end = 0, size - 1
        m = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
        if m:
            start = int(m.group(1))
            end = min(int(m.group(2)) if m.group(2) else size - 1, size - 1)
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        else:
            self.send_response(200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        return (path, start, end) if body else None

    def do_HEAD(self):
        self._head(False)

    def do_GET(self):
        got = self._head(True)
        if not got:
            return
        path, start, end = got
        chunk = 16 * 1024
        with open(path, "rb") as f:
            f.seek(start)
            left = end - start + 1
            while left > 0:
                data = f.read(min(chunk, left))
                if not data:
                    break
                try:
                    self.wfile.write(data)
                except OSError:
                    return
                left -= len(data)
                time.sleep(len(data) / RATE)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(sys.argv[2], "w") as f:
    f.write(str(server.server_address[1]))
threading.Timer(LIFETIME, server.shutdown).start()
server.serve_forever()
