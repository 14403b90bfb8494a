// What an operation came to, and why.  A failure carries its kind (the
// code every caller decides by), the system's error number where there is
// one, and its cause: what was being done and what went wrong, in words,
// captured where it happened ("openat msg/9-...: Too many open files") and
// carried up unchanged, each layer naming what it was doing around it.
// Where the failure is already known by its MQI reason code (a broker's
// answer, a call's argument), that code travels with it too.
//
// OK carries nothing, so success costs no more than an enum.
#ifndef BRENQUIL_UTIL_STATUS_H
#define BRENQUIL_UTIL_STATUS_H

#include <cstdint>
#include <string>

namespace util {

enum class Code : unsigned char {
    OK,
    NOT_FOUND,
    NO_ACCESS,
    INVALID,
    EXISTS,
    EMPTY, // nothing there: no message, or none that matches
    QUEUE_FULL,
    NO_SPACE,
    DAMAGED,
    BUSY,
    // A lock not free within its bound.
    TIMED_OUT,
    // The file system lacks what the operation needs, or this
    // installation lacks a part.
    UNSUPPORTED,
    IO_ERROR,
    // Not to be had now, and maybe later: a stopped manager, a broker
    // that cannot be reached, puts disabled.
    UNAVAILABLE,
    // It may or may not have happened: a put whose answer never came.
    IN_DOUBT
};

class Status {
  public:
    // The codes under the names callers have always written:
    // Status::NOT_FOUND, status == Status::OK.
    static constexpr Code OK = Code::OK;
    static constexpr Code NOT_FOUND = Code::NOT_FOUND;
    static constexpr Code NO_ACCESS = Code::NO_ACCESS;
    static constexpr Code INVALID = Code::INVALID;
    static constexpr Code EXISTS = Code::EXISTS;
    static constexpr Code EMPTY = Code::EMPTY;
    static constexpr Code QUEUE_FULL = Code::QUEUE_FULL;
    static constexpr Code NO_SPACE = Code::NO_SPACE;
    static constexpr Code DAMAGED = Code::DAMAGED;
    static constexpr Code BUSY = Code::BUSY;
    static constexpr Code TIMED_OUT = Code::TIMED_OUT;
    static constexpr Code UNSUPPORTED = Code::UNSUPPORTED;
    static constexpr Code IO_ERROR = Code::IO_ERROR;
    static constexpr Code UNAVAILABLE = Code::UNAVAILABLE;
    static constexpr Code IN_DOUBT = Code::IN_DOUBT;

    Status() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): return Status::EMPTY;
    Status(Code code) : code_(code) {}
    Status(Code code, std::string cause, int error = 0)
        : code_(code), error_(error), cause_(std::move(cause))
    {
    }
    // A failed system call: its code from the error, and as its cause what
    // was being done ("openat msg") with the system's words.
    static Status fromErrno(int error, const std::string &doing);

    bool ok() const { return code_ == Code::OK; }
    Code code() const { return code_; }
    int error() const { return error_; }
    const std::string &cause() const { return cause_; }
    // The MQI reason code it is known by, or 0 (then the code decides).
    int32_t reason() const { return reason_; }
    Status &withReason(int32_t reason)
    {
        reason_ = reason;
        return *this;
    }
    // The words for people: the cause, or the code's own words.
    std::string text() const;
    // The same failure said of what it happened in: "what: cause".
    Status within(const std::string &what) const;

    friend bool operator==(const Status &status, Code code) { return status.code_ == code; }
    friend bool operator!=(const Status &status, Code code) { return status.code_ != code; }

  private:
    Code code_ = Code::OK;
    int error_ = 0;
    int32_t reason_ = 0;
    std::string cause_;
};

// A code's own words, for a failure that has no cause of its own.
const char *codeText(Code code);
// The code of a system error.
Code codeOfErrno(int error);

} // namespace util

#endif
