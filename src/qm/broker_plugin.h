// The AMQP plugin's table for the broker commands (amqp/qm_interface.h):
// brenquil-qm links no AMQP client, and loads it with the plugin only when
// a command needs the broker.
#ifndef BRENQUIL_QM_BROKER_PLUGIN_H
#define BRENQUIL_QM_BROKER_PLUGIN_H

#include "amqp/qm_interface.h"
#include "util/status.h"

namespace qm {

// Loaded once, from the broker kind's row, as the dispatch loads its
// provider: UNSUPPORTED, in the dispatch's words (with 2059), where it
// cannot be, or is of another version.
util::Status brokerCommands(const BrenquilBrokerCommands **commands);

} // namespace qm

#endif
