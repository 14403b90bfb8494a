// The five MQI calls, served by the local queue manager's store.  A call
// that finds something wrong gives the reason code a queue manager gives
// for it and changes nothing.
#include "localqm/local_mqi.h"

#include "localqm/layout.h"
#include "localqm/queue.h"
#include "mqi/mqi.h"
#include "mqirules/call_rules.h"
#include "mqirules/names.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using localqm::Status;
using mqirules::FieldName;

struct OpenQueue {
    bool open = false;
    std::string managerName;
    localqm::Queue queue;
};

// The manager's root and folder are the dispatch's, open until the
// disconnect.
struct Connection {
    int rootFd = -1;
    localqm::Manager manager;
    std::vector<OpenQueue> queues; // object handle = index + 1
};

MQLONG reasonForStore(Status status)
{
    switch (status) {
    case Status::OK:
        return MQRC_NONE;
    case Status::NO_ACCESS:
        return MQRC_NOT_AUTHORIZED;
    case Status::QUEUE_FULL:
        return MQRC_Q_FULL;
    case Status::NO_SPACE:
        return MQRC_Q_SPACE_NOT_AVAILABLE;
    default:
        // TIMED_OUT among them: the queue's lock, a resource of the queue
        // manager, not to be had within its bound; the call may be made again.
        return MQRC_RESOURCE_PROBLEM;
    }
}

OpenQueue *openQueueOf(Connection &connection, MQHOBJ hobj)
{
    if (hobj < 1 || static_cast<size_t>(hobj) > connection.queues.size())
        return nullptr;
    OpenQueue &queue = connection.queues[static_cast<size_t>(hobj) - 1];
    return queue.open ? &queue : nullptr;
}

} // namespace

