// A failure as the MQI knows it: the one mapping from a result to the
// reason code a call gives, and from the reason code back to the kind of
// failure; and the names of the codes, as a refusal shows them to people
// and scripts ("2085 MQRC_UNKNOWN_OBJECT_NAME: no such queue").
#ifndef BRENQUIL_MQIRULES_REASONS_H
#define BRENQUIL_MQIRULES_REASONS_H

#include "mqi/mqi.h"
#include "util/status.h"

#include <string>

namespace mqirules {

// What was looked for when something was not found.
enum class Object { MANAGER, QUEUE, REMOTE_MANAGER };

// The reason code of a failure: the one it carries, else its code's.
MQLONG reasonOf(const util::Status &status, Object object = Object::QUEUE);
// The kind of failure a reason code stands for, when the code is what is
// known first (a call's arguments, a broker's answer).
util::Code codeOfReason(MQLONG reason);
// A failure known by its reason code, with its cause.
util::Status failureOf(MQLONG reason, const std::string &cause = "");

// Null for a code that has no name here.
const char *reasonName(MQLONG reason);
// The code and its name, or the code alone.
std::string reasonText(MQLONG reason);
// The words for a failure: "2538 MQRC_HOST_NOT_AVAILABLE: cause" when it
// carries a reason code, else its cause alone.
std::string failureText(const util::Status &status);

} // namespace mqirules

#endif
