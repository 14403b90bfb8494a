#include "amqp/client.h"

#include "amqp/message_map.h"
#include "util/random.h"

#include <proton/condition.h>
#include <proton/connection.h>
#include <proton/delivery.h>
#include <proton/disposition.h>
#include <proton/event.h>
#include <proton/link.h>
#include <proton/logger.h>
#include <proton/sasl.h>
#include <proton/session.h>
#include <proton/ssl.h>
#include <proton/terminus.h>
#include <proton/transport.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace amqp {

namespace {

// A put feeds the engine up to this much body beyond what the socket took.
const size_t SLICE = 1u << 20;
const size_t HIGH_WATER = 2 * SLICE;

const char *conditionName(pn_condition_t *condition)
{
    return condition != nullptr && pn_condition_is_set(condition) ? pn_condition_get_name(condition)
                                                                  : nullptr;
}

std::string conditionWords(pn_condition_t *condition)
{
    const char *words = condition != nullptr && pn_condition_is_set(condition)
                            ? pn_condition_get_description(condition)
                            : nullptr;
    return words != nullptr ? words : "";
}

// Proton can trace frames, SASL ones included, when told so by the
// environment (PN_TRACE_FRM, PN_LOG): nothing of ours is ever traced or
// logged.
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

std::string timeoutWords(const char *what, long long timeoutMs)
{
    return std::string("no answer within the ") + what + " of " + std::to_string(timeoutMs) + " ms";
}

} // namespace

long long nowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string Client::linkName(const char *kind)
{
    return std::string("brenquil-") + kind + "-" + std::to_string(++nextTag_);
}

void Client::noteProbeEnd(pn_session_t *session, pn_condition_t *condition)
{
    // An earlier check's session may end late: it says nothing now.
    if (session != probeSession_ || probeEnded_)
        return;
    probeEnded_ = true;
    const char *name = conditionName(condition);
    probeCondition_ = name != nullptr ? name : "";
}

void Client::noteFailure(Failure failure, pn_condition_t *condition, const std::string &words)
{
    // The first word is the one that explains: a close with a condition
    // comes before the end of the socket that follows it.
    if (failure_ != Failure::NONE)
        return;
    failure_ = failure;
    const char *name = conditionName(condition);
    condition_ = name != nullptr ? name : "";
    words_ = condition != nullptr ? conditionWords(condition) : words;
}

MQLONG Client::reason(Stage stage) const
{
    return reasonForFailure(stage, failure_, condition_.empty() ? nullptr : condition_.c_str());
}

std::string Client::detail() const
{
    if (!condition_.empty())
        return words_.empty() ? condition_ : condition_ + ": " + words_;
    if (!words_.empty())
        return words_;
    switch (failure_) {
    case Failure::CLOSED:
        return "the broker closed the connection";
    case Failure::LOST:
        return "the connection was lost";
    default:
        return "";
    }
}

