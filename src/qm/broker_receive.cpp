#include "qm/broker_receive.h"

#include "qm/broker_mapping.h"

#include <proton/condition.h>
#include <proton/connection.h>
#include <proton/delivery.h>
#include <proton/disposition.h>
#include <proton/event.h>
#include <proton/link.h>
#include <proton/logger.h>
#include <proton/proactor.h>
#include <proton/sasl.h>
#include <proton/session.h>
#include <proton/ssl.h>
#include <proton/terminus.h>
#include <proton/transport.h>

#include <cstring>
#include <string>
#include <unistd.h>

namespace brokerqm {

namespace {

// How long a get without --wait gives the broker to send a message.  Not
// a drain of the link: RabbitMQ 3.10 fails the session on one (an internal
// error in its classic queues); a message still on its way when the time is
// up is not accepted, so the broker keeps it.
const long long SHORT_WAIT_MS = 2000;

// Room beyond max-msg-length for the header, properties and section
// framing around the data.
const size_t ENVELOPE_ALLOWANCE = 1 << 20;

enum class Outcome {
    DONE,     // delivered or empty: *result holds which
    NEXT_URL, // nothing reached at this URL: the next may do
    FAILED,   // an answer from the broker that another URL would repeat
};

std::string conditionText(pn_condition_t *condition)
{
    if (condition == nullptr || !pn_condition_is_set(condition))
        return "";
    const char *name = pn_condition_get_name(condition);
    const char *description = pn_condition_get_description(condition);
    std::string text = name != nullptr ? name : "";
    if (description != nullptr && description[0] != '\0')
        text += std::string(text.empty() ? "" : ": ") + description;
    return text;
}

std::string conditionName(pn_condition_t *condition)
{
    const char *name = condition != nullptr && pn_condition_is_set(condition)
                           ? pn_condition_get_name(condition)
                           : nullptr;
    return name != nullptr ? name : "";
}

// Proton traces frames when the environment asks (PN_TRACE_FRM, PN_LOG),
// the SASL one with the password in it: nothing of ours is traced.
void discardLog(intptr_t, pn_log_subsystem_t, pn_log_level_t, const char *) {}

void silence(pn_logger_t *logger)
{
    pn_logger_reset_mask(logger, PN_SUBSYSTEM_ALL, PN_LEVEL_ALL);
    pn_logger_set_log_sink(logger, discardLog, 0);
}

class Attempt {
  public:
    Attempt(const amqp::Definition &definition, const amqp::BrokerUrl &url,
            const std::string &address, const std::string &password, long long waitMs,
            const Deliver &deliver)
        : definition_(definition), url_(url), address_(address), password_(password),
          waitMs_(waitMs), deliver_(deliver)
    {
    }

    Outcome run(Received *result, std::string *problem, std::string *warning);

  private:
    enum class Phase { CONNECTING, WAITING, RECEIVING, CLOSING };

    void start();
    void handle(pn_event_t *event);
    void onDelivery(pn_delivery_t *delivery);
    void onTimeout();
    void onClosed(pn_transport_t *transport);
    void finish(Outcome outcome, const std::string &problem);
    void setTimeout(long long ms)
    {
        pn_proactor_set_timeout(proactor_, static_cast<pn_millis_t>(ms));
    }

    const amqp::Definition &definition_;
    const amqp::BrokerUrl &url_;
    const std::string &address_;
    const std::string &password_;
    long long waitMs_;
    const Deliver &deliver_;

