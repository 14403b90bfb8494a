/*
 * Turns a numeric reason code into its macro name, or into text with both. One constant table
 * holds the pairs; reasonName searches it and reasonText builds on that search, so a code added to
 * the table is known to both.
 */
#include "qm/reasons.h"

namespace qm {

namespace {

// One row of the table. The name is a string literal and lives as long as the program.
struct Reason {
    MQLONG code;
    const char *name;
};

// Every code mqi.h declares, named by its macro.
#define REASON(name)                                                                               \
    {                                                                                              \
        name, #name                                                                                \
    }
// The macro uses its argument twice: plain, it expands to the number, while after # it stays
// unexpanded and gives the spelling. The rows must therefore name the macros directly, not through
// another one.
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

// Goes through the rows in order and returns the first match. The caller must not free the result.
const char *reasonName(MQLONG reason)
{
    for (const Reason &known : reasons) {
        if (known.code == reason)
            return known.name;
    }
    return nullptr;
}

std::string reasonText(MQLONG reason)
{
    const char *name = reasonName(reason);
    // 2085 gives "2085 MQRC_UNKNOWN_OBJECT_NAME". A code without a row gives its digits alone,
    // with no blank after them.
    return std::to_string(reason) + (name != nullptr ? std::string(" ") + name : "");
}

} // namespace qm
