// Commands on queue managers: create, delete, default, start, stop, list,
// root.
#include "qm/broker_commands.h"
#include "qm/qm.h"
#include "util/number.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using localqm::Status;

namespace qm {

// A relative path is taken from the current folder; what is shown says
// which folder that is.
std::string absolutePath(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE || buffer.size() > (1U << 20))
            return path;
        buffer.resize(buffer.size() * 2);
    }
    std::string folder = buffer.data();
    return (folder == "/" ? "" : folder) + "/" +
           (path.compare(0, 2, "./") == 0 ? path.substr(2) : path);
}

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
    if (found == Status::OK && !manager->isLocal()) {
        *status = failure(name + " is a broker definition: this command works on local queue "
                                 "managers only");
        return false;
    }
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
    if (!splitArguments(self, args, {"max-msg-length", "ccsid", "group", "lock-timeout"},
                        {"default"}, 1, 0, &parsed, &status))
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
            if (!util::parseNumber(option.second, 1, 65535, &number))
                return usageError(self, "--ccsid takes a number from 1 to 65535");
            config.ccsid = static_cast<long>(number);
        } else if (option.first == "lock-timeout") {
            if (!util::parseNumber(option.second, 1, localqm::LOCK_TIMEOUT_LIMIT_MS,
                                   &config.lockTimeoutMs))
                return usageError(self, "--lock-timeout takes milliseconds from 1 to 3600000");
        } else if (!util::parseNumber(option.second, 0, localqm::MAX_MSG_LENGTH_LIMIT,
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
    Status created =
        localqm::createManager(rootFd.get(), config.name, localqm::LOCAL_KIND,
                               localqm::localSettings(config), makeDefault, group, &problem);
    if (created != Status::OK) {
        return failure("cannot create queue manager " + config.name + ": " +
                       (problem.empty() ? std::string(localqm::statusText(created)) : problem));
    }
    printf("Queue manager %s created%s in %s; it is running.\n", config.name.c_str(),
           makeDefault ? " as the default" : "",
           absolutePath(localqm::managerFolder(root, config.name)).c_str());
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
    if (parsed.names.size() == 2)
        return deleteOneQueue(name, parsed.names[1], force);
    std::string root;
    localqm::FileHandle rootFd;
    if (!checkName(name, "queue manager", &status) || !findRoot(false, &root, &rootFd, &status))
        return status;
    std::string problem;
    localqm::Manager existing;
    localqm::openManager(rootFd.get(), name, &existing, &problem);
    // A broker definition goes alone: its broker and password file stay.
    bool broker = existing.kind != nullptr && !existing.isLocal() && existing.folder.valid();
    problem.clear();
    Status deleted = localqm::deleteManager(rootFd.get(), name, force, &removed, &problem);
    if (deleted != Status::OK) {
        return failure(std::string("cannot delete ") +
                       (broker ? "broker definition " : "queue manager ") + name + ": " +
                       (deleted == Status::NOT_FOUND ? std::string("no such queue manager")
                        : problem.empty()            ? std::string(localqm::statusText(deleted))
                                                     : problem));
    }
    if (broker) {
        printf("Broker definition %s deleted.\n", name.c_str());
    } else {
        printf("Queue manager %s deleted; %lld message%s removed.\n", name.c_str(), removed,
               removed == 1 ? "" : "s");
    }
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

int runRoot(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    if (!splitArguments(self, args, {}, {}, 0, 0, &parsed, &status))
        return status;
    std::string root;
    if (!localqm::rootFolder(&root))
        return failure("no root folder: set BRENQUIL_QM_ROOT (or HOME)");
    std::string shown = absolutePath(root);
    printf("%s\n", shown.c_str());
    struct stat found {};
    if (stat(root.c_str(), &found) != 0) {
        fflush(stdout);
        fprintf(stderr, "brenquil-qm: %s does not exist yet; create makes it\n", shown.c_str());
    }
    return 0;
}

int runDefault(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    std::string root;
    localqm::FileHandle rootFd;
    if (!splitArguments(self, args, {}, {}, 0, 1, &parsed, &status) ||
        (!parsed.names.empty() && !checkName(parsed.names[0], "queue manager", &status)) ||
        !findRoot(false, &root, &rootFd, &status))
        return status;
    if (parsed.names.empty()) {
        std::string name;
        Status read = localqm::readDefaultManager(rootFd.get(), &name);
        if (read == Status::NOT_FOUND)
            return failure("no default queue manager (brenquil-qm default QMGR makes one)");
        if (read != Status::OK) {
            return failure("cannot read the default queue manager: " +
                           std::string(localqm::statusText(read)));
        }
        printf("%s\n", name.c_str());
        return 0;
    }
    localqm::Manager manager;
    if (!findManager(parsed.names[0], &manager, &status))
        return status;
    Status set = localqm::setDefaultManager(rootFd.get(), manager.config.name);
    if (set != Status::OK) {
        return failure("cannot make " + manager.config.name +
                       " the default: " + localqm::statusText(set));
    }
    printf("Queue manager %s is the default.\n", manager.config.name.c_str());
    return 0;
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
            std::string problem;
            Status opened = Status::NOT_FOUND;
            if (entry.state == localqm::EntryState::OK ||
                entry.state == localqm::EntryState::DAMAGED)
                opened = localqm::openManager(rootFd.get(), entry.name, &manager, &problem);
            if (opened != Status::NOT_FOUND && manager.kind != nullptr && !manager.isLocal()) {
                brokerqm::printListLine(entry.name, manager, opened == Status::OK ? "" : problem);
                continue;
            }
            if (printIfNotWhole(entry) || opened != Status::OK)
                continue;
            const localqm::ManagerConfig &config = manager.config;
            printf("%-48s local %s max-msg-length=%lld%s\n", entry.name.c_str(),
                   config.running ? "running" : "stopped", config.maxMsgLength,
                   entry.name == defaultName ? " default" : "");
        }
        return 0;
    }
    return printQueues(parsed.names[0], namesOnly);
}

} // namespace qm
