// Why the last MQI call of this process failed, in more words than its
// reason code: for brenquil-qm, which links the MQI library itself.
// Another program reaches the same only through the calls' reason codes.
#ifndef BRENQUIL_DISPATCH_LAST_FAILURE_H
#define BRENQUIL_DISPATCH_LAST_FAILURE_H

#include "util/status.h"

namespace mqidispatch {

// OK when the last call did not fail; otherwise its kind of failure, its
// cause, and the reason code it returned.
util::Status lastFailure();

} // namespace mqidispatch

#endif
