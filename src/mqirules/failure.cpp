#include "mqirules/failure.h"

#include <cstring>

namespace mqirules {

MQLONG toFailure(const util::Status &status, BrenquilFailure *failure, Object object)
{
    failure->code = static_cast<int>(status.code());
    failure->error = status.error();
    std::string cause = status.cause();
    if (cause.size() >= sizeof failure->cause)
        cause.resize(sizeof failure->cause - 1);
    memcpy(failure->cause, cause.c_str(), cause.size() + 1);
    return reasonOf(status, object);
}

util::Status fromFailure(const BrenquilFailure &failure, MQLONG reason)
{
    // A provider of this build writes a code it knows; anything else is
    // said by the reason alone.
    int code = failure.code;
    util::Code known =
        code > static_cast<int>(util::Code::OK) && code <= static_cast<int>(util::Code::IN_DOUBT)
            ? static_cast<util::Code>(code)
            : codeOfReason(reason);
    std::string cause(failure.cause, strnlen(failure.cause, sizeof failure.cause));
    return util::Status(known, cause, failure.error).withReason(reason);
}

} // namespace mqirules
