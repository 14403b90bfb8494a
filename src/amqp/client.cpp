#include "amqp/client.h"
#include "amqp/client_internal.h"

#include <proton/condition.h>
#include <proton/connection.h>
#include <proton/event.h>
#include <proton/link.h>
#include <proton/logger.h>
#include <proton/sasl.h>
#include <proton/session.h>
#include <proton/ssl.h>
#include <proton/transport.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>

namespace amqp {

namespace {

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

std::string timeoutWords(const char *what, long long timeoutMs)
{
    return std::string("no answer within the ") + what + " of " + std::to_string(timeoutMs) + " ms";
}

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
        } else if (session == checkSession_) {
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
            if (pn_link_session(link) == checkSession_)
                note(&checkEnd_, Failure::CLOSED, condition);
        } else if (link == watchedLink_) {
            note(&linkEnd_, Failure::CLOSED, condition, "the broker detached the link");
        }
        break;
    }
    case PN_TRANSPORT_ERROR: {
        pn_transport_t *transport = pn_event_transport(event);
        pn_condition_t *condition = pn_transport_condition(transport);
        pn_sasl_outcome_t outcome = pn_sasl_outcome(pn_sasl(transport));
        if (outcome > PN_SASL_OK) {
            note(&failure_, Failure::AUTHENTICATION, condition);
        } else if (tls_ && outcome == PN_SASL_NONE && !remoteOpen_ &&
                   pn_ssl_get_remote_subject(pn_ssl(transport)) == nullptr) {
            // SASL runs inside TLS: an end before the broker's certificate
            // was accepted is TLS's.  After it the peer speaks TLS but no
            // AMQP, as a plain one that ends the connection does (2009),
            // however it ends.
            note(&failure_, Failure::TLS, condition);
        } else {
            note(&failure_, Failure::LOST, condition);
        }
        break;
    }
    case PN_TRANSPORT_CLOSED:
        note(&failure_, Failure::LOST, nullptr);
        break;
    default:
        break;
    }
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
            note(&failure_, Failure::LOST, nullptr);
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

} // namespace amqp
