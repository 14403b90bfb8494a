// Taking one message from a queue on an AMQP 1.0 broker, for brenquil-qm get.
#ifndef BRENQUIL_QM_BROKER_RECEIVE_H
#define BRENQUIL_QM_BROKER_RECEIVE_H

#include "amqp/definition.h"
#include "amqp/message_map.h"
#include "mqi/mqi.h"
#include "qm/drain.h"
#include "qm/encodings.h"
#include "qm/properties.h"
#include "util/status.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brokerqm {

enum class Received {
    DELIVERED, // written out and accepted
    EMPTY,     // nothing came within the wait
    FAILED     // *failure says why; the message, if any, stays on the broker
};

struct GetRequest {
    std::string queue;
    long long waitMs = 0; // how long to wait for a message; 0: until the broker says it has none
    std::string output;   // qm::Output's path
    // A message that cannot be decoded is rejected, and the next taken;
    // otherwise it is released and the get fails.
    bool reject = false;
    // get --all: no end but a stop signal (stop_signals.h), and at most
    // count messages (0: no bound).
    bool follow = false;
    long long count = 0;
};

struct GotMessage {
    MQMD md{};
    uint64_t length = 0;
    amqp::Unheld unheld;
    // Set when the message was written but the broker may not have seen
    // the acceptance (so it may come again), or when its data was joined
    // from several data sections.
    std::vector<std::string> warnings;
    // How many messages receiveAll took.
    long long delivered = 0;
};

// What the descriptor could not hold, as members of get's JSON line (each
// as ,"Name":value).  Inline: a brenquil-qm built without AMQP prints the
// (empty) members too.
inline std::string unheldJson(const amqp::Unheld &unheld)
{
    std::string members;
    auto add = [&members](const char *name, const std::string &value) {
        if (value.empty())
            return;
        members += std::string(",\"") + name + "\":" +
                   (qm::isValidUtf8(value)
                        ? qm::jsonText(value)
                        : qm::jsonString(reinterpret_cast<const unsigned char *>(value.data()),
                                         value.size()));
    };
    add("AmqpMessageId", unheld.messageId);
    add("AmqpCorrelationId", unheld.correlationId);
    add("AmqpCharset", unheld.charset);
    return members + qm::extrasJson(unheld.extras, unheld.subject);
}

// Connects to the definition's URLs in order (the next only after a
// connection-level failure) and asks for one message with a credit of 1.
// Its data goes to the output as it arrives, and it is accepted only once
// the output is committed; otherwise it is released.  rejected is told why
// of each message rejected under request.reject.
using RejectedFunction = std::function<void(const std::string &why)>;
Received receiveOne(const amqp::Definition &definition, const GetRequest &request, GotMessage *got,
                    util::Status *failure, const RejectedFunction &rejected);

// Each message receiveAll accepted, as got describes it, and its file.
using TakenFunction = std::function<void(const GotMessage &got, const std::string &file)>;

// get --all --output-dir: as receiveOne, message after message on one
// link with a credit of 1 (request.output unused), each into drain's folder
// and accepted once both its files are on disk, until none came within the
// wait (a following one until a stop is asked, between messages), or
// request.count were taken; the first that is not written is released and
// ends it.  DELIVERED
// when one was taken; *got then holds the warnings of the end.  An
// acceptance the broker had not seen when the connection ended brings that
// message again, with its MsgId: at least once, as a local get.
Received receiveAll(const amqp::Definition &definition, const GetRequest &request, qm::Drain &drain,
                    const TakenFunction &onTaken, GotMessage *got, util::Status *failure,
                    const RejectedFunction &rejected);

} // namespace brokerqm

#endif
