// The store's operations answer with the one result type (util/status.h):
// each failure carries what the store was doing when it happened.
#ifndef BRENQUIL_LOCALQM_STATUS_H
#define BRENQUIL_LOCALQM_STATUS_H

#include "util/status.h"

namespace localqm {

using util::Status;

} // namespace localqm

#endif
