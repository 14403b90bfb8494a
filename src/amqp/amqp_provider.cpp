// The MQI calls served by an AMQP 1.0 broker: the plugin the dispatch
// loads for a broker definition.
//
// Proton's C engine (a connection driver) runs over a socket of our own:
// we decide when bytes are read and written, so the body is handed to the
// engine a slice at a time as the socket takes it, straight from the
// caller's buffer, and a 100 MiB put needs a few MiB beside the buffer.
// A put reports success only once the broker has settled the delivery as
// accepted; anything else, or silence, is never 0.
#include "amqp/definition.h"
#include "amqp/message_map.h"
#include "amqp/outcome.h"
#include "mqirules/call_rules.h"
#include "mqirules/names.h"
#include "mqirules/provider.h"

#include <proton/condition.h>
#include <proton/connection.h>
#include <proton/connection_driver.h>
#include <proton/delivery.h>
#include <proton/disposition.h>
#include <proton/event.h>
#include <proton/link.h>
#include <proton/logger.h>
#include <proton/message.h>
#include <proton/sasl.h>
#include <proton/session.h>
#include <proton/ssl.h>
#include <proton/terminus.h>
#include <proton/transport.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using amqp::Failure;
using amqp::Stage;

// The engine is fed up to this much body beyond what the socket took.
const size_t SLICE = 1u << 20;
const size_t HIGH_WATER = 2 * SLICE;
const long long CLOSE_GRACE_MS = 1000;

long long nowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

using mqirules::fail;
using mqirules::setResult;

const char *conditionName(pn_condition_t *condition)
{
    return condition != nullptr && pn_condition_is_set(condition) ? pn_condition_get_name(condition)
                                                                  : nullptr;
}

// Proton can trace frames, SASL ones included, when told so by the
// environment: nothing of ours is ever traced or logged.
void discardLog(intptr_t, pn_log_subsystem_t, pn_log_level_t, const char *) {}

void silence(pn_logger_t *logger)
{
    pn_logger_reset_mask(logger, PN_SUBSYSTEM_ALL, PN_LEVEL_ALL);
    pn_logger_set_log_sink(logger, discardLog, 0);
}

void silence(pn_transport_t *transport)
{
    pn_transport_trace(transport, PN_TRACE_OFF);
    silence(pn_transport_logger(transport));
    silence(pn_default_logger());
}

struct Sender {
    bool open = false;
    std::string queue;
    pn_link_t *link = nullptr;
    MQLONG deadReason = MQRC_NONE; // set once the broker ended the link
};

// One broker connection: the socket, the engine over it, and what the
// broker last said.
class Broker {
  public:
    ~Broker() { shutDown(false); }

    MQLONG connect(const amqp::Definition &definition, const amqp::BrokerUrl &url,
                   const std::string &password);
    // Attaches the sending link and, at the same time, checks the queue.
    MQLONG openSender(Sender *sender, const std::string &address, long long timeoutMs);
    MQLONG put(Sender *sender, pn_message_t *message, const unsigned char *body, size_t length,
               long long settleTimeoutMs);
    void closeSender(Sender *sender);
    void shutDown(bool graceful);
    bool broken() const { return broken_; }

  private:
    enum class Pump { PROGRESS, IDLE, FINISHED };
    Pump pump(long long deadline);
    void handle(pn_event_t *event);
    void noteFailure(Failure failure, const char *condition);
    pn_link_t *startProbe(const std::string &address);
    MQLONG finishProbe(pn_link_t *link, long long timeoutMs);
    Failure tcpConnect(const amqp::BrokerUrl &url, long long deadline);
    MQLONG failureReason(Stage stage) const;
    template <typename Done>
    MQLONG runUntil(Stage stage, long long deadline, Done done);

