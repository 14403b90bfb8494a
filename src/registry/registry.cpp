#include "registry/registry.h"

#include "mqirules/names.h"
#include "util/file_toolkit.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace registry {

using store::Access;
using store::Entry;
using store::EntryState;
using store::Settings;
using util::FileHandle;
using util::Status;

namespace {

const char DEFAULT_MANAGER_FILE[] = ".default";
const char NO_ROOT[] = "no root folder: set BRENQUIL_QM_ROOT (or HOME)";
const char MANAGER_CONFIG_FILE[] = "qmgr.conf";
// How long a rewrite of it waits for another's to end.
const long long REWRITE_WAIT_MS = 10000;

// The kind whose type this is but for case and blanks; null for none.
const Kind *kindWrittenAs(const std::string &type)
{
    std::string plain;
    for (char c : type) {
        if (c != ' ' && c != '\t')
            plain += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return findKind(plain);
}

// A manager's qmgr.conf that cannot be used; reason: what MQCONN gives.
Status damagedConfig(const std::string &why, MQLONG reason)
{
    return Status(Status::DAMAGED, std::string(MANAGER_CONFIG_FILE) + " is damaged: " + why)
        .withReason(reason);
}

// Reads name= and type=, then the kind's own keys under its rule.
Status parseManager(const std::string &name, const std::string &content, Manager *manager)
{
    std::string type = store::settingsType(content);
    if (type.empty())
        type = allKinds().front()->type;
    manager->kind = findKind(type);
    if (manager->kind == nullptr) {
        // A kind's type written otherwise (type=AMQP) is that kind, damaged,
        // and is said to be as any other damage of it is.
        manager->kind = kindWrittenAs(type);
        if (manager->kind != nullptr) {
            return damagedConfig("type " + store::shownValue(type) + " is written " +
                                     manager->kind->type,
                                 manager->kind->damagedReason);
        }
        std::string known;
        for (const Kind *kind : allKinds())
            known += std::string(known.empty() ? "" : " or ") + kind->type;
        return damagedConfig("it names an unknown type " + store::shownValue(type) + " (" + known +
                                 ")",
                             MQRC_RESOURCE_PROBLEM);
    }
    MQLONG reason = manager->kind->damagedReason;
    std::string why;
    if (!store::parseSettings(content, manager->kind->keys(), manager->kind->rule,
                              &manager->settings, &why))
        return damagedConfig(why, reason);
    std::string recorded;
    if (!store::nameSetting(manager->settings, "name", &recorded, &why))
        return damagedConfig(why, reason);
    if (recorded != name) {
        // A copied folder: it is not the manager it names, of any kind.
        manager->kind = nullptr;
        return Status(Status::DAMAGED,
                      std::string("its ") + MANAGER_CONFIG_FILE + " records the name " + recorded)
            .withReason(MQRC_RESOURCE_PROBLEM);
    }
    manager->name = name;
    // A value its kind cannot use is found here, for every kind, and said
    // as any other damage of its qmgr.conf is.
    Status values = manager->kind->checkValues(*manager);
    return values == Status::OK ? values : damagedConfig(values.text(), reason);
}

EntryState checkManagerEntry(int rootFd, const std::string &encoded, std::string *name,
                             std::string *detail)
{
    if (!mqirules::decodeName(encoded, name)) {
        *name = encoded;
        *detail = "a folder that names no queue manager";
        return EntryState::DAMAGED;
    }
    Manager manager;
    Status status = openManager(rootFd, *name, &manager);
    if (status == Status::NOT_FOUND) {
        *detail = status.cause().empty() ? std::string("left half-deleted") : status.cause();
        return EntryState::REMNANT;
    }
    if (status != Status::OK) {
        *detail = status.text();
        return EntryState::DAMAGED;
    }
    return EntryState::OK;
}

Status groupOf(const std::string &group, gid_t *gid)
{
    struct group entry;
    struct group *found = nullptr;
    char buffer[16384];
    if (getgrnam_r(group.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return Status(Status::INVALID, "no group " + group);
    *gid = found->gr_gid;
    return Status::OK;
}

// A deletion marks the manager and its queues, then renames it out of the
// root: one that cannot get that far must not begin, or it leaves a
// manager that refuses every connection.  (A member of a group's manager
// may write in it, not in the root.)
Status checkMayRemoveFromRoot(int rootFd, const std::string &encoded)
{
    struct stat root;
    struct stat entry;
    bool allowed = faccessat(rootFd, ".", W_OK | X_OK, AT_EACCESS) == 0;
    // In a sticky folder only the owner of an entry, or of the folder,
    // may rename the entry.
    if (allowed && fstat(rootFd, &root) == 0 && (root.st_mode & S_ISVTX) != 0 && geteuid() != 0 &&
        geteuid() != root.st_uid &&
        (fstatat(rootFd, encoded.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
         geteuid() != entry.st_uid))
        allowed = false;
    if (allowed)
        return Status::OK;
    return Status(Status::NO_ACCESS,
                  "permission denied: deleting it takes the right to write in the root folder");
}

// name= and type= first, as every store has written them, then the rest.
Settings withIdentity(const std::string &name, const Kind &kind, const Settings &settings)
{
    Settings whole;
    whole.lines.push_back({"name", name});
    whole.lines.push_back({"type", kind.type});
    for (const store::Setting &line : settings.lines) {
        if (line.key != "name" && line.key != "type")
            whole.lines.push_back(line);
    }
    return whole;
}

} // namespace

const Kind *findKind(const std::string &type)
{
    for (const Kind *kind : allKinds()) {
        if (type == kind->type)
            return kind;
    }
    return nullptr;
}

bool rootFolder(std::string *root)
{
    const char *given = getenv("BRENQUIL_QM_ROOT");
    if (given != nullptr && given[0] != '\0') {
        *root = given;
        return true;
    }
    const char *data = getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') {
        *root = std::string(data) + "/brenquil/qmgrs";
        return true;
    }
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] == '\0')
        return false;
    *root = std::string(home) + "/.local/share/brenquil/qmgrs";
    return true;
}

std::string managerFolder(const std::string &root, const std::string &manager)
{
    return root + "/" + mqirules::encodeName(manager);
}

Status openRoot(const std::string &root, bool create, FileHandle *rootFd)
{
    if (create) {
        // The folders on the way are made private to their owner.
        for (size_t slash = root.find('/', 1); slash != std::string::npos;
             slash = root.find('/', slash + 1)) {
            if (mkdir(root.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST)
                return Status::fromErrno(errno, "mkdir " + root.substr(0, slash));
        }
        if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
            return Status::fromErrno(errno, "mkdir " + root);
    }
    rootFd->reset(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The members of a group that shares a manager may only pass through
    // the root: enough to reach their manager, not to list the others.
    if (!rootFd->valid() && errno == EACCES)
        rootFd->reset(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (rootFd->valid())
        return Status::OK;
    if (errno == ENOENT)
        return Status(Status::NOT_FOUND, root + " does not exist", errno);
    return Status::fromErrno(errno, "open " + root);
}

Status readDefaultManager(int rootFd, std::string *name)
{
    std::string content;
    Status status = store::readSmallFileAt(rootFd, DEFAULT_MANAGER_FILE, &content);
    if (status != Status::OK)
        return status;
    if (!content.empty() && content.back() == '\n')
        content.pop_back();
    if (!mqirules::isValidName(content)) {
        return Status(Status::DAMAGED,
                      std::string(DEFAULT_MANAGER_FILE) +
                          " names no queue manager: " + store::shownValue(content));
    }
    *name = content;
    return Status::OK;
}

Status setDefaultManager(int rootFd, const std::string &name)
{
    // Only a name, which the group of a shared manager must read too.
    Manager manager;
    Status status = openManager(rootFd, name, &manager);
    if (status != Status::OK)
        return status;
    return store::writeFileAtomicallyAt(rootFd, DEFAULT_MANAGER_FILE, name + "\n",
                                        store::accessOfFolder(rootFd),
                                        manager.access.group ? 0644 : 0600);
}

Status openManager(int rootFd, const std::string &name, Manager *manager)
{
    if (!mqirules::isValidName(name))
        return Status(Status::INVALID, "'" + name + "' is not a valid queue manager name");
    Status status = store::openFolderAt(rootFd, mqirules::encodeName(name), &manager->folder);
    if (status == Status::NOT_FOUND)
        return Status(Status::NOT_FOUND, "no such queue manager");
    if (status == Status::DAMAGED)
        return Status(Status::DAMAGED, "it is not a folder").withReason(MQRC_RESOURCE_PROBLEM);
    if (status != Status::OK)
        return status;
    if (store::existsAt(manager->folder.get(), store::DELETED_MARK))
        return Status(Status::NOT_FOUND, "left half-deleted");
    std::string content;
    mode_t mode = 0;
    status = store::readSmallFileAt(manager->folder.get(), MANAGER_CONFIG_FILE, &content, &mode);
    if (status == Status::NOT_FOUND) {
        // A deletion removes the config first: what is left is no manager.
        return Status(Status::NOT_FOUND, "left half-deleted (no qmgr.conf)");
    }
    if (status == Status::OK)
        status = parseManager(name, content, manager);
    manager->settingsRead = content;
    manager->access = store::accessOfFolder(manager->folder.get());
    if (status == Status::OK && manager->kind->privateSettings && (mode & (S_IWGRP | S_IWOTH)) != 0)
        return Status(Status::NO_ACCESS, "qmgr.conf may be changed by group or others");
    return status;
}

Status resolveManager(const std::string &name, FileHandle *rootFd, Manager *manager)
{
    std::string root;
    if (!rootFolder(&root))
        return Status(Status::INVALID, NO_ROOT);
    Status status = openRoot(root, false, rootFd);
    std::string resolved = name;
    if (status == Status::OK && resolved.empty()) {
        status = readDefaultManager(rootFd->get(), &resolved);
        if (status == Status::NOT_FOUND)
            return Status(Status::INVALID, "there is no default queue manager");
        if (status == Status::DAMAGED)
            return Status(Status::INVALID, status.text());
    }
    if (status == Status::OK)
        status = openManager(rootFd->get(), resolved, manager);
    return status == Status::OK
               ? status
               : status.within("queue manager " + (resolved.empty() ? name : resolved));
}

Status rewriteSettings(const Manager &manager, const Settings &settings)
{
    // Each rewrite holds the lock of the file it replaces and finds it the
    // one it read: another's since (an alter, a stop, a start) is refused
    // rather than undone.  Held for a few calls, or by a stopped process:
    // waited for within a bound.
    FileHandle current;
    struct stat locked {};
    Status status =
        util::openRegularFile(manager.folder.get(), MANAGER_CONFIG_FILE, false, &current, &locked);
    long long waitedMs = 0;
    while (status == Status::OK &&
           (status = store::lockExclusive(current.get(), false)) == Status::BUSY &&
           waitedMs < REWRITE_WAIT_MS) {
        status = Status::OK;
        usleep(10000);
        waitedMs += 10;
    }
    if (status == Status::BUSY) {
        return Status(Status::UNAVAILABLE, std::string(MANAGER_CONFIG_FILE) +
                                               " is being rewritten by another command: run "
                                               "this one again");
    }
    struct stat named {};
    std::string now;
    if (status == Status::OK &&
        fstatat(manager.folder.get(), MANAGER_CONFIG_FILE, &named, AT_SYMLINK_NOFOLLOW) != 0)
        status = Status::fromErrno(errno, std::string("fstatat ") + MANAGER_CONFIG_FILE);
    bool stillLocked =
        status == Status::OK && named.st_ino == locked.st_ino && named.st_dev == locked.st_dev;
    if (stillLocked)
        status = store::readSmallFileAt(manager.folder.get(), MANAGER_CONFIG_FILE, &now);
    if (status == Status::OK && (!stillLocked || now != manager.settingsRead)) {
        return Status(Status::UNAVAILABLE,
                      std::string(MANAGER_CONFIG_FILE) +
                          " changed since this command read it (another alter, stop or start): "
                          "run it again");
    }
    if (status != Status::OK)
        return status;
    return store::writeFileAtomicallyAt(
        manager.folder.get(), MANAGER_CONFIG_FILE,
        store::formatSettings(withIdentity(manager.name, *manager.kind, settings)), manager.access,
        manager.access.fileMode());
}

Status listManagers(int rootFd, std::vector<Entry> *entries)
{
    return store::listEntries(rootFd, checkManagerEntry, entries);
}

Status createManager(int rootFd, const std::string &name, const Kind &kind,
                     const Settings &settings, bool makeDefault, const std::string &group)
{
    if (!mqirules::isValidName(name))
        return Status(Status::INVALID, "'" + name + "' is not a valid queue manager name");
    std::string content = store::formatSettings(withIdentity(name, kind, settings));
    // What connections will read must parse back to what is written.
    Manager parsed;
    Status status = parseManager(name, content, &parsed);
    if (status != Status::OK)
        return Status(Status::INVALID, status.text());
    Access access;
    gid_t gid = 0;
    if (!group.empty()) {
        if (kind.privateSettings) {
            return Status(Status::INVALID,
                          std::string("a manager of type ") + kind.type + " is never shared");
        }
        status = groupOf(group, &gid);
        if (status != Status::OK)
            return status;
        access.group = true;
    }
    store::clearRemnants(rootFd);
    std::string encoded = mqirules::encodeName(name);
    if (store::existsAt(rootFd, encoded.c_str())) {
        Manager existing;
        if (openManager(rootFd, name, &existing) == Status::NOT_FOUND && existing.folder.valid())
            store::finishDeadDeletion(rootFd, encoded, existing.folder.get());
        if (store::existsAt(rootFd, encoded.c_str()))
            return Status(Status::EXISTS, "a queue manager of that name exists");
    }
    status = store::buildEntry(rootFd, encoded, access, [&](int folderFd) -> Status {
        if (access.group) {
            // The group must own the folder before its set-group-id bit
            // hands that group on to everything made inside.
            if (fchown(folderFd, static_cast<uid_t>(-1), gid) != 0)
                return Status::fromErrno(errno, "cannot give the manager to group " + group);
            if (fchmod(folderFd, access.folderMode()) != 0)
                return Status::fromErrno(errno, "fchmod");
        }
        Status made = kind.makeFolder != nullptr ? kind.makeFolder(folderFd, access) : Status();
        if (made == Status::OK) {
            made = store::writeFileAtomicallyAt(folderFd, MANAGER_CONFIG_FILE, content, access,
                                                access.fileMode());
        }
        return made;
    });
    if (status == Status::OK && access.group) {
        // Members of the group must be able to pass through the root.
        struct stat info;
        if (fstat(rootFd, &info) == 0 && info.st_uid == geteuid())
            fchmod(rootFd, (info.st_mode & 07777) | S_IXGRP | S_IXOTH);
    }
    if (status == Status::OK && makeDefault)
        status = setDefaultManager(rootFd, name);
    return status;
}

Status deleteManager(int rootFd, const std::string &name, bool force, long long *removed)
{
    *removed = 0;
    if (!mqirules::isValidName(name))
        return Status(Status::INVALID, "'" + name + "' is not a valid queue manager name");
    store::clearRemnants(rootFd);
    std::string encoded = mqirules::encodeName(name);
    Manager manager;
    Status status = openManager(rootFd, name, &manager);
    // The folder named goes, whatever it records; one that a deletion
    // which died has marked is finished.  So does a definition that others
    // may change: its owner may always remove it.
    bool remnant =
        (status == Status::NOT_FOUND || status == Status::DAMAGED) && manager.folder.valid();
    bool exposed = status == Status::NO_ACCESS && !manager.name.empty();
    if (remnant || exposed) {
        status = Status::OK;
    } else if (status != Status::OK) {
        return status;
    } else if (manager.kind->mayDelete != nullptr) {
        status = manager.kind->mayDelete(manager, force);
        if (status != Status::OK)
            return status;
    }
    status = checkMayRemoveFromRoot(rootFd, encoded);
    if (status != Status::OK)
        return status;
    // Held until the tombstone is gone: a create of the same name sees a
    // deletion under way, never the remnant of a dead one to clear, so the
    // rename below cannot take a manager that create has made meanwhile.
    status = store::lockExclusive(manager.folder.get(), false);
    if (status == Status::BUSY)
        return Status(Status::BUSY, "another deletion of it is running");
    if (status != Status::OK)
        return status;
    // Connections refuse the manager from here on; each queue is marked
    // under its lock, so no put lands after the count.
    // Never opened when it is there already: whatever stands there marks
    // the deletion, and a FIFO must not hold it up.
    if (!store::existsAt(manager.folder.get(), store::DELETED_MARK)) {
        int mark = openat(manager.folder.get(), store::DELETED_MARK,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (mark < 0)
            return Status::fromErrno(errno, std::string("openat ") + store::DELETED_MARK);
        close(mark);
    }
    // What a folder of no kind held is counted as any kind would count it.
    for (const Kind *kind : allKinds()) {
        if ((manager.kind == nullptr || manager.kind == kind) && kind->beforeRemoval != nullptr)
            kind->beforeRemoval(manager, removed);
    }
    std::string tombstone;
    status = store::renameToTombstone(rootFd, encoded, &tombstone);
    if (status != Status::OK)
        return status;
    std::string defaultName;
    if (readDefaultManager(rootFd, &defaultName) == Status::OK && defaultName == name)
        unlinkat(rootFd, DEFAULT_MANAGER_FILE, 0);
    return store::removeTombstone(rootFd, tombstone);
}

} // namespace registry
