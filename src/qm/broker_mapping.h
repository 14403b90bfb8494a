// From an AMQP 1.0 message as it arrives to a message descriptor and data,
// for brenquil-qm get: the reverse of what the AMQP provider puts, with
// defaults where a message from another sender lacks our properties.
#ifndef BRENQUIL_QM_BROKER_MAPPING_H
#define BRENQUIL_QM_BROKER_MAPPING_H

#include "amqp/body_sections.h"
#include "amqp/definition.h"
#include "mqi/mqi.h"

#include <string>

namespace brokerqm {

// The descriptor of a message from the sections before its body (as
// amqp::BodySections keeps them) and the shape of its body.  Refused with
// *problem when the body has no bytes to write out: get writes the bytes of
// data sections, or of an amqp-value string or binary.
bool describeDelivery(const std::string &head, amqp::BodyShape shape,
                      const amqp::Definition &definition, MQMD *md, std::string *problem);

} // namespace brokerqm

#endif