void Client::handle(pn_event_t *event)
{
    switch (pn_event_type(event)) {
    case PN_CONNECTION_REMOTE_OPEN:
        remoteOpen_ = true;
        break;
    case PN_CONNECTION_REMOTE_CLOSE: {
        pn_connection_t *connection = pn_event_connection(event);
        noteFailure(Failure::CLOSED, pn_connection_remote_condition(connection));
        pn_connection_close(connection);
        break;
    }
    case PN_SESSION_REMOTE_CLOSE: {
        pn_session_t *session = pn_event_session(event);
        if (isProbe(session)) {
            noteProbeEnd(session, pn_session_remote_condition(session));
            pn_session_close(session);
            break;
        }
        noteFailure(Failure::CLOSED, pn_session_remote_condition(session));
        pn_session_close(session);
        break;
    }
    case PN_LINK_REMOTE_CLOSE:
    case PN_LINK_REMOTE_DETACH: {
        pn_link_t *link = pn_event_link(event);
        if (isProbe(pn_link_session(link))) {
            noteProbeEnd(pn_link_session(link), pn_link_remote_condition(link));
            break;
        }
        if (link == watchedLink_ && linkFailure_ == Failure::NONE) {
            linkFailure_ = Failure::CLOSED;
            const char *name = conditionName(pn_link_remote_condition(link));
            linkCondition_ = name != nullptr ? name : "";
            linkWords_ = conditionWords(pn_link_remote_condition(link));
        }
        break;
    }
    case PN_TRANSPORT_ERROR: {
        pn_transport_t *transport = pn_event_transport(event);
        pn_condition_t *condition = pn_transport_condition(transport);
        pn_sasl_outcome_t outcome = pn_sasl_outcome(pn_sasl(transport));
        if (outcome > PN_SASL_OK) {
            noteFailure(Failure::AUTHENTICATION, condition);
        } else if (tls_ && outcome == PN_SASL_NONE && !remoteOpen_ &&
                   pn_ssl_get_remote_subject(pn_ssl(transport)) == nullptr) {
            // SASL runs inside TLS: an end before the broker's certificate
            // was accepted is TLS's.  After it the peer speaks TLS but no
            // AMQP, as a plain one that ends the connection does (2009),
            // however it ends.
            noteFailure(Failure::TLS, condition);
        } else {
            noteFailure(Failure::LOST, condition);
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
Client::Pump Client::pump(long long deadline)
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
    // The broker's side ended and nothing is left to send: nothing more can
    // happen, but what explains it (Proton need not have said so).
    auto done = [this] {
        while (pn_event_t *event = pn_connection_driver_next_event(&driver_))
            handle(event);
        return Pump::FINISHED;
    };
    if (writable.size == 0 && pn_transport_capacity(driver_.transport) < 0)
        return done();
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
    // Neither to read nor to write, woken by a hang-up: the socket is done.
    if (watch.events == 0)
        return done();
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

// Pumps until done() says the stage is complete (returns 0), the broker
// ends the connection (its code), or the deadline passes (2009).
template <typename Done>
MQLONG Client::runUntil(Stage stage, long long deadline, Done done)
{
    for (;;) {
        while (pn_event_t *event = pn_connection_driver_next_event(&driver_))
            handle(event);
        if (failure_ != Failure::NONE) {
            // Let the engine finish reading what explains the failure.
            broken_ = true;
            return reason(stage);
        }
        if (done())
            return MQRC_NONE;
        if (nowMs() >= deadline) {
            noteFailure(Failure::TIMEOUT, nullptr, "no answer in time");
            broken_ = true;
            return reason(stage);
        }
        if (pump(deadline) == Pump::FINISHED) {
            noteFailure(Failure::LOST, nullptr);
        }
    }
}

Failure Client::tcpConnect(const BrokerUrl &url, long long deadline)
{
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    int unresolved = getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found);
    if (unresolved != 0) {
        words_ = gai_strerror(unresolved);
        return Failure::NO_ROUTE;
    }
    std::unique_ptr<struct addrinfo, void (*)(struct addrinfo *)> addresses(found, freeaddrinfo);
    words_ = "no address to connect to";
    for (struct addrinfo *address = found; address != nullptr; address = address->ai_next) {
        int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address->ai_protocol);
        if (fd < 0)
            continue;
        int result = ::connect(fd, address->ai_addr, address->ai_addrlen);
        int error = result == 0 ? 0 : errno;
        if (result != 0 && errno == EINPROGRESS) {
            struct pollfd watch = {fd, POLLOUT, 0};
            long long wait = std::max(0LL, deadline - nowMs());
            int ready;
            do {
                ready = poll(&watch, 1, static_cast<int>(wait));
            } while (ready < 0 && errno == EINTR);
            socklen_t size = sizeof error;
            error = ETIMEDOUT;
            if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                error == 0)
                result = 0;
        }
        if (result == 0) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            fd_ = fd;
            words_.clear();
            return Failure::NONE;
        }
        words_ = strerror(error);
        close(fd);
        if (nowMs() >= deadline)
            break;
    }
    return Failure::NO_ROUTE;
}

bool isTrustFile(const std::string &path, std::string *problem)
{
    pn_ssl_domain_t *domain = pn_ssl_domain(PN_SSL_MODE_CLIENT);
    if (domain == nullptr) {
        *problem = "TLS is not available to read the CA file " + path;
        return false;
    }
    bool trusted = pn_ssl_domain_set_trusted_ca_db(domain, path.c_str()) == 0;
    pn_ssl_domain_free(domain);
    if (!trusted)
        *problem = "the CA file " + path + " holds no PEM certificate that TLS can trust";
    return trusted;
}

