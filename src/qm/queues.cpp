// Commands on queues: define, depth, delete QMGR QUEUE, and the queues in a
// manager's list.
#include "qm/qm.h"
#include "util/number.h"

#include <cstdio>
#include <string>
#include <vector>

using localqm::Status;

namespace qm {

namespace {

// The messages moved aside as damaged, which depth leaves out.
Status countDamaged(localqm::Queue &queue, long long *count)
{
    std::vector<std::string> names;
    Status status = localqm::listDamaged(queue, &names);
    *count = static_cast<long long>(names.size());
    return status;
}

} // namespace

bool findQueue(const std::string &manager, const std::string &queue, localqm::Queue *opened,
               int *status)
{
    localqm::Manager owner;
    if (!findManager(manager, &owner, status) || !checkName(queue, "queue", status))
        return false;
    Status found = localqm::openQueue(owner, queue, true, opened);
    if (found == Status::NO_ACCESS) {
        *opened = localqm::Queue();
        found = localqm::openQueue(owner, queue, false, opened);
    }
    if (found == Status::OK)
        return true;
    *status = failure(
        "queue " + queue + " on " + manager + ": " +
        (found == Status::NOT_FOUND ? std::string("no such queue") : localqm::statusText(found)));
    return false;
}

// The two names of a command on one queue, and no options.
bool findQueueArguments(const Command &command, const std::vector<std::string> &args,
                        localqm::Queue *queue, int *status)
{
    Arguments parsed;
    return splitArguments(command, args, {}, {}, 2, 0, &parsed, status) &&
           findQueue(parsed.names[0], parsed.names[1], queue, status);
}

int runDefine(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    if (!splitArguments(
            self, args,
            {"max-msg-length", "max-depth", "put", "default-priority", "default-persistence"},
            {"force"}, 2, 0, &parsed, &status))
        return status;
    localqm::Manager manager;
    if (!findManager(parsed.names[0], &manager, &status) ||
        !checkName(parsed.names[1], "queue", &status))
        return status;

    // An existing queue keeps the attributes that are not given again.
    // (A damaged one, none: its new queue.conf starts from the defaults.)
    localqm::QueueConfig config;
    localqm::FileHandle existing;
    if (localqm::openQueueFolder(manager, parsed.names[1], &existing, &config) != Status::OK)
        config = localqm::QueueConfig();
    config.name = parsed.names[1];
    bool force = false;
    for (const auto &option : parsed.options) {
        const std::string &key = option.first;
        const std::string &value = option.second;
        long long number = 0;
        if (key == "force") {
            force = true;
        } else if (key == "max-msg-length") {
            if (!util::parseNumber(value, 0, localqm::MAX_MSG_LENGTH_LIMIT, &config.maxMsgLength))
                return usageError(self, "--max-msg-length takes a number from 0 to 104857600");
        } else if (key == "max-depth") {
            if (!util::parseNumber(value, 0, 999999999, &config.maxDepth))
                return usageError(self, "--max-depth takes a number from 0 to 999999999");
        } else if (key == "put") {
            if (value != "enabled" && value != "disabled")
                return usageError(self, "--put takes enabled or disabled");
            config.putEnabled = value == "enabled";
        } else if (key == "default-priority") {
            if (!util::parseNumber(value, 0, 9, &number))
                return usageError(self, "--default-priority takes a number from 0 to 9");
            config.defaultPriority = static_cast<int>(number);
        } else {
            if (value != "yes" && value != "no")
                return usageError(self, "--default-persistence takes yes or no");
            config.defaultPersistence = value == "yes" ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
        }
    }
    bool created = false;
    long long held = 0;
    Status defined = localqm::defineQueue(manager, config, force, &created, &held);
    if (defined == Status::EXISTS) {
        return failure("queue " + config.name + " is damaged and holds " + std::to_string(held) +
                       (held == 1 ? " message" : " messages") +
                       ": give --force to write its queue.conf anew (the messages stay)");
    }
    if (defined != Status::OK) {
        return failure("cannot define queue " + config.name + " on " + manager.config.name + ": " +
                       localqm::statusText(defined));
    }
    printf("Queue %s %s on queue manager %s.\n", config.name.c_str(),
           created ? "defined" : "changed", manager.config.name.c_str());
    // A queue manager allows this too; it is the puts that find the lower
    // bound, so it is said now rather than at the first refused put.
    if (config.maxMsgLength > manager.config.maxMsgLength) {
        printf("Puts to it are bounded by the queue manager's maximum message length, "
               "%lld bytes (reason 2031 above it).\n",
               manager.config.maxMsgLength);
    }
    return 0;
}

int runDepth(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    localqm::Queue queue;
    if (!splitArguments(self, args, {}, {"damaged"}, 2, 0, &parsed, &status) ||
        !findQueue(parsed.names[0], parsed.names[1], &queue, &status))
        return status;
    // One bare number either way, for scripts.
    long long depth = 0;
    Status counted = parsed.options.empty() ? localqm::countMessages(queue, &depth)
                                            : countDamaged(queue, &depth);
    if (counted != Status::OK)
        return failure("cannot count messages: " + std::string(localqm::statusText(counted)));
    printf("%lld\n", depth);
    return 0;
}

// delete QMGR QUEUE: refused while the queue holds messages, unless forced.
int deleteOneQueue(const std::string &managerName, const std::string &queue, bool force)
{
    int status = 0;
    long long removed = 0;
    localqm::Manager manager;
    if (!findManager(managerName, &manager, &status) || !checkName(queue, "queue", &status))
        return status;
    Status deleted = localqm::deleteQueue(manager, queue, force, &removed);
    if (deleted == Status::EXISTS) {
        return failure("queue " + queue + " holds " + std::to_string(removed) +
                       (removed == 1 ? " message" : " messages") +
                       ": give --force to delete them with it");
    }
    if (deleted != Status::OK) {
        return failure("cannot delete queue " + queue + ": " +
                       (deleted == Status::NOT_FOUND ? std::string("no such queue")
                                                     : localqm::statusText(deleted)));
    }
    printf("Queue %s deleted from queue manager %s; %lld message%s removed.\n", queue.c_str(),
           managerName.c_str(), removed, removed == 1 ? "" : "s");
    return 0;
}

// The queues of a manager, one line each, for list QMGR.
int printQueues(const std::string &managerName, bool namesOnly)
{
    int status = 0;
    localqm::Manager manager;
    if (!findManager(managerName, &manager, &status))
        return status;
    std::vector<localqm::Entry> entries;
    Status listed = localqm::listQueues(manager.folder.get(), &entries);
    if (listed != Status::OK) {
        return failure("cannot list queues of " + manager.config.name + ": " +
                       localqm::statusText(listed));
    }
    for (const localqm::Entry &entry : entries) {
        if (namesOnly) {
            if (entry.state == localqm::EntryState::OK)
                printf("%s\n", entry.name.c_str());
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
        if (counted != Status::OK) {
            // A lock held by someone else is no damage.
            printf("%-48s %s\n", entry.name.c_str(),
                   counted == Status::TIMED_OUT ? localqm::statusText(counted) : "damaged");
            continue;
        }
        const localqm::QueueConfig &config = queue.config;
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
