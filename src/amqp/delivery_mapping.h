// From an AMQP 1.0 message as it arrives to a message descriptor and data,
// for brenquil-qm get (qm_interface.h): the reverse of what the AMQP provider puts, with
// defaults where a message from another sender lacks our properties.
#ifndef BRENQUIL_AMQP_DELIVERY_MAPPING_H
#define BRENQUIL_AMQP_DELIVERY_MAPPING_H

#include "amqp/body_sections.h"
#include "amqp/definition.h"
#include "amqp/message_map.h"
#include "mqi/mqi.h"

#include <string>

namespace amqp {

// The Format of data that is the AMQP 1.0 encoding of a message's body
// sections, as they arrived: an amqp-value other than a string, binary or
// null (a map, a list, a number...), or amqp-sequence sections.
const char *const AMQP_BODY_FORMAT = "AMQPBODY";

// Whether get writes a body of this shape as its sections' encoding
// (BodySections::keptBody) rather than as bytes that stream.
bool isEncodedBody(BodyShape shape);

// The descriptor of a message from the sections before its body (as
// BodySections keeps them) and the shape of its body: get writes the
// bytes of data sections or of an amqp-value string or binary, nothing for
// an amqp-value null, and the encoding of any other body.  Refused with
// *problem when the sections before the body cannot be decoded.
bool describeDelivery(const std::string &head, BodyShape shape, const Definition &definition,
                      MQMD *md, BeyondDescriptor *beyond, std::string *problem);

} // namespace amqp

#endif