// Every step is checked: a trust store that cannot be had never falls
// back to no check, nor to the system's.
MQLONG Client::setUpTls(const Definition &definition, const BrokerUrl &url)
{
    tls_ = true;
    domain_ = pn_ssl_domain(PN_SSL_MODE_CLIENT);
    if (domain_ == nullptr) {
        words_ = "TLS is not available";
        return MQRC_SSL_INITIALIZATION_ERROR;
    }
    if (!definition.ca.empty() &&
        pn_ssl_domain_set_trusted_ca_db(domain_, definition.ca.c_str()) != 0) {
        words_ = "the CA file " + definition.ca + " cannot be read";
        return MQRC_SSL_INITIALIZATION_ERROR;
    }
    if (pn_ssl_domain_set_peer_authentication(domain_, PN_SSL_VERIFY_PEER_NAME, nullptr) != 0) {
        words_ = "the broker's certificate cannot be checked: no trusted CA";
        return MQRC_SSL_INITIALIZATION_ERROR;
    }
    pn_ssl_t *ssl = pn_ssl(driver_.transport);
    if (ssl == nullptr || pn_ssl_init(ssl, domain_, nullptr) != 0 ||
        pn_ssl_set_peer_hostname(ssl, url.host.c_str()) != 0) {
        words_ = "TLS cannot be set up";
        return MQRC_SSL_INITIALIZATION_ERROR;
    }
    return MQRC_NONE;
}

void Client::reset()
{
    shutDown(false);
    remoteOpen_ = false;
    failure_ = Failure::NONE;
    condition_.clear();
    words_.clear();
    broken_ = false;
    tls_ = false;
    session_ = nullptr;
    watchedLink_ = nullptr;
    linkFailure_ = Failure::NONE;
    probeSession_ = nullptr;
}

MQLONG Client::connect(const Definition &definition, const std::string &password, Traffic traffic)
{
    // In order; the next URL only after a connection-level failure, and
    // the last URL's code when none works.
    MQLONG result = MQRC_HOST_NOT_AVAILABLE;
    for (const BrokerUrl &url : definition.urls) {
        reset();
        url_ = &url;
        result = connectTo(definition, url, password, traffic);
        if (result == MQRC_NONE || !triesNextUrl(result))
            break;
    }
    return result;
}

