// The five MQI calls, served by the local queue manager's store.
//
// One connection per process, shared by its threads: each call holds the
// process's lock.  A call that finds something wrong gives the reason code
// a queue manager gives for it and changes nothing.
#include "mqi/mqi.h"
#include "mqirules/provider.h"

#include "localqm/layout.h"
#include "localqm/queue.h"
#include "mqirules/call_rules.h"
#include "mqirules/names.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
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

struct Connection {
    bool active = false;
    MQHCONN handle = MQHC_UNUSABLE_HCONN;
    localqm::FileHandle root;
    localqm::Manager manager;
    std::vector<OpenQueue> queues; // object handle = index + 1
};

Connection connection;
MQHCONN lastConnectionHandle = 0;
std::mutex callLock;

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

bool isConnection(MQHCONN hconn)
{
    return connection.active && hconn == connection.handle;
}

OpenQueue *openQueueOf(MQHOBJ hobj)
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

// The dispatch has read the name from its field; an empty one stands for
// the default manager.
void connectLocal(const char *managerName, const char *rootFolder, PMQHCONN pHconn,
                  PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(callLock);
    if (connection.active) {
        if (pHconn != nullptr)
            *pHconn = connection.handle;
        setResult(pCompCode, pReason, MQCC_WARNING, MQRC_ALREADY_CONNECTED);
        return;
    }
    if (pHconn == nullptr || managerName == nullptr || rootFolder == nullptr) {
        fail(pCompCode, pReason, pHconn == nullptr ? MQRC_HCONN_ERROR : MQRC_Q_MGR_NAME_ERROR);
        return;
    }
    *pHconn = MQHC_UNUSABLE_HCONN;

    std::string root = rootFolder;
    std::string name = managerName;
    localqm::FileHandle rootFd;
    Status status = localqm::openRoot(root, false, &rootFd);
    if (status == Status::OK && name.empty()) {
        status = localqm::readDefaultManager(rootFd.get(), &name);
        if (status == Status::NOT_FOUND || status == Status::DAMAGED)
            status = Status::INVALID; // no default manager
    }
    localqm::Manager manager;
    if (status == Status::OK)
        status = localqm::openManager(rootFd.get(), name, &manager);
    if (status == Status::OK && faccessat(manager.folder.get(), ".", R_OK | X_OK, AT_EACCESS) != 0)
        status = localqm::statusFromErrno(errno);
    if (status == Status::NO_ACCESS) {
        fail(pCompCode, pReason, MQRC_NOT_AUTHORIZED);
        return;
    }
    if (status == Status::NOT_FOUND || status == Status::INVALID) {
        fail(pCompCode, pReason, MQRC_Q_MGR_NAME_ERROR);
        return;
    }
    if (status != Status::OK || manager.config.type != "local") {
        fail(pCompCode, pReason, MQRC_RESOURCE_PROBLEM);
        return;
    }
    if (!manager.config.running) {
        fail(pCompCode, pReason, MQRC_Q_MGR_NOT_AVAILABLE);
        return;
    }

    connection.active = true;
    connection.handle = ++lastConnectionHandle;
    connection.root = std::move(rootFd);
    connection.manager = std::move(manager);
    connection.queues.clear();
    *pHconn = connection.handle;
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

void openLocal(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
               PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(callLock);
    if (!isConnection(Hconn)) {
        fail(pCompCode, pReason, MQRC_HCONN_ERROR);
        return;
    }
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
        Status status = localqm::openManager(connection.root.get(), managerName, &remote);
        if (status == Status::OK && remote.config.type != "local")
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

void putLocal(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
              MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(callLock);
    if (!isConnection(Hconn)) {
        fail(pCompCode, pReason, MQRC_HCONN_ERROR);
        return;
    }
    OpenQueue *target = openQueueOf(Hobj);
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

void closeLocal(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(callLock);
    if (!isConnection(Hconn)) {
        fail(pCompCode, pReason, MQRC_HCONN_ERROR);
        return;
    }
    OpenQueue *queue = pHobj != nullptr ? openQueueOf(*pHobj) : nullptr;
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

void disconnectLocal(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason)
{
    std::lock_guard<std::mutex> guard(callLock);
    if (pHconn == nullptr || !isConnection(*pHconn)) {
        fail(pCompCode, pReason, MQRC_HCONN_ERROR);
        return;
    }
    connection.queues.clear();
    connection.root.reset();
    connection.manager = localqm::Manager();
    connection.active = false;
    connection.handle = MQHC_UNUSABLE_HCONN;
    *pHconn = MQHC_UNUSABLE_HCONN;
    setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
}

} // namespace

namespace localqm {
const BrenquilProvider LOCAL_PROVIDER = {
    BRENQUIL_PROVIDER_VERSION, connectLocal, openLocal, putLocal, closeLocal, disconnectLocal};
} // namespace localqm
