// Taking one message from a queue on an AMQP 1.0 broker, for brenquil-qm get.
#ifndef BRENQUIL_QM_BROKER_RECEIVE_H
#define BRENQUIL_QM_BROKER_RECEIVE_H

#include "amqp/definition.h"
#include "mqi/mqi.h"
#include "qm/drain.h"

#include <cstdint>
#include <functional>
#include <string>

namespace brokerqm {

enum class Received {
    DELIVERED, // written out and accepted
    EMPTY,     // nothing came within the wait
    FAILED     // *problem says why; the message, if any, stays on the broker
};

// Connects to the definition's URLs in order (the next only after a
// connection-level failure) and asks for one message with a credit of 1.
// Its data goes to output (qm::Output's path) as it arrives, and it is
// accepted only once the output is committed; otherwise it is released.
// waitMs: how long to wait for a message (at least a short while).
// *warning is set when the message was written but the broker may not have
// seen the acceptance (so it may come again).
Received receiveOne(const amqp::Definition &definition, const std::string &queue, long long waitMs,
                    const std::string &output, MQMD *md, uint64_t *length, std::string *problem,
                    std::string *warning);

// Each message accepted by receiveAll: its descriptor, length and file.
using TakenFunction = std::function<void(const MQMD &md, uint64_t length, const std::string &file)>;

// get --all --output-dir: as receiveOne, message after message on one
// link with a credit of 1, each into drain's folder and accepted once both
// its files are on disk, until none came within the wait; the first that
// is not written is released and ends it.  DELIVERED when one was taken.
// An acceptance the broker had not seen when the connection ended brings
// that message again, with its MsgId: at least once, as a local get.
Received receiveAll(const amqp::Definition &definition, const std::string &queue, long long waitMs,
                    qm::Drain &drain, const TakenFunction &onTaken, std::string *problem,
                    std::string *warning);

} // namespace brokerqm

#endif
