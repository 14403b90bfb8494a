// Taking one message from a queue on an AMQP 1.0 broker, for brenquil-qm get.
#ifndef BRENQUIL_QM_BROKER_RECEIVE_H
#define BRENQUIL_QM_BROKER_RECEIVE_H

#include "amqp/definition.h"
#include "amqp/message_map.h"
#include "mqi/mqi.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brokerqm {

enum class Received {
    DELIVERED, // written out and accepted
    EMPTY,     // nothing came within the wait
    FAILED     // *problem says why; the message, if any, stays on the broker
};

struct GetRequest {
    std::string queue;
    long long waitMs = 0; // how long to wait for a message (at least a short while)
    std::string output;   // qm::Output's path
    // A message that cannot be decoded is rejected, and the next taken;
    // otherwise it is released and the get fails.
    bool reject = false;
};

struct GotMessage {
    MQMD md{};
    uint64_t length = 0;
    amqp::Unheld unheld;
    // Set when the message was written but the broker may not have seen
    // the acceptance (so it may come again), or when its data was joined
    // from several data sections.
    std::vector<std::string> warnings;
};

// Connects to the definition's URLs in order (the next only after a
// connection-level failure) and asks for one message with a credit of 1.
// Its data goes to the output as it arrives, and it is accepted only once
// the output is committed; otherwise it is released.  rejected is told why
// of each message rejected under request.reject.
Received receiveOne(const amqp::Definition &definition, const GetRequest &request, GotMessage *got,
                    std::string *problem,
                    const std::function<void(const std::string &why)> &rejected);

} // namespace brokerqm

#endif
