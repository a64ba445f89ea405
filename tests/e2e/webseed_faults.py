#!/usr/bin/env python3
"""Scripted web seed mirror for the end-to-end tests.

Serves the files under ROOT with byte ranges; the first path segment picks
how the mirror behaves:

  /good/PATH      206 with the asked range (200 with the file without Range)
  /404/PATH       404
  /500/PATH       500
  /norange/PATH   200 with the whole file, Range ignored
  /short/PATH     a clean 206 carrying half of the asked range
  /reset/PATH     the connection reset right after the request
  /slow/PATH      206 headers and one byte, then silence for SLOW seconds
  /corrupt/PATH   the asked range with the byte at file offset CORRUPT_AT flipped

Every request is logged as "MODE RANGE PATH" to LOG. The server ends by
itself after MAX_SECONDS.

usage: webseed_faults.py ADDRESS PORT ROOT LOG SLOW CORRUPT_AT MAX_SECONDS
"""
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADDRESS, PORT, ROOT, LOG = sys.argv[1], int(sys.argv[2]), os.path.realpath(sys.argv[3]), sys.argv[4]
SLOW, CORRUPT_AT, MAX_SECONDS = float(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7])
LOG_LOCK = threading.Lock()


def parse_range(header, size):
    """(first, last) inclusive, clamped to the file; None without a usable header."""
    if not header or not header.startswith("bytes="):
        return None
    first_text, _, last_text = header[6:].partition("-")
    try:
        first = int(first_text)
        last = min(int(last_text), size - 1)
    except ValueError:
        return None
    if first > last:
        return None
    return first, last


class Mirror(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, length=None):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True

    def do_GET(self):
        mode, _, rest = urllib.parse.unquote(self.path).lstrip("/").partition("/")
        range_header = self.headers.get("Range", "")
        with LOG_LOCK, open(LOG, "a", encoding="utf-8") as log:
            log.write(f"{mode} {range_header or '-'} {rest}\n")
        path = os.path.realpath(os.path.join(ROOT, rest))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            self.reply(404, b"missing")
            return
        if mode == "404":
            self.reply(404, b"not here")
            return
        if mode == "500":
            self.reply(500, b"broken")
            return
        if mode == "reset":
            # SO_LINGER with a zero time-out turns the close into a reset.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        with open(path, "rb") as f:
            content = f.read()
        if mode == "norange":
            self.reply(200, content)
            return
        span = parse_range(range_header, len(content))
        if span is None:
            self.reply(200, content)
            return
        first, last = span
        part = bytearray(content[first:last + 1])
        if mode == "good":
            self.reply(206, bytes(part))
        elif mode == "short":
            self.reply(206, bytes(part[: len(part) // 2]))
        elif mode == "corrupt":
            if first <= CORRUPT_AT <= last:
                part[CORRUPT_AT - first] ^= 0xFF
            self.reply(206, bytes(part))
        elif mode == "slow":
            self.send_response(206)
            self.send_header("Content-Length", str(len(part)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(bytes(part[:1]))
            self.wfile.flush()
            time.sleep(SLOW)
            self.close_connection = True
        else:
            self.reply(404, b"unknown mode")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server((ADDRESS, PORT), Mirror)
    threading.Timer(MAX_SECONDS, server.shutdown).start()
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    main()