    int fd_ = -1;
    bool driverReady_ = false;
    pn_connection_driver_t driver_{};
    pn_ssl_domain_t *domain_ = nullptr;
    bool tls_ = false;
    pn_session_t *session_ = nullptr;
    bool remoteOpen_ = false;
    Failure failure_ = Failure::NONE;
    std::string condition_;
    bool broken_ = false;
    bool wrote_ = false; // the last pump sent bytes
    pn_link_t *watchedLink_ = nullptr;
    Failure linkFailure_ = Failure::NONE;
    std::string linkCondition_;
    uint64_t nextTag_ = 0;
    // Sessions of queue probes: what ends them is no failure of ours.
    std::vector<pn_session_t *> probeSessions_;
    bool probeEnded_ = false;
    std::string probeCondition_;
    bool isProbe(pn_session_t *session) const
    {
        return std::find(probeSessions_.begin(), probeSessions_.end(), session) !=
               probeSessions_.end();
    }
};

void Broker::noteFailure(Failure failure, const char *condition)
{
    // The first word is the one that explains: a close with a condition
    // comes before the end of the socket that follows it.
    if (failure_ != Failure::NONE)
        return;
    failure_ = failure;
    condition_ = condition != nullptr ? condition : "";
}

void Broker::handle(pn_event_t *event)
{
    switch (pn_event_type(event)) {
    case PN_CONNECTION_REMOTE_OPEN:
        remoteOpen_ = true;
        break;
    case PN_CONNECTION_REMOTE_CLOSE: {
        pn_connection_t *connection = pn_event_connection(event);
        noteFailure(Failure::CLOSED, conditionName(pn_connection_remote_condition(connection)));
        pn_connection_close(connection);
        break;
    }
    case PN_SESSION_REMOTE_CLOSE: {
        pn_session_t *session = pn_event_session(event);
        if (isProbe(session)) {
            if (!probeEnded_) {
                probeEnded_ = true;
                const char *name = conditionName(pn_session_remote_condition(session));
                probeCondition_ = name != nullptr ? name : "";
            }
            pn_session_close(session);
            break;
        }
        noteFailure(Failure::CLOSED, conditionName(pn_session_remote_condition(session)));
        pn_session_close(session);
        break;
    }
    case PN_LINK_REMOTE_CLOSE:
    case PN_LINK_REMOTE_DETACH: {
        pn_link_t *link = pn_event_link(event);
        if (isProbe(pn_link_session(link))) {
            if (!probeEnded_) {
                probeEnded_ = true;
                const char *name = conditionName(pn_link_remote_condition(link));
                probeCondition_ = name != nullptr ? name : "";
            }
            break;
        }
        if (link == watchedLink_ && linkFailure_ == Failure::NONE) {
            linkFailure_ = Failure::CLOSED;
            const char *name = conditionName(pn_link_remote_condition(link));
            linkCondition_ = name != nullptr ? name : "";
        }
        break;
    }
    case PN_TRANSPORT_ERROR: {
        pn_transport_t *transport = pn_event_transport(event);
        const char *name = conditionName(pn_transport_condition(transport));
        pn_sasl_outcome_t outcome = pn_sasl_outcome(pn_sasl(transport));
        if (outcome > PN_SASL_OK) {
            noteFailure(Failure::AUTHENTICATION, name);
        } else if (tls_ && outcome == PN_SASL_NONE && !remoteOpen_) {
            // SASL runs inside TLS: an end before its outcome is TLS's.
            noteFailure(Failure::TLS, name);
        } else {
            noteFailure(Failure::LOST, name);
        }
        break;
    }
    case PN_TRANSPORT_CLOSED:
        noteFailure(Failure::LOST, nullptr);
        break;
    default:
        break;
    }
}

