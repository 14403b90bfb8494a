// What the broker said, as the reason code the MQI caller sees.  Pure
// functions, so that every row of the mapping is tested on its own.
#ifndef BRENQUIL_AMQP_OUTCOME_H
#define BRENQUIL_AMQP_OUTCOME_H

#include "mqi/mqi.h"

#include <cstdint>
#include <string>

namespace amqp {

// Where the broker's answer arrived.
enum class Stage {
    CONNECT, // TCP, TLS, SASL and the AMQP open
    OPEN,    // attaching the sending link (MQOPEN)
    PUT      // a message in flight (MQPUT)
};

// What stopped a stage before it completed.
enum class Failure {
    NONE,
    NO_ROUTE,      // name not found, refused, unreachable, TCP connect timed out
    TLS,           // the TLS handshake did not complete
    CLOSED,        // the connection, session or link ended with condition (may be null)
    TIMEOUT,       // the broker went silent: no open, attach or settlement in time
    LOST,          // the socket failed or reached its end
    AUTHENTICATION // SASL said no
};

// The connect/open/put code for a failure; condition is the AMQP error
// condition name, if the broker sent one.
MQLONG reasonForFailure(Stage stage, Failure failure, const char *condition);

// What ended something (the connection, a link, a queue check), as the
// broker or the system said it.
struct Cause {
    Failure failure = Failure::NONE;
    std::string condition; // the AMQP error condition's name, "" if none came
    std::string words;     // its description, or what the system said
    int error = 0;         // the errno, where the system gave one
    bool noted() const { return failure != Failure::NONE; }
};

MQLONG reasonForCause(Stage stage, const Cause &cause);
// In words for people: the condition and its description, else what was
// said, else what the failure was ("" for none).
std::string describe(const Cause &cause);

// The code of a put whose delivery the broker settled with outcome (an
// AMQP delivery state code: 0x24 accepted, 0x25 rejected, 0x26 released,
// 0x27 modified, 0 none); condition is a rejection's error, if any.
MQLONG reasonForOutcome(uint64_t outcome, const char *condition);

// Whether MQCONN goes on to the next URL after this code.
bool triesNextUrl(MQLONG reason);

} // namespace amqp

#endif
