# A scripted SMTP server (TLS from the first byte) for the cases a real
# server will not act out: NOOP answered with an error, the connection
# dropped right after the message data, the connection dropped on QUIT, the
# connection dropped at MAIL FROM (before any of the message), and a greeting
# that drips one byte at a time and never ends, and a sign-in answered with
# a temporary failure. A server that only takes note ("record"): every
# connection and the verb of every command line go to record-smtp.log beside
# the certificate (never the arguments), and AUTH is refused.
# Usage: scripted_smtp.py CERT KEY NOOP_PORT DROP_PORT QUITDROP_PORT MAILDROP_PORT DRIP_PORT AUTH_OUTAGE_PORT RECORD_PORT
import os, socket, ssl, sys, threading, time

from scripted_listen import serve_ports

cert, key = sys.argv[1], sys.argv[2]
ports = {"noop-error": int(sys.argv[3]), "drop-after-data": int(sys.argv[4]), "drop-on-quit": int(sys.argv[5]),
         "drop-at-mail": int(sys.argv[6]), "drip": int(sys.argv[7]),
         "auth-outage": int(sys.argv[8]), "record": int(sys.argv[9])}
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
record_lock = threading.Lock()
record_file = os.path.join(os.path.dirname(cert), "record-smtp.log")


def record(what):
    with record_lock, open(record_file, "a") as f:
        f.write(what + "\n")


def serve(conn, mode):
    f = conn.makefile("rb")
    send = lambda line: conn.sendall(line.encode() + b"\r\n")
    try:
        if mode == "drip":
            while True:
                conn.sendall(b"2")
                time.sleep(0.2)
        if mode == "record":
            record("CONNECT")
        send("220 scripted ESMTP")
        while True:
            line = f.readline()
            if not line:
                return
            cmd = line.decode(errors="replace").strip().upper()
            if mode == "record":
                record(cmd.split(" ", 1)[0] if cmd else "")
            if cmd.startswith("EHLO"):
                send("250-scripted")
                send("250 AUTH PLAIN LOGIN")
            elif cmd.startswith("AUTH") and mode == "record":
                send("535 5.7.8 noted")
            elif cmd.startswith("AUTH") and mode == "auth-outage":
                send("454 4.7.0 Temporary authentication failure")
            elif cmd.startswith("AUTH"):
                send("235 2.7.0 Authentication successful")
            elif cmd == "NOOP":
                send("500 5.5.1 not today" if mode == "noop-error" else "250 OK")
            elif cmd.startswith("MAIL") and mode == "drop-at-mail":
                return
            elif cmd.startswith("MAIL") or cmd.startswith("RCPT"):
                send("250 OK")
            elif cmd == "DATA":
                send("354 go ahead")
                while f.readline() not in (b".\r\n", b""):
                    pass
                if mode == "drop-after-data":
                    return
                send("250 accepted")
            elif cmd == "QUIT":
                if mode == "drop-on-quit":
                    return
                send("221 bye")
                return
            else:
                send("250 OK")
    except OSError:
        pass
    finally:
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


serve_ports(ports, serve, ctx)
print("ready", flush=True)
sys.stdin.read()