// Handles pending events, then moves bytes once (waiting until deadline
// for the socket to be ready).
Broker::Pump Broker::pump(long long deadline)
{
    // Said of this pump alone: a stale "wrote" would extend a put's
    // stall limit for ever.
    wrote_ = false;
    while (pn_event_t *event = pn_connection_driver_next_event(&driver_))
        handle(event);
    if (pn_connection_driver_finished(&driver_))
        return Pump::FINISHED;

    pn_rwbytes_t readable = pn_connection_driver_read_buffer(&driver_);
    pn_bytes_t writable = pn_connection_driver_write_buffer(&driver_);
    struct pollfd watch = {fd_, 0, 0};
    if (readable.size > 0)
        watch.events |= POLLIN;
    if (writable.size > 0)
        watch.events |= POLLOUT;
    long long now = nowMs();
    pn_timestamp_t tick = pn_transport_tick(driver_.transport, now);
    long long wait = std::max(0LL, deadline - now);
    if (tick != 0)
        wait = std::min(wait, std::max(0LL, static_cast<long long>(tick) - now));
    int ready = poll(&watch, 1, static_cast<int>(std::min(wait, 1000LL)));
    if (ready < 0 && errno != EINTR) {
        pn_connection_driver_close(&driver_);
        return Pump::PROGRESS;
    }
    if (ready <= 0)
        return Pump::IDLE;
    bool moved = false;
    if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        readable = pn_connection_driver_read_buffer(&driver_);
        if (readable.size > 0) {
            ssize_t got = recv(fd_, readable.start, readable.size, 0);
            if (got > 0) {
                pn_connection_driver_read_done(&driver_, static_cast<size_t>(got));
                moved = true;
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                pn_connection_driver_read_close(&driver_);
                moved = true;
            }
        }
    }
    if ((watch.revents & (POLLOUT | POLLERR)) != 0) {
        writable = pn_connection_driver_write_buffer(&driver_);
        if (writable.size > 0) {
            ssize_t sent = send(fd_, writable.start, writable.size, MSG_NOSIGNAL);
            if (sent > 0) {
                pn_connection_driver_write_done(&driver_, static_cast<size_t>(sent));
                moved = true;
                wrote_ = true;
            } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                pn_connection_driver_write_close(&driver_);
                moved = true;
            }
        }
    }
    return moved ? Pump::PROGRESS : Pump::IDLE;
}

MQLONG Broker::failureReason(Stage stage) const
{
    return amqp::reasonForFailure(stage, failure_,
                                  condition_.empty() ? nullptr : condition_.c_str());
}

// Pumps until done() says the stage is complete (returns 0), the broker
// ends the connection (its code), or the deadline passes (2009).
template <typename Done>
MQLONG Broker::runUntil(Stage stage, long long deadline, Done done)
{
    for (;;) {
        while (pn_event_t *event = pn_connection_driver_next_event(&driver_))
            handle(event);
        if (failure_ != Failure::NONE) {
            // Let the engine finish reading what explains the failure.
            broken_ = true;
            return failureReason(stage);
        }
        if (done())
            return MQRC_NONE;
        if (nowMs() >= deadline) {
            noteFailure(Failure::TIMEOUT, nullptr);
            broken_ = true;
            return failureReason(stage);
        }
        if (pump(deadline) == Pump::FINISHED) {
            noteFailure(Failure::LOST, nullptr);
        }
    }
}

Failure Broker::tcpConnect(const amqp::BrokerUrl &url, long long deadline)
{
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0)
        return Failure::NO_ROUTE;
    std::unique_ptr<struct addrinfo, void (*)(struct addrinfo *)> addresses(found, freeaddrinfo);
    for (struct addrinfo *address = found; address != nullptr; address = address->ai_next) {
        int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address->ai_protocol);
        if (fd < 0)
            continue;
        int result = ::connect(fd, address->ai_addr, address->ai_addrlen);
        if (result != 0 && errno == EINPROGRESS) {
            struct pollfd watch = {fd, POLLOUT, 0};
            long long wait = std::max(0LL, deadline - nowMs());
            int ready;
            do {
                ready = poll(&watch, 1, static_cast<int>(wait));
            } while (ready < 0 && errno == EINTR);
            int error = 0;
            socklen_t size = sizeof error;
            if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                error == 0)
                result = 0;
        }
        if (result == 0) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            fd_ = fd;
            return Failure::NONE;
        }
        close(fd);
        if (nowMs() >= deadline)
            break;
    }
    return Failure::NO_ROUTE;
}

