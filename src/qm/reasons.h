// The names of the MQI reason codes, as a refusal shows them to people and
// scripts: "2085 MQRC_UNKNOWN_OBJECT_NAME".
#ifndef BRENQUIL_QM_REASONS_H
#define BRENQUIL_QM_REASONS_H

#include "mqi/mqi.h"

#include <string>

namespace qm {

// Null for a code that has no name here.
const char *reasonName(MQLONG reason);
// The code and its name, or the code alone.
std::string reasonText(MQLONG reason);

} // namespace qm

#endif
