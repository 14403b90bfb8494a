// What a store operation came to, and the words an operator reads for it.
#ifndef BRENQUIL_LOCALQM_STATUS_H
#define BRENQUIL_LOCALQM_STATUS_H

namespace localqm {

enum class Status {
    OK,
    NOT_FOUND,
    NO_ACCESS,
    INVALID,
    EXISTS,
    EMPTY,
    QUEUE_FULL,
    NO_SPACE,
    DAMAGED,
    BUSY,
    // The queue's lock was not free within the manager's bound.
    TIMED_OUT,
    // The file system lacks what the operation needs.
    UNSUPPORTED,
    IO_ERROR
};

const char *statusText(Status status);
Status statusFromErrno(int error);

} // namespace localqm

#endif
