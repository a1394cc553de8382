# The listening loop the scripted mail servers share: one thread per
# behaviour's port, one thread per connection.
import socket, ssl, threading


def serve_ports(modes, serve, tls_context=None):
    """Starts a listener per (mode, port); serve(conn, mode) handles each connection,
    wrapped in TLS first when a context is given."""

    def listen(mode, port):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(8)
        while True:
            conn, _ = s.accept()
            if tls_context is not None:
                try:
                    conn = tls_context.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError):
                    conn.close()
                    continue
            threading.Thread(target=serve, args=(conn, mode), daemon=True).start()

    for mode, port in modes.items():
        threading.Thread(target=listen, args=(mode, port), daemon=True).start()