MQLONG Broker::connect(const amqp::Definition &definition, const amqp::BrokerUrl &url,
                       const std::string &password)
{
    long long deadline = nowMs() + definition.connectTimeoutMs;
    if (tcpConnect(url, deadline) != Failure::NONE)
        return MQRC_HOST_NOT_AVAILABLE;

    pn_connection_t *connection = pn_connection();
    pn_transport_t *transport = pn_transport();
    if (connection == nullptr || transport == nullptr ||
        pn_connection_driver_init(&driver_, connection, transport) != 0) {
        if (connection != nullptr)
            pn_connection_free(connection);
        if (transport != nullptr)
            pn_transport_free(transport);
        return MQRC_STORAGE_NOT_AVAILABLE;
    }
    driverReady_ = true;
    silence(transport);

    tls_ = url.tls;
    if (url.tls) {
        domain_ = pn_ssl_domain(PN_SSL_MODE_CLIENT);
        if (domain_ == nullptr ||
            (!definition.ca.empty() &&
             pn_ssl_domain_set_trusted_ca_db(domain_, definition.ca.c_str()) != 0) ||
            pn_ssl_domain_set_peer_authentication(domain_, PN_SSL_VERIFY_PEER_NAME, nullptr) != 0) {
            return MQRC_SSL_INITIALIZATION_ERROR;
        }
        pn_ssl_t *ssl = pn_ssl(transport);
        if (ssl == nullptr || pn_ssl_init(ssl, domain_, nullptr) != 0 ||
            pn_ssl_set_peer_hostname(ssl, url.host.c_str()) != 0)
            return MQRC_SSL_INITIALIZATION_ERROR;
    }

    pn_sasl_t *sasl = pn_sasl(transport);
    if (definition.user.empty()) {
        pn_sasl_allowed_mechs(sasl, "ANONYMOUS");
    } else {
        pn_sasl_allowed_mechs(sasl, "PLAIN");
        // On amqp:// the operator chose a link without TLS.
        pn_sasl_set_allow_insecure_mechs(sasl, true);
        pn_connection_set_user(connection, definition.user.c_str());
        pn_connection_set_password(connection, password.c_str());
    }

    char container[64];
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
        random = static_cast<uint32_t>(nowMs());
    snprintf(container, sizeof container, "brenquil-%ld-%08x", static_cast<long>(getpid()), random);
    pn_connection_set_container(connection, container);
    pn_connection_set_hostname(connection, url.host.c_str());
    pn_connection_open(connection);
    session_ = pn_session(connection);
    pn_session_open(session_);

    return runUntil(Stage::CONNECT, deadline, [this] { return remoteOpen_; });
}

MQLONG Broker::openSender(Sender *sender, const std::string &address, long long timeoutMs)
{
    if (broken_)
        return MQRC_CONNECTION_BROKEN;
    char name[64];
    snprintf(name, sizeof name, "brenquil-sender-%llu",
             static_cast<unsigned long long>(++nextTag_));
    pn_link_t *link = pn_sender(session_, name);
    pn_terminus_set_address(pn_link_target(link), address.c_str());
    // A broker that declares the queue of a plain address (RabbitMQ does)
    // declares it durable, as queues that carry persistent messages are.
    pn_terminus_set_durability(pn_link_target(link), PN_CONFIGURATION);
    pn_link_set_snd_settle_mode(link, PN_SND_UNSETTLED);
    pn_link_set_rcv_settle_mode(link, PN_RCV_FIRST);
    pn_link_open(link);
    // Both attaches go out together: the check costs no round trip of its own.
    pn_link_t *probe = startProbe(address);
    watchedLink_ = link;
    linkFailure_ = Failure::NONE;
    linkCondition_.clear();
    MQLONG reason = runUntil(Stage::OPEN, nowMs() + timeoutMs, [this, link] {
        // A refused attach comes back without a target, then a detach.
        return linkFailure_ != Failure::NONE ||
               ((pn_link_state(link) & PN_REMOTE_ACTIVE) != 0 &&
                pn_terminus_get_type(pn_link_remote_target(link)) != PN_UNSPECIFIED);
    });
    if (reason == MQRC_NONE && linkFailure_ != Failure::NONE) {
        reason = amqp::reasonForFailure(Stage::OPEN, linkFailure_,
                                        linkCondition_.empty() ? nullptr : linkCondition_.c_str());
    }
    // A broker may take and drop what is sent to a queue that is not there.
    if (reason == MQRC_NONE)
        reason = finishProbe(probe, timeoutMs);
    if (reason != MQRC_NONE) {
        pn_link_close(link);
        return reason;
    }
    sender->link = link;
    return MQRC_NONE;
}

