// Commands on queue managers of every kind: create (local), delete,
// default, start, stop, list, root.
#include "qm/broker_commands.h"
#include "qm/qm.h"

#include "mqirules/reasons.h"
#include "qm/encodings.h"

#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using util::Status;

namespace qm {

// A relative path is taken from the current folder; what is shown says
// which folder that is.
std::string absolutePath(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    // The buffer starts at 4096 bytes and doubles each time getcwd reports ERANGE; the last try is
    // made with 2 MiB. After that, or on another error such as a folder that was removed, the path
    // comes back as it was given, so a caller cannot rely on a leading slash.
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE || buffer.size() > (1U << 20))
            return path;
        buffer.resize(buffer.size() * 2);
    }
    std::string folder = buffer.data();
    // The root folder is turned into an empty string so that its slash is not doubled: "qm" in /
    // gives /qm. One leading "./" is dropped, so "./qm" in /home gives /home/qm, while "../qm"
    // keeps its dots.
    return (folder == "/" ? "" : folder) + "/" +
           (path.compare(0, 2, "./") == 0 ? path.substr(2) : path);
}

bool findRoot(bool create, std::string *root, util::FileHandle *rootFd, int *status)
{
    if (!registry::rootFolder(root)) {
        *status = failure("no root folder: set BRENQUIL_QM_ROOT (or HOME)");
        return false;
    }
    Status opened = registry::openRoot(*root, create, rootFd);
    if (opened == Status::OK)
        return true;
    *status = failure("", opened);
    return false;
}

int managerFailure(const registry::Manager &manager, const Status &found)
{
    // Said as what it is, without the code an MQI connection would get.
    Status said(found.code(), found.text());
    if (found == Status::NOT_FOUND) {
        said = Status(Status::NOT_FOUND, "no such queue manager");
    } else if (found == Status::DAMAGED && manager.kind != nullptr &&
               manager.kind->privateSettings) {
        said = Status(Status::DAMAGED,
                      std::string("damaged ") + manager.kind->noun + " (" + found.text() + ")");
    } else if (found == Status::DAMAGED && found.text().find("damaged") == std::string::npos) {
        said = Status(Status::DAMAGED, "damaged: " + found.text());
    }
    return failure("queue manager " + manager.name, said);
}

bool findManager(int rootFd, const std::string &name, registry::Manager *manager, int *status)
{
    Status found = registry::openManager(rootFd, name, manager);
    if (found == Status::OK)
        return true;
    manager->name = name;
    *status = managerFailure(*manager, found);
    return false;
}

bool findDefaultManager(util::FileHandle *rootFd, registry::Manager *manager, int *status)
{
    Status found = registry::resolveManager("", rootFd, manager);
    if (found == Status::OK)
        return true;
    *status = failure("cannot connect to the default queue manager",
                      found.withReason(mqirules::reasonOf(found, mqirules::Object::MANAGER)));
    return false;
}

int runCreate(Invocation &invocation)
{
    localqm::ManagerConfig config;
    config.name = invocation.operands[0];
    config.ccsid = static_cast<long>(invocation.number(OptionName::CCSID, config.ccsid));
    config.maxMsgLength = invocation.number(OptionName::MAX_MSG_LENGTH, config.maxMsgLength);
    config.lockTimeoutMs = invocation.number(OptionName::LOCK_TIMEOUT, config.lockTimeoutMs);
    bool makeDefault = invocation.has(OptionName::DEFAULT);
    int status = 0;
    std::string root;
    util::FileHandle rootFd;
    if (!findRoot(true, &root, &rootFd, &status))
        return status;
    Status created = registry::createManager(rootFd.get(), config.name, localqm::LOCAL_KIND,
                                             localqm::localSettings(config), makeDefault,
                                             invocation.text(OptionName::GROUP));
    if (created != Status::OK)
        return failure("cannot create queue manager " + config.name, created);
    printf("Queue manager %s created%s in %s; it is running.\n", config.name.c_str(),
           makeDefault ? " as the default" : "",
           absolutePath(registry::managerFolder(root, config.name)).c_str());
    return 0;
}

namespace {

// The messages of every queue of a local manager, as a queue's delete
// counts them; false when they cannot all be counted (the delete then
// says why).
bool heldBy(const registry::Manager &manager, long long *held)
{
    std::vector<store::Entry> entries;
    if (localqm::listQueues(manager.folder.get(), &entries) != Status::OK)
        return false;
    for (const store::Entry &entry : entries) {
        localqm::Queue queue;
        long long count = 0;
        if (entry.state != store::EntryState::OK ||
            localqm::openQueue(manager, entry.name, true, &queue) != Status::OK ||
            localqm::countHeld(queue, &count) != Status::OK)
            continue;
        *held += count;
    }
    return true;
}

} // namespace

