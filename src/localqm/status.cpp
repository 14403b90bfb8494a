/*
 * Folds the errno of a failed system call into the store's own set of results, and gives the words
 * for each result. Both are plain lookups with no state, and errno values without a case of their
 * own come out as IO_ERROR.
 */
#include "localqm/status.h"

#include <cerrno>

namespace localqm {

const char *statusText(Status status)
{
    switch (status) {
    case Status::OK:
        return "ok";
    case Status::NOT_FOUND:
        return "not found";
    case Status::NO_ACCESS:
        return "permission denied";
    case Status::INVALID:
        return "not valid";
    case Status::EXISTS:
        return "already exists";
    case Status::EMPTY:
        return "no message on the queue";
    case Status::QUEUE_FULL:
        return "queue full";
    case Status::NO_SPACE:
        return "no space left on the file system";
    case Status::DAMAGED:
        return "damaged";
    case Status::BUSY:
        return "in use";
    case Status::TIMED_OUT:
        return "the queue's lock was not free within the queue manager's lock timeout";
    case Status::UNSUPPORTED:
        return "not supported by the file system";
    // Leaves the switch for the return below it. With no default case, a compiler that checks
    // switches over an enum can point out a Status that has no text.
    case Status::IO_ERROR:
        break;
    }
    return "input/output error";
}

Status statusFromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return Status::NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return Status::NO_ACCESS;
    case EEXIST:
    case ENOTEMPTY:
        return Status::EXISTS;
    case ENOSPC:
    case EDQUOT:
        return Status::NO_SPACE;
    case ENOTDIR:
    case ELOOP:
        // Something other than our folder stands where one should be.
        return Status::DAMAGED;
    default:
        return Status::IO_ERROR;
    }
}

} // namespace localqm
