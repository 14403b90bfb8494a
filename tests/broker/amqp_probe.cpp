/*
 * Opens one connection with one session and one link, sends or takes a single message, and returns
 * what came of it. run sets up the Proton objects, connects, and passes each proactor event to
 * Probe::handle until the proactor is inactive. Probe carries the state between events: the first
 * error noted stays, and the first final answer or remote close starts the closing of the
 * connection. The closed transport then cancels the timer, which lets the proactor become inactive
 * and the loop end.
 */
#include "amqp_probe.h"

#include <proton/condition.h>
#include <proton/connection.h>
#include <proton/delivery.h>
#include <proton/event.h>
#include <proton/link.h>
#include <proton/message.h>
#include <proton/proactor.h>
#include <proton/sasl.h>
#include <proton/session.h>
#include <proton/ssl.h>
#include <proton/terminus.h>
#include <proton/transport.h>

#include <stdexcept>
#include <vector>

namespace {

// run fills the fields by position, so their order here and there must agree. options is a
// reference and must outlive the probe.
struct Probe {
    const ProbeOptions &options;
    bool sending;
    std::string body;
    bool durable;
    ProbeResult result;
    bool sent = false;
    bool finished = false;
    std::vector<char> incoming;

    // Keeps the first error and ignores later ones, so a link refusal is not overwritten by
    // whatever the closing brings. A close without a condition records nothing and leaves where
    // empty.
    void noteError(const char *where, pn_condition_t *condition)
    {
        if (!result.where.empty() || condition == nullptr || !pn_condition_is_set(condition))
            return;
        result.where = where;
        result.condition = pn_condition_get_name(condition);
        const char *description = pn_condition_get_description(condition);
        result.description = description != nullptr ? description : "";
    }

    // Starts the close once, whichever event asks first; events are still handled until the
    // proactor turns inactive.
    void finish(pn_connection_t *connection)
    {
        if (finished)
            return;
        finished = true;
        pn_connection_close(connection);
    }

    // Flow events can come more than once, and without credit the message may not go out, so it is
    // sent on the first event that finds credit.
    void send(pn_link_t *link)
    {
        if (sent || pn_link_credit(link) <= 0)
            return;
        sent = true;
        pn_message_t *message = pn_message();
        pn_message_set_durable(message, durable);
        pn_data_put_binary(pn_message_body(message), pn_bytes(body.size(), body.data()));
        // Creates the link's current delivery, which pn_message_send then fills and completes; it
        // has to exist before that call.
        pn_delivery(link, pn_dtag("1", 1));
        ssize_t sentBytes = pn_message_send(message, link, nullptr);
        pn_message_free(message);
        if (sentBytes < 0)
            throw std::runtime_error("pn_message_send failed");
    }

    void sendOutcome(pn_delivery_t *delivery)
    {
        uint64_t state = pn_delivery_remote_state(delivery);
        switch (state) {
        case PN_ACCEPTED:
            result.outcome = "accepted";
            break;
        case PN_REJECTED:
            result.outcome = "rejected";
            noteError("delivery", pn_disposition_condition(pn_delivery_remote(delivery)));
            break;
        case PN_RELEASED:
            result.outcome = "released";
            break;
        case PN_MODIFIED:
            result.outcome = "modified";
            break;
        default:
            // With no final outcome and no settlement the answer may still come, so the delivery
            // stays open until another event or the timeout.
            if (!pn_delivery_settled(delivery))
                return;
            result.outcome = "settled";
        }
        pn_delivery_settle(delivery);
        finish(pn_session_connection(pn_link_session(pn_delivery_link(delivery))));
    }

    // Runs again as further parts of a delivery arrive. The parts collect in incoming, and
    // decoding waits until the delivery is no longer partial. With 150000 bytes at hand the loop
    // reads 65536, 65536 and 18928.
    void receive(pn_delivery_t *delivery)
    {
        pn_link_t *link = pn_delivery_link(delivery);
        char chunk[65536];
        for (;;) {
            ssize_t got = pn_link_recv(link, chunk, sizeof chunk);
            // Zero means nothing more for now, a negative value the end of the message or an
            // error; either ends the reading.
            if (got <= 0)
                break;
            incoming.insert(incoming.end(), chunk, chunk + got);
        }
        if (pn_delivery_partial(delivery))
            return;
        pn_link_advance(link);
        pn_message_t *message = pn_message();
        if (pn_message_decode(message, incoming.data(), incoming.size()) == 0) {
            result.received = true;
            result.durable = pn_message_is_durable(message);
            pn_data_t *data = pn_message_body(message);
            pn_data_rewind(data);
            if (pn_data_next(data)) {
                // A body that is neither binary nor string, such as a map, is reported as an empty
                // string.
                pn_bytes_t bytes = pn_data_type(data) == PN_BINARY   ? pn_data_get_binary(data)
                                   : pn_data_type(data) == PN_STRING ? pn_data_get_string(data)
                                                                     : pn_bytes(0, nullptr);
                result.body.assign(bytes.start, bytes.size);
            }
            pn_delivery_update(delivery, PN_ACCEPTED);
        } else {
            pn_delivery_update(delivery, PN_REJECTED);
        }
        pn_message_free(message);
        pn_delivery_settle(delivery);
        finish(pn_session_connection(pn_link_session(link)));
    }

