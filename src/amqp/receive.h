// Taking messages from a queue on an AMQP 1.0 broker, for brenquil-qm get
// through the plugin's second table (qm_interface.h): the data goes to the
// caller's sink as it arrives, and a message is accepted only once the sink
// has committed it; otherwise it is released.
#ifndef BRENQUIL_AMQP_RECEIVE_H
#define BRENQUIL_AMQP_RECEIVE_H

#include "amqp/definition.h"
#include "amqp/qm_interface.h"
#include "util/status.h"

namespace amqp {

// Connects to the definition's URLs in order (the next only after a
// connection-level failure) and asks for one message with a credit of 1.
// With request.drain, message after message on the same link, each into a
// new file of the sink and accepted once the sink committed it, until none
// came within the wait (a following one until the sink asks to stop,
// between messages), or request.count were taken; the first that is not
// written is released and ends it.  An acceptance the broker had not seen
// when the connection ended brings that message again, with its MsgId: at
// least once, as a local get.  BRENQUIL_GET_FAILED with *failure.
int receive(const Definition &definition, const BrenquilGetRequest &request,
            const BrenquilGetSink &sink, long long *delivered, util::Status *failure);

} // namespace amqp

#endif
