# A TLS server for the tests: on 127.0.0.1, a free port written to
# PORT_FILE, the certificate given (the fixture's broker's, or one a test
# made), and each connection answered after its handshake in one way:
#
#   http       reads what comes and answers as an HTTP server that refuses it
#   close      closes the socket without a TLS close
#   shutdown   reads what comes, then a TLS close, then closes the socket
#   relay      passes the plain bytes on to 127.0.0.1:PORT (--to PORT), an
#              AMQP peer, and back: TLS in front of a peer that has none
#
# --client-ca FILE asks the client for a certificate and refuses the
# handshake without one that FILE's CA signed.
#
# usage: tls_peer.py MODE CERTIFICATE KEY [--to PORT] [--client-ca FILE] PORT_FILE
# It serves one connection at a time and exits after 120 s.
import os
import select
import socket
import ssl
import sys
import time

mode, certificate, key = sys.argv[1:4]
port_file = sys.argv[-1]
options = sys.argv[4:-1]
upstream_port = None
client_ca = None
while options:
    name, value = options[0], options[1]
    options = options[2:]
    if name == "--to":
        upstream_port = int(value)
    elif name == "--client-ca":
        client_ca = value
    else:
        sys.exit("tls_peer: unknown option " + name)

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
if client_ca is not None:
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(client_ca)
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
listener.settimeout(1)
with open(port_file + ".partial", "w") as out:
    out.write("%d\n" % listener.getsockname()[1])
os.rename(port_file + ".partial", port_file)


def relay(tls, end):
    """Both ways until either side ends, or at end."""
    upstream = socket.create_connection(("127.0.0.1", upstream_port), timeout=10)
    tls.setblocking(False)
    upstream.setblocking(False)
    to_upstream = b""
    to_client = b""
    reading = {tls: True, upstream: True}
    while time.monotonic() < end:
        if not reading[tls] and not to_upstream or not reading[upstream] and not to_client:
            break
        readers = [s for s in (tls, upstream) if reading[s]]
        writers = ([upstream] if to_upstream else []) + ([tls] if to_client else [])
        if tls.pending():
            ready = [tls]
            writable = []
        else:
            ready, writable, _ = select.select(readers, writers, [], 1)
        for side in ready:
            try:
                data = side.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                continue
            except (OSError, ssl.SSLError):
                data = b""
            if not data:
                reading[side] = False
            elif side is tls:
                to_upstream += data
            else:
                to_client += data
        for side in writable:
            try:
                if side is upstream:
                    to_upstream = to_upstream[upstream.send(to_upstream):]
                else:
                    to_client = to_client[tls.send(to_client):]
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                continue
    upstream.close()


end = time.monotonic() + 120
while time.monotonic() < end:
    try:
        plain, _ = listener.accept()
    except socket.timeout:
        continue
    plain.settimeout(10)
    tls = context.wrap_socket(plain, server_side=True, do_handshake_on_connect=False)
    try:
        tls.do_handshake()
        if mode == "http":
            tls.recv(64)
            tls.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        elif mode == "shutdown":
            tls.recv(64)
            tls = tls.unwrap()
        elif mode == "relay":
            relay(tls, end)
        tls.close()
    except (OSError, ssl.SSLError) as error:
        print("tls_peer:", error, flush=True)
        # A refused handshake's alert is out: closed now, with what the
        # client wrote since still unread, the kernel would reset the
        # connection and the client could lose the alert.  So the client
        # ends first, or a second passes.
        try:
            raw = socket.socket(fileno=tls.detach())
            raw.shutdown(socket.SHUT_WR)
            raw.settimeout(1)
            while raw.recv(65536):
                pass
            raw.close()
        except OSError:
            pass
        tls.close()
