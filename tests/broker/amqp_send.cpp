// A sender that is not brenquil, for the tests of brenquil-qm get: it puts
// one message of the shape asked for on a broker and waits until the broker
// accepts it.
//
//   brenquil-test-amqp-send HOST:PORT USER PASSWORD-FILE ADDRESS BODY FILE [KEY=VALUE...]
//
// BODY: data (one data section), data2 (the file in two data sections),
// string (an amqp-value string), binary (an amqp-value binary), map (an
// amqp-value map), list (an amqp-value list holding the file as one
// binary), null (an amqp-value null), mixed (a data section of the file,
// then an amqp-value: a body that cannot be taken as one).  KEY: durable,
// priority, ttl, message-id (hex, binary), message-id-string,
// correlation-id (hex), reply-to, content-type, creation-time, int:NAME and
// str:NAME (an application property), pad:NAME (a string property of
// VALUE bytes).  Exit 0 once accepted, 1 otherwise.
#include <proton/codec.h>
#include <proton/condition.h>
#include <proton/connection.h>
#include <proton/delivery.h>
#include <proton/disposition.h>
#include <proton/event.h>
#include <proton/link.h>
#include <proton/message.h>
#include <proton/proactor.h>
#include <proton/sasl.h>
#include <proton/session.h>
#include <proton/terminus.h>
#include <proton/transport.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Builds one encoded AMQP message from the command line and hands it to a broker through a Proton
// proactor. buildMessage applies the settings, then writes the body by its kind, and encode and
// dataSection turn the parts into bytes. main does this before it connects, so an unknown setting
// or body kind ends the program with status 2 and no traffic. One thread then runs the event loop:
// credit triggers the single send, the broker's outcome sets the exit status and starts the close,
// and the closed transport ends the loop.
std::string readWhole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes two digits at a time: "0aff" becomes the bytes 0x0a and 0xff. The result may hold zero
// bytes, so callers pass its size along rather than treat it as a C string.
std::string fromHex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Proton does not tell the needed size beforehand, so the buffer doubles for as long as the answer
// is PN_OVERFLOW: a message of 5000 bytes is tried with 1024, 2048 and 4096 and fits in 8192.
// Another error would not go away with more room and ends the program.
std::string encode(pn_message_t *message)
{
    std::vector<char> buffer(1024);
    for (;;) {
        // In and out: the room on entry, the bytes written on return. It has to be set afresh on
        // each round, from the buffer as it has grown.
        size_t size = buffer.size();
        int result = pn_message_encode(message, buffer.data(), &size);
        if (result == 0)
            return std::string(buffer.data(), size);
        if (result != PN_OVERFLOW) {
            fprintf(stderr, "cannot encode: %d\n", result);
            exit(1);
        }
        buffer.resize(buffer.size() * 2);
    }
}

// pn_message_encode writes a single body section, so a second one is encoded here by itself for
// the caller to append. 0x75 is the descriptor AMQP 1.0 gives a data section.
std::string dataSection(const std::string &bytes)
{
    pn_data_t *data = pn_data(0);
    // A described value has two children in a fixed order, the descriptor and then the value, and
    // both must be put between enter and exit.
    pn_data_put_described(data);
    pn_data_enter(data);
    pn_data_put_ulong(data, 0x75);
    pn_data_put_binary(data, pn_bytes(bytes.size(), bytes.data()));
    pn_data_exit(data);
    // The descriptor and the length header of the binary need far less than the 64 bytes added to
    // the content.
    std::vector<char> buffer(bytes.size() + 64);
    ssize_t size = pn_data_encode(data, buffer.data(), buffer.size());
    pn_data_free(data);
    return std::string(buffer.data(), static_cast<size_t>(size));
}

