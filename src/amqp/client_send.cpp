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

void Client::watch(pn_link_t *link)
{
    watchedLink_ = link;
    linkEnd_ = Cause();
}

MQLONG Client::refuse(MQLONG reason, const std::string &words)
{
    reported_ = Cause();
    reported_.words = words;
    return reason;
}

// Waits for the broker's attach of link; a refused attach comes back
// without the terminus the broker was to give, then a detach that says why.
MQLONG Client::attach(pn_link_t *link, bool sending, long long timeoutMs)
{
    watch(link);
    Run run = runUntil({nowMs() + timeoutMs}, [this, link, sending] {
        pn_terminus_t *given = sending ? pn_link_remote_target(link) : pn_link_remote_source(link);
        return linkEnd_.noted() || ((pn_link_state(link) & PN_REMOTE_ACTIVE) != 0 &&
                                    pn_terminus_get_type(given) != PN_UNSPECIFIED);
    });
    if (run == Run::TIMED_OUT)
        return timedOut(Stage::OPEN, timeoutWords("connect timeout", timeoutMs));
    if (run == Run::FAILED)
        return failed(Stage::OPEN);
    if (!linkEnd_.noted())
        return MQRC_NONE;
    reported_ = linkEnd_;
    return reasonForCause(Stage::OPEN, linkEnd_);
}

MQLONG Client::openSender(Sender *sender, const std::string &address, long long timeoutMs)
{
    if (broken_)
        return MQRC_CONNECTION_BROKEN;
    pn_link_t *link = pn_sender(session_, linkName("sender").c_str());
    pointAtQueue(pn_link_target(link), address);
    pn_link_set_snd_settle_mode(link, PN_SND_UNSETTLED);
    pn_link_set_rcv_settle_mode(link, PN_RCV_FIRST);
    pn_link_open(link);
    // Both attaches go out together: the check costs no round trip of its own.
    pn_link_t *check = startCheck(address);
    MQLONG result = attach(link, true, timeoutMs);
    // A broker may take and drop what is sent to a queue that is not there.
    if (result == MQRC_NONE)
        result = finishCheck(check, timeoutMs);
    if (result != MQRC_NONE) {
        pn_link_close(link);
        return result;
    }
    sender->link = link;
    sender->address = address;
    return MQRC_NONE;
}

// The queue check: whether the queue behind address exists, asked with a
// receiving link on a session of the checks' own (so that a refusal, which
// may end the session, leaves the sender alone).  The link gets no credit,
// so it can take nothing, and it lives for the check alone: its attach and
// detach go out in one flight, and the check is over once the broker
// answered the detach, so that it costs one round trip and the broker
// never holds it as a consumer while a message goes (RabbitMQ 3.10 fails
// the session of one whose queue is deleted).  The session stays for the
// next check while the broker keeps it: RabbitMQ 3.10 makes a channel for
// each session, which cost a put about as much as the rest of its
// connection did.  Only "not found" counts: a user may be allowed to
// publish and not to read.
pn_link_t *Client::startCheck(const std::string &address)
{
    // One the broker ended between checks is of no more use.
    if (checkSession_ != nullptr && (pn_session_state(checkSession_) & PN_REMOTE_CLOSED) != 0) {
        pn_session_close(checkSession_);
        pn_session_free(checkSession_);
        checkSession_ = nullptr;
    }
    if (checkSession_ == nullptr) {
        checkSession_ = pn_session(driver_.connection);
        pn_session_open(checkSession_);
    }
    checkEnd_ = Cause();
    pn_link_t *link = pn_receiver(checkSession_, linkName("probe").c_str());
    checkLink_ = link;
    pointAtQueue(pn_link_source(link), address);
    pn_link_open(link);
    pn_link_close(link);
    return link;
}

