// An AMQP 1.0 broker as a provider: the plugin the dispatch loads for a
// broker definition, on the client of client.h.  What the MQI itself
// decides is the dispatch's (mqirules/mqi_calls.h); here a queue is a
// sending link, and a put reports success only once the broker has settled
// the delivery as accepted; anything else, or silence, is never 0.
#include "amqp/broker_connection.h"
#include "amqp/client.h"
#include "amqp/definition.h"
#include "amqp/message_map.h"
#include "amqp/typed_id.h"
#include "mqirules/failure.h"
#include "mqirules/names.h"
#include "mqirules/properties.h"
#include "mqirules/provider.h"
#include "mqirules/reasons.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

using mqirules::Object;
using mqirules::toFailure;

struct Connection {
    amqp::Definition definition;
    std::unique_ptr<amqp::Client> broker;
};

struct Sender : amqp::Sender {
    std::string queue;
};

MQLONG connectBroker(const BrenquilManager *manager, void **state, BrenquilFailure *failure)
{
    auto connection = std::make_unique<Connection>();
    amqp::Definition &definition = connection->definition;
    std::string problem;
    if (!amqp::readDefinition(manager->settings, manager->settingCount, &definition, &problem)) {
        return toFailure(mqirules::failureOf(MQRC_CHANNEL_CONFIG_ERROR,
                                             "broker definition " + std::string(manager->name) +
                                                 ": qmgr.conf is damaged: " + problem),
                         failure, Object::MANAGER);
    }
    connection->broker = std::make_unique<amqp::Client>();
    util::Status connected =
        amqp::connectToBroker(*connection->broker, definition, amqp::Traffic::SENDING);
    if (connected != util::Status::OK)
        return toFailure(connected, failure, Object::MANAGER);
    *state = connection.release();
    return MQRC_NONE;
}

MQLONG openBroker(void *state, const char *queue, const char *owner, void **queueState,
                  char *resolvedOwner, BrenquilFailure *failure)
{
    Connection &connection = *static_cast<Connection *>(state);
    const amqp::Definition &definition = connection.definition;
    // A broker reaches no other manager.
    if (owner[0] != '\0' && definition.name != owner) {
        return toFailure(mqirules::failureOf(MQRC_UNKNOWN_REMOTE_Q_MGR,
                                             "broker definition " + definition.name +
                                                 " reaches no other queue manager (" + owner + ")"),
                         failure);
    }
    // An MQI name has passed the MQI's rules; one of the broker's own, the
    // broker's.
    if (!amqp::isValidBrokerQueueName(queue)) {
        return toFailure(
            mqirules::failureOf(MQRC_OBJECT_NAME_ERROR, std::string("a broker queue name is ") +
                                                            amqp::BROKER_QUEUE_NAME_RULE),
            failure);
    }
    auto sender = std::make_unique<Sender>();
    sender->queue = queue;
    std::string address = amqp::queueAddress(definition, queue);
    MQLONG reason =
        connection.broker->openSender(sender.get(), address, definition.connectTimeoutMs);
    if (reason != MQRC_NONE) {
        return toFailure(amqp::brokerFailure(*connection.broker, definition, reason,
                                             amqp::LinkUse::SEND, address),
                         failure);
    }
    snprintf(resolvedOwner, MQ_Q_MGR_NAME_LENGTH + 1, "%s", definition.name.c_str());
    *queueState = sender.release();
    return MQRC_NONE;
}

MQLONG attributesBroker(void *state, void * /*queueState*/, BrenquilQueueAttributes *attributes,
                        BrenquilFailure * /*failure*/)
{
    // The broker's own limits show only in its answer to the put.
    const amqp::Definition &definition = static_cast<Connection *>(state)->definition;
    attributes->managerMaxMsgLength = static_cast<MQLONG>(definition.maxMsgLength);
    attributes->queueMaxMsgLength = -1;
    attributes->putEnabled = 1;
    attributes->defaultPriority = definition.defaultPriority;
    attributes->defaultPersistence =
        definition.defaultPersistent ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    attributes->ccsid = definition.ccsid;
    return MQRC_NONE;
}

