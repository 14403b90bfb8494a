// A connection to a broker definition, for MQCONN and for brenquil-qm get
// alike: the password read from its file (under the file's rules), the
// connection made, the password wiped; and every failure of it said in one
// set of words, with the URL it came from and the reason code it gives.
#ifndef BRENQUIL_AMQP_BROKER_CONNECTION_H
#define BRENQUIL_AMQP_BROKER_CONNECTION_H

#include "amqp/client.h"
#include "amqp/definition.h"
#include "util/status.h"

#include <string>

namespace amqp {

util::Status connectToBroker(Client &client, const Definition &definition, Traffic traffic);

// What a link is attached for, as a refusal says it.
enum class LinkUse { SEND, TAKE };
// A failed call on the connection (reason, as the client returned it):
// address, where it was one, is what it was for.
util::Status brokerFailure(const Client &client, const Definition &definition, MQLONG reason,
                           LinkUse use = LinkUse::SEND, const std::string &address = "");

} // namespace amqp

#endif
