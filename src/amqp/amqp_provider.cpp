// The MQI calls served by an AMQP 1.0 broker: the plugin the dispatch
// loads for a broker definition, on the client of client.h.  A put
// reports success only once the broker has settled the delivery as
// accepted; anything else, or silence, is never 0.
#include "amqp/client.h"
#include "amqp/definition.h"
#include "amqp/message_map.h"
#include "amqp/typed_id.h"
#include "mqirules/call_rules.h"
#include "mqirules/names.h"
#include "mqirules/provider.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using mqirules::fail;
using mqirules::setResult;

struct Sender : amqp::Sender {
    bool open = false;
    std::string queue;
};

struct Connection {
    amqp::Definition definition;
    std::unique_ptr<amqp::Client> broker;
    std::vector<Sender> senders; // object handle = index + 1
};

Sender *senderOf(Connection &connection, MQHOBJ hobj)
{
    if (hobj < 1 || static_cast<size_t>(hobj) > connection.senders.size())
        return nullptr;
    Sender &sender = connection.senders[static_cast<size_t>(hobj) - 1];
    return sender.open ? &sender : nullptr;
}

void connectBroker(const BrenquilManager *manager, void **state, PMQLONG pCompCode, PMQLONG pReason)
{
    amqp::Definition definition;
    std::string problem;
    if (!amqp::readDefinition(manager->settings, manager->settingCount, &definition, &problem)) {
        fail(pCompCode, pReason, MQRC_CHANNEL_CONFIG_ERROR);
        return;
    }
    std::string password;
    if (!definition.passwordFile.empty() &&
        amqp::readPasswordFile(definition.passwordFile, &password) != amqp::SecretStatus::OK) {
        fail(pCompCode, pReason, MQRC_NOT_AUTHORIZED);
        return;
    }

    auto broker = std::make_unique<amqp::Client>();
    MQLONG reason = broker->connect(definition, password, amqp::Traffic::SENDING);
    explicit_bzero(password.data(), password.size());
    if (reason != MQRC_NONE) {
        fail(pCompCode, pReason, reason);
        return;
    }
    auto *connection = new Connection;
    connection->definition = definition;
    connection->broker = std::move(broker);
    *state = connection;
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

void openBroker(void *state, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
                PMQLONG pReason)
{
    Connection &connection = *static_cast<Connection *>(state);
    std::string queueName;
    std::string managerName;
    bool managerGiven = false;
    MQLONG problem =
        mqirules::openProblem(pObjDesc, Options, pHobj, &queueName, &managerName, &managerGiven);
    if (problem != MQRC_NONE) {
        fail(pCompCode, pReason, problem);
        return;
    }
    MQOD *od = static_cast<MQOD *>(pObjDesc);
    const amqp::Definition &definition = connection.definition;
    // A broker reaches no other manager.
    if (managerGiven && managerName != definition.name) {
        fail(pCompCode, pReason, MQRC_UNKNOWN_REMOTE_Q_MGR);
        return;
    }
    Sender sender;
    sender.queue = queueName;
    std::string address = amqp::brokerAddress(definition.address, queueName);
    MQLONG reason = connection.broker->openSender(&sender, address, definition.connectTimeoutMs);
    if (reason != MQRC_NONE) {
        fail(pCompCode, pReason, reason);
        return;
    }
    sender.open = true;
    connection.senders.push_back(sender);
    *pHobj = static_cast<MQHOBJ>(connection.senders.size());
    if (od->Version >= MQOD_VERSION_3) {
        mqirules::nameToField(queueName, od->ResolvedQName, MQ_Q_NAME_LENGTH);
        mqirules::nameToField(definition.name, od->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH);
    }
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

void putBroker(void *state, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts, MQLONG BufferLength,
               PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason)
{
    Connection &connection = *static_cast<Connection *>(state);
    Sender *target = senderOf(connection, Hobj);
    if (target == nullptr) {
        fail(pCompCode, pReason, MQRC_HOBJ_ERROR);
        return;
    }
    std::string replyTo;
    MQLONG problem = mqirules::putProblem(pMsgDesc, pPutMsgOpts, BufferLength, pBuffer, &replyTo);
    if (problem != MQRC_NONE) {
        fail(pCompCode, pReason, problem);
        return;
    }
    MQMD *md = static_cast<MQMD *>(pMsgDesc);
    MQPMO *pmo = static_cast<MQPMO *>(pPutMsgOpts);
    amqp::TypedId correlation;
    bool typedCorrelation = false;
    problem = amqp::typedCorrelationOf(pmo, &correlation, &typedCorrelation);
    if (problem != MQRC_NONE) {
        fail(pCompCode, pReason, problem);
        return;
    }
    const amqp::Definition &definition = connection.definition;
    if (BufferLength > definition.maxMsgLength) {
        fail(pCompCode, pReason, MQRC_MSG_TOO_BIG_FOR_Q_MGR);
        return;
    }

    MQMD sent = MQMD_DEFAULT;
    memcpy(&sent, md, mqirules::messageDescriptorLength(md->Version));
    sent.Version = MQMD_VERSION_2;
    if (sent.Priority == MQPRI_PRIORITY_AS_Q_DEF)
        sent.Priority = definition.defaultPriority;
    if (sent.Persistence == MQPER_PERSISTENCE_AS_Q_DEF)
        sent.Persistence = definition.defaultPersistent ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    if (sent.CodedCharSetId == MQCCSI_Q_MGR)
        sent.CodedCharSetId = definition.ccsid;
    if ((pmo->Options & MQPMO_NEW_MSG_ID) != 0 ||
        memcmp(sent.MsgId, MQMI_NONE, sizeof sent.MsgId) == 0)
        mqirules::newMessageId(sent.MsgId, 'A');
    if ((pmo->Options & MQPMO_NEW_CORREL_ID) != 0)
        mqirules::newMessageId(sent.CorrelId, 'A');
    // The caller gets back what get shows of a typed one.
    if (typedCorrelation)
        amqp::idToField(correlation, sent.CorrelId);
    std::string replyToManager;
    if (!replyTo.empty() && mqirules::nameFromField(sent.ReplyToQMgr, MQ_Q_MGR_NAME_LENGTH,
                                                    &replyToManager) == mqirules::FieldName::EMPTY)
        mqirules::nameToField(definition.name, sent.ReplyToQMgr, MQ_Q_MGR_NAME_LENGTH);
    mqirules::setDefaultContext(&sent);

    pn_message_t *message = pn_message();
    if (message == nullptr) {
        fail(pCompCode, pReason, MQRC_STORAGE_NOT_AVAILABLE);
        return;
    }
    amqp::descriptorToMessage(
        sent, replyTo.empty() ? std::string() : amqp::brokerAddress(definition.address, replyTo),
        definition.form, message, typedCorrelation ? &correlation : nullptr);
    MQLONG reason =
        connection.broker->put(target, message, static_cast<unsigned char *>(pBuffer),
                               static_cast<size_t>(BufferLength), definition.settleTimeoutMs);
    pn_message_free(message);
    if (reason != MQRC_NONE) {
        fail(pCompCode, pReason, reason);
        return;
    }
    memcpy(md->MsgId, sent.MsgId, sizeof md->MsgId);
    memcpy(md->CorrelId, sent.CorrelId, sizeof md->CorrelId);
    memcpy(md->ReplyToQMgr, sent.ReplyToQMgr, sizeof md->ReplyToQMgr);
    memcpy(md->UserIdentifier, sent.UserIdentifier,
           offsetof(MQMD, GroupId) - offsetof(MQMD, UserIdentifier));
    mqirules::nameToField(target->queue, pmo->ResolvedQName, MQ_Q_NAME_LENGTH);
    mqirules::nameToField(definition.name, pmo->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH);
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

void closeBroker(void *state, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason)
{
    Connection &connection = *static_cast<Connection *>(state);
    Sender *sender = pHobj != nullptr ? senderOf(connection, *pHobj) : nullptr;
    if (sender == nullptr) {
        fail(pCompCode, pReason, MQRC_HOBJ_ERROR);
        return;
    }
    if (Options != MQCO_NONE) {
        fail(pCompCode, pReason, MQRC_OPTIONS_ERROR);
        return;
    }
    connection.broker->closeSender(sender);
    sender->open = false;
    *pHobj = MQHO_UNUSABLE_HOBJ;
    if (connection.broker->broken()) {
        fail(pCompCode, pReason, MQRC_CONNECTION_BROKEN);
        return;
    }
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

void disconnectBroker(void *state, PMQLONG pCompCode, PMQLONG pReason)
{
    auto *connection = static_cast<Connection *>(state);
    connection->broker->shutDown(true);
    delete connection;
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

const BrenquilProvider AMQP_PROVIDER = {
    BRENQUIL_PROVIDER_VERSION, connectBroker, openBroker, putBroker, closeBroker, disconnectBroker};

} // namespace

extern "C" __attribute__((visibility("default"))) const BrenquilProvider *brenquil_provider()
{
    return &AMQP_PROVIDER;
}
