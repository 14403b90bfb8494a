#include "amqp/outcome.h"

#include <cstring>

namespace amqp {

namespace {

const uint64_t ACCEPTED = 0x24;
const uint64_t REJECTED = 0x25;
const uint64_t RELEASED = 0x26;
const uint64_t MODIFIED = 0x27;

bool is(const char *condition, const char *name)
{
    return condition != nullptr && strcmp(condition, name) == 0;
}

// Conditions that say what was wrong, wherever they arrive; 0 for the rest.
MQLONG reasonForCondition(const char *condition)
{
    if (is(condition, "amqp:unauthorized-access"))
        return MQRC_NOT_AUTHORIZED;
    if (is(condition, "amqp:not-found"))
        return MQRC_UNKNOWN_OBJECT_NAME;
    if (is(condition, "amqp:link:message-size-exceeded"))
        return MQRC_MSG_TOO_BIG_FOR_CHANNEL;
    if (is(condition, "amqp:resource-limit-exceeded"))
        return MQRC_Q_FULL;
    // The address does not suit the queue (a quorum queue reached through
    // an address that declares it): the definition's template is wrong.
    if (is(condition, "amqp:precondition-failed"))
        return MQRC_CHANNEL_CONFIG_ERROR;
    return MQRC_NONE;
}

} // namespace

MQLONG reasonForFailure(Stage stage, Failure failure, const char *condition)
{
    switch (failure) {
    case Failure::NONE:
        return MQRC_NONE;
    case Failure::NO_ROUTE:
        return MQRC_HOST_NOT_AVAILABLE;
    case Failure::TLS:
        return MQRC_SSL_INITIALIZATION_ERROR;
    case Failure::AUTHENTICATION:
        return MQRC_NOT_AUTHORIZED;
    case Failure::TIMEOUT:
    case Failure::LOST:
        return MQRC_CONNECTION_BROKEN;
    case Failure::CLOSED:
        break;
    }
    MQLONG reason = reasonForCondition(condition);
    // A put fails no precondition but its own: RabbitMQ ends the session
    // so for a message above its max_message_size.
    if (stage == Stage::PUT && is(condition, "amqp:precondition-failed"))
        return MQRC_MSG_TOO_BIG_FOR_CHANNEL;
    // While connecting only a refusal of the user means more than "this
    // URL did not work".
    if (stage == Stage::CONNECT)
        return reason == MQRC_NOT_AUTHORIZED ? reason : MQRC_CONNECTION_BROKEN;
    return reason != MQRC_NONE ? reason : MQRC_CONNECTION_BROKEN;
}

MQLONG reasonForCause(Stage stage, const Cause &cause)
{
    return reasonForFailure(stage, cause.failure,
                            cause.condition.empty() ? nullptr : cause.condition.c_str());
}

std::string describe(const Cause &cause)
{
    if (!cause.condition.empty())
        return cause.words.empty() ? cause.condition : cause.condition + ": " + cause.words;
    if (!cause.words.empty())
        return cause.words;
    switch (cause.failure) {
    case Failure::CLOSED:
        return "the broker closed the connection";
    case Failure::LOST:
        return "the connection was lost";
    default:
        return "";
    }
}

MQLONG reasonForOutcome(uint64_t outcome, const char *condition)
{
    switch (outcome) {
    case ACCEPTED:
        return MQRC_NONE;
    case REJECTED: {
        MQLONG reason = reasonForCondition(condition);
        return reason != MQRC_NONE ? reason : MQRC_UNEXPECTED_ERROR;
    }
    case RELEASED:
    case MODIFIED:
        // Not taken now, and no reason given that it never will be.
        return MQRC_Q_FULL;
    default:
        // Settled without an outcome: acceptance was not seen.
        return MQRC_CONNECTION_BROKEN;
    }
}

bool triesNextUrl(MQLONG reason)
{
    return reason == MQRC_HOST_NOT_AVAILABLE || reason == MQRC_SSL_INITIALIZATION_ERROR ||
           reason == MQRC_CONNECTION_BROKEN;
}

} // namespace amqp