MQLONG Client::connectTo(const Definition &definition, const BrokerUrl &url,
                         const std::string &password, Traffic traffic)
{
    long long deadline = nowMs() + definition.connectTimeoutMs;
    if (tcpConnect(url, deadline) != Failure::NONE) {
        failure_ = Failure::NO_ROUTE;
        return MQRC_HOST_NOT_AVAILABLE;
    }

    pn_connection_t *connection = pn_connection();
    pn_transport_t *transport = pn_transport();
    if (connection == nullptr || transport == nullptr ||
        pn_connection_driver_init(&driver_, connection, transport) != 0) {
        if (connection != nullptr)
            pn_connection_free(connection);
        if (transport != nullptr)
            pn_transport_free(transport);
        words_ = "no memory for the connection";
        return MQRC_STORAGE_NOT_AVAILABLE;
    }
    driverReady_ = true;
    silence(transport);
    if (traffic == Traffic::RECEIVING)
        pn_transport_set_max_frame(transport, MAX_FRAME_SIZE);

    if (url.tls) {
        MQLONG tls = setUpTls(definition, url);
        if (tls != MQRC_NONE) {
            failure_ = Failure::TLS;
            return tls;
        }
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

    std::string container =
        "brenquil-" + std::to_string(static_cast<long>(getpid())) + "-" + util::randomHex(4);
    pn_connection_set_container(connection, container.c_str());
    pn_connection_set_hostname(connection, url.host.c_str());
    pn_connection_open(connection);
    session_ = pn_session(connection);
    if (traffic == Traffic::RECEIVING)
        pn_session_set_incoming_capacity(session_, INCOMING_CAPACITY);
    pn_session_open(session_);

    MQLONG result = runUntil(Stage::CONNECT, deadline, [this] { return remoteOpen_; });
    // The login is over, one way or the other: Proton wipes its copy as it
    // takes another.
    pn_connection_set_password(connection, "");
    if (failure_ == Failure::TIMEOUT)
        words_ = timeoutWords("connect timeout", definition.connectTimeoutMs);
    return result;
}

// Waits for the broker's attach of link; a refused attach comes back
// without the terminus the broker was to give, then a detach that says why.
MQLONG Client::attach(pn_link_t *link, bool sending, long long timeoutMs)
{
    watchedLink_ = link;
    linkFailure_ = Failure::NONE;
    linkCondition_.clear();
    linkWords_.clear();
    MQLONG result = runUntil(Stage::OPEN, nowMs() + timeoutMs, [this, link, sending] {
        pn_terminus_t *given = sending ? pn_link_remote_target(link) : pn_link_remote_source(link);
        return linkFailure_ != Failure::NONE || ((pn_link_state(link) & PN_REMOTE_ACTIVE) != 0 &&
                                                 pn_terminus_get_type(given) != PN_UNSPECIFIED);
    });
    if (failure_ == Failure::TIMEOUT)
        words_ = timeoutWords("connect timeout", timeoutMs);
    if (result == MQRC_NONE && linkFailure_ != Failure::NONE) {
        result = reasonForFailure(Stage::OPEN, linkFailure_,
                                  linkCondition_.empty() ? nullptr : linkCondition_.c_str());
        condition_ = linkCondition_;
        words_ = linkWords_;
    }
    return result;
}

MQLONG Client::openSender(Sender *sender, const std::string &address, long long timeoutMs)
{
    if (broken_)
        return MQRC_CONNECTION_BROKEN;
    pn_link_t *link = pn_sender(session_, linkName("sender").c_str());
    pn_terminus_set_address(pn_link_target(link), address.c_str());
    // A broker that declares the queue of a plain address (RabbitMQ does)
    // declares it durable, as queues that carry persistent messages are.
    pn_terminus_set_durability(pn_link_target(link), PN_CONFIGURATION);
    pn_link_set_snd_settle_mode(link, PN_SND_UNSETTLED);
    pn_link_set_rcv_settle_mode(link, PN_RCV_FIRST);
    pn_link_open(link);
    // Both attaches go out together: the check costs no round trip of its own.
    pn_link_t *probe = startProbe(address);
    MQLONG result = attach(link, true, timeoutMs);
    // A broker may take and drop what is sent to a queue that is not there.
    if (result == MQRC_NONE)
        result = finishProbe(probe, timeoutMs);
    if (result != MQRC_NONE) {
        pn_link_close(link);
        return result;
    }
    sender->link = link;
    sender->address = address;
    return MQRC_NONE;
}

// The queue check: whether the queue behind address exists, asked with a
// receiving link on a session of its own (so that a refusal, which may end
// the session, leaves the sender alone).  The link gets no credit, so it
// can take nothing, and it lives for the check alone: detached, its session
// ended and that answered, before the check returns, so that the broker
// never holds it as a consumer while a message goes (RabbitMQ 3.10 fails
// the session of one whose queue is deleted).  Only "not found" counts: a
// user may be allowed to publish and not to read.
pn_link_t *Client::startProbe(const std::string &address)
{
    pn_session_t *session = pn_session(driver_.connection);
    probeSession_ = session;
    probeEnded_ = false;
    probeCondition_.clear();
    pn_session_open(session);
    pn_link_t *link = pn_receiver(session, linkName("probe").c_str());
    pn_terminus_set_address(pn_link_source(link), address.c_str());
    pn_link_open(link);
    return link;
}

MQLONG Client::finishProbe(pn_link_t *link, long long timeoutMs)
{
    pn_session_t *session = pn_link_session(link);
    MQLONG result = runUntil(Stage::OPEN, nowMs() + timeoutMs, [this, link] {
        return probeEnded_ || ((pn_link_state(link) & PN_REMOTE_ACTIVE) != 0 &&
                               pn_terminus_get_type(pn_link_remote_source(link)) != PN_UNSPECIFIED);
    });
    if (result == MQRC_NONE && !probeEnded_ &&
        pn_terminus_get_type(pn_link_remote_source(link)) == PN_UNSPECIFIED) {
        // Refused: wait briefly for the detach that says why.
        result = runUntil(Stage::OPEN, nowMs() + timeoutMs, [this] { return probeEnded_; });
    }
    bool missing = probeEnded_ && probeCondition_ == "amqp:not-found";
    if (result == MQRC_NONE) {
        pn_link_close(link);
        pn_session_close(session);
        // The check is answered: a broker slow to answer the end of its
        // session (RabbitMQ under load can take seconds) fails nothing, as
        // the link has no credit and can take nothing meanwhile.
        long long deadline = nowMs() + timeoutMs;
        while ((pn_session_state(session) & PN_REMOTE_CLOSED) == 0 && failure_ == Failure::NONE &&
               nowMs() < deadline) {
            if (pump(deadline) == Pump::FINISHED)
                noteFailure(Failure::LOST, nullptr);
        }
        if (failure_ != Failure::NONE) {
            broken_ = true;
            result = reason(Stage::OPEN);
        }
    }
    probeSession_ = nullptr;
    // Proton keeps it until the engine is done with it.
    pn_session_free(session);
    if (result != MQRC_NONE)
        return result;
    return missing ? MQRC_UNKNOWN_OBJECT_NAME : MQRC_NONE;
}

MQLONG Client::put(Sender *sender, pn_message_t *message, const unsigned char *body, size_t length,
                   long long settleTimeoutMs)
{
    if (broken_)
        return MQRC_CONNECTION_BROKEN;
    if (sender->deadReason != MQRC_NONE)
        return sender->deadReason;
    pn_link_t *link = sender->link;
    std::vector<char> head;
    if (!encodeMessageHead(message, length, &head))
        return MQRC_UNEXPECTED_ERROR;
    uint64_t limit = pn_link_remote_max_message_size(link);
    if (limit != 0 && head.size() + length > limit)
        return MQRC_MSG_TOO_BIG_FOR_CHANNEL;

    watchedLink_ = link;
    linkFailure_ = Failure::NONE;
    auto linkEnded = [this] { return linkFailure_ != Failure::NONE; };
    // Watched from here: the sender may be detached during the check.
    MQLONG checked = finishProbe(startProbe(sender->address), settleTimeoutMs);
    if (checked != MQRC_NONE)
        return checked;
    // The stall limit: no credit, no byte taken, no settlement for this long.
    long long deadline = nowMs() + settleTimeoutMs;
    MQLONG result =
        runUntil(Stage::PUT, deadline, [&] { return linkEnded() || pn_link_credit(link) > 0; });
    if (result == MQRC_NONE && !linkEnded()) {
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
                result = reasonForOutcome(state, condition);
                // Accepting what was not all sent accepts another message.
                if (result == MQRC_NONE && offset < length)
                    result = MQRC_CONNECTION_BROKEN;
                pn_delivery_settle(delivery);
                break;
            }
            if (failure_ != Failure::NONE) {
                broken_ = true;
                result = reason(Stage::PUT);
                break;
            }
            if (linkEnded()) {
                result = MQRC_NONE;
                break;
            }
            if (nowMs() >= deadline) {
                noteFailure(Failure::TIMEOUT, nullptr, "no answer in time");
                broken_ = true;
                result = reason(Stage::PUT);
                break;
            }
            // Until the last byte is out, the limit is on a stall of the
            // writes; from then on, on the wait for settlement.
            if (pump(deadline) == Pump::FINISHED)
                noteFailure(Failure::LOST, nullptr);
            if (wrote_)
                deadline = nowMs() + settleTimeoutMs;
        }
        if (result != MQRC_NONE || !linkEnded())
            return result;
    } else if (result != MQRC_NONE) {
        return result;
    }
    // The link ended before the broker settled: the message is not taken.
    sender->deadReason = reasonForFailure(
        Stage::PUT, linkFailure_, linkCondition_.empty() ? nullptr : linkCondition_.c_str());
    return sender->deadReason;
}

