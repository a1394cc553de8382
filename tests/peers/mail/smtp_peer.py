# The SMTP peer of the mail tests (run with Debian's /usr/bin/python3):
# aiosmtpd with STARTTLS required on one port and TLS from the first byte on
# another, AUTH only after TLS, one user, and a recipient "nobody@…" refused
# with 550. Every accepted message lands in OUT/<n>.eml (the bytes received),
# its envelope recipients in OUT/<n>.rcpt.
import argparse, asyncio, itertools, os, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

p = argparse.ArgumentParser()
for a in ("--out", "--cert", "--key", "--user", "--password"):
    p.add_argument(a, required=True)
p.add_argument("--starttls-port", type=int, required=True)
p.add_argument("--tls-port", type=int, required=True)
args = p.parse_args()
counter = itertools.count(1)


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("nobody@"):
            return "550 5.1.1 unknown recipient"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        n = next(counter)
        tmp = os.path.join(args.out, f".{n}.tmp")
        with open(tmp, "wb") as f:
            f.write(envelope.original_content)
        # The envelope's recipients, one a line, ready before the message shows.
        with open(os.path.join(args.out, f"{n}.rcpt"), "w") as f:
            f.write("".join(a + "\n" for a in envelope.rcpt_tos))
        os.rename(tmp, os.path.join(args.out, f"{n}.eml"))
        return "250 Message accepted"


def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        if auth_data.login.decode() == args.user and auth_data.password.decode() == args.password:
            return AuthResult(success=True)
    # handled=False lets the server answer 535 itself.
    return AuthResult(success=False, handled=False)


def context():
    c = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    c.load_cert_chain(args.cert, args.key)
    return c


starttls = Controller(Handler(), hostname="127.0.0.1", port=args.starttls_port, tls_context=context(),
                      require_starttls=True, auth_require_tls=True, authenticator=authenticator)
implicit = Controller(Handler(), hostname="127.0.0.1", port=args.tls_port, ssl_context=context(),
                      auth_require_tls=False, authenticator=authenticator)
starttls.start()
implicit.start()
print("ready", flush=True)
try:
    sys.stdin.read()  # runs until the test closes our standard input or ends us
finally:
    starttls.stop()
    implicit.stop()
