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
        if mode in ("unavailable", "limit", "noperm", "record"):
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
