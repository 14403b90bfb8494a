// Commands on the queues of a local manager: define, depth, delete QMGR
// QUEUE, and list QMGR.
#include "qm/encodings.h"
#include "qm/qm.h"

#include <cstdio>
#include <string>
#include <vector>

using util::Status;

namespace qm {

bool findQueue(const registry::Manager &manager, const std::string &queue, localqm::Queue *opened,
               int *status)
{
    Status found = localqm::openQueue(manager, queue, true, opened);
    if (found == Status::NO_ACCESS) {
        *opened = localqm::Queue();
        found = localqm::openQueue(manager, queue, false, opened);
    }
    if (found == Status::OK)
        return true;
    if (found == Status::NOT_FOUND)
        found = Status(Status::NOT_FOUND, "no such queue");
    *status = failure("queue " + queue + " on " + manager.name, found);
    return false;
}

namespace {

// The messages moved aside as damaged, which depth leaves out.
Status countDamaged(localqm::Queue &queue, long long *count)
{
    std::vector<std::string> names;
    // The count is set even when the listing fails, from whatever names it had gathered, so a
    // caller must look at the status before using it.
    Status status = localqm::listDamaged(queue, &names);
    *count = static_cast<long long>(names.size());
    return status;
}

// Compares the five attributes that define can set, and not the name. An attribute added to define
// must be added here too, or changing it alone would be reported as unchanged and never written.
bool sameAttributes(const localqm::QueueConfig &a, const localqm::QueueConfig &b)
{
    return a.maxMsgLength == b.maxMsgLength && a.maxDepth == b.maxDepth &&
           a.putEnabled == b.putEnabled && a.defaultPriority == b.defaultPriority &&
           a.defaultPersistence == b.defaultPersistence;
}

} // namespace

void applyQueueOptions(const Invocation &invocation, localqm::QueueConfig *config)
{
    config->maxMsgLength = invocation.number(OptionName::MAX_MSG_LENGTH, config->maxMsgLength);
    config->maxDepth = invocation.number(OptionName::MAX_DEPTH, config->maxDepth);
    if (invocation.has(OptionName::PUT))
        config->putEnabled = invocation.text(OptionName::PUT) == "enabled";
    config->defaultPriority =
        static_cast<int>(invocation.number(OptionName::DEFAULT_PRIORITY, config->defaultPriority));
    if (invocation.has(OptionName::DEFAULT_PERSISTENCE)) {
        config->defaultPersistence = invocation.text(OptionName::DEFAULT_PERSISTENCE) == "yes"
                                         ? MQPER_PERSISTENT
                                         : MQPER_NOT_PERSISTENT;
    }
}

int runDefine(Invocation &invocation)
{
    const registry::Manager &manager = invocation.manager;
    const std::string &name = invocation.operands[1];
    // An existing queue keeps the attributes that are not given again.
    // (A damaged one, none: its new queue.conf starts from the defaults.)
    localqm::QueueConfig existing;
    util::FileHandle existingFd;
    bool exists = localqm::openQueueFolder(manager, name, &existingFd, &existing) == Status::OK &&
                  existing.damage.empty();
    localqm::QueueConfig config = exists ? existing : localqm::QueueConfig();
    config.name = name;
    applyQueueOptions(invocation, &config);
    bool created = false;
    bool unchanged = exists && sameAttributes(config, existing);
    if (unchanged) {
        printf("Queue %s unchanged on queue manager %s.\n", name.c_str(), manager.name.c_str());
    } else {
        long long held = 0;
        Status defined = localqm::defineQueue(manager, config, invocation.has(OptionName::FORCE),
                                              &created, &held);
        if (defined == Status::EXISTS) {
            return failure("queue " + name + " is damaged and holds " + std::to_string(held) +
                           (held == 1 ? " message" : " messages") +
                           ": give --force to write its queue.conf anew (the messages stay)");
        }
        if (defined != Status::OK)
            return failure("cannot define queue " + name + " on " + manager.name, defined);
        printf("Queue %s %s on queue manager %s.\n", name.c_str(), created ? "defined" : "changed",
               manager.name.c_str());
    }
    // The limit is said now, with how to raise it, rather than found by
    // the first put that is refused.  A queue manager allows a queue a
    // longer one than its own; then the manager's bounds the puts.
    // Said of a queue made, or of a limit given, not of a queue whose puts
    // were turned off.
    bool limitNews = !unchanged && (created || invocation.has(OptionName::MAX_MSG_LENGTH));
    long long managerLimit = localqm::configOf(manager).maxMsgLength;
    if (config.maxMsgLength > managerLimit) {
        printf("Puts to it are bounded by the queue manager's maximum message length, "
               "%lld bytes (reason 2031 above it).\n",
               managerLimit);
    } else if (config.maxMsgLength == managerLimit && limitNews) {
        printf("Its messages may be up to %lld bytes long, the queue manager's maximum (reason "
               "2031 above that).\n",
               managerLimit);
    } else if (limitNews) {
        printf("Its messages may be up to %lld bytes long (reason 2030 above that); "
               "--max-msg-length raises it up to the queue manager's %lld.\n",
               config.maxMsgLength, managerLimit);
    }
    return 0;
}

int runDepth(Invocation &invocation)
{
    int status = 0;
    localqm::Queue queue;
    if (!findQueue(invocation.manager, invocation.operands[1], &queue, &status))
        return status;
    // One bare number either way, for scripts.
    long long depth = 0;
    Status counted = invocation.has(OptionName::DAMAGED) ? countDamaged(queue, &depth)
                                                         : localqm::countMessages(queue, &depth);
    if (counted != Status::OK)
        return failure("cannot count messages", counted);
    printf("%lld\n", depth);
    return 0;
}

// delete QMGR QUEUE: refused while the queue holds messages, unless forced.
int deleteOneQueue(const registry::Manager &manager, const std::string &queue, bool force)
{
    long long removed = 0;
    Status deleted = localqm::deleteQueue(manager, queue, force, &removed);
    if (deleted == Status::EXISTS) {
        return failure("queue " + queue + " holds " + std::to_string(removed) +
                       (removed == 1 ? " message" : " messages") +
                       ": give --force to delete them with it");
    }
    if (deleted == Status::NOT_FOUND)
        deleted = Status(Status::NOT_FOUND, "no such queue");
    if (deleted != Status::OK)
        return failure("cannot delete queue " + queue, deleted);
    printf("Queue %s deleted from queue manager %s; %lld message%s removed.\n", queue.c_str(),
           manager.name.c_str(), removed, removed == 1 ? "" : "s");
    return 0;
}

// list QMGR of a local manager: its queues, one line each.
int runListQueues(Invocation &invocation)
{
    const registry::Manager &manager = invocation.manager;
    bool namesOnly = invocation.has(OptionName::NAMES);
    bool json = invocation.has(OptionName::JSON);
    std::vector<store::Entry> entries;
    Status listed = localqm::listQueues(manager.folder.get(), &entries);
    if (listed != Status::OK)
        return failure("cannot list queues of " + manager.name, listed);
    if (namesOnly) {
        for (const std::string &name : wholeNames(entries))
            printf("%s\n", name.c_str());
        return 0;
    }
    for (const store::Entry &entry : entries) {
        if (json && entry.state != store::EntryState::OK) {
            printEntryJson(entry);
            continue;
        }
        if (printIfNotWhole(entry))
            continue;
        localqm::Queue queue;
        long long depth = 0;
        Status opened = localqm::openQueue(manager, entry.name, true, &queue);
        if (opened == Status::NO_ACCESS) {
            queue = localqm::Queue();
            opened = localqm::openQueue(manager, entry.name, false, &queue);
        }
        long long damaged = 0;
        Status counted = opened == Status::OK ? localqm::countMessages(queue, &depth) : opened;
        if (counted == Status::OK)
            counted = countDamaged(queue, &damaged);
        if (counted != Status::OK && json) {
            // A lock held by someone else is no damage.
            printStateJson(entry.name, counted == Status::TIMED_OUT ? "busy" : "damaged",
                           counted.text());
            continue;
        }
        if (counted != Status::OK) {
            // A lock held by someone else is no damage.
            printf("%-48s %s%s\n", entry.name.c_str(),
                   counted == Status::TIMED_OUT ? "" : "damaged: ", counted.text().c_str());
            continue;
        }
        const localqm::QueueConfig &config = queue.config;
        if (json) {
            printf("{\"Name\":%s,\"Depth\":%lld,\"MaxDepth\":%lld,\"MaxMsgLength\":%lld,"
                   "\"Put\":\"%s\",\"DefaultPriority\":%d,\"DefaultPersistence\":\"%s\","
                   "\"Damaged\":%lld}\n",
                   jsonText(entry.name).c_str(), depth, config.maxDepth, config.maxMsgLength,
                   config.putEnabled ? "enabled" : "disabled", config.defaultPriority,
                   config.defaultPersistence == MQPER_PERSISTENT ? "yes" : "no", damaged);
            continue;
        }
        std::string aside = damaged > 0 ? " damaged=" + std::to_string(damaged) : "";
        printf("%-48s depth=%lld max-depth=%lld max-msg-length=%lld put=%s "
               "default-priority=%d default-persistence=%s%s\n",
               entry.name.c_str(), depth, config.maxDepth, config.maxMsgLength,
               config.putEnabled ? "enabled" : "disabled", config.defaultPriority,
               config.defaultPersistence == MQPER_PERSISTENT ? "yes" : "no", aside.c_str());
    }
    return 0;
}

} // namespace qm
