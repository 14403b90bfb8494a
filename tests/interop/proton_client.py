# One side of an interop test, in Debian's Python binding of Qpid Proton
# (it shares Proton's C core with brenquil, so it proves the mapping rather
# than the codec): takes one message and says what it found, answers a
# request as a responder does, or sends a message of a shape other clients
# send.  It talks to the test's private broker on the loopback, and gives up
# after 30 s.
#
#   python3 proton_client.py receive PORT USER PASSWORD_FILE ADDRESS
#   python3 proton_client.py respond PORT USER PASSWORD_FILE ADDRESS
#   python3 proton_client.py send PORT USER PASSWORD_FILE ADDRESS SHAPE
#   python3 proton_client.py request PORT USER PASSWORD_FILE ADDRESS REPLY_TO TYPE VALUE
#   python3 proton_client.py match PORT USER PASSWORD_FILE ADDRESS TYPE VALUE
#
# receive and respond print one line per field, "name=type:value", binary
# as hex; respond then replies to the message's reply-to with its
# message-id copied into the correlation-id.  request sends a request whose
# message-id is of that AMQP type (string, uuid, ulong, binary as hex);
# match takes the reply, prints its fields and "matches=true" when its
# correlation-id is that id, of the Python type the binding gives such an
# id.  Exit 0 once done, 1 else.
import sys
import uuid

from proton import Message, char, int32, symbol, timestamp, ulong
from proton.utils import BlockingConnection

TIMEOUT = 30

command, port, user, password_file, address = sys.argv[1:6]
with open(password_file) as secret:
    password = secret.read().rstrip("\r\n")


def typed(value):
    if value is None:
        return "null:"
    if isinstance(value, bytes):
        return "binary:" + value.hex()
    if isinstance(value, bool):
        return "boolean:" + str(value).lower()
    if isinstance(value, ulong):
        return "ulong:%d" % value
    if isinstance(value, uuid.UUID):
        return "uuid:" + str(value)
    if isinstance(value, float):
        return "double:" + repr(value)
    if isinstance(value, int) and type(value) is not int32:
        return "long:%d" % value
    if isinstance(value, int):
        return "int:%d" % value
    if isinstance(value, str):
        return "string:" + value
    return type(value).__name__ + ":" + str(value)


def describe(message):
    lines = ["message-id=" + typed(message.id),
             "correlation-id=" + typed(message.correlation_id),
             "content-type=" + typed(message.content_type),
             "reply-to=" + typed(message.reply_to),
             "durable=" + typed(message.durable),
             "priority=" + typed(message.priority)]
    for name, value in (message.properties or {}).items():
        lines.append("property:%s=%s" % (name, typed(value)))
    if isinstance(message.body, bytes) and message.inferred:
        lines.append("body=data:" + message.body.hex())
    else:
        lines.append("body=value:" + repr(message.body))
    return "\n".join(lines) + "\n"


SHAPES = {
    "nobody": lambda: Message(),
    "map": lambda: Message(body={"colour": "blue", "count": int32(3)}),
    "int": lambda: Message(body=int32(42)),
    "sequence": lambda: Message(body=[int32(1), "two"], inferred=True),
    "string": lambda: Message(body="gr\u00fc\u00df dich"),
    "latin1": lambda: Message(body=b"caf\xe9", inferred=True,
                              content_type="text/plain; charset=iso-8859-1"),
    "unknown-charset": lambda: Message(body=b"text", inferred=True,
                                       content_type="text/plain; charset=koi8-r"),
    # A Python int goes as an AMQP long.
    "ccsid-long": lambda: Message(body=b"bytes", inferred=True,
                                  properties={"brenquil_CodedCharSetId": 819}),
    "long-id": lambda: Message(body=b"x", inferred=True,
                               id="ID:c0ffee00-1234-5678-9abc-def012345678:1:1:1-1"),
    # Application properties of each type, as a sender of headers gives
    # them, with a content type and a subject.
    "headers": lambda: Message(
        body=b"<order/>", inferred=True, content_type="application/xml", subject="order",
        properties={"x-order": 42, "customer": "ACME", "urgent": True, "count": int32(-7),
                    "huge": ulong(18446744073709551615), "ratio": 0.5, "nothing": None,
                    "raw": b"\x01\xff", "sym": symbol("s"),
                    "id": uuid.UUID("c0ffee00-1234-5678-9abc-def012345678"),
                    "when": timestamp(1766390400120), "letter": char("\u00e9")}),
}

def id_of(kind, value):
    """An id of the AMQP type asked, as a Python requester makes one."""
    return {"string": lambda: value, "uuid": lambda: uuid.UUID(value),
            "ulong": lambda: ulong(int(value)), "binary": lambda: bytes.fromhex(value)}[kind]()


connection = BlockingConnection("amqp://127.0.0.1:%s" % port, timeout=TIMEOUT, user=user,
                                password=password, allowed_mechs="PLAIN",
                                container_id="brenquil-interop-python")
try:
    if command == "send":
        connection.create_sender(address).send(SHAPES[sys.argv[6]]())
    elif command == "request":
        request = Message(id=id_of(sys.argv[7], sys.argv[8]), reply_to=sys.argv[6],
                          body="request")
        connection.create_sender(address).send(request)
    else:
        receiver = connection.create_receiver(address, credit=1)
        request = receiver.receive(timeout=TIMEOUT)
        sys.stdout.write(describe(request))
        if command == "match":
            # The binding hands a ulong on as an int.
            kind = {"string": str, "uuid": uuid.UUID, "ulong": int, "binary": bytes}[sys.argv[6]]
            got = request.correlation_id
            matches = type(got) is kind and got == id_of(sys.argv[6], sys.argv[7])
            sys.stdout.write("matches=%s\n" % str(matches).lower())
        sys.stdout.flush()
        receiver.accept()
        # Not closed: RabbitMQ answers a closing detach with one that does
        # not close, which Proton's blocking close waits out.
        del receiver
        if command == "respond":
            reply = Message(correlation_id=request.id, body="reply")
            connection.create_sender(request.reply_to).send(reply)
finally:
    connection.close()