    // Returns false once the proactor has nothing more to do.
    bool handle(pn_event_t *event, pn_proactor_t *proactor)
    {
        switch (pn_event_type(event)) {
        case PN_LINK_REMOTE_OPEN:
            result.remoteMaxMessageSize = pn_link_remote_max_message_size(pn_event_link(event));
            break;
        case PN_LINK_FLOW:
            if (sending)
                send(pn_event_link(event));
            break;
        case PN_DELIVERY:
            if (sending)
                sendOutcome(pn_event_delivery(event));
            else
                receive(pn_event_delivery(event));
            break;
        case PN_LINK_REMOTE_CLOSE:
        case PN_LINK_REMOTE_DETACH:
            noteError("link", pn_link_remote_condition(pn_event_link(event)));
            finish(pn_event_connection(event));
            break;
        case PN_SESSION_REMOTE_CLOSE:
            noteError("session", pn_session_remote_condition(pn_event_session(event)));
            finish(pn_event_connection(event));
            break;
        case PN_CONNECTION_REMOTE_CLOSE:
            noteError("connection", pn_connection_remote_condition(pn_event_connection(event)));
            finish(pn_event_connection(event));
            break;
        case PN_TRANSPORT_CLOSED:
            noteError("transport", pn_transport_condition(pn_event_transport(event)));
            // Until the timer goes the proactor would not become inactive.
            pn_proactor_cancel_timeout(proactor);
            break;
        case PN_PROACTOR_TIMEOUT:
            // A timer that fires after an answer, while the close is still under way, must not
            // turn that answer into a timeout.
            if (result.where.empty() && !result.received && result.outcome.empty())
                result.where = "timeout";
            pn_proactor_disconnect(proactor, nullptr);
            break;
        case PN_PROACTOR_INACTIVE:
            return false;
        default:
            break;
        }
        return true;
    }
};

ProbeResult run(const ProbeOptions &options, const std::string &address, bool sending,
                const std::string &body, bool durable)
{
    Probe probe{options, sending, body, durable, {}, false, false, {}};
    pn_proactor_t *proactor = pn_proactor();
    pn_connection_t *connection = pn_connection();
    pn_connection_set_container(connection, "brenquil-test-probe");
    pn_connection_set_hostname(connection, options.peerName.c_str());
    pn_transport_t *transport = pn_transport();
    pn_sasl_t *sasl = pn_sasl(transport);
    // Proton does not use PLAIN on an unencrypted connection unless this is set.
    pn_sasl_set_allow_insecure_mechs(sasl, true);
    if (options.user.empty()) {
        pn_sasl_allowed_mechs(sasl, "ANONYMOUS");
    } else {
        pn_sasl_allowed_mechs(sasl, "PLAIN");
        pn_connection_set_user(connection, options.user.c_str());
        pn_connection_set_password(connection, options.password.c_str());
    }
    if (!options.caFile.empty()) {
        pn_ssl_domain_t *domain = pn_ssl_domain(PN_SSL_MODE_CLIENT);
        if (pn_ssl_domain_set_trusted_ca_db(domain, options.caFile.c_str()) != 0 ||
            pn_ssl_domain_set_peer_authentication(domain, PN_SSL_VERIFY_PEER_NAME, nullptr) != 0) {
            pn_ssl_domain_free(domain);
            throw std::runtime_error("cannot use the CA file " + options.caFile);
        }
        pn_ssl_t *ssl = pn_ssl(transport);
        pn_ssl_init(ssl, domain, nullptr);
        pn_ssl_set_peer_hostname(ssl, options.peerName.c_str());
        pn_ssl_domain_free(domain);
    }
    // These opens are queued locally; nothing is sent until pn_proactor_connect2 gives the
    // connection a socket.
    pn_connection_open(connection);
    pn_session_t *session = pn_session(connection);
    pn_session_open(session);
    pn_link_t *link = sending ? pn_sender(session, "probe") : pn_receiver(session, "probe");
    pn_terminus_set_address(sending ? pn_link_target(link) : pn_link_source(link), address.c_str());
    // A delivery sent unsettled gets an outcome back; sent already settled it would leave nothing
    // to report.
    pn_link_set_snd_settle_mode(link, PN_SND_UNSETTLED);
    pn_link_set_rcv_settle_mode(link, PN_RCV_FIRST);
    pn_link_open(link);
    if (!sending)
        pn_link_flow(link, 1);

    char networkAddress[64];
    pn_proactor_addr(networkAddress, sizeof networkAddress, "127.0.0.1",
                     std::to_string(options.port).c_str());
    pn_proactor_set_timeout(proactor, options.timeoutMs);
    // Hands connection and transport over to the proactor, which frees them, so run does not.
    pn_proactor_connect2(proactor, connection, transport, networkAddress);

    bool running = true;
    while (running) {
        pn_event_batch_t *batch = pn_proactor_wait(proactor);
        while (pn_event_t *event = pn_event_batch_next(batch))
            running = probe.handle(event, proactor) && running;
        pn_proactor_done(proactor, batch);
    }
    pn_proactor_free(proactor);
    return probe.result;
}

} // namespace

ProbeResult probeSend(const ProbeOptions &options, const std::string &address,
                      const std::string &body, bool durable)
{
    return run(options, address, true, body, durable);
}

ProbeResult probeReceive(const ProbeOptions &options, const std::string &address)
{
    return run(options, address, false, "", false);
}