    pn_proactor_t *proactor_ = nullptr;
    pn_connection_t *connection_ = nullptr;
    pn_link_t *receiver_ = nullptr;
    Phase phase_ = Phase::CONNECTING;
    bool opened_ = false;
    bool inactive_ = false;
    bool decided_ = false;
    bool accepted_ = false;
    Outcome outcome_ = Outcome::NEXT_URL;
    Received result_ = Received::FAILED;
    std::string problem_;
    std::string warning_;
    std::string refusal_; // a session or link error seen before the connection closed
    std::string bytes_;
};

void Attempt::finish(Outcome outcome, const std::string &problem)
{
    if (decided_)
        return;
    decided_ = true;
    outcome_ = outcome;
    problem_ = problem;
    phase_ = Phase::CLOSING;
    // The close goes out after any disposition, and the broker answers it
    // only after it has read what came before.
    setTimeout(definition_.settleTimeoutMs);
    if (connection_ != nullptr)
        pn_connection_close(connection_);
}

void Attempt::start()
{
    connection_ = pn_connection();
    pn_transport_t *transport = pn_transport();
    pn_transport_trace(transport, PN_TRACE_OFF);
    silence(pn_transport_logger(transport));
    silence(pn_default_logger());
    std::string container = "brenquil-qm-" + std::to_string(getpid());
    pn_connection_set_container(connection_, container.c_str());
    pn_connection_set_hostname(connection_, url_.host.c_str());
    pn_sasl_t *sasl = pn_sasl(transport);
    if (definition_.user.empty()) {
        pn_sasl_allowed_mechs(sasl, "ANONYMOUS");
    } else {
        pn_connection_set_user(connection_, definition_.user.c_str());
        pn_connection_set_password(connection_, password_.c_str());
        pn_sasl_allowed_mechs(sasl, "PLAIN");
        // PLAIN over amqp:// is what the operator asked for with that URL.
        pn_sasl_set_allow_insecure_mechs(sasl, true);
    }
    if (url_.tls) {
        pn_ssl_domain_t *domain = pn_ssl_domain(PN_SSL_MODE_CLIENT);
        if (!definition_.ca.empty())
            pn_ssl_domain_set_trusted_ca_db(domain, definition_.ca.c_str());
        pn_ssl_domain_set_peer_authentication(domain, PN_SSL_VERIFY_PEER_NAME, nullptr);
        pn_ssl_init(pn_ssl(transport), domain, nullptr);
        pn_ssl_set_peer_hostname(pn_ssl(transport), url_.host.c_str());
        pn_ssl_domain_free(domain);
    }
    pn_connection_open(connection_);
    pn_session_t *session = pn_session(connection_);
    pn_session_open(session);
    receiver_ = pn_receiver(session, "brenquil-qm-get");
    pn_terminus_set_address(pn_link_source(receiver_), address_.c_str());
    pn_terminus_set_address(pn_link_target(receiver_), address_.c_str());
    // At least once: the broker keeps the message until it sees our
    // acceptance.
    pn_link_set_snd_settle_mode(receiver_, PN_SND_UNSETTLED);
    pn_link_set_rcv_settle_mode(receiver_, PN_RCV_FIRST);
    pn_link_open(receiver_);
    // The proactor splits host and port at the last colon, so an IPv6
    // literal goes without its brackets.
    std::string hostPort = url_.host + ":" + url_.port;
    setTimeout(definition_.connectTimeoutMs);
    pn_proactor_connect2(proactor_, connection_, transport, hostPort.c_str());
}

void Attempt::onDelivery(pn_delivery_t *delivery)
{
    if (decided_ || !pn_delivery_readable(delivery))
        return;
    // Room for the longest message at once: pages not written stay
    // unallocated, and the data is never copied to grow.
    size_t limit = static_cast<size_t>(definition_.maxMsgLength) + ENVELOPE_ALLOWANCE;
    if (bytes_.empty())
        bytes_.reserve(limit);
    char chunk[65536];
    for (;;) {
        ssize_t got = pn_link_recv(receiver_, chunk, sizeof chunk);
        if (got <= 0)
            break;
        bytes_.append(chunk, static_cast<size_t>(got));
    }
    if (pn_delivery_aborted(delivery)) {
        // The sender gave up on it; the credit is used, so ask again.
        bytes_.clear();
        pn_delivery_settle(delivery);
        pn_link_flow(receiver_, 1);
        return;
    }
    if (bytes_.size() > limit) {
        pn_delivery_update(delivery, PN_RELEASED);
        pn_delivery_settle(delivery);
        finish(Outcome::FAILED, "the message is longer than the definition's max-msg-length " +
                                    std::to_string(definition_.maxMsgLength) +
                                    "; it stays on the broker");
        return;
    }
    if (pn_delivery_partial(delivery)) {
        // Arriving: each part gives the rest the settle timeout again.
        phase_ = Phase::RECEIVING;
        setTimeout(definition_.settleTimeoutMs);
        return;
    }
    pn_link_advance(receiver_);
    MQMD md = {};
    std::string data;
    data.swap(bytes_);
    std::string problem;
    bool ok = decodeDelivery(&data, definition_, &md, &problem);
    if (ok)
        ok = deliver_(md, data, &problem);
    if (!ok) {
        pn_delivery_update(delivery, PN_RELEASED);
        pn_delivery_settle(delivery);
        finish(Outcome::FAILED, problem + "; the message stays on the broker");
        return;
    }
    pn_delivery_update(delivery, PN_ACCEPTED);
    pn_delivery_settle(delivery);
    accepted_ = true;
    result_ = Received::DELIVERED;
    finish(Outcome::DONE, "");
}

void Attempt::onTimeout()
{
    switch (phase_) {
    case Phase::CONNECTING:
        // Nothing to say goodbye to: freeing the proactor drops the socket.
        decided_ = true;
        outcome_ = opened_ ? Outcome::FAILED : Outcome::NEXT_URL;
        problem_ = "no answer within the connect timeout of " +
                   std::to_string(definition_.connectTimeoutMs) + " ms";
        inactive_ = true;
        break;
    case Phase::WAITING:
        result_ = Received::EMPTY;
        finish(Outcome::DONE, "");
        break;
    case Phase::RECEIVING:
        finish(Outcome::FAILED, "the message stopped arriving for " +
                                    std::to_string(definition_.settleTimeoutMs) + " ms");
        break;
    case Phase::CLOSING:
        // The broker never answered the close: stop waiting for it.
        if (accepted_) {
            warning_ = "the broker did not confirm the end of the connection; it may deliver "
                       "the message again";
        }
        inactive_ = true;
        break;
    }
}

void Attempt::onClosed(pn_transport_t *transport)
{
    std::string text = conditionText(pn_transport_condition(transport));
    std::string name = conditionName(pn_transport_condition(transport));
    if (decided_) {
        if (accepted_ && !text.empty()) {
            warning_ = "the connection ended badly after the acceptance (" + text +
                       "); the broker may deliver the message again";
        }
        return;
    }
    decided_ = true;
    std::string detail = !refusal_.empty() ? refusal_ : text;
    if (detail.empty())
        detail = "the connection was closed";
    if (name == "amqp:unauthorized-access" && !opened_) {
        outcome_ = Outcome::FAILED;
        problem_ =
            "the broker refused the login of user '" + definition_.user + "' (" + detail + ")";
    } else if (!opened_) {
        outcome_ = Outcome::NEXT_URL;
        problem_ = detail;
    } else {
        outcome_ = Outcome::FAILED;
        problem_ = detail + "; a message not yet accepted stays on the broker";
    }
}

void Attempt::handle(pn_event_t *event)
{
    switch (pn_event_type(event)) {
    case PN_CONNECTION_REMOTE_OPEN:
        opened_ = true;
        break;
    case PN_LINK_REMOTE_OPEN:
        if (phase_ != Phase::CONNECTING || decided_)
            break;
        // A broker that will not serve the address attaches without a
        // source and detaches at once: wait for that detach.
        if (pn_terminus_get_type(pn_link_remote_source(receiver_)) == PN_UNSPECIFIED)
            break;
        phase_ = Phase::WAITING;
        pn_link_flow(receiver_, 1);
        setTimeout(waitMs_ > SHORT_WAIT_MS ? waitMs_ : SHORT_WAIT_MS);
        break;
    case PN_DELIVERY:
        onDelivery(pn_event_delivery(event));
        break;
    case PN_LINK_REMOTE_CLOSE:
    case PN_SESSION_REMOTE_CLOSE:
    case PN_CONNECTION_REMOTE_CLOSE: {
        pn_condition_t *condition =
            pn_event_type(event) == PN_LINK_REMOTE_CLOSE
                ? pn_link_remote_condition(pn_event_link(event))
            : pn_event_type(event) == PN_SESSION_REMOTE_CLOSE
                ? pn_session_remote_condition(pn_event_session(event))
                : pn_connection_remote_condition(pn_event_connection(event));
        std::string name = conditionName(condition);
        std::string text = conditionText(condition);
        if (!decided_) {
            if (refusal_.empty())
                refusal_ = text.empty() ? "the broker closed the link" : text;
            std::string problem = refusal_;
            if (name == "amqp:not-found") {
                problem = "the broker has no queue at address '" + address_ + "' (" + text + ")";
            } else if (name == "amqp:unauthorized-access") {
                problem = "the broker does not let user '" + definition_.user +
                          "' take from address '" + address_ + "' (" + text + ")";
            }
            finish(Outcome::FAILED, problem);
        }
        if (pn_event_type(event) == PN_CONNECTION_REMOTE_CLOSE)
            pn_connection_close(pn_event_connection(event));
        break;
    }
    case PN_TRANSPORT_CLOSED:
        // One connection per proactor: nothing is left to wait for (the
        // proactor would not report itself inactive while a timeout is set).
        onClosed(pn_event_transport(event));
        inactive_ = true;
        break;
    case PN_PROACTOR_TIMEOUT:
        // The connection may be changed only while its own events are
        // handled, else what it should send waits for its next event.
        if (phase_ == Phase::CONNECTING) {
            onTimeout();
        } else {
            pn_connection_wake(connection_);
        }
        break;
    case PN_CONNECTION_WAKE:
        onTimeout();
        break;
    case PN_PROACTOR_INACTIVE:
        inactive_ = true;
        break;
    default:
        break;
    }
}

Outcome Attempt::run(Received *result, std::string *problem, std::string *warning)
{
    proactor_ = pn_proactor();
    start();
    while (!inactive_) {
        pn_event_batch_t *batch = pn_proactor_wait(proactor_);
        while (pn_event_t *event = pn_event_batch_next(batch))
            handle(event);
        pn_proactor_done(proactor_, batch);
    }
    pn_proactor_free(proactor_);
    *result = result_;
    *problem = problem_;
    *warning = warning_;
    return outcome_;
}

} // namespace

Received receiveOne(const amqp::Definition &definition, const std::string &queue, long long waitMs,
                    const Deliver &deliver, std::string *problem, std::string *warning)
{
    std::string password;
    if (!definition.passwordFile.empty()) {
        amqp::SecretStatus read = amqp::readPasswordFile(definition.passwordFile, &password);
        if (read != amqp::SecretStatus::OK) {
            *problem = "the password file " + definition.passwordFile +
                       (read == amqp::SecretStatus::TOO_OPEN
                            ? " may be read or written by group or others: refused (chmod 600)"
                            : " cannot be read");
            return Received::FAILED;
        }
    }
    std::string address = amqp::brokerAddress(definition.address, queue);
    std::string failures;
    Received result = Received::FAILED;
    for (const amqp::BrokerUrl &url : definition.urls) {
        std::string attemptProblem;
        Attempt attempt(definition, url, address, password, waitMs, deliver);
        Outcome outcome = attempt.run(&result, &attemptProblem, warning);
        if (outcome == Outcome::DONE)
            break;
        failures = url.text + ": " + attemptProblem;
        if (outcome == Outcome::FAILED)
            break;
        result = Received::FAILED;
    }
    explicit_bzero(password.data(), password.size());
    if (result == Received::FAILED)
        *problem = failures;
    return result;
}

} // namespace brokerqm