void Client::closeSender(Sender *sender)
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

MQLONG Client::openReceiver(Receiver *receiver, const std::string &address, long long timeoutMs)
{
    if (broken_)
        return MQRC_CONNECTION_BROKEN;
    pn_link_t *link = pn_receiver(session_, linkName("receiver").c_str());
    pn_terminus_set_address(pn_link_source(link), address.c_str());
    pn_terminus_set_address(pn_link_target(link), address.c_str());
    pn_link_set_snd_settle_mode(link, PN_SND_UNSETTLED);
    pn_link_set_rcv_settle_mode(link, PN_RCV_FIRST);
    pn_link_open(link);
    MQLONG result = attach(link, false, timeoutMs);
    pn_snd_settle_mode_t granted = pn_link_remote_snd_settle_mode(link);
    if (result == MQRC_NONE && granted != PN_SND_UNSETTLED) {
        condition_.clear();
        words_ = "the broker does not grant unsettled deliveries from address '" + address +
                 "' (its snd-settle-mode is " + (granted == PN_SND_SETTLED ? "settled" : "mixed") +
                 "): a message could be gone from the broker before it is written; refused";
        result = MQRC_UNEXPECTED_ERROR;
    }
    if (result != MQRC_NONE) {
        pn_link_close(link);
        return result;
    }
    receiver->link = link;
    receiver->delivery = nullptr;
    credit(receiver, 1);
    return MQRC_NONE;
}

