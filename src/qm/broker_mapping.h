// From an AMQP 1.0 message as it arrives to a message descriptor and data,
// for brenquil-qm get: the reverse of what the AMQP provider puts, with
// defaults where a message from another sender lacks our properties.
#ifndef BRENQUIL_QM_BROKER_MAPPING_H
#define BRENQUIL_QM_BROKER_MAPPING_H

#include "definition.h"
#include "mqi.h"

#include <string>

namespace brokerqm {

// bytes: the encoded message (its sections as they came).  The data is a
// data section's bytes (several concatenated), or an amqp-value string or
// binary; any other body is refused with *problem.
bool decodeDelivery(const std::string &bytes, const amqp::Definition &definition, MQMD *md,
                    std::string *data, std::string *problem);

} // namespace brokerqm

#endif