MQLONG putBroker(void *state, void *queueState, MQMD *md, const MQPMO *options,
                 const BrenquilPutAdditions *additions, const void *buffer, size_t length,
                 BrenquilFailure *failure)
{
    Connection &connection = *static_cast<Connection *>(state);
    Sender &sender = *static_cast<Sender *>(queueState);
    const amqp::Definition &definition = connection.definition;
    amqp::TypedId correlation;
    bool typedCorrelation = false;
    MQLONG refused = amqp::typedCorrelationOf(*options, additions, &correlation, &typedCorrelation);
    if (refused != MQRC_NONE) {
        return toFailure(mqirules::failureOf(refused, "a message handle whose correlation-id is of "
                                                      "no AMQP id's type, or one beside "
                                                      "MQPMO_NEW_CORREL_ID"),
                         failure);
    }
    mqirules::MessageExtras extras;
    if (additions != nullptr)
        extras = mqirules::extrasOf(*additions);
    // The caller gets back what get shows of a typed one.
    if (typedCorrelation)
        amqp::idToField(correlation, md->CorrelId);
    std::string replyTo;
    mqirules::nameFromField(md->ReplyToQ, MQ_Q_NAME_LENGTH, &replyTo);
    pn_message_t *message = pn_message();
    if (message == nullptr) {
        return toFailure(mqirules::failureOf(MQRC_STORAGE_NOT_AVAILABLE, "no memory for a message"),
                         failure);
    }
    amqp::descriptorToMessage(
        *md, replyTo.empty() ? std::string() : amqp::queueAddress(definition, replyTo),
        definition.form, message, typedCorrelation ? &correlation : nullptr, &extras);
    MQLONG reason =
        connection.broker->put(&sender, message, static_cast<const unsigned char *>(buffer), length,
                               definition.settleTimeoutMs);
    pn_message_free(message);
    if (reason == MQRC_NONE)
        return MQRC_NONE;
    util::Status why = amqp::brokerFailure(*connection.broker, definition, reason,
                                           amqp::LinkUse::SEND, sender.address);
    // The message went, and its answer did not come: it may be there.  A
    // connection lost before anything went is worth another try.
    if (reason == MQRC_CONNECTION_BROKEN && connection.broker->transferBegun())
        why = util::Status(util::Status::IN_DOUBT, why.cause()).withReason(reason);
    return toFailure(why, failure);
}

MQLONG closeBroker(void *state, void *queueState, BrenquilFailure *failure)
{
    Connection &connection = *static_cast<Connection *>(state);
    std::unique_ptr<Sender> sender(static_cast<Sender *>(queueState));
    connection.broker->closeSender(sender.get());
    if (connection.broker->broken()) {
        return toFailure(
            amqp::brokerFailure(*connection.broker, connection.definition, MQRC_CONNECTION_BROKEN),
            failure);
    }
    return MQRC_NONE;
}

void disconnectBroker(void *state)
{
    auto *connection = static_cast<Connection *>(state);
    connection->broker->leave();
    delete connection;
}

// A typed correlation-id (typed_id.h), properties and a content type come
// through a message handle, and a broker's own queue name through an object
// string.
const BrenquilProvider AMQP_PROVIDER = {BRENQUIL_PROVIDER_VERSION,
                                        'A',
                                        1,
                                        1,
                                        connectBroker,
                                        openBroker,
                                        attributesBroker,
                                        putBroker,
                                        closeBroker,
                                        disconnectBroker};

} // namespace

// The plugin's entry point: C linkage keeps the symbol's name unmangled and default visibility
// exports it. The table it returns is static, so the caller must not free it.
extern "C" __attribute__((visibility("default"))) const BrenquilProvider *brenquil_provider()
{
    return &AMQP_PROVIDER;
}