// Whether the queue behind address exists, asked with a receiving link
// given no credit (so it takes nothing) on a session of its own (so that
// a refusal, which may end the session, leaves the sender alone).  Only
// "not found" counts: a user may be allowed to publish and not to read.
pn_link_t *Broker::startProbe(const std::string &address)
{
    pn_session_t *session = pn_session(driver_.connection);
    probeSessions_.push_back(session);
    pn_session_open(session);
    char name[64];
    snprintf(name, sizeof name, "brenquil-probe-%llu", static_cast<unsigned long long>(++nextTag_));
    pn_link_t *link = pn_receiver(session, name);
    pn_terminus_set_address(pn_link_source(link), address.c_str());
    pn_link_open(link);
    probeEnded_ = false;
    probeCondition_.clear();
    return link;
}

MQLONG Broker::finishProbe(pn_link_t *link, long long timeoutMs)
{
    pn_session_t *session = pn_link_session(link);
    MQLONG reason = runUntil(Stage::OPEN, nowMs() + timeoutMs, [this, link] {
        return probeEnded_ || ((pn_link_state(link) & PN_REMOTE_ACTIVE) != 0 &&
                               pn_terminus_get_type(pn_link_remote_source(link)) != PN_UNSPECIFIED);
    });
    if (reason != MQRC_NONE)
        return reason;
    if (!probeEnded_ && pn_terminus_get_type(pn_link_remote_source(link)) == PN_UNSPECIFIED) {
        // Refused: wait briefly for the detach that says why.
        runUntil(Stage::OPEN, nowMs() + timeoutMs, [this] { return probeEnded_; });
        if (broken_)
            return MQRC_CONNECTION_BROKEN;
    }
    bool missing = probeEnded_ && probeCondition_ == "amqp:not-found";
    pn_link_close(link);
    pn_session_close(session);
    return missing ? MQRC_UNKNOWN_OBJECT_NAME : MQRC_NONE;
}

