/*
 * Makes failures and puts them into words. fromErrno picks the code through codeOfErrno and keeps
 * the error number beside the system's message; within puts an outer context before those words,
 * and text falls back on codeText where no cause was given.
 */
#include "util/status.h"

#include <cerrno>
#include <cstring>

namespace util {

Status Status::fromErrno(int error, const std::string &doing)
{
    return Status(codeOfErrno(error), doing + ": " + strerror(error), error);
}

std::string Status::text() const
{
    return cause_.empty() ? std::string(codeText(code_)) : cause_;
}

Status Status::within(const std::string &what) const
{
    // Starting from a copy keeps the code, error number and reason, so only the words change:
    // NOT_FOUND without a cause, within "msg", reads "msg: not found".
    Status said = *this;
    said.cause_ = what + ": " + text();
    return said;
}

const char *codeText(Code code)
{
    switch (code) {
    case Code::OK:
        return "ok";
    case Code::NOT_FOUND:
        return "not found";
    case Code::NO_ACCESS:
        return "permission denied";
    case Code::INVALID:
        return "not valid";
    case Code::EXISTS:
        return "already exists";
    case Code::EMPTY:
        return "nothing there";
    case Code::QUEUE_FULL:
        return "queue full";
    case Code::NO_SPACE:
        return "no space left on the file system";
    case Code::DAMAGED:
        return "damaged";
    case Code::BUSY:
        return "in use";
    case Code::TIMED_OUT:
        return "not done in time";
    case Code::UNSUPPORTED:
        return "not supported";
    case Code::UNAVAILABLE:
        return "not available now";
    case Code::IN_DOUBT:
        return "in doubt";
    // Leaves the switch for the return below it, which also answers for a value that is no
    // enumerator.
    case Code::IO_ERROR:
        break;
    }
    return "input/output error";
}

Code codeOfErrno(int error)
{
    switch (error) {
    // An error of 0 still counts as a failure, so fromErrno never yields OK.
    case 0:
        return Code::IO_ERROR;
    case ENOENT:
        return Code::NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return Code::NO_ACCESS;
    case EEXIST:
    case ENOTEMPTY:
        return Code::EXISTS;
    case ENOSPC:
    case EDQUOT:
        return Code::NO_SPACE;
    case ENOTDIR:
    case ELOOP:
        // Something other than what belongs there stands in its place.
        return Code::DAMAGED;
    case EOPNOTSUPP:
    case ENOSYS:
        return Code::UNSUPPORTED;
    default:
        return Code::IO_ERROR;
    }
}

} // namespace util