MQLONG Client::finishCheck(pn_link_t *link, long long timeoutMs)
{
    pn_session_t *session = pn_link_session(link);
    // Refused, the link comes back without a source, then a detach (or
    // the session's end) says why.
    Run run = runUntil({nowMs() + timeoutMs}, [this] { return checkEnd_.noted(); });
    // A broker slow to answer the detach (RabbitMQ under load can take
    // seconds) fails nothing once it gave the source: the link has no
    // credit and can take nothing meanwhile.
    bool found = pn_terminus_get_type(pn_link_remote_source(link)) != PN_UNSPECIFIED;
    MQLONG result = MQRC_NONE;
    if (run == Run::TIMED_OUT && !found) {
        result = timedOut(Stage::OPEN, "no answer to the queue check within " +
                                           std::to_string(timeoutMs) + " ms");
    } else if (run == Run::FAILED) {
        result = failed(Stage::OPEN);
    }
    checkLink_ = nullptr;
    // Proton keeps them until the engine is done with them.
    pn_link_free(link);
    if ((pn_session_state(session) & PN_REMOTE_CLOSED) != 0) {
        checkSession_ = nullptr;
        pn_session_close(session);
        pn_session_free(session);
    }
    if (result != MQRC_NONE)
        return result;
    if (checkEnd_.condition != "amqp:not-found")
        return MQRC_NONE;
    reported_ = checkEnd_;
    return MQRC_UNKNOWN_OBJECT_NAME;
}

MQLONG Client::put(Sender *sender, pn_message_t *message, const unsigned char *body, size_t length,
                   long long settleTimeoutMs)
{
    transferBegun_ = false;
    if (broken_) {
        reported_ = failure_;
        return MQRC_CONNECTION_BROKEN;
    }
    if (sender->deadReason != MQRC_NONE) {
        reported_ = sender->ended;
        return sender->deadReason;
    }
    pn_link_t *link = sender->link;
    std::vector<char> head;
    if (!encodeMessageHead(message, length, &head))
        return refuse(MQRC_UNEXPECTED_ERROR, "the message's properties cannot be encoded");
    uint64_t limit = pn_link_remote_max_message_size(link);
    if (limit != 0 && head.size() + length > limit) {
        return refuse(MQRC_MSG_TOO_BIG_FOR_CHANNEL,
                      "the message is longer than the link's max-message-size of " +
                          std::to_string(limit) + " bytes");
    }

    // Watched from here: the sender may be detached during the check.
    watch(link);
    MQLONG checked = finishCheck(startCheck(sender->address), settleTimeoutMs);
    if (checked != MQRC_NONE)
        return checked;
    Run run = runUntil({nowMs() + settleTimeoutMs},
                       [this, link] { return linkEnd_.noted() || pn_link_credit(link) > 0; });
    if (run == Run::TIMED_OUT) {
        return timedOut(Stage::PUT, "the broker gave no credit within the settle timeout of " +
                                        std::to_string(settleTimeoutMs) +
                                        " ms; the connection is up");
    }
    if (run == Run::FAILED)
        return failed(Stage::PUT);
    if (!linkEnd_.noted()) {
        MQLONG result = sendDelivery(link, head, body, length, settleTimeoutMs);
        if (result != MQRC_NONE || !linkEnd_.noted())
            return result;
    }
    // The link ended before the broker settled: the message is not taken.
    sender->ended = linkEnd_;
    sender->deadReason = reasonForCause(Stage::PUT, linkEnd_);
    reported_ = linkEnd_;
    return sender->deadReason;
}