MQLONG Broker::put(Sender *sender, pn_message_t *message, const unsigned char *body, size_t length,
                   long long settleTimeoutMs)
{
    if (broken_)
        return MQRC_CONNECTION_BROKEN;
    if (sender->deadReason != MQRC_NONE)
        return sender->deadReason;
    pn_link_t *link = sender->link;
    std::vector<char> head;
    if (!amqp::encodeMessageHead(message, length, &head))
        return MQRC_UNEXPECTED_ERROR;
    uint64_t limit = pn_link_remote_max_message_size(link);
    if (limit != 0 && head.size() + length > limit)
        return MQRC_MSG_TOO_BIG_FOR_CHANNEL;

    watchedLink_ = link;
    linkFailure_ = Failure::NONE;
    auto linkEnded = [this] { return linkFailure_ != Failure::NONE; };
    // The stall limit: no credit, no byte taken, no settlement for this long.
    long long deadline = nowMs() + settleTimeoutMs;
    MQLONG reason =
        runUntil(Stage::PUT, deadline, [&] { return linkEnded() || pn_link_credit(link) > 0; });
    if (reason == MQRC_NONE && !linkEnded()) {
        uint64_t tag = ++nextTag_;
        pn_delivery_t *delivery =
            pn_delivery(link, pn_dtag(reinterpret_cast<const char *>(&tag), sizeof tag));
        if (pn_link_send(link, head.data(), head.size()) < 0)
            return MQRC_UNEXPECTED_ERROR;
        size_t offset = 0;
        // The last bytes and the end of the delivery go out in one frame:
        // RabbitMQ ends the session on a final transfer without payload.
        if (length == 0)
            pn_link_advance(link);
        for (;;) {
            // Feed the engine only as far as the socket keeps up.
            while (offset < length) {
                pn_bytes_t writable = pn_connection_driver_write_buffer(&driver_);
                if (pn_delivery_pending(delivery) + writable.size >= HIGH_WATER)
                    break;
                size_t slice = std::min(SLICE, length - offset);
                if (pn_link_send(link, reinterpret_cast<const char *>(body) + offset, slice) < 0)
                    return MQRC_UNEXPECTED_ERROR;
                offset += slice;
                if (offset == length)
                    pn_link_advance(link);
            }
            while (pn_event_t *event = pn_connection_driver_next_event(&driver_))
                handle(event);
            uint64_t state = pn_delivery_remote_state(delivery);
            if (state == PN_ACCEPTED || state == PN_REJECTED || state == PN_RELEASED ||
                state == PN_MODIFIED || pn_delivery_settled(delivery)) {
                const char *condition =
                    state == PN_REJECTED
                        ? conditionName(pn_disposition_condition(pn_delivery_remote(delivery)))
                        : nullptr;
                reason = amqp::reasonForOutcome(state, condition);
                // Accepting what was not all sent accepts another message.
                if (reason == MQRC_NONE && offset < length)
                    reason = MQRC_CONNECTION_BROKEN;
                pn_delivery_settle(delivery);
                break;
            }
            if (failure_ != Failure::NONE) {
                broken_ = true;
                reason = failureReason(Stage::PUT);
                break;
            }
            if (linkEnded()) {
                reason = MQRC_NONE;
                break;
            }
            if (nowMs() >= deadline) {
                noteFailure(Failure::TIMEOUT, nullptr);
                broken_ = true;
                reason = failureReason(Stage::PUT);
                break;
            }
            // Until the last byte is out, the limit is on a stall of the
            // writes; from then on, on the wait for settlement.
            pump(deadline);
            if (wrote_)
                deadline = nowMs() + settleTimeoutMs;
        }
        if (reason != MQRC_NONE || !linkEnded())
            return reason;
    } else if (reason != MQRC_NONE) {
        return reason;
    }
    // The link ended before the broker settled: the message is not taken.
    sender->deadReason = amqp::reasonForFailure(
        Stage::PUT, linkFailure_, linkCondition_.empty() ? nullptr : linkCondition_.c_str());
    return sender->deadReason;
}

void Broker::closeSender(Sender *sender)
{
    if (sender->link != nullptr && !broken_ && sender->deadReason == MQRC_NONE) {
        pn_link_close(sender->link);
        pn_link_t *link = sender->link;
        watchedLink_ = link;
        linkFailure_ = Failure::NONE;
        // RabbitMQ answers with a detach that does not close the link.
        runUntil(Stage::OPEN, nowMs() + CLOSE_GRACE_MS, [this, link] {
            return linkFailure_ != Failure::NONE || (pn_link_state(link) & PN_REMOTE_CLOSED) != 0;
        });
    }
    sender->link = nullptr;
}

