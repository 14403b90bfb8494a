// One side of an interop test, in Node's rhea, which shares no code with
// brenquil's client: takes one message and says what it found, answers a
// request as a responder does, or sends a message of a shape other clients
// send.  It talks to the test's private broker on the loopback, and gives
// up after 30 s.
//
//   node rhea_client.js receive PORT USER PASSWORD_FILE ADDRESS
//   node rhea_client.js respond PORT USER PASSWORD_FILE ADDRESS
//   node rhea_client.js send PORT USER PASSWORD_FILE ADDRESS SHAPE
//   node rhea_client.js request PORT USER PASSWORD_FILE ADDRESS REPLY_TO TYPE VALUE
//   node rhea_client.js match PORT USER PASSWORD_FILE ADDRESS TYPE VALUE
//
// receive and respond print one line per field, "name=type:value", binary
// as hex; respond then replies to the message's reply-to with its
// message-id copied into the correlation-id.  request sends a request whose
// message-id is of that AMQP type (string, uuid, ulong, binary as hex);
// match takes the reply, prints its fields and "matches=true" when its
// correlation-id is that id as rhea compares them.  Exit 0 once done, 1 else.
'use strict';
const fs = require('fs');
const rhea = require('rhea');

const [command, port, user, passwordFile, address, shape] = process.argv.slice(2);
const idArguments = process.argv.slice(command === 'request' ? 8 : 7);
const password = fs.readFileSync(passwordFile, 'utf8').replace(/\r?\n$/, '');

// An id's value as rhea hands one on: a string, a number, or a Buffer for
// a uuid and for a binary.
function valueOf(type, value) {
    if (type === 'string')
        return value;
    if (type === 'uuid')
        return rhea.string_to_uuid(value);
    if (type === 'ulong')
        return Number(value);
    return Buffer.from(value, 'hex');
}

// As a rhea requester sends one: a Buffer alone would go as a uuid.
function idOf(type, value) {
    const plain = valueOf(type, value);
    return type === 'binary' ? rhea.types.wrap_binary(plain) : plain;
}

function sameId(got, wanted) {
    return Buffer.isBuffer(wanted) ? Buffer.isBuffer(got) && got.equals(wanted) : got === wanted;
}

function typed(value) {
    if (value === undefined || value === null)
        return 'null:';
    if (Buffer.isBuffer(value))
        return 'binary:' + value.toString('hex');
    return typeof value + ':' + String(value);
}

function describe(message) {
    const lines = ['message-id=' + typed(message.message_id),
                   'correlation-id=' + typed(message.correlation_id),
                   'content-type=' + typed(message.content_type),
                   'reply-to=' + typed(message.reply_to),
                   'durable=' + typed(message.durable),
                   'priority=' + typed(message.priority)];
    const properties = message.application_properties || {};
    for (const name of Object.keys(properties))
        lines.push('property:' + name + '=' + typed(properties[name]));
    const body = message.body;
    if (body && body.typecode === 0x75)
        lines.push('body=data:' + body.content.toString('hex'));
    else
        lines.push('body=value:' + JSON.stringify(body));
    return lines.join('\n') + '\n';
}

const shapes = {
    // No body at all: rhea sends an amqp-value null.
    nobody: {},
    map: {body: {colour: 'blue', count: 3}},
    int: {body: 42},
    sequence: {body: rhea.message.sequence_section([1, 'two'])},
    string: {body: 'gr\u00fc\u00df dich'},
    latin1: {content_type: 'text/plain; charset=iso-8859-1',
             body: rhea.message.data_section(Buffer.from([0x63, 0x61, 0x66, 0xe9]))},
    'unknown-charset': {content_type: 'text/plain; charset=koi8-r',
                        body: rhea.message.data_section(Buffer.from('text'))},
    'ccsid-long': {application_properties: {brenquil_CodedCharSetId: rhea.types.wrap_long(819)},
                   body: rhea.message.data_section(Buffer.from('bytes'))},
    'long-id': {message_id: 'ID:c0ffee00-1234-5678-9abc-def012345678:1:1:1-1',
                body: rhea.message.data_section(Buffer.from('x'))},
    // Application properties of each type, as a sender of headers gives
    // them, with a content type and a subject.
    headers: {content_type: 'application/xml', subject: 'order',
              application_properties: {
                  'x-order': rhea.types.wrap_long(42), customer: 'ACME', urgent: true,
                  count: rhea.types.wrap_int(-7), huge: rhea.types.wrap_ulong(Buffer.alloc(8, 0xff)),
                  ratio: rhea.types.wrap_double(0.5), nothing: null,
                  raw: rhea.types.wrap_binary(Buffer.from([0x01, 0xff])),
                  sym: rhea.types.wrap_symbol('s'),
                  id: rhea.types.wrap_uuid(rhea.string_to_uuid('c0ffee00-1234-5678-9abc-def012345678')),
                  when: rhea.types.wrap_timestamp(1766390400120), letter: rhea.types.wrap_char(0xe9)},
              body: rhea.message.data_section(Buffer.from('<order/>'))},
};

const container = rhea.create_container({id: 'brenquil-interop-rhea'});
const connection = container.connect({host: '127.0.0.1', port: Number(port), username: user,
                                      password: password, reconnect: false});
let status = 1;
function finish(code, words) {
    if (words)
        process.stderr.write(words + '\n');
    status = code;
    connection.close();
}
connection.on('connection_close', () => process.exit(status));
connection.on('disconnected', (context) => {
    if (status !== 0)
        process.stderr.write('disconnected: ' + (context.error || '') + '\n');
    process.exit(status);
});
setTimeout(() => { process.stderr.write('no answer within 30 s\n'); process.exit(1); }, 30000);

if (command === 'request') {
    const sender = connection.open_sender(address);
    let sent = false;
    sender.on('sendable', () => {
        if (!sent) {
            sent = true;
            sender.send({message_id: idOf(idArguments[0], idArguments[1]), reply_to: shape,
                         body: 'request'});
        }
    });
    sender.on('accepted', () => finish(0));
    sender.on('rejected', (context) => finish(1, 'rejected: ' + context.delivery.remote_state));
} else if (command === 'send') {
    if (!(shape in shapes)) {
        process.stderr.write('no shape ' + shape + '\n');
        process.exit(2);
    }
    const sender = connection.open_sender(address);
    let sent = false;
    sender.on('sendable', () => {
        if (!sent) {
            sent = true;
            sender.send(shapes[shape]);
        }
    });
    sender.on('accepted', () => finish(0));
    sender.on('rejected', (context) => finish(1, 'rejected: ' + context.delivery.remote_state));
    sender.on('released', () => finish(1, 'released'));
} else {
    const receiver = connection.open_receiver({source: address, credit_window: 0,
                                               autoaccept: false});
    receiver.add_credit(1);
    receiver.on('message', (context) => {
        process.stdout.write(describe(context.message));
        if (command === 'match') {
            const wanted = valueOf(idArguments[0], idArguments[1]);
            process.stdout.write('matches=' + sameId(context.message.correlation_id, wanted) + '\n');
        }
        context.delivery.accept();
        if (command !== 'respond') {
            finish(0);
            return;
        }
        const request = context.message;
        const replies = connection.open_sender(request.reply_to);
        let sent = false;
        replies.on('sendable', () => {
            if (!sent) {
                sent = true;
                replies.send({correlation_id: request.message_id, body: 'reply'});
            }
        });
        replies.on('accepted', () => finish(0));
    });
}