namespace {

using mqirules::fail;
using mqirules::setResult;

void connectLocal(const BrenquilManager *resolved, void **state, PMQLONG pCompCode, PMQLONG pReason)
{
    localqm::Settings settings;
    for (size_t i = 0; i < resolved->settingCount; i++)
        settings.lines.push_back({resolved->settings[i].key, resolved->settings[i].value});
    auto *connection = new Connection;
    connection->rootFd = resolved->rootFd;
    localqm::Manager &manager = connection->manager;
    manager.folder.reset(dup(resolved->folderFd));
    manager.name = resolved->name;
    manager.access = localqm::accessOfFolder(resolved->folderFd);
    Status status = manager.folder.valid() ? Status::OK : localqm::statusFromErrno(errno);
    if (status == Status::OK && !localqm::readLocalConfig(manager.name, settings, &manager.config))
        status = Status::DAMAGED;
    if (status == Status::OK && faccessat(manager.folder.get(), ".", R_OK | X_OK, AT_EACCESS) != 0)
        status = localqm::statusFromErrno(errno);
    MQLONG refused = status == Status::OK          ? MQRC_NONE
                     : status == Status::NO_ACCESS ? MQRC_NOT_AUTHORIZED
                                                   : MQRC_RESOURCE_PROBLEM;
    if (refused == MQRC_NONE && !manager.config.running)
        refused = MQRC_Q_MGR_NOT_AVAILABLE;
    if (refused != MQRC_NONE) {
        delete connection;
        fail(pCompCode, pReason, refused);
        return;
    }
    manager.settings = settings;
    *state = connection;
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

void openLocal(void *state, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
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
    if (!managerGiven)
        managerName = connection.manager.config.name;

    // Another manager of the same root: its queue, as if a channel
    // carried the message there.
    localqm::Manager remote;
    const localqm::Manager *owner = &connection.manager;
    if (managerName != connection.manager.config.name) {
        Status status = localqm::openManager(connection.rootFd, managerName, &remote);
        if (status == Status::OK && !remote.isLocal())
            status = Status::NOT_FOUND;
        if (status != Status::OK) {
            fail(pCompCode, pReason,
                 status == Status::NO_ACCESS   ? MQRC_NOT_AUTHORIZED
                 : status == Status::NOT_FOUND ? MQRC_UNKNOWN_REMOTE_Q_MGR
                                               : MQRC_RESOURCE_PROBLEM);
            return;
        }
        owner = &remote;
    }

    OpenQueue opened;
    Status status = localqm::openQueue(*owner, queueName, true, &opened.queue);
    if (status != Status::OK) {
        fail(pCompCode, pReason,
             status == Status::NO_ACCESS   ? MQRC_NOT_AUTHORIZED
             : status == Status::NOT_FOUND ? MQRC_UNKNOWN_OBJECT_NAME
                                           : MQRC_RESOURCE_PROBLEM);
        return;
    }

    opened.open = true;
    opened.managerName = managerName;
    connection.queues.push_back(std::move(opened));
    *pHobj = static_cast<MQHOBJ>(connection.queues.size());
    if (od->Version >= MQOD_VERSION_3) {
        mqirules::nameToField(queueName, od->ResolvedQName, MQ_Q_NAME_LENGTH);
        mqirules::nameToField(managerName, od->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH);
    }
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

void putLocal(void *state, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts, MQLONG BufferLength,
              PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason)
{
    Connection &connection = *static_cast<Connection *>(state);
    OpenQueue *target = openQueueOf(connection, Hobj);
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
    // A message handle carries what a message file has no place for (a
    // broker's typed correlation-id): stored without it, the message would
    // be another than the one put.
    if (pmo->Version >= MQPMO_VERSION_3 && pmo->OriginalMsgHandle != MQHM_NONE) {
        fail(pCompCode, pReason, MQRC_PMO_ERROR);
        return;
    }
    if (BufferLength > connection.manager.config.maxMsgLength) {
        fail(pCompCode, pReason, MQRC_MSG_TOO_BIG_FOR_Q_MGR);
        return;
    }
    localqm::QueueConfig queue;
    Status status = localqm::readQueueConfig(target->queue.folder.get(), &queue);
    if (status != Status::OK) {
        fail(pCompCode, pReason,
             status == Status::NOT_FOUND ? MQRC_UNKNOWN_OBJECT_NAME : reasonForStore(status));
        return;
    }
    if (BufferLength > queue.maxMsgLength) {
        fail(pCompCode, pReason, MQRC_MSG_TOO_BIG_FOR_Q);
        return;
    }
    if (!queue.putEnabled) {
        fail(pCompCode, pReason, MQRC_PUT_INHIBITED);
        return;
    }

    // What is stored: the caller's descriptor (its version's part), with
    // the queue's defaults resolved and the context this put gives it.
    MQMD stored = MQMD_DEFAULT;
    memcpy(&stored, md, mqirules::messageDescriptorLength(md->Version));
    stored.Version = MQMD_VERSION_2;
    if (stored.Priority == MQPRI_PRIORITY_AS_Q_DEF)
        stored.Priority = queue.defaultPriority;
    if (stored.Persistence == MQPER_PERSISTENCE_AS_Q_DEF)
        stored.Persistence = queue.defaultPersistence;
    if (stored.CodedCharSetId == MQCCSI_Q_MGR)
        stored.CodedCharSetId = connection.manager.config.ccsid;
    if ((pmo->Options & MQPMO_NEW_MSG_ID) != 0 ||
        memcmp(stored.MsgId, MQMI_NONE, sizeof stored.MsgId) == 0)
        mqirules::newMessageId(stored.MsgId, 'M');
    if ((pmo->Options & MQPMO_NEW_CORREL_ID) != 0)
        mqirules::newMessageId(stored.CorrelId, 'M');
    std::string replyToManager;
    if (!replyTo.empty() &&
        mqirules::nameFromField(stored.ReplyToQMgr, MQ_Q_MGR_NAME_LENGTH, &replyToManager) ==
            mqirules::FieldName::EMPTY) {
        mqirules::nameToField(connection.manager.config.name, stored.ReplyToQMgr,
                              MQ_Q_MGR_NAME_LENGTH);
    }
    mqirules::setDefaultContext(&stored);

    status = localqm::putMessage(target->queue, queue.maxDepth, stored, pBuffer,
                                 static_cast<size_t>(BufferLength));
    if (status != Status::OK) {
        fail(pCompCode, pReason, reasonForStore(status));
        return;
    }

    // Output fields back to the caller, within its structures' versions.
    memcpy(md->MsgId, stored.MsgId, sizeof md->MsgId);
    memcpy(md->CorrelId, stored.CorrelId, sizeof md->CorrelId);
    memcpy(md->ReplyToQMgr, stored.ReplyToQMgr, sizeof md->ReplyToQMgr);
    memcpy(md->UserIdentifier, stored.UserIdentifier,
           offsetof(MQMD, GroupId) - offsetof(MQMD, UserIdentifier));
    mqirules::nameToField(target->queue.name, pmo->ResolvedQName, MQ_Q_NAME_LENGTH);
    mqirules::nameToField(target->managerName, pmo->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH);
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

void closeLocal(void *state, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason)
{
    Connection &connection = *static_cast<Connection *>(state);
    OpenQueue *queue = pHobj != nullptr ? openQueueOf(connection, *pHobj) : nullptr;
    if (queue == nullptr) {
        fail(pCompCode, pReason, MQRC_HOBJ_ERROR);
        return;
    }
    if (Options != MQCO_NONE) {
        fail(pCompCode, pReason, MQRC_OPTIONS_ERROR);
        return;
    }
    queue->open = false;
    queue->queue = localqm::Queue();
    *pHobj = MQHO_UNUSABLE_HOBJ;
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

void disconnectLocal(void *state, PMQLONG pCompCode, PMQLONG pReason)
{
    delete static_cast<Connection *>(state);
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

} // namespace

namespace localqm {
const BrenquilProvider LOCAL_PROVIDER = {
    BRENQUIL_PROVIDER_VERSION, connectLocal, openLocal, putLocal, closeLocal, disconnectLocal};
} // namespace localqm