void Broker::shutDown(bool graceful)
{
    if (driverReady_) {
        if (graceful && !broken_ && fd_ >= 0) {
            pn_connection_close(driver_.connection);
            long long deadline = nowMs() + CLOSE_GRACE_MS;
            // Done once the broker's close is in and ours is out: the
            // broker need not drop the socket first.
            while (nowMs() < deadline) {
                if ((pn_connection_state(driver_.connection) & PN_REMOTE_CLOSED) != 0 &&
                    pn_connection_driver_write_buffer(&driver_).size == 0)
                    break;
                if (pump(deadline) == Pump::FINISHED)
                    break;
            }
        }
        pn_connection_driver_destroy(&driver_);
        driverReady_ = false;
    }
    if (domain_ != nullptr) {
        pn_ssl_domain_free(domain_);
        domain_ = nullptr;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

struct Connection {
    amqp::Definition definition;
    std::unique_ptr<Broker> broker;
    std::vector<Sender> senders; // object handle = index + 1
};

Sender *senderOf(Connection &connection, MQHOBJ hobj)
{
    if (hobj < 1 || static_cast<size_t>(hobj) > connection.senders.size())
        return nullptr;
    Sender &sender = connection.senders[static_cast<size_t>(hobj) - 1];
    return sender.open ? &sender : nullptr;
}

void connectBroker(const BrenquilManager *manager, void **state, PMQLONG pCompCode, PMQLONG pReason)
{
    amqp::Definition definition;
    std::string problem;
    if (!amqp::readDefinition(manager->settings, manager->settingCount, &definition, &problem)) {
        fail(pCompCode, pReason, MQRC_CHANNEL_CONFIG_ERROR);
        return;
    }
    std::string password;
    if (!definition.passwordFile.empty() &&
        amqp::readPasswordFile(definition.passwordFile, &password) != amqp::SecretStatus::OK) {
        fail(pCompCode, pReason, MQRC_NOT_AUTHORIZED);
        return;
    }

    // In order; the next URL only after a connection-level failure, and
    // the last URL's code when none works.
    MQLONG reason = MQRC_HOST_NOT_AVAILABLE;
    std::unique_ptr<Broker> broker;
    for (const amqp::BrokerUrl &url : definition.urls) {
        broker = std::make_unique<Broker>();
        reason = broker->connect(definition, url, password);
        if (reason == MQRC_NONE || !amqp::triesNextUrl(reason))
            break;
    }
    explicit_bzero(password.data(), password.size());
    if (reason != MQRC_NONE) {
        fail(pCompCode, pReason, reason);
        return;
    }
    auto *connection = new Connection;
    connection->definition = definition;
    connection->broker = std::move(broker);
    *state = connection;
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

void openBroker(void *state, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
                PMQLONG pReason)
{
    Connection &connection = *static_cast<Connection *>(state);
    std::string queueName;
    std::string managerName;
    bool managerGiven = false;
    MQLONG problem =
        mqirules::openProblem(pObjDesc, Options, pHobj, &queueName, &managerName, &managerGiven);
    if (problem != MQRC_NONE) {
        fail(pCompCode, pReason, problem);
        return;
    }
    MQOD *od = static_cast<MQOD *>(pObjDesc);
    const amqp::Definition &definition = connection.definition;
    // A broker reaches no other manager.
    if (managerGiven && managerName != definition.name) {
        fail(pCompCode, pReason, MQRC_UNKNOWN_REMOTE_Q_MGR);
        return;
    }
    Sender sender;
    sender.queue = queueName;
    std::string address = amqp::brokerAddress(definition.address, queueName);
    MQLONG reason = connection.broker->openSender(&sender, address, definition.connectTimeoutMs);
    if (reason != MQRC_NONE) {
        fail(pCompCode, pReason, reason);
        return;
    }
    sender.open = true;
    connection.senders.push_back(sender);
    *pHobj = static_cast<MQHOBJ>(connection.senders.size());
    if (od->Version >= MQOD_VERSION_3) {
        mqirules::nameToField(queueName, od->ResolvedQName, MQ_Q_NAME_LENGTH);
        mqirules::nameToField(definition.name, od->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH);
    }
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

void putBroker(void *state, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts, MQLONG BufferLength,
               PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason)
{
    Connection &connection = *static_cast<Connection *>(state);
    Sender *target = senderOf(connection, Hobj);
    if (target == nullptr) {
        fail(pCompCode, pReason, MQRC_HOBJ_ERROR);
        return;
    }
    std::string replyTo;
    MQLONG problem = mqirules::putProblem(pMsgDesc, pPutMsgOpts, BufferLength, pBuffer, &replyTo);
    if (problem != MQRC_NONE) {
        fail(pCompCode, pReason, problem);
        return;
    }
    MQMD *md = static_cast<MQMD *>(pMsgDesc);
    MQPMO *pmo = static_cast<MQPMO *>(pPutMsgOpts);
    const amqp::Definition &definition = connection.definition;
    if (BufferLength > definition.maxMsgLength) {
        fail(pCompCode, pReason, MQRC_MSG_TOO_BIG_FOR_Q_MGR);
        return;
    }

    MQMD sent = MQMD_DEFAULT;
    memcpy(&sent, md, mqirules::messageDescriptorLength(md->Version));
    sent.Version = MQMD_VERSION_2;
    if (sent.Priority == MQPRI_PRIORITY_AS_Q_DEF)
        sent.Priority = definition.defaultPriority;
    if (sent.Persistence == MQPER_PERSISTENCE_AS_Q_DEF)
        sent.Persistence = definition.defaultPersistent ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    if (sent.CodedCharSetId == MQCCSI_Q_MGR)
        sent.CodedCharSetId = definition.ccsid;
    if ((pmo->Options & MQPMO_NEW_MSG_ID) != 0 ||
        memcmp(sent.MsgId, MQMI_NONE, sizeof sent.MsgId) == 0)
        mqirules::newMessageId(sent.MsgId, 'A');
    if ((pmo->Options & MQPMO_NEW_CORREL_ID) != 0)
        mqirules::newMessageId(sent.CorrelId, 'A');
    std::string replyToManager;
    if (!replyTo.empty() && mqirules::nameFromField(sent.ReplyToQMgr, MQ_Q_MGR_NAME_LENGTH,
                                                    &replyToManager) == mqirules::FieldName::EMPTY)
        mqirules::nameToField(definition.name, sent.ReplyToQMgr, MQ_Q_MGR_NAME_LENGTH);
    mqirules::setDefaultContext(&sent);

    pn_message_t *message = pn_message();
    if (message == nullptr) {
        fail(pCompCode, pReason, MQRC_STORAGE_NOT_AVAILABLE);
        return;
    }
    amqp::descriptorToMessage(
        sent, replyTo.empty() ? std::string() : amqp::brokerAddress(definition.address, replyTo),
        message);
    MQLONG reason =
        connection.broker->put(target, message, static_cast<unsigned char *>(pBuffer),
                               static_cast<size_t>(BufferLength), definition.settleTimeoutMs);
    pn_message_free(message);
    if (reason != MQRC_NONE) {
        fail(pCompCode, pReason, reason);
        return;
    }
    memcpy(md->MsgId, sent.MsgId, sizeof md->MsgId);
    memcpy(md->CorrelId, sent.CorrelId, sizeof md->CorrelId);
    memcpy(md->ReplyToQMgr, sent.ReplyToQMgr, sizeof md->ReplyToQMgr);
    memcpy(md->UserIdentifier, sent.UserIdentifier,
           offsetof(MQMD, GroupId) - offsetof(MQMD, UserIdentifier));
    mqirules::nameToField(target->queue, pmo->ResolvedQName, MQ_Q_NAME_LENGTH);
    mqirules::nameToField(definition.name, pmo->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH);
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

void closeBroker(void *state, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason)
{
    Connection &connection = *static_cast<Connection *>(state);
    Sender *sender = pHobj != nullptr ? senderOf(connection, *pHobj) : nullptr;
    if (sender == nullptr) {
        fail(pCompCode, pReason, MQRC_HOBJ_ERROR);
        return;
    }
    if (Options != MQCO_NONE) {
        fail(pCompCode, pReason, MQRC_OPTIONS_ERROR);
        return;
    }
    connection.broker->closeSender(sender);
    sender->open = false;
    *pHobj = MQHO_UNUSABLE_HOBJ;
    if (connection.broker->broken()) {
        fail(pCompCode, pReason, MQRC_CONNECTION_BROKEN);
        return;
    }
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

void disconnectBroker(void *state, PMQLONG pCompCode, PMQLONG pReason)
{
    auto *connection = static_cast<Connection *>(state);
    connection->broker->shutDown(true);
    delete connection;
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

const BrenquilProvider AMQP_PROVIDER = {
    BRENQUIL_PROVIDER_VERSION, connectBroker, openBroker, putBroker, closeBroker, disconnectBroker};

} // namespace

extern "C" __attribute__((visibility("default"))) const BrenquilProvider *brenquil_provider()
{
    return &AMQP_PROVIDER;
}
