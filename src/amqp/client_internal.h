// What the files of the client share and no user of it needs: the words of
// an AMQP error condition and of a timeout, and Proton kept quiet.
#ifndef BRENQUIL_AMQP_CLIENT_INTERNAL_H
#define BRENQUIL_AMQP_CLIENT_INTERNAL_H

#include "amqp/client.h"

#include <proton/condition.h>
#include <proton/link.h>

#include <string>

namespace amqp {

const char *conditionName(pn_condition_t *condition);
std::string conditionWords(pn_condition_t *condition);
std::string timeoutWords(const char *what, long long timeoutMs);
// Nothing of ours is ever traced or logged.
void silence(pn_transport_t *transport);
// Points a link's end at the queue behind address.  A broker that declares
// the queue of a plain address (RabbitMQ 3.10 does) declares it as the
// terminus's durability says, and refuses a link whose durability differs
// from the queue's: every link to a queue, the put's, its check's and the
// get's, asks the same, durable, as queues that carry persistent messages
// are, so that whichever attach declares it the others match.
void pointAtQueue(pn_terminus_t *terminus, const std::string &address);

} // namespace amqp

#endif
