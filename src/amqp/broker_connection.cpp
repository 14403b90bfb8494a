/*
 * Opens a client's connection to a broker and puts failures into words. connectToBroker reads the
 * password, connects and wipes the password; when the connect fails, it passes the reason code to
 * brokerFailure. That function takes the detail, the URL and the error number from the client
 * itself, so these must still be those of the failed call.
 */
#include "amqp/broker_connection.h"

#include "mqirules/reasons.h"

#include <cstring>

namespace amqp {

namespace {

std::string withDetail(const std::string &what, const std::string &detail)
{
    return detail.empty() ? what : what + " (" + detail + ")";
}

} // namespace

util::Status brokerFailure(const Client &client, const Definition &definition, MQLONG reason,
                           LinkUse use, const std::string &address)
{
    std::string detail = client.detail();
    // A reason that no branch below takes keeps the client's detail as its only words, and these
    // may be empty.
    std::string what = detail;
    const char *verb = use == LinkUse::SEND ? "send to" : "take from";
    if (reason == MQRC_NOT_AUTHORIZED && address.empty()) {
        what = withDetail("the broker refused the login of " +
                              (definition.user.empty() ? std::string("an anonymous user")
                                                       : "user '" + definition.user + "'"),
                          detail);
    } else if (reason == MQRC_NOT_AUTHORIZED) {
        what = withDetail("the broker does not let " +
                              (definition.user.empty() ? std::string("an anonymous user")
                                                       : "user '" + definition.user + "'") +
                              " " + verb + " address '" + address + "'",
                          detail);
    } else if (reason == MQRC_UNKNOWN_OBJECT_NAME && !address.empty()) {
        what = withDetail("the broker has no queue at address '" + address + "'", detail);
    } else if (reason == MQRC_CHANNEL_CONFIG_ERROR && !address.empty()) {
        // The address suits no queue of the broker's: it declares one with
        // settings other than the existing queue's.
        what = withDetail("the broker refused address '" + address + "'", detail) +
               ": the definition's address template (" + definition.address +
               ") does not suit that queue; an existing RabbitMQ queue is reached, as it is, "
               "through '/amq/queue/{queue}' (brenquil-qm alter " +
               definition.name + " --address '/amq/queue/{queue}')";
    }
    const BrokerUrl *url = client.url();
    std::string where = url != nullptr ? shownUrl(url->text) : std::string();
    // No colon is left dangling: without a URL the words stand alone, without words the URL does.
    std::string cause = where.empty() ? what : what.empty() ? where : where + ": " + what;
    util::Status failure = mqirules::failureOf(reason, cause);
    // The Status is built anew to carry the client's error number; it keeps the code failureOf
    // gave, and withReason attaches the reason again.
    return client.error() != 0
               ? util::Status(failure.code(), cause, client.error()).withReason(reason)
               : failure;
}

util::Status connectToBroker(Client &client, const Definition &definition, Traffic traffic)
{
    std::string password;
    if (!definition.passwordFile.empty()) {
        SecretStatus read = readPasswordFile(definition.passwordFile, &password);
        if (read != SecretStatus::OK) {
            return mqirules::failureOf(
                MQRC_NOT_AUTHORIZED,
                "the password file " + definition.passwordFile +
                    (read == SecretStatus::TOO_OPEN
                         ? " may be read or written by group or others: refused (chmod 600)"
                         : " cannot be read"));
        }
    }
    MQLONG reason = client.connect(definition, password, traffic);
    // A plain memset just before the string dies could be optimized away. The wipe comes before
    // the result is looked at, so it covers a refused connect too.
    explicit_bzero(password.data(), password.size());
    if (reason == MQRC_NONE)
        return util::Status();
    // With no address given, MQRC_NOT_AUTHORIZED is worded as a refused login, not as a refused
    // link.
    return brokerFailure(client, definition, reason);
}

} // namespace amqp