std::string buildMessage(const std::string &kind, const std::string &body,
                         const std::vector<std::string> &settings)
{
    pn_message_t *message = pn_message();
    pn_data_t *properties = pn_message_properties(message);
    // The map of application properties is entered before the loop and left after it, so that
    // int:, str: and pad: settings can add their pairs in between. The other settings write to
    // other parts of the message and do not disturb the position in this map.
    pn_data_put_map(properties);
    pn_data_enter(properties);
    for (const std::string &setting : settings) {
        // Splits at the first equals sign only, so a value may contain more of them: str:a=b=c
        // sets the property a to "b=c".
        size_t equals = setting.find('=');
        std::string key = setting.substr(0, equals);
        std::string value = setting.substr(equals + 1);
        if (key == "durable") {
            pn_message_set_durable(message, value == "1");
        } else if (key == "priority") {
            pn_message_set_priority(message, static_cast<uint8_t>(std::stoi(value)));
        } else if (key == "ttl") {
            pn_message_set_ttl(message, static_cast<pn_millis_t>(std::stoul(value)));
        } else if (key == "message-id" || key == "correlation-id") {
            // The id goes out as AMQP binary, a different type on the wire from the string that
            // message-id-string puts in the same field.
            std::string bytes = fromHex(value);
            pn_data_t *id =
                key == "message-id" ? pn_message_id(message) : pn_message_correlation_id(message);
            pn_data_put_binary(id, pn_bytes(bytes.size(), bytes.data()));
        } else if (key == "message-id-string") {
            pn_data_put_string(pn_message_id(message), pn_bytes(value.size(), value.data()));
        } else if (key == "reply-to") {
            pn_message_set_reply_to(message, value.c_str());
        } else if (key == "content-type") {
            pn_message_set_content_type(message, value.c_str());
        } else if (key == "creation-time") {
            pn_message_set_creation_time(message, std::stoll(value));
        } else if (key.compare(0, 4, "int:") == 0) {
            std::string name = key.substr(4);
            // Proton takes a map as a flat run of key, value, key, value, so the name must go in
            // right before its value.
            pn_data_put_string(properties, pn_bytes(name.size(), name.data()));
            pn_data_put_int(properties, std::stoi(value));
        } else if (key.compare(0, 4, "pad:") == 0) {
            std::string name = key.substr(4);
            // pad:p=5000 gives the property p 5000 letters x, which makes the properties large
            // without touching the body.
            std::string padding(std::stoul(value), 'x');
            pn_data_put_string(properties, pn_bytes(name.size(), name.data()));
            pn_data_put_string(properties, pn_bytes(padding.size(), padding.data()));
        } else if (key.compare(0, 4, "str:") == 0) {
            std::string name = key.substr(4);
            pn_data_put_string(properties, pn_bytes(name.size(), name.data()));
            pn_data_put_string(properties, pn_bytes(value.size(), value.data()));
        } else {
            fprintf(stderr, "unknown setting %s\n", key.c_str());
            exit(2);
        }
    }
    pn_data_exit(properties);
    pn_data_t *data = pn_message_body(message);
    std::string encoded;
    if (kind == "data") {
        // With inferred set, Proton encodes a binary body as a data section; without it the same
        // bytes become an amqp-value.
        pn_message_set_inferred(message, true);
        pn_data_put_binary(data, pn_bytes(body.size(), body.data()));
        encoded = encode(message);
    } else if (kind == "data2") {
        // An odd size puts the extra byte in the second section: 7 bytes split into 3 and 4.
        // Appending works because the body is the last thing pn_message_encode writes here.
        size_t half = body.size() / 2;
        pn_message_set_inferred(message, true);
        pn_data_put_binary(data, pn_bytes(half, body.data()));
        encoded = encode(message) + dataSection(body.substr(half));
    } else if (kind == "string") {
        pn_data_put_string(data, pn_bytes(body.size(), body.data()));
        encoded = encode(message);
    } else if (kind == "binary") {
        // The same put as for data; only this flag makes it an amqp-value binary.
        pn_message_set_inferred(message, false);
        pn_data_put_binary(data, pn_bytes(body.size(), body.data()));
        encoded = encode(message);
    } else if (kind == "null") {
        pn_data_put_null(data);
        encoded = encode(message);
    } else if (kind == "mixed") {
        pn_message_set_inferred(message, true);
        pn_data_put_binary(data, pn_bytes(body.size(), body.data()));
        pn_data_t *value = pn_data(0);
        // A hand-made amqp-value section, descriptor 0x77, holding the string "extra". It follows
        // the data section that encode writes from the file.
        pn_data_put_described(value);
        pn_data_enter(value);
        pn_data_put_ulong(value, 0x77);
        pn_data_put_string(value, pn_bytes(5, "extra"));
        pn_data_exit(value);
        char section[64];
        ssize_t size = pn_data_encode(value, section, sizeof section);
        pn_data_free(value);
        encoded = encode(message) + std::string(section, static_cast<size_t>(size));
    } else if (kind == "list") {
        // Inferred stays at its default of false, so the list is wrapped in an amqp-value and not
        // written as an amqp-sequence.
        pn_data_put_list(data);
        pn_data_enter(data);
        pn_data_put_binary(data, pn_bytes(body.size(), body.data()));
        pn_data_exit(data);
        encoded = encode(message);
    } else if (kind == "map") {
        // One fixed pair, key to 1; the file's bytes play no part in this kind, nor in null.
        pn_data_put_map(data);
        pn_data_enter(data);
        pn_data_put_string(data, pn_bytes(3, "key"));
        pn_data_put_int(data, 1);
        pn_data_exit(data);
        encoded = encode(message);
    } else {
        fprintf(stderr, "unknown body %s\n", kind.c_str());
        exit(2);
    }
    pn_message_free(message);
    return encoded;
}

} // namespace

