// Taking one message from a queue on an AMQP 1.0 broker, for brenquil-qm get.
#ifndef BRENQUIL_QM_BROKER_RECEIVE_H
#define BRENQUIL_QM_BROKER_RECEIVE_H

#include "amqp/definition.h"
#include "mqi/mqi.h"

#include <functional>
#include <string>

namespace brokerqm {

enum class Received {
    DELIVERED, // written out by deliver and accepted
    EMPTY,     // nothing came within the wait and the drain that ends it
    FAILED     // *problem says why; the message, if any, stays on the broker
};

// Writes the message out durably; false (with *problem) leaves the message
// on the broker.
using Deliver = std::function<bool(const MQMD &md, const std::string &data, std::string *problem)>;

// Connects to the definition's URLs in order (the next only after a
// connection-level failure), asks for one message with a credit of 1 and
// accepts it only after deliver returned true; otherwise it is released.
// waitMs: how long to wait for a message (at least a short while).
// *warning is set when the message was written but the broker may not have
// seen the acceptance (so it may come again).
Received receiveOne(const amqp::Definition &definition, const std::string &queue, long long waitMs,
                    const Deliver &deliver, std::string *problem, std::string *warning);

} // namespace brokerqm

#endif
