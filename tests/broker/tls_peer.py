# A TLS server that is no AMQP broker, for the tests: on 127.0.0.1, a free
# port written to PORT_FILE, the certificate of the fixture's broker, and
# each connection answered after its handshake in one way:
#
#   http       reads what comes and answers as an HTTP server that refuses it
#   close      closes the socket without a TLS close
#   shutdown   reads what comes, then a TLS close, then closes the socket
#
# usage: tls_peer.py MODE CERTIFICATE KEY PORT_FILE; it exits after 120 s.
import os
import socket
import ssl
import sys
import time

mode, certificate, key, port_file = sys.argv[1:5]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
listener.settimeout(1)
with open(port_file + ".partial", "w") as out:
    out.write("%d\n" % listener.getsockname()[1])
os.rename(port_file + ".partial", port_file)

end = time.monotonic() + 120
while time.monotonic() < end:
    try:
        plain, _ = listener.accept()
    except socket.timeout:
        continue
    plain.settimeout(10)
    try:
        tls = context.wrap_socket(plain, server_side=True)
        if mode == "http":
            tls.recv(64)
            tls.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        elif mode == "shutdown":
            tls.recv(64)
            tls = tls.unwrap()
        tls.close()
    except (OSError, ssl.SSLError) as error:
        print("tls_peer:", error, flush=True)
        plain.close()