int main(int argc, char **argv)
{
    // The program name and six required arguments make seven; settings start at argv[7] and may be
    // absent.
    if (argc < 7) {
        fprintf(stderr, "usage: %s HOST:PORT USER PASSWORD-FILE ADDRESS BODY FILE [KEY=VALUE...]\n",
                argv[0]);
        return 2;
    }
    std::string password = readWhole(argv[3]);
    // A line end left in the file would otherwise be sent as part of the password.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    std::string encoded =
        buildMessage(argv[5], readWhole(argv[6]), std::vector<std::string>(argv + 7, argv + argc));

    pn_proactor_t *proactor = pn_proactor();
    pn_connection_t *connection = pn_connection();
    pn_transport_t *transport = pn_transport();
    pn_sasl_allowed_mechs(pn_sasl(transport), "PLAIN");
    // Proton does not use PLAIN on a connection without TLS unless this is set, and PLAIN is the
    // only mechanism allowed above.
    pn_sasl_set_allow_insecure_mechs(pn_sasl(transport), true);
    pn_connection_set_user(connection, argv[2]);
    pn_connection_set_password(connection, password.c_str());
    pn_connection_set_container(connection, "brenquil-test-amqp-send");
    // Connection, session and link are opened locally first; the frames go out once the proactor
    // has connected.
    pn_connection_open(connection);
    pn_session_t *session = pn_session(connection);
    pn_session_open(session);
    pn_link_t *sender = pn_sender(session, "brenquil-test-amqp-send");
    pn_terminus_set_address(pn_link_target(sender), argv[4]);
    // Unsettled makes the broker answer with an outcome. A sender that settled in advance would
    // get none, and the loop would have nothing to set the status from.
    pn_link_set_snd_settle_mode(sender, PN_SND_UNSETTLED);
    pn_link_open(sender);
    pn_proactor_set_timeout(proactor, 30000);
    // The proactor owns the connection and the transport from here on, which is why only the
    // proactor is freed at the end.
    pn_proactor_connect2(proactor, connection, transport, argv[1]);

    // Failure until proven otherwise: a refused login, a lost connection and a timeout all leave
    // it at 1.
    int status = 1;
    bool sent = false;
    bool done = false;
    while (!done) {
        pn_event_batch_t *batch = pn_proactor_wait(proactor);
        while (pn_event_t *event = pn_event_batch_next(batch)) {
            switch (pn_event_type(event)) {
            case PN_LINK_FLOW:
                // Nothing may be sent before the broker grants credit, and flow events can come
                // more than once; sent keeps it to one message.
                if (!sent && pn_link_credit(sender) > 0) {
                    sent = true;
                    // Creating the delivery makes it the link's current one, which pn_link_send
                    // writes to.
                    pn_delivery_t *delivery = pn_delivery(sender, pn_dtag("1", 1));
                    pn_link_send(sender, encoded.data(), encoded.size());
                    // Marks the message as complete; until then the broker would wait for more of
                    // it.
                    pn_link_advance(sender);
                    (void)delivery;
                }
                break;
            case PN_DELIVERY: {
                pn_delivery_t *delivery = pn_event_delivery(event);
                uint64_t state = pn_delivery_remote_state(delivery);
                // A delivery event can arrive before there is an outcome; keep waiting then.
                if (state == 0)
                    break;
                status = state == PN_ACCEPTED ? 0 : 1;
                if (status != 0)
                    fprintf(stderr, "not accepted: state %llu\n",
                            static_cast<unsigned long long>(state));
                pn_delivery_settle(delivery);
                // Only starts the close. The loop goes on until the transport reports that it is
                // closed.
                pn_connection_close(connection);
                break;
            }
            case PN_TRANSPORT_CLOSED: {
                pn_condition_t *condition = pn_transport_condition(transport);
                if (pn_condition_is_set(condition))
                    fprintf(stderr, "closed: %s %s\n", pn_condition_get_name(condition),
                            pn_condition_get_description(condition));
                done = true;
                break;
            }
            case PN_PROACTOR_TIMEOUT:
                fprintf(stderr, "no acceptance within 30 s\n");
                done = true;
                break;
            // No connection or timer is left, so another wait could bring nothing.
            case PN_PROACTOR_INACTIVE:
                done = true;
                break;
            default:
                break;
            }
        }
        // The batch must be given back before the next wait, also after done is set, and before
        // the proactor is freed.
        pn_proactor_done(proactor, batch);
    }
    pn_proactor_free(proactor);
    return status;
}
