// What the files of the client share and no user of it needs: the words of
// an AMQP error condition, and the loop that pumps until a stage completes.
#ifndef BRENQUIL_AMQP_CLIENT_INTERNAL_H
#define BRENQUIL_AMQP_CLIENT_INTERNAL_H

#include "amqp/client.h"

#include <proton/condition.h>

#include <string>

namespace amqp {

const char *conditionName(pn_condition_t *condition);
std::string conditionWords(pn_condition_t *condition);
std::string timeoutWords(const char *what, long long timeoutMs);
// Nothing of ours is ever traced or logged.
void silence(pn_transport_t *transport);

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

} // namespace amqp

#endif
