// What the files of the client share and no user of it needs: the words of
// an AMQP error condition and of a timeout, and Proton kept quiet.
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

} // namespace amqp

#endif
