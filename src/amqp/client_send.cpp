#include "amqp/client.h"
#include "amqp/client_internal.h"

#include "amqp/message_map.h"

#include <proton/connection.h>
#include <proton/delivery.h>
#include <proton/disposition.h>
#include <proton/link.h>
#include <proton/session.h>
#include <proton/terminus.h>

#include <algorithm>
#include <vector>

namespace amqp {

namespace {

// A put feeds the engine up to this much body beyond what the socket took.
const size_t SLICE = 1u << 20;
const size_t HIGH_WATER = 2 * SLICE;

} // namespace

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

} // namespace amqp
