// Commands on queue managers: create, delete (of a manager or a queue),
// start, stop, list.
#include "qm.h"

#include <cstdio>
#include <string>
#include <vector>

using localqm::Status;

namespace qm {

// The root in use, opened; reports and fails when there is none.
bool findRoot(bool create, std::string *root, localqm::FileHandle *rootFd, int *status)
{
    if (!localqm::rootFolder(root)) {
        *status = failure("no root folder: set BRENQUIL_QM_ROOT (or HOME)");
        return false;
    }
    Status opened = localqm::openRoot(*root, create, rootFd);
    if (opened == Status::OK)
        return true;
    *status = failure(*root + (opened == Status::NOT_FOUND
                                   ? std::string(" does not exist")
                                   : std::string(": ") + localqm::statusText(opened)));
    return false;
}

// Finds a queue manager by name; reports and fails when there is none.
bool findManager(const std::string &name, localqm::Manager *manager, int *status)
{
    std::string root;
    localqm::FileHandle rootFd;
    if (!checkName(name, "queue manager", status) || !findRoot(false, &root, &rootFd, status))
        return false;
    std::string problem;
    Status found = localqm::openManager(rootFd.get(), name, manager, &problem);
    if (found == Status::OK)
        return true;
    *status = failure("queue manager " + name + ": " +
                      (found == Status::NOT_FOUND ? std::string("no such queue manager")
                       : problem.empty()          ? std::string(localqm::statusText(found))
                                                  : "damaged: " + problem));
    return false;
}

int runCreate(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    if (!splitArguments(self, args, {"max-msg-length", "ccsid", "group"}, {"default"}, 1, 0,
                        &parsed, &status))
        return status;
    std::string group;
    localqm::ManagerConfig config;
    config.name = parsed.names[0];
    bool makeDefault = false;
    for (const auto &option : parsed.options) {
        long long number = 0;
        if (option.first == "default") {
            makeDefault = true;
        } else if (option.first == "group") {
            group = option.second;
        } else if (option.first == "ccsid") {
            if (!localqm::parseNumber(option.second, 1, 65535, &number))
                return usageError(self, "--ccsid takes a number from 1 to 65535");
            config.ccsid = static_cast<long>(number);
        } else if (!localqm::parseNumber(option.second, 0, localqm::MAX_MSG_LENGTH_LIMIT,
                                         &config.maxMsgLength)) {
            return usageError(self, "--max-msg-length takes a number from 0 to 104857600");
        }
    }
    if (!checkName(config.name, "queue manager", &status))
        return status;
    std::string root;
    localqm::FileHandle rootFd;
    if (!findRoot(true, &root, &rootFd, &status))
        return status;
    std::string problem;
    Status created = localqm::createManager(rootFd.get(), config, makeDefault, group, &problem);
    if (created != Status::OK) {
        return failure("cannot create queue manager " + config.name + ": " +
                       (problem.empty() ? std::string(localqm::statusText(created)) : problem));
    }
    printf("Queue manager %s created%s; it is running.\n", config.name.c_str(),
           makeDefault ? " as the default" : "");
    return 0;
}

int runDelete(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    if (!splitArguments(self, args, {}, {"force"}, 1, 1, &parsed, &status))
        return status;
    bool force = !parsed.options.empty();
    const std::string &name = parsed.names[0];
    long long removed = 0;
    if (parsed.names.size() == 2) {
        localqm::Manager manager;
        if (!findManager(name, &manager, &status) || !checkName(parsed.names[1], "queue", &status))
            return status;
        Status deleted = localqm::deleteQueue(manager, parsed.names[1], force, &removed);
        if (deleted == Status::EXISTS) {
            return failure("queue " + parsed.names[1] + " holds " + std::to_string(removed) +
                           " messages: give --force to delete them with it");
        }
        if (deleted != Status::OK) {
            return failure("cannot delete queue " + parsed.names[1] + ": " +
                           (deleted == Status::NOT_FOUND ? std::string("no such queue")
                                                         : localqm::statusText(deleted)));
        }
        printf("Queue %s deleted from queue manager %s; %lld message%s removed.\n",
               parsed.names[1].c_str(), name.c_str(), removed, removed == 1 ? "" : "s");
        return 0;
    }
    std::string root;
    localqm::FileHandle rootFd;
    if (!checkName(name, "queue manager", &status) || !findRoot(false, &root, &rootFd, &status))
        return status;
    std::string problem;
    Status deleted = localqm::deleteManager(rootFd.get(), name, force, &removed, &problem);
    if (deleted != Status::OK) {
        return failure("cannot delete queue manager " + name + ": " +
                       (deleted == Status::NOT_FOUND ? std::string("no such queue manager")
                        : problem.empty()            ? std::string(localqm::statusText(deleted))
                                                     : problem));
    }
    printf("Queue manager %s deleted; %lld message%s removed.\n", name.c_str(), removed,
           removed == 1 ? "" : "s");
    return 0;
}

int setRunning(const Command &self, const std::vector<std::string> &args, bool running)
{
    Arguments parsed;
    int status = 0;
    localqm::Manager manager;
    if (!splitArguments(self, args, {}, {}, 1, 0, &parsed, &status) ||
        !findManager(parsed.names[0], &manager, &status))
        return status;
    localqm::ManagerConfig &config = manager.config;
    config.running = running;
    Status written = localqm::writeManagerConfig(manager);
    if (written != Status::OK) {
        return failure("cannot change queue manager " + config.name + ": " +
                       localqm::statusText(written));
    }
    printf("Queue manager %s %s.\n", config.name.c_str(), running ? "started" : "stopped");
    return 0;
}

int runStart(const Command &self, const std::vector<std::string> &args)
{
    return setRunning(self, args, true);
}

int runStop(const Command &self, const std::vector<std::string> &args)
{
    return setRunning(self, args, false);
}

namespace {

const char *entryStateText(localqm::EntryState state)
{
    switch (state) {
    case localqm::EntryState::DAMAGED:
        return "damaged";
    case localqm::EntryState::REMNANT:
        return "remnant";
    case localqm::EntryState::IN_PROGRESS:
        return "in-progress";
    case localqm::EntryState::OK:
        break;
    }
    return "ok";
}

} // namespace

bool printIfNotWhole(const localqm::Entry &entry)
{
    if (entry.state == localqm::EntryState::OK)
        return false;
    printf("%-48s %s: %s\n", entry.name.c_str(), entryStateText(entry.state), entry.detail.c_str());
    return true;
}

int runList(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    // --names, the names alone, is for shell completion.
    if (!splitArguments(self, args, {}, {"names"}, 0, 1, &parsed, &status))
        return status;
    bool namesOnly = !parsed.options.empty();
    if (parsed.names.empty()) {
        std::string root;
        localqm::FileHandle rootFd;
        if (!findRoot(false, &root, &rootFd, &status))
            return status;
        std::vector<localqm::Entry> entries;
        Status listed = localqm::listManagers(rootFd.get(), &entries);
        if (listed != Status::OK)
            return failure("cannot list " + root + ": " + localqm::statusText(listed));
        if (namesOnly) {
            for (const localqm::Entry &entry : entries) {
                if (entry.state == localqm::EntryState::OK)
                    printf("%s\n", entry.name.c_str());
            }
            return 0;
        }
        std::string defaultName;
        localqm::readDefaultManager(rootFd.get(), &defaultName);
        for (const localqm::Entry &entry : entries) {
            localqm::Manager manager;
            if (printIfNotWhole(entry) ||
                localqm::openManager(rootFd.get(), entry.name, &manager) != Status::OK)
                continue;
            const localqm::ManagerConfig &config = manager.config;
            if (config.type != "local") {
                printf("%-48s %s%s\n", entry.name.c_str(), config.type.c_str(),
                       entry.name == defaultName ? " default" : "");
                continue;
            }
            printf("%-48s %s max-msg-length=%lld%s\n", entry.name.c_str(),
                   config.running ? "running" : "stopped", config.maxMsgLength,
                   entry.name == defaultName ? " default" : "");
        }
        return 0;
    }
    return printQueues(parsed.names[0], namesOnly);
}

} // namespace qm
