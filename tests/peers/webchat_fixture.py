#!/usr/bin/python3
"""Loopback stand-in pages for the web chat apps (the real apps cannot be
reached here). They hold the in-page data the core's page script reads: the
module registry, the IndexedDB stores, the composer and the login code. One
origin per app: WhatsApp on the first port, Telegram on the second.

Prints "ready <whatsapp-port> <telegram-port>" once listening; ends when its
standard input closes. POST /__fx with a JSON object replaces the fixture
state; pages read it when they load (reload the page after a change).
GET /__sent lists the messages the pages sent since then, each with the id
of the chat that received it."""
import json
import os
import struct
import sys
import threading
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
STATE = {"fx": {}, "sent": []}
LOCK = threading.Lock()


def png(w, h, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * w for _ in range(h))

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class Handler(BaseHTTPRequestHandler):
    app = "whatsapp"

    def log_message(self, *a):
        pass

    def send(self, code, body, ctype):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(n) or b"{}")
        if self.path == "/__fx":
            # A new state starts a new record of what the pages sent.
            with LOCK:
                STATE["fx"] = body
                STATE["sent"] = []
        elif self.path == "/__sent":
            # The page reports each message it sent before anything else can
            # happen to it, so the record outlives a browser killed right after.
            with LOCK:
                STATE["sent"].append(body)
        else:
            return self.send(404, b"", "text/plain")
        self.send(200, b"{}", "application/json")

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/__sent":
            with LOCK:
                sent = json.dumps(STATE["sent"])
            return self.send(200, sent.encode(), "application/json")
        if path == "/fixture.js":
            with open(os.path.join(HERE, "webchat_fixture.js"), "rb") as f:
                return self.send(200, f.read(), "text/javascript")
        if path.startswith("/pic/"):
            name = path[5:]
            if name == "missing.png":
                return self.send(404, b"", "text/plain")
            if name == "huge.png":
                return self.send(200, b"\x89PNG" + b"\x00" * 210000, "image/png")
            return self.send(200, png(120, 80, (200, 40, 40)), "image/png")
        if path in ("/", "/a/"):
            with LOCK:
                fx = json.dumps(STATE["fx"])
            page = ("<!doctype html><html><head><meta charset='utf-8'><title>fixture</title>"
                    "<script>window.__FX=%s;window.__APP=%s;</script><script src='/fixture.js'></script></head>"
                    "<body><div id='login'></div><footer><div contenteditable='true'></div></footer></body></html>"
                    % (fx.replace("</", "<\\/"), json.dumps(self.app)))
            return self.send(200, page.encode(), "text/html; charset=utf-8")
        self.send(404, b"", "text/plain")


def serve(app):
    h = type("H_" + app, (Handler,), {"app": app})
    s = ThreadingHTTPServer(("127.0.0.1", 0), h)
    s.daemon_threads = True
    threading.Thread(target=s.serve_forever, daemon=True).start()
    return s.server_address[1]


def main():
    wa = serve("whatsapp")
    tg = serve("telegram")
    print("ready %d %d" % (wa, tg), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
