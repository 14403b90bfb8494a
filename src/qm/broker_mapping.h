// From an AMQP 1.0 message as it arrives to a message descriptor and data,
// for brenquil-qm get: the reverse of what the AMQP provider puts, with
// defaults where a message from another sender lacks our properties.
#ifndef BRENQUIL_QM_BROKER_MAPPING_H
#define BRENQUIL_QM_BROKER_MAPPING_H

#include "amqp/definition.h"
#include "mqi/mqi.h"

#include <string>

namespace brokerqm {

// *bytes: the encoded message (its sections as they came), which becomes
// the data: a data section's bytes (several joined in their order), or an
// amqp-value string or binary.  Any other body is refused with *problem.
bool decodeDelivery(std::string *bytes, const amqp::Definition &definition, MQMD *md,
                    std::string *problem);

} // namespace brokerqm

#endif
