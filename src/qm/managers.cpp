// Commands on queue managers of every kind: create (local), delete,
// default, start, stop, list, root.
#include "qm/broker_commands.h"
#include "qm/qm.h"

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
    *status = failure("", opened);
    return false;
}

int managerFailure(const localqm::Manager &manager, const Status &found)
{
    const KindName *kind = kindNameOf(manager.kind);
    bool broker = kind != nullptr && kind->bit != LOCAL;
    // Said as what it is, without the code an MQI connection would get.
    Status said(found.code(), found.text());
    if (found == Status::NOT_FOUND) {
        said = Status(Status::NOT_FOUND, "no such queue manager");
    } else if (found == Status::DAMAGED && broker) {
        said = Status(Status::DAMAGED, std::string("damaged ") + kind->noun + " (" + found.text() + ")");
    } else if (found == Status::DAMAGED && found.text().find("damaged") == std::string::npos) {
        said = Status(Status::DAMAGED, "damaged: " + found.text());
    }
    return failure("queue manager " + manager.name, said);
}

bool findManager(int rootFd, const std::string &name, localqm::Manager *manager, int *status)
{
    Status found = localqm::openManager(rootFd, name, manager);
    if (found == Status::OK)
        return true;
    manager->name = name;
    *status = managerFailure(*manager, found);
    return false;
}

int runCreate(Invocation &invocation)
{
    localqm::ManagerConfig config;
    config.name = invocation.operands[0];
    config.ccsid = static_cast<long>(invocation.number("ccsid", config.ccsid));
    config.maxMsgLength = invocation.number("max-msg-length", config.maxMsgLength);
    config.lockTimeoutMs = invocation.number("lock-timeout", config.lockTimeoutMs);
    bool makeDefault = invocation.has("default");
    int status = 0;
    std::string root;
    localqm::FileHandle rootFd;
    if (!findRoot(true, &root, &rootFd, &status))
        return status;
    Status created = localqm::createManager(rootFd.get(), config.name, localqm::LOCAL_KIND,
                                            localqm::localSettings(config), makeDefault,
                                            invocation.text("group"));
    if (created != Status::OK)
        return failure("cannot create queue manager " + config.name, created);
    printf("Queue manager %s created%s in %s; it is running.\n", config.name.c_str(),
           makeDefault ? " as the default" : "",
           absolutePath(localqm::managerFolder(root, config.name)).c_str());
    return 0;
}

int runDelete(Invocation &invocation)
{
    bool force = invocation.has("force");
    const std::string &name = invocation.operands[0];
    // A broker definition goes alone, damaged or not: its broker and
    // password file stay.
    const localqm::Manager &manager = invocation.manager;
    bool broker = manager.kind != nullptr && !manager.isLocal() && manager.folder.valid();
    if (invocation.operands.size() == 2) {
        int status = 0;
        if (invocation.found != Status::OK &&
            !findManager(invocation.rootFd.get(), name, &invocation.manager, &status))
            return status;
        if (broker) {
            return failure(name + " is a broker definition: its queues are on the broker, "
                                  "where they are deleted");
        }
        return deleteOneQueue(invocation.manager, invocation.operands[1], force);
    }
    long long removed = 0;
    Status deleted = localqm::deleteManager(invocation.rootFd.get(), name, force, &removed);
    if (deleted == Status::NOT_FOUND)
        deleted = Status(Status::NOT_FOUND, "no such queue manager");
    if (deleted != Status::OK) {
        return failure(std::string("cannot delete ") +
                           (broker ? "broker definition " : "queue manager ") + name,
                       deleted);
    }
    if (broker) {
        printf("Broker definition %s deleted.\n", name.c_str());
    } else {
        printf("Queue manager %s deleted; %lld message%s removed.\n", name.c_str(), removed,
               removed == 1 ? "" : "s");
    }
    return 0;
}

namespace {

int setRunning(Invocation &invocation, bool running)
{
    localqm::ManagerConfig &config = invocation.manager.config;
    const char *state = running ? "running" : "stopped";
    // Nothing to change is said, and nothing is written.
    if (config.running == running) {
        printf("Queue manager %s is already %s.\n", config.name.c_str(), state);
        return 0;
    }
    config.running = running;
    Status written = localqm::writeManagerConfig(invocation.manager);
    if (written != Status::OK)
        return failure("cannot change queue manager " + config.name, written);
    printf("Queue manager %s %s.\n", config.name.c_str(), running ? "started" : "stopped");
    return 0;
}

// "Broker definition HUB", as a sentence begins.
std::string titled(const Invocation &invocation)
{
    std::string title = invocation.kind->title;
    title[0] = static_cast<char>(title[0] - 'a' + 'A');
    return title + " " + invocation.manager.name;
}

} // namespace

int runStart(Invocation &invocation)
{
    return setRunning(invocation, true);
}

int runStop(Invocation &invocation)
{
    return setRunning(invocation, false);
}

int runRoot(Invocation & /*invocation*/)
{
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

int runDefault(Invocation &invocation)
{
    int rootFd = invocation.rootFd.get();
    std::string name;
    Status read = localqm::readDefaultManager(rootFd, &name);
    if (invocation.kind == nullptr) {
        if (read == Status::NOT_FOUND)
            return failure("no default queue manager (brenquil-qm default QMGR makes one)");
        if (read != Status::OK)
            return failure("cannot read the default queue manager", read);
        printf("%s\n", name.c_str());
        return 0;
    }
    const std::string &chosen = invocation.manager.name;
    if (read == Status::OK && name == chosen) {
        printf("%s is already the default.\n", titled(invocation).c_str());
        return 0;
    }
    Status set = localqm::setDefaultManager(rootFd, chosen);
    if (set != Status::OK)
        return failure("cannot make " + chosen + " the default", set);
    printf("%s is the default.\n", titled(invocation).c_str());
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

std::vector<std::string> wholeNames(const std::vector<localqm::Entry> &entries)
{
    std::vector<std::string> names;
    for (const localqm::Entry &entry : entries) {
        if (entry.state == localqm::EntryState::OK)
            names.push_back(entry.name);
    }
    return names;
}

int runListManagers(Invocation &invocation)
{
    int rootFd = invocation.rootFd.get();
    std::vector<localqm::Entry> entries;
    Status listed = localqm::listManagers(rootFd, &entries);
    if (listed != Status::OK)
        return failure("cannot list " + invocation.root, listed);
    // The names alone are for shell completion.
    if (invocation.has("names")) {
        for (const std::string &name : wholeNames(entries))
            printf("%s\n", name.c_str());
        return 0;
    }
    std::string defaultName;
    localqm::readDefaultManager(rootFd, &defaultName);
    for (const localqm::Entry &entry : entries) {
        localqm::Manager manager;
        Status opened = Status::NOT_FOUND;
        if (entry.state == localqm::EntryState::OK || entry.state == localqm::EntryState::DAMAGED)
            opened = localqm::openManager(rootFd, entry.name, &manager);
        if (opened != Status::NOT_FOUND && manager.kind != nullptr && !manager.isLocal()) {
            brokerqm::printListLine(entry.name, manager, opened == Status::OK ? "" : opened.text(),
                                    entry.name == defaultName);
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

} // namespace qm
