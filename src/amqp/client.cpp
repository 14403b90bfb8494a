#include "amqp/client.h"
#include "amqp/client_internal.h"

#include <proton/condition.h>
#include <proton/connection.h>
#include <proton/event.h>
#include <proton/link.h>
#include <proton/logger.h>
#include <proton/sasl.h>
#include <proton/session.h>
#include <proton/transport.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>

namespace amqp {

namespace {

// What TLS moves in one pump at most, a record at a time.
const size_t BURST = 1u << 20;

// Proton can trace frames, SASL ones included, when told so by the
// environment (PN_TRACE_FRM, PN_LOG): nothing of ours is ever traced or
// logged.
void discardLog(intptr_t, pn_log_subsystem_t, pn_log_level_t, const char *) {}

void silence(pn_logger_t *logger)
{
    pn_logger_reset_mask(logger, PN_SUBSYSTEM_ALL, PN_LEVEL_ALL);
    pn_logger_set_log_sink(logger, discardLog, 0);
}

} // namespace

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

void silence(pn_transport_t *transport)
{
    pn_transport_trace(transport, PN_TRACE_OFF);
    silence(pn_transport_logger(transport));
    silence(pn_default_logger());
}

void pointAtQueue(pn_terminus_t *terminus, const std::string &address)
{
    pn_terminus_set_address(terminus, address.c_str());
    pn_terminus_set_durability(terminus, PN_CONFIGURATION);
}

std::string timeoutWords(const char *what, long long timeoutMs)
{
    return std::string("no answer within the ") + what + " of " + std::to_string(timeoutMs) + " ms";
}

std::string Client::linkName(const char *kind)
{
    return std::string("brenquil-") + kind + "-" + std::to_string(++nextTag_);
}

void Client::note(Cause *cause, Failure failure, pn_condition_t *condition,
                  const std::string &words, int error)
{
    if (cause->noted())
        return;
    cause->failure = failure;
    const char *name = conditionName(condition);
    cause->condition = name != nullptr ? name : "";
    std::string said = conditionWords(condition);
    cause->words = said.empty() && cause->condition.empty() ? words : said;
    cause->error = error;
}

MQLONG Client::failed(Stage stage)
{
    broken_ = true;
    reported_ = failure_;
    return reasonForCause(stage, failure_);
}

MQLONG Client::timedOut(Stage stage, const std::string &words)
{
    note(&failure_, Failure::TIMEOUT, nullptr, words);
    return failed(stage);
}

void Client::handle(pn_event_t *event)
{
    switch (pn_event_type(event)) {
    case PN_CONNECTION_REMOTE_OPEN:
        remoteOpen_ = true;
        break;
    case PN_CONNECTION_REMOTE_CLOSE: {
        pn_connection_t *connection = pn_event_connection(event);
        // After our goodbye it is the broker's answer.
        if (!closing_)
            note(&failure_, Failure::CLOSED, pn_connection_remote_condition(connection));
        pn_connection_close(connection);
        break;
    }
    case PN_SESSION_REMOTE_CLOSE: {
        pn_session_t *session = pn_event_session(event);
        pn_condition_t *condition = pn_session_remote_condition(session);
        if (!isCheck(session)) {
            note(&failure_, Failure::CLOSED, condition);
        } else if (session == checkSession_ && checkLink_ != nullptr) {
            note(&checkEnd_, Failure::CLOSED, condition);
        }
        pn_session_close(session);
        break;
    }
    case PN_LINK_REMOTE_CLOSE:
    case PN_LINK_REMOTE_DETACH: {
        pn_link_t *link = pn_event_link(event);
        pn_condition_t *condition = pn_link_remote_condition(link);
        if (isCheck(pn_link_session(link))) {
            if (link == checkLink_)
                note(&checkEnd_, Failure::CLOSED, condition);
        } else if (link == watchedLink_) {
            note(&linkEnd_, Failure::CLOSED, condition, "the broker detached the link");
        }
        break;
    }
    case PN_TRANSPORT_ERROR: {
        pn_transport_t *transport = pn_event_transport(event);
        pn_condition_t *condition = pn_transport_condition(transport);
        if (pn_sasl_outcome(pn_sasl(transport)) > PN_SASL_OK) {
            note(&failure_, Failure::AUTHENTICATION, condition);
        } else {
            noteEnd(condition);
        }
        break;
    }
    case PN_TRANSPORT_CLOSED:
        noteEnd(nullptr);
        break;
    default:
        break;
    }
}

void Client::noteSocketEnd(Failure failure, const std::string &words, int error)
{
    note(&socketEnd_, failure, nullptr, words, error);
}

void Client::noteEnd(pn_condition_t *condition)
{
    if (socketEnd_.noted() && !failure_.noted())
        failure_ = socketEnd_;
    note(&failure_, Failure::LOST, condition);
}

void Client::handleEvents()
{
    while (pn_event_t *event = pn_connection_driver_next_event(&driver_))
        handle(event);
}

Client::Run Client::runUntil(Until until, const std::function<bool()> &done)
{
    long long deadline = until.deadline;
    for (;;) {
        handleEvents();
        // Once our goodbye is out, only the end of the socket ends the wait
        // for the broker's answer.
        if (failure_.noted() && !closing_) {
            broken_ = true;
            return Run::FAILED;
        }
        if (done())
            return Run::DONE;
        if (nowMs() >= deadline)
            return Run::TIMED_OUT;
        if (pump(deadline) == Pump::FINISHED) {
            noteEnd(nullptr);
            broken_ = true;
            return Run::FAILED;
        }
        if (wrote_ && until.stallMs > 0)
            deadline = nowMs() + until.stallMs;
    }
}

// Handles pending events, then moves bytes once (waiting until deadline
// for the socket to be ready).
Client::Pump Client::pump(long long deadline)
{
    // Said of this pump alone: a stale "wrote" would extend a put's
    // stall limit for ever.
    wrote_ = false;
    handleEvents();
    if (pn_connection_driver_finished(&driver_))
        return Pump::FINISHED;

    pn_rwbytes_t readable = pn_connection_driver_read_buffer(&driver_);
    pn_bytes_t writable = pn_connection_driver_write_buffer(&driver_);
    // The broker's side ended and nothing is left to send: nothing more can
    // happen, but what explains it (Proton need not have said so).
    auto done = [this] {
        handleEvents();
        return Pump::FINISHED;
    };
    if (writable.size == 0 && pn_transport_capacity(driver_.transport) < 0)
        return done();
    bool shaking = tls_ && !tls_->established();
    short readEvents = tls_ ? tls_->readEvents() : POLLIN;
    short writeEvents = tls_ ? tls_->writeEvents() : POLLOUT;
    struct pollfd watch = {fd_, 0, 0};
    if (shaking)
        watch.events = writeEvents;
    if (!shaking && readable.size > 0)
        watch.events |= readEvents;
    if (!shaking && writable.size > 0)
        watch.events |= writeEvents;
    // What TLS decrypted already is there to read without the socket.
    bool buffered = !shaking && readable.size > 0 && tls_ && tls_->hasBuffered();
    long long now = nowMs();
    pn_timestamp_t tick = pn_transport_tick(driver_.transport, now);
    long long wait = buffered ? 0 : std::max(0LL, deadline - now);
    if (tick != 0)
        wait = std::min(wait, std::max(0LL, static_cast<long long>(tick) - now));
    int ready = poll(&watch, 1, static_cast<int>(std::min(wait, 1000LL)));
    if (ready < 0 && errno != EINTR) {
        pn_connection_driver_close(&driver_);
        return Pump::PROGRESS;
    }
    if (ready <= 0 && !buffered)
        return Pump::IDLE;
    if (shaking)
        return handshake();
    // Neither to read nor to write, woken by a hang-up: the socket is done.
    if (watch.events == 0 && !buffered)
        return done();
    bool moved = false;
    if (readable.size > 0 && (buffered || (watch.revents & (readEvents | POLLHUP | POLLERR)) != 0))
        moved = readSocket();
    if ((watch.revents & (writeEvents | POLLERR)) != 0 && writeSocket())
        moved = true;
    return moved ? Pump::PROGRESS : Pump::IDLE;
}

// Until the broker's certificate is accepted every failure is TLS's (2393).
Client::Pump Client::handshake()
{
    TlsSession::Io io = tls_->handshake();
    if (io == TlsSession::Io::WAIT || io == TlsSession::Io::DONE)
        return Pump::PROGRESS;
    noteSocketEnd(Failure::TLS, tls_->problem(), tls_->error());
    pn_connection_driver_close(&driver_);
    return Pump::PROGRESS;
}

// One read: what the socket has, into buffer.  A TLS alert before the
// AMQP open is the broker's TLS refusing us (2393); any other end of the
// stream, and every end once the connection is open, is the connection's
// (2009), as over plain TCP.
TlsSession::Io Client::receiveBytes(char *buffer, size_t size, size_t *got)
{
    using Io = TlsSession::Io;
    if (tls_) {
        Io io = tls_->read(buffer, size, got);
        if (io == Io::FAILED) {
            noteSocketEnd(tls_->refusedByPeer() && !remoteOpen_ ? Failure::TLS : Failure::LOST,
                          tls_->problem(), tls_->error());
        }
        return io;
    }
    ssize_t read = recv(fd_, buffer, size, 0);
    *got = read > 0 ? static_cast<size_t>(read) : 0;
    if (read > 0)
        return Io::DONE;
    if (read == 0)
        return Io::END;
    if (errno == EAGAIN || errno == EINTR)
        return Io::WAIT;
    noteSocketEnd(Failure::LOST, strerror(errno), errno);
    return Io::FAILED;
}

TlsSession::Io Client::sendBytes(const char *bytes, size_t size, size_t *put)
{
    using Io = TlsSession::Io;
    if (tls_) {
        Io io = tls_->write(bytes, size, put);
        if (io == Io::FAILED)
            noteSocketEnd(Failure::LOST, tls_->problem(), tls_->error());
        return io;
    }
    ssize_t sent = send(fd_, bytes, size, MSG_NOSIGNAL);
    *put = sent > 0 ? static_cast<size_t>(sent) : 0;
    if (sent >= 0 || errno == EAGAIN || errno == EINTR)
        return sent > 0 ? Io::DONE : Io::WAIT;
    noteSocketEnd(Failure::LOST, strerror(errno), errno);
    return Io::FAILED;
}

// Up to the engine's room.  TLS moves a record at a time, so it goes on
// while records move, up to a burst: the caller's work (a put feeding
// the engine) comes between bursts.
bool Client::readSocket()
{
    using Io = TlsSession::Io;
    size_t total = 0;
    Io io = Io::WAIT;
    for (;;) {
        pn_rwbytes_t readable = pn_connection_driver_read_buffer(&driver_);
        size_t got = 0;
        if (readable.size == 0)
            break;
        io = receiveBytes(readable.start, readable.size, &got);
        if (io != Io::DONE)
            break;
        flows_.feed(readable.start, got);
        pn_connection_driver_read_done(&driver_, got);
        total += got;
        if (!tls_ || total >= BURST)
            break;
    }
    if (io == Io::END || io == Io::FAILED) {
        pn_connection_driver_read_close(&driver_);
        return true;
    }
    return total > 0;
}

bool Client::writeSocket()
{
    using Io = TlsSession::Io;
    size_t total = 0;
    Io io = Io::WAIT;
    for (;;) {
        pn_bytes_t writable = pn_connection_driver_write_buffer(&driver_);
        size_t put = 0;
        if (writable.size == 0)
            break;
        io = sendBytes(writable.start, writable.size, &put);
        if (io != Io::DONE)
            break;
        pn_connection_driver_write_done(&driver_, put);
        total += put;
        wrote_ = true;
        if (!tls_ || total >= BURST)
            break;
    }
    if (io == Io::END || io == Io::FAILED) {
        pn_connection_driver_write_close(&driver_);
        return true;
    }
    return total > 0;
}

} // namespace amqp
