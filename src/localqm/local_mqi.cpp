// The local queue manager as a provider: a queue of the store opened, its
// attributes read once, at MQOPEN, and the message stored.  What the MQI
// itself decides is the dispatch's (mqirules/mqi_calls.h).
#include "localqm/local_mqi.h"

#include "localqm/layout.h"
#include "localqm/local_kind.h"
#include "localqm/queue.h"
#include "mqirules/failure.h"
#include "mqirules/properties.h"
#include "mqirules/reasons.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using mqirules::Object;
using mqirules::toFailure;
using util::Status;

// The manager's root and folder are the dispatch's, open until the
// disconnect.
struct Connection {
    int rootFd = -1;
    registry::Manager manager;
    localqm::ManagerConfig config;
};

struct OpenQueue {
    localqm::Queue queue; // its config as MQOPEN read it
};

MQLONG connectLocal(const BrenquilManager *resolved, void **state, BrenquilFailure *failure)
{
    store::Settings settings;
    for (size_t i = 0; i < resolved->settingCount; i++)
        settings.lines.push_back({resolved->settings[i].key, resolved->settings[i].value});
    auto connection = std::make_unique<Connection>();
    connection->rootFd = resolved->rootFd;
    registry::Manager &manager = connection->manager;
    manager.folder.reset(dup(resolved->folderFd));
    manager.name = resolved->name;
    manager.access = store::accessOfFolder(resolved->folderFd);
    Status status = manager.folder.valid() ? Status() : Status::fromErrno(errno, "dup");
    if (status == Status::OK)
        status = localqm::readLocalConfig(manager.name, settings, &connection->config);
    if (status == Status::OK && faccessat(manager.folder.get(), ".", R_OK | X_OK, AT_EACCESS) != 0)
        status = Status::fromErrno(errno, "the manager's folder");
    if (status == Status::OK && !connection->config.running) {
        status = Status(Status::UNAVAILABLE,
                        "it is stopped (brenquil-qm start " + manager.name + " starts it)");
    }
    if (status != Status::OK)
        return toFailure(status.within("queue manager " + manager.name), failure, Object::MANAGER);
    manager.settings = settings;
    *state = connection.release();
    return MQRC_NONE;
}

MQLONG openLocal(void *state, const char *queueName, const char *ownerName, void **queueState,
                 char *resolvedOwner, BrenquilFailure *failure)
{
    Connection &connection = *static_cast<Connection *>(state);
    std::string owner = ownerName[0] != '\0' ? ownerName : connection.manager.name;
    // Another manager of the same root: its queue, as if a channel
    // carried the message there.
    registry::Manager remote;
    const registry::Manager *holder = &connection.manager;
    if (owner != connection.manager.name) {
        Status status = registry::openManager(connection.rootFd, owner, &remote);
        if (status == Status::OK && !remote.is(localqm::LOCAL_KIND))
            status = Status(Status::NOT_FOUND, "it is no local queue manager");
        if (status != Status::OK) {
            return toFailure(status.within("queue manager " + owner), failure,
                             Object::REMOTE_MANAGER);
        }
        holder = &remote;
    }
    auto opened = std::make_unique<OpenQueue>();
    Status status = localqm::openQueue(*holder, queueName, true, &opened->queue);
    if (status == Status::NOT_FOUND)
        status = Status(Status::NOT_FOUND, "no such queue");
    // Its messages can be got, but nothing put on it as it stands.
    if (status == Status::OK && !opened->queue.config.damage.empty())
        status = Status(Status::DAMAGED, opened->queue.config.damage);
    if (status != Status::OK)
        return toFailure(status, failure);
    snprintf(resolvedOwner, MQ_Q_MGR_NAME_LENGTH + 1, "%s", owner.c_str());
    *queueState = opened.release();
    return MQRC_NONE;
}

MQLONG attributesLocal(void *state, void *queueState, BrenquilQueueAttributes *attributes,
                       BrenquilFailure * /*failure*/)
{
    const localqm::ManagerConfig &manager = static_cast<Connection *>(state)->config;
    // As MQOPEN read them, as a queue manager's object handle keeps them: a
    // define changes what the queues opened after it see.  A deletion is
    // seen by the put itself.
    const localqm::QueueConfig &queue = static_cast<OpenQueue *>(queueState)->queue.config;
    attributes->managerMaxMsgLength = static_cast<MQLONG>(manager.maxMsgLength);
    attributes->queueMaxMsgLength = static_cast<MQLONG>(queue.maxMsgLength);
    attributes->putEnabled = queue.putEnabled ? 1 : 0;
    attributes->defaultPriority = queue.defaultPriority;
    attributes->defaultPersistence = queue.defaultPersistence;
    attributes->ccsid = static_cast<MQLONG>(manager.ccsid);
    return MQRC_NONE;
}

MQLONG putLocal(void * /*state*/, void *queueState, MQMD *md, const MQPMO * /*options*/,
                const BrenquilPutAdditions *additions, const void *buffer, size_t length,
                BrenquilFailure *failure)
{
    OpenQueue &opened = *static_cast<OpenQueue *>(queueState);
    // A message file holds the MQMD's CorrelId alone.
    if (additions != nullptr && additions->correlIdType != 0) {
        return toFailure(mqirules::failureOf(MQRC_PMO_ERROR,
                                             "a correlation-id with an AMQP type: a local queue "
                                             "manager's messages hold the MQMD's CorrelId alone"),
                         failure);
    }
    mqirules::MessageExtras extras;
    if (additions != nullptr)
        extras = mqirules::extrasOf(*additions);
    Status status = localqm::putMessage(opened.queue, opened.queue.config.maxDepth, *md, buffer,
                                        length, extras);
    if (status != Status::OK)
        return toFailure(status, failure);
    return MQRC_NONE;
}

MQLONG closeLocal(void * /*state*/, void *queueState, BrenquilFailure * /*failure*/)
{
    delete static_cast<OpenQueue *>(queueState);
    return MQRC_NONE;
}

void disconnectLocal(void *state)
{
    delete static_cast<Connection *>(state);
}

} // namespace

namespace localqm {
// A message file holds the properties and content type of a message
// handle beside the descriptor and the data; a queue's name is its
// folder's, an MQI name.
const BrenquilProvider LOCAL_PROVIDER = {BRENQUIL_PROVIDER_VERSION,
                                         'M',
                                         1,
                                         0,
                                         connectLocal,
                                         openLocal,
                                         attributesLocal,
                                         putLocal,
                                         closeLocal,
                                         disconnectLocal};
} // namespace localqm