// Sends head and body as one delivery, feeding the engine only as far as
// the socket keeps up, and waits for its settlement; MQRC_NONE also when
// the link ended first (linkEnd_ says so).
MQLONG Client::sendDelivery(pn_link_t *link, const std::vector<char> &head,
                            const unsigned char *body, size_t length, long long settleTimeoutMs)
{
    uint64_t tag = ++nextTag_;
    pn_delivery_t *delivery =
        pn_delivery(link, pn_dtag(reinterpret_cast<const char *>(&tag), sizeof tag));
    transferBegun_ = true;
    if (pn_link_send(link, head.data(), head.size()) < 0)
        return refuse(MQRC_UNEXPECTED_ERROR, "the engine refused the message");
    size_t offset = 0;
    bool sendFailed = false;
    // The last bytes and the end of the delivery go out in one frame:
    // RabbitMQ ends the session on a final transfer without payload.
    if (length == 0)
        pn_link_advance(link);
    auto settled = [delivery] {
        uint64_t state = pn_delivery_remote_state(delivery);
        return state == PN_ACCEPTED || state == PN_REJECTED || state == PN_RELEASED ||
               state == PN_MODIFIED || pn_delivery_settled(delivery);
    };
    // Until the last byte is out, the limit is on a stall of the writes;
    // from then on, on the wait for settlement.
    Run run = runUntil({nowMs() + settleTimeoutMs, settleTimeoutMs}, [&] {
        while (offset < length) {
            pn_bytes_t writable = pn_connection_driver_write_buffer(&driver_);
            if (pn_delivery_pending(delivery) + writable.size >= HIGH_WATER)
                break;
            size_t slice = std::min(SLICE, length - offset);
            if (pn_link_send(link, reinterpret_cast<const char *>(body) + offset, slice) < 0) {
                sendFailed = true;
                return true;
            }
            offset += slice;
            if (offset == length)
                pn_link_advance(link);
        }
        return settled() || linkEnd_.noted();
    });
    if (sendFailed)
        return refuse(MQRC_UNEXPECTED_ERROR, "the engine refused the message");
    // A settlement read before the connection ended is the broker's answer.
    if (settled()) {
        uint64_t state = pn_delivery_remote_state(delivery);
        const char *condition =
            state == PN_REJECTED
                ? conditionName(pn_disposition_condition(pn_delivery_remote(delivery)))
                : nullptr;
        MQLONG result = reasonForOutcome(state, condition);
        reported_ = Cause();
        if (state == PN_REJECTED) {
            pn_condition_t *error = pn_disposition_condition(pn_delivery_remote(delivery));
            reported_.condition = condition != nullptr ? condition : "";
            std::string said = conditionWords(error);
            reported_.words = "the broker rejected the message" + (said.empty() ? "" : ": " + said);
        } else if (state == PN_RELEASED || state == PN_MODIFIED) {
            reported_.words = "the broker did not take the message, for now";
        } else if (result != MQRC_NONE) {
            reported_.words = "the broker settled the message without an outcome";
        }
        // Accepting what was not all sent accepts another message.
        if (result == MQRC_NONE && offset < length) {
            result = MQRC_CONNECTION_BROKEN;
            reported_.words = "the broker accepted the message before it was all sent";
        }
        pn_delivery_settle(delivery);
        return result;
    }
    if (run == Run::FAILED) {
        MQLONG result = failed(Stage::PUT);
        reported_.words = (reported_.words.empty() ? "" : reported_.words + "; ") +
                          "the connection ended before the put was answered";
        return result;
    }
    if (run == Run::TIMED_OUT) {
        bool allOut = offset == length && pn_delivery_pending(delivery) == 0 &&
                      pn_connection_driver_write_buffer(&driver_).size == 0;
        std::string limit = std::to_string(settleTimeoutMs) + " ms";
        return timedOut(Stage::PUT, (allOut ? "no settlement within the settle timeout of " + limit
                                            : "the broker took none of the message's bytes for " +
                                                  limit + " (the settle timeout)") +
                                        "; the connection is up");
    }
    return MQRC_NONE;
}

// The detach goes out with whatever comes next (the goodbye, another
// attach): every put on the link was answered, and the answer to the
// detach tells nothing of them.
void Client::closeSender(Sender *sender)
{
    if (sender->link != nullptr && !broken_ && sender->deadReason == MQRC_NONE)
        pn_link_close(sender->link);
    sender->link = nullptr;
}

} // namespace amqp
