# A scripted IMAP server for the hand-made STARTTLS step, one listening port
# per behaviour: a PREAUTH greeting, a refused STARTTLS, 21 untagged lines
# before the answer, and a greeting with leading blanks whose answer is in
# lower case (this one then speaks TLS and accepts any LOGIN).
# Usage: scripted_imap.py CERT KEY PREAUTH_PORT NO_PORT MANY_PORT LOWER_PORT
import ssl, sys

from scripted_listen import serve_ports

cert, key = sys.argv[1], sys.argv[2]
modes = {"preauth": int(sys.argv[3]), "no": int(sys.argv[4]), "many": int(sys.argv[5]), "lower": int(sys.argv[6])}
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)


def serve(conn, mode):
    try:
        send = lambda s: conn.sendall(s.encode() + b"\r\n")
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
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


serve_ports(modes, serve)
print("ready", flush=True)
sys.stdin.read()
