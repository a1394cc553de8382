# A scripted IMAP server for what a real server will not act out on demand,
# one listening port per behaviour, each given as MODE=PORT.
# The hand-made STARTTLS step: a PREAUTH greeting ("preauth"), a refused
# STARTTLS ("no"), 21 untagged lines before the answer ("many"), a greeting
# with leading blanks whose answer is in lower case ("lower"; it then speaks
# TLS and accepts any LOGIN), and a greeting that drips one byte at a time
# and never ends ("drip").
# Refusals with response codes, over TLS from the first byte: LOGIN answered
# "NO [UNAVAILABLE] Temporary authentication failure." ("unavailable"),
# "NO [LIMIT] Maximum number of connections" ("limit"); a sign-in that
# passes and an EXAMINE refused with "NO [NOPERM] Permission denied for
# this login" ("noperm").
# A server that only takes note ("record"), over TLS from the first byte:
# every connection and the verb of every command line go to record-imap.log
# beside the certificate (never the arguments), and LOGIN is refused.
# Hostile answers to the header FETCH of a listing, over TLS from the first
# byte: a literal announced at 2,000,000,000 bytes, whose bytes then stream
# (up to 600 MB) as fast as the client takes them ("huge"); a literal of
# 1,500,000 bytes sent 2 KB every 100 ms ("trickle"); three literals of
# 400,000 bytes each ("flood"); one line of 2 MB with no end ("longline").
# Usage: scripted_imap.py CERT KEY MODE=PORT...
import os, ssl, sys, threading, time

from scripted_listen import serve_ports

cert, key = sys.argv[1], sys.argv[2]
modes = {m: int(p) for m, p in (a.split("=", 1) for a in sys.argv[3:])}
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
record_lock = threading.Lock()
record_file = os.path.join(os.path.dirname(cert), "record-imap.log")

LOGIN_ANSWERS = {
    "unavailable": "NO [UNAVAILABLE] Temporary authentication failure.",
    "limit": "NO [LIMIT] Maximum number of connections",
    "record": "NO [AUTHENTICATIONFAILED] noted",
}


def record(what):
    with record_lock, open(record_file, "a") as f:
        f.write(what + "\n")
def fetch_head(uid, size):
    return f"* {uid} FETCH (UID {uid} RFC822.SIZE 100 FLAGS () BODY[HEADER] {{{size}}}\r\n".encode()


def huge(conn, tag):
    conn.sendall(fetch_head(1, 2_000_000_000))
    chunk = b"a" * (1 << 20)
    for _ in range(600):
        conn.sendall(chunk)
    conn.close()


def trickle(conn, tag):
    size = 1_500_000
    conn.sendall(fetch_head(1, size))
    sent = 0
    while sent < size:
        n = min(2048, size - sent)
        conn.sendall(b"b" * n)
        sent += n
        time.sleep(0.1)
    conn.sendall(f")\r\n{tag} OK done\r\n".encode())


def flood(conn, tag):
    for uid in (1, 2, 3):
        conn.sendall(fetch_head(uid, 400_000) + b"c" * 400_000 + b")\r\n")
    conn.sendall(f"{tag} OK done\r\n".encode())


def longline(conn, tag):
    conn.sendall(b"* 1 FETCH (UID 1 X-" + b"d" * 2_000_000)
    conn.sendall(f")\r\n{tag} OK done\r\n".encode())


HOSTILE_FETCH = {"huge": huge, "trickle": trickle, "flood": flood, "longline": longline}


def answer_commands(conn, mode):
    """Answers each tagged command line; the scripted refusals by mode."""
    f = conn.makefile("rb")
    send = lambda s: conn.sendall(s.encode() + b"\r\n")
    send("* OK ready")
    while True:
        line = f.readline()
        if not line:
            return
        parts = line.decode(errors="replace").split()
        if len(parts) < 2:
            continue
        tag, cmd = parts[0], parts[1].upper()
        if mode == "record":
            record(cmd)
        if cmd == "UID" and len(parts) > 2:
            cmd = "UID " + parts[2].upper()
        if cmd == "UID SEARCH" and mode in HOSTILE_FETCH:
            send("* SEARCH 1 2 3")
            send(f"{tag} OK done")
            continue
        if cmd == "UID FETCH" and mode in HOSTILE_FETCH:
            HOSTILE_FETCH[mode](conn, tag)
            continue
        if cmd == "LOGIN" and mode in LOGIN_ANSWERS:
            send(f"{tag} {LOGIN_ANSWERS[mode]}")
        elif cmd == "EXAMINE" and mode == "noperm":
            send(f"{tag} NO [NOPERM] Permission denied for this login")
        elif cmd == "CAPABILITY":
            send("* CAPABILITY IMAP4rev1")
            send(f"{tag} OK done")
        elif cmd == "LOGOUT":
            send("* BYE bye")
            send(f"{tag} OK done")
            return
        else:
            send(f"{tag} OK done")


def starttls_step(conn, mode):
    send = lambda s: conn.sendall(s.encode() + b"\r\n")
    if mode == "drip":
        while True:
            conn.sendall(b"*")
            time.sleep(0.2)
    send("* PREAUTH welcome" if mode == "preauth" else ("   * OK ready" if mode == "lower" else "* OK ready"))
    f = conn.makefile("rb")
    if not f.readline().upper().startswith(b"S1 STARTTLS"):
        return
    if mode == "no":
        send("s1 NO not here")
    elif mode == "many":
        for i in range(21):
            send(f"* NOTE {i}")
        send("s1 OK go")
    elif mode == "lower":
        send("* NOTE one")
        send("s1 ok begin")
        tls = ctx.wrap_socket(conn, server_side=True)
        tf = tls.makefile("rb")
        while True:
            line = tf.readline()
            if not line:
                return
            tag = line.split(b" ", 1)[0]
            tls.sendall(tag + b" OK done\r\n")
    else:
        send("s1 OK go")


def serve(conn, mode):
    try:
        if mode == "record":
            record("CONNECT")
        if mode in ("unavailable", "limit", "noperm", "record") or mode in HOSTILE_FETCH:
            conn = ctx.wrap_socket(conn, server_side=True)
            answer_commands(conn, mode)
        else:
            starttls_step(conn, mode)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


serve_ports(modes, serve)
print("ready", flush=True)
sys.stdin.read()
