// A broker definition as a kind (registry/kind.h): its row, with the keys
// and the value checks of definition.h.  Its provider is the plugin
// beside the MQI library.
#ifndef BRENQUIL_AMQP_AMQP_KIND_H
#define BRENQUIL_AMQP_AMQP_KIND_H

#include "registry/kind.h"

namespace amqp {

extern const registry::Kind AMQP_KIND;

} // namespace amqp

#endif