void Client::credit(Receiver *receiver, int messages)
{
    pn_link_flow(receiver->link, messages);
}

Arrival Client::receive(Receiver *receiver, char *buffer, size_t size, size_t *got,
                        long long deadline)
{
    pn_link_t *link = receiver->link;
    *got = 0;
    for (;;) {
        while (pn_event_t *event = pn_connection_driver_next_event(&driver_))
            handle(event);
        if (receiver->delivery == nullptr) {
            receiver->delivery = pn_link_current(link);
        }
        pn_delivery_t *delivery = receiver->delivery;
        if (delivery != nullptr && pn_delivery_settled(delivery) &&
            !pn_delivery_aborted(delivery)) {
            pn_delivery_settle(delivery);
            receiver->delivery = nullptr;
            return Arrival::SETTLED;
        }
        if (delivery != nullptr) {
            ssize_t read = pn_link_recv(link, buffer, size);
            if (read > 0) {
                *got = static_cast<size_t>(read);
                return Arrival::BYTES;
            }
            if (read == PN_ABORTED) {
                pn_delivery_settle(delivery);
                receiver->delivery = nullptr;
                return Arrival::ABORTED;
            }
            if (read == PN_EOS) {
                pn_link_advance(link);
                return Arrival::END;
            }
        }
        if (linkFailure_ != Failure::NONE && failure_ == Failure::NONE) {
            // The link is gone: nothing more comes on this connection.
            failure_ = linkFailure_;
            condition_ = linkCondition_;
            words_ = linkWords_;
        }
        if (failure_ != Failure::NONE) {
            broken_ = true;
            return Arrival::FAILED;
        }
        if (nowMs() >= deadline)
            return Arrival::TIMEOUT;
        if (pump(deadline) == Pump::FINISHED)
            noteFailure(Failure::LOST, nullptr);
    }
}

void Client::settle(Receiver *receiver, uint64_t outcome, const char *condition,
                    const std::string &words)
{
    if (receiver->delivery == nullptr)
        return;
    if (condition != nullptr) {
        pn_condition_t *error = pn_disposition_condition(pn_delivery_local(receiver->delivery));
        pn_condition_set_name(error, condition);
        pn_condition_set_description(error, words.c_str());
    }
    pn_delivery_update(receiver->delivery, outcome);
    pn_delivery_settle(receiver->delivery);
    receiver->delivery = nullptr;
}

bool Client::shutDown(bool graceful, long long graceMs)
{
    bool confirmed = false;
    if (driverReady_) {
        if (graceful && !broken_ && fd_ >= 0) {
            pn_connection_close(driver_.connection);
            long long deadline = nowMs() + graceMs;
            // Done once the broker's close is in and ours is out: the
            // broker need not drop the socket first.
            while (nowMs() < deadline) {
                if ((pn_connection_state(driver_.connection) & PN_REMOTE_CLOSED) != 0 &&
                    pn_connection_driver_write_buffer(&driver_).size == 0) {
                    confirmed = true;
                    break;
                }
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
    return confirmed;
}

} // namespace amqp