int runDelete(Invocation &invocation)
{
    bool force = invocation.has(OptionName::FORCE);
    const std::string &name = invocation.operands[0];
    // A broker definition goes alone, damaged or not: its broker and
    // password file stay.
    const registry::Manager &manager = invocation.manager;
    bool broker =
        manager.kind != nullptr && !manager.is(localqm::LOCAL_KIND) && manager.folder.valid();
    if (invocation.operands.size() == 2) {
        int status = 0;
        if (invocation.managerOpened != Status::OK &&
            !findManager(invocation.rootFd.get(), name, &invocation.manager, &status))
            return status;
        if (broker) {
            return failure(name + " is a broker definition: its queues are on the broker, "
                                  "where they are deleted");
        }
        return deleteOneQueue(invocation.manager, invocation.operands[1], force);
    }
    long long held = 0;
    if (!force && manager.kind == &localqm::LOCAL_KIND && manager.folder.valid() &&
        !localqm::configOf(manager).running && heldBy(manager, &held) && held > 0) {
        return failure("cannot delete queue manager " + name,
                       Status(Status::EXISTS, "it holds " + std::to_string(held) +
                                                  (held == 1 ? " message" : " messages") +
                                                  ": give --force to delete them with it"));
    }
    long long removed = 0;
    Status deleted = registry::deleteManager(invocation.rootFd.get(), name, force, &removed);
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
    localqm::ManagerConfig config = localqm::configOf(invocation.manager);
    const char *state = running ? "running" : "stopped";
    // Nothing to change is said, and nothing is written.
    if (config.running == running) {
        printf("Queue manager %s is already %s.\n", config.name.c_str(), state);
        return 0;
    }
    config.running = running;
    Status written = localqm::writeManagerConfig(invocation.manager, config);
    if (written != Status::OK)
        return failure("cannot change queue manager " + config.name, written);
    printf("Queue manager %s %s.\n", config.name.c_str(), running ? "started" : "stopped");
    return 0;
}

// "Broker definition HUB", as a sentence begins.
std::string titled(const Invocation &invocation)
{
    // Needs a kind that is set and a title that begins with a lower-case ASCII letter: 'b' is 98,
    // less 97 plus 65 gives 66, which is 'B'.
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
    if (!registry::rootFolder(&root))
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
    Status read = registry::readDefaultManager(rootFd, &name);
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
    Status set = registry::setDefaultManager(rootFd, chosen);
    if (set != Status::OK)
        return failure("cannot make " + chosen + " the default", set);
    printf("%s is the default.\n", titled(invocation).c_str());
    return 0;
}

namespace {

const char *entryStateText(store::EntryState state)
{
    switch (state) {
    case store::EntryState::DAMAGED:
        return "damaged";
    case store::EntryState::REMNANT:
        return "remnant";
    case store::EntryState::IN_PROGRESS:
        return "in-progress";
    case store::EntryState::OK:
        break;
    }
    return "ok";
}

} // namespace

void printStateJson(const std::string &name, const char *state, const std::string &detail)
{
    printf("{\"Name\":%s,\"State\":\"%s\",\"Detail\":%s}\n", jsonText(name).c_str(), state,
           jsonText(detail).c_str());
}

void printEntryJson(const store::Entry &entry)
{
    printStateJson(entry.name, entryStateText(entry.state), entry.detail);
}

bool printIfNotWhole(const store::Entry &entry)
{
    if (entry.state == store::EntryState::OK)
        return false;
    printf("%-48s %s: %s\n", entry.name.c_str(), entryStateText(entry.state), entry.detail.c_str());
    return true;
}

std::vector<std::string> wholeNames(const std::vector<store::Entry> &entries)
{
    std::vector<std::string> names;
    for (const store::Entry &entry : entries) {
        if (entry.state == store::EntryState::OK)
            names.push_back(entry.name);
    }
    return names;
}

int runListManagers(Invocation &invocation)
{
    int rootFd = invocation.rootFd.get();
    std::vector<store::Entry> entries;
    Status listed = registry::listManagers(rootFd, &entries);
    if (listed != Status::OK)
        return failure("cannot list " + invocation.root, listed);
    // The names alone are for shell completion.
    if (invocation.has(OptionName::NAMES)) {
        for (const std::string &name : wholeNames(entries))
            printf("%s\n", name.c_str());
        return 0;
    }
    std::string defaultName;
    registry::readDefaultManager(rootFd, &defaultName);
    bool json = invocation.has(OptionName::JSON);
    for (const store::Entry &entry : entries) {
        registry::Manager manager;
        Status opened = Status::NOT_FOUND;
        if (entry.state == store::EntryState::OK || entry.state == store::EntryState::DAMAGED)
            opened = registry::openManager(rootFd, entry.name, &manager);
        const KindCommands *row = opened != Status::NOT_FOUND ? commandsOf(manager.kind) : nullptr;
        if (row != nullptr && (opened == Status::OK || row->listsDamaged)) {
            row->listLine(entry.name, manager, opened == Status::OK ? "" : opened.text(),
                          entry.name == defaultName, json);
            continue;
        }
        if (json && entry.state != store::EntryState::OK) {
            printEntryJson(entry);
        } else {
            printIfNotWhole(entry);
        }
    }
    return 0;
}

namespace {

// The group a group's manager is shared with (its folder set-group-id, as
// create --group makes it); empty for a private one.
std::string sharedGroup(const registry::Manager &manager)
{
    struct stat folder {};
    if (fstat(manager.folder.get(), &folder) != 0 || (folder.st_mode & S_ISGID) == 0)
        return "";
    const struct group *named = getgrgid(folder.st_gid);
    return named != nullptr ? named->gr_name : std::to_string(folder.st_gid);
}

} // namespace

void printLocalListLine(const std::string &name, const registry::Manager &manager,
                        const std::string & /*problem*/, bool isDefault, bool json)
{
    localqm::ManagerConfig config = localqm::configOf(manager);
    std::string group = sharedGroup(manager);
    if (json) {
        printf("{\"Name\":%s,\"Type\":\"local\",\"State\":\"%s\",\"MaxMsgLength\":%lld,"
               "\"Group\":%s,\"Default\":%s}\n",
               jsonText(name).c_str(), config.running ? "running" : "stopped", config.maxMsgLength,
               group.empty() ? "null" : jsonText(group).c_str(), isDefault ? "true" : "false");
        return;
    }
    printf("%-48s local %s max-msg-length=%lld%s%s\n", name.c_str(),
           config.running ? "running" : "stopped", config.maxMsgLength,
           group.empty() ? "" : (" group=" + group).c_str(), isDefault ? " default" : "");
}

} // namespace qm
