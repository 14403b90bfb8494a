/*
 * Translates between the reason codes an MQI call returns and the util::Status used inside, and
 * puts either into words. reasonOf goes from status to reason, while codeOfReason and failureOf go
 * back. The two mappings are not inverse, since several reasons share one code, so failureOf
 * stores the exact reason in the status and reasonOf prefers that to anything it would derive. The
 * text functions build on the same table of names.
 */
#include "mqirules/reasons.h"

namespace mqirules {

namespace {

struct Reason {
    MQLONG code;
    const char *name;
};

// Every code mqi.h declares, named by its macro.
#define REASON(name)                                                                               \
    {                                                                                              \
        name, #name                                                                                \
    }
// In REASON, #name keeps the macro's spelling while the plain name becomes its number, so the two
// cannot drift apart. A code that is not listed here is still reported, but without a name.
const Reason reasons[] = {
    REASON(MQRC_NONE),
    REASON(MQRC_ALREADY_CONNECTED),
    REASON(MQRC_BUFFER_ERROR),
    REASON(MQRC_BUFFER_LENGTH_ERROR),
    REASON(MQRC_CONNECTION_BROKEN),
    REASON(MQRC_HCONN_ERROR),
    REASON(MQRC_HOBJ_ERROR),
    REASON(MQRC_MD_ERROR),
    REASON(MQRC_MISSING_REPLY_TO_Q),
    REASON(MQRC_MSG_TYPE_ERROR),
    REASON(MQRC_MSG_TOO_BIG_FOR_Q),
    REASON(MQRC_MSG_TOO_BIG_FOR_Q_MGR),
    REASON(MQRC_NOT_AUTHORIZED),
    REASON(MQRC_NOT_OPEN_FOR_OUTPUT),
    REASON(MQRC_OBJECT_TYPE_ERROR),
    REASON(MQRC_OD_ERROR),
    REASON(MQRC_OPTION_NOT_VALID_FOR_TYPE),
    REASON(MQRC_OPTIONS_ERROR),
    REASON(MQRC_PERSISTENCE_ERROR),
    REASON(MQRC_PRIORITY_ERROR),
    REASON(MQRC_PUT_INHIBITED),
    REASON(MQRC_Q_FULL),
    REASON(MQRC_Q_SPACE_NOT_AVAILABLE),
    REASON(MQRC_Q_MGR_NAME_ERROR),
    REASON(MQRC_Q_MGR_NOT_AVAILABLE),
    REASON(MQRC_REPORT_OPTIONS_ERROR),
    REASON(MQRC_STORAGE_NOT_AVAILABLE),
    REASON(MQRC_UNKNOWN_OBJECT_NAME),
    REASON(MQRC_UNKNOWN_REMOTE_Q_MGR),
    REASON(MQRC_RESOURCE_PROBLEM),
    REASON(MQRC_OBJECT_NAME_ERROR),
    REASON(MQRC_Q_MGR_QUIESCING),
    REASON(MQRC_Q_MGR_STOPPING),
    REASON(MQRC_PMO_ERROR),
    REASON(MQRC_UNEXPECTED_ERROR),
    REASON(MQRC_MSG_TOO_BIG_FOR_CHANNEL),
    REASON(MQRC_SSL_INITIALIZATION_ERROR),
    REASON(MQRC_CHANNEL_NOT_AVAILABLE),
    REASON(MQRC_HOST_NOT_AVAILABLE),
    REASON(MQRC_CHANNEL_CONFIG_ERROR),
};
#undef REASON

} // namespace

// Null for a code not in the table; reasonText then gives the bare number.
const char *reasonName(MQLONG reason)
{
    for (const Reason &known : reasons) {
        if (known.code == reason)
            return known.name;
    }
    return nullptr;
}

// object says what the failed step was looking for, as the same code means different reasons:
// NOT_FOUND is a manager name error for MANAGER, an unknown remote manager for REMOTE_MANAGER, and
// an unknown object for the rest.
MQLONG reasonOf(const util::Status &status, Object object)
{
    using util::Code;
    // A reason already set is the exact one, and deriving it from the code could only blur it.
    if (status.reason() != 0)
        return status.reason();
    switch (status.code()) {
    case Code::OK:
        return MQRC_NONE;
    case Code::NOT_FOUND:
        return object == Object::MANAGER          ? MQRC_Q_MGR_NAME_ERROR
               : object == Object::REMOTE_MANAGER ? MQRC_UNKNOWN_REMOTE_Q_MGR
                                                  : MQRC_UNKNOWN_OBJECT_NAME;
    case Code::INVALID:
        // No root, no default: no manager to be had by that name.
        return object == Object::MANAGER ? MQRC_Q_MGR_NAME_ERROR : MQRC_RESOURCE_PROBLEM;
    case Code::NO_ACCESS:
        return MQRC_NOT_AUTHORIZED;
    case Code::QUEUE_FULL:
        return MQRC_Q_FULL;
    case Code::NO_SPACE:
        return MQRC_Q_SPACE_NOT_AVAILABLE;
    // Only a manager can be reported as not available. For other objects this becomes a resource
    // problem, which codeOfReason turns into IO_ERROR, not back into UNAVAILABLE.
    case Code::UNAVAILABLE:
        return object == Object::MANAGER ? MQRC_Q_MGR_NOT_AVAILABLE : MQRC_RESOURCE_PROBLEM;
    // codeOfReason reads this reason as UNAVAILABLE, so the doubt is lost if only the reason is
    // passed on.
    case Code::IN_DOUBT:
        return MQRC_CONNECTION_BROKEN;
    default:
        // A lock not free in time among them: a resource of the queue
        // manager, not to be had within its bound; the call may be made
        // again.
        return MQRC_RESOURCE_PROBLEM;
    }
}

// Groups reasons by kind of failure. A reason without a case of its own, such as a message too big
// for the queue, counts as INVALID, so a new one that may pass with time needs a case here.
util::Code codeOfReason(MQLONG reason)
{
    using util::Code;
    switch (reason) {
    case MQRC_NONE:
        return Code::OK;
    case MQRC_Q_MGR_NAME_ERROR:
    case MQRC_UNKNOWN_OBJECT_NAME:
    case MQRC_UNKNOWN_REMOTE_Q_MGR:
        return Code::NOT_FOUND;
    case MQRC_NOT_AUTHORIZED:
        return Code::NO_ACCESS;
    case MQRC_Q_FULL:
        return Code::QUEUE_FULL;
    case MQRC_Q_SPACE_NOT_AVAILABLE:
        return Code::NO_SPACE;
    // Not now, and maybe later: a stopped manager, a broker out of reach
    // or a connection lost before anything went, puts disabled.
    case MQRC_Q_MGR_NOT_AVAILABLE:
    case MQRC_HOST_NOT_AVAILABLE:
    case MQRC_CONNECTION_BROKEN:
    case MQRC_PUT_INHIBITED:
        return Code::UNAVAILABLE;
    case MQRC_CHANNEL_CONFIG_ERROR:
        return Code::DAMAGED;
    case MQRC_RESOURCE_PROBLEM:
    case MQRC_UNEXPECTED_ERROR:
    case MQRC_STORAGE_NOT_AVAILABLE:
        return Code::IO_ERROR;
    default:
        return Code::INVALID;
    }
}

// Keeps the reason beside the coarser code: MQRC_PUT_INHIBITED becomes UNAVAILABLE, yet reasonOf
// still returns MQRC_PUT_INHIBITED.
util::Status failureOf(MQLONG reason, const std::string &cause)
{
    return util::Status(codeOfReason(reason), cause).withReason(reason);
}

// With a reason the text is number, name and cause, as in "2051 MQRC_PUT_INHIBITED: puts are
// disabled". The colon is left out when there is no cause, and a status without a reason uses its
// own text.
std::string failureText(const util::Status &status)
{
    if (status.reason() == 0)
        return status.text();
    std::string text = reasonText(status.reason());
    return status.cause().empty() ? text : text + ": " + status.cause();
}

std::string reasonText(MQLONG reason)
{
    const char *name = reasonName(reason);
    return std::to_string(reason) + (name != nullptr ? std::string(" ") + name : "");
}

} // namespace mqirules
