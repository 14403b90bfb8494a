// A failure across the provider interface: the one result type
// (util/status.h) written into a provider's BrenquilFailure, and read back
// with the reason code the call returned.
#ifndef BRENQUIL_MQIRULES_FAILURE_H
#define BRENQUIL_MQIRULES_FAILURE_H

#include "mqirules/provider.h"
#include "mqirules/reasons.h"
#include "util/status.h"

namespace mqirules {

// Fills *failure from status, cut to fit; returns the reason code it is
// known by (reasonOf), object being what was looked for.
MQLONG toFailure(const util::Status &status, BrenquilFailure *failure,
                 Object object = Object::QUEUE);
util::Status fromFailure(const BrenquilFailure &failure, MQLONG reason);

} // namespace mqirules

#endif
