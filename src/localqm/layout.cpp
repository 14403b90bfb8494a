#include "localqm/layout.h"

#include "localqm/queue.h"
#include "mqirules/names.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace localqm {

const char QUEUES_FOLDER[] = "queues";

namespace {

const char DEFAULT_MANAGER_FILE[] = ".default";
const char MANAGER_CONFIG_FILE[] = "qmgr.conf";
const char QUEUE_CONFIG_FILE[] = "queue.conf";
const char DELETED_MARK[] = "deleted";
const char BUILDING_PREFIX[] = ".building-";
const char DELETING_PREFIX[] = ".deleting-";
const char MAKING_PREFIX[] = ".making-";

// Reads "key=value" lines.
bool configValue(const std::string &content, const std::string &key, std::string *value)
{
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        if (content.compare(start, key.size() + 1, key + "=") == 0) {
            *value = content.substr(start + key.size() + 1, end - start - key.size() - 1);
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool configNumber(const std::string &content, const std::string &key, long long low, long long high,
                  long long *number)
{
    std::string text;
    return configValue(content, key, &text) && parseNumber(text, low, high, number);
}

bool startsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

bool isRemnantName(const std::string &name)
{
    return startsWith(name, BUILDING_PREFIX) || startsWith(name, DELETING_PREFIX);
}

// The encoded name inside ".building-<name>-<hex>".
std::string remnantSubject(const std::string &name)
{
    size_t start =
        startsWith(name, BUILDING_PREFIX) ? strlen(BUILDING_PREFIX) : strlen(DELETING_PREFIX);
    size_t dash = name.rfind('-');
    std::string decoded;
    if (dash == std::string::npos || dash < start ||
        !mqirules::decodeName(name.substr(start, dash - start), &decoded))
        return name;
    return decoded;
}

// Takes a hidden folder's lock without waiting: BUSY while its builder
// or remover lives.
Status lockRemnant(int parentFd, const std::string &name, FileHandle *folder)
{
    Status status = openFolderAt(parentFd, name, folder);
    return status == Status::OK ? lockExclusive(folder->get(), false) : status;
}

// Removes a tree that has been renamed out of sight; a process that had
// it open may still add a file to it, so it is tried a few times.
Status removeTombstone(int parentFd, const std::string &name)
{
    Status status = Status::OK;
    for (int attempt = 0; attempt < 50; attempt++) {
        status = removeTreeAt(parentFd, name);
        if (status != Status::EXISTS)
            break;
        usleep(20000);
    }
    return status;
}

std::string queueConfigText(const QueueConfig &config)
{
    return "name=" + config.name + "\nmax-msg-length=" + std::to_string(config.maxMsgLength) +
           "\nmax-depth=" + std::to_string(config.maxDepth) +
           "\nput=" + (config.putEnabled ? "enabled" : "disabled") +
           "\ndefault-priority=" + std::to_string(config.defaultPriority) +
           "\ndefault-persistence=" +
           (config.defaultPersistence == MQPER_PERSISTENT ? "yes" : "no") + "\n";
}

Status parseManagerConfig(const std::string &content, ManagerConfig *config)
{
    if (!configValue(content, "name", &config->name) || !mqirules::isValidName(config->name))
        return Status::DAMAGED;
    if (!configValue(content, "type", &config->type))
        config->type = "local";
    if (config->type != "local") {
        config->otherLines = content;
        return Status::OK;
    }
    std::string state;
    long long ccsid = DEFAULT_CCSID;
    if (!configValue(content, "state", &state) ||
        !configNumber(content, "max-msg-length", 0, MAX_MSG_LENGTH_LIMIT, &config->maxMsgLength))
        return Status::DAMAGED;
    std::string ccsidText;
    if (configValue(content, "ccsid", &ccsidText) && !parseNumber(ccsidText, 1, 65535, &ccsid))
        return Status::DAMAGED;
    std::string lockTimeout;
    if (configValue(content, "lock-timeout-ms", &lockTimeout) &&
        !parseNumber(lockTimeout, 1, LOCK_TIMEOUT_LIMIT_MS, &config->lockTimeoutMs))
        return Status::DAMAGED;
    if (state != "running" && state != "stopped")
        return Status::DAMAGED;
    config->running = state == "running";
    config->ccsid = static_cast<long>(ccsid);
    return Status::OK;
}

std::string managerConfigText(const ManagerConfig &config)
{
    if (config.type != "local")
        return config.otherLines;
    return "name=" + config.name +
           "\ntype=local\nstate=" + (config.running ? "running" : "stopped") +
           "\nmax-msg-length=" + std::to_string(config.maxMsgLength) +
           "\nccsid=" + std::to_string(config.ccsid) +
           "\nlock-timeout-ms=" + std::to_string(config.lockTimeoutMs) + "\n";
}

// Builds a folder under a hidden name, holding its lock, and renames it
// into place once build has made it whole.
template <typename Build>
Status buildInPlace(int parentFd, const std::string &encoded, const Access &access, Build build)
{
    std::string suffix = encoded + "-" + randomHex(8);
    std::string hidden = BUILDING_PREFIX + suffix;
    // Made and locked under a name that cleaners of remnants pass over,
    // then given the builder's name: a free lock on a .building- folder
    // then always means its builder died.
    std::string making = MAKING_PREFIX + suffix;
    FileHandle folder;
    Status status = createFolderAt(parentFd, making, access, &folder);
    if (status != Status::OK)
        return status;
    status = lockExclusive(folder.get(), true);
    if (status == Status::OK && renameat(parentFd, making.c_str(), parentFd, hidden.c_str()) != 0)
        status = statusFromErrno(errno);
    if (status != Status::OK) {
        removeTreeAt(parentFd, making);
        return status;
    }
    if (status == Status::OK)
        status = build(folder.get());
    if (status == Status::OK)
        status = syncFolder(folder.get());
    if (status == Status::OK &&
        renameat2(parentFd, hidden.c_str(), parentFd, encoded.c_str(), RENAME_NOREPLACE) != 0)
        status = statusFromErrno(errno);
    if (status != Status::OK) {
        removeTreeAt(parentFd, hidden);
        return status;
    }
    return syncFolder(parentFd);
}

Status createQueueParts(int folderFd, const Access &access, const QueueConfig &config)
{
    FileHandle writers;
    for (const char *part : {"msg", "tmp", "claimed", "damaged", "writers"}) {
        FileHandle made;
        Status status = createFolderAt(folderFd, part, access, &made);
        if (status != Status::OK)
            return status;
        if (strcmp(part, "writers") == 0)
            writers = std::move(made);
    }
    for (auto file : {std::make_pair(writers.get(), "lock"), std::make_pair(folderFd, "index")}) {
        int fd = openat(file.first, file.second,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, access.fileMode());
        if (fd < 0)
            return statusFromErrno(errno);
        FileHandle made(fd);
        Status status = giveToStore(fd, access, access.fileMode());
        if (status != Status::OK)
            return status;
    }
    return writeFileAtomicallyAt(folderFd, QUEUE_CONFIG_FILE, queueConfigText(config), access,
                                 access.fileMode());
}

Status openQueuesFolder(const Manager &manager, FileHandle *queues)
{
    Status status = openFolderAt(manager.folder.get(), QUEUES_FOLDER, queues);
    return status == Status::NOT_FOUND ? Status::DAMAGED : status;
}

Status listEntries(int folderFd,
                   int (*check)(int folderFd, const std::string &encoded, std::string *name,
                                std::string *detail),
                   std::vector<Entry> *entries)
{
    std::vector<std::string> names;
    Status status = listFolderAt(folderFd, &names);
    entries->clear();
    if (status != Status::OK)
        return status;
    for (const std::string &name : names) {
        Entry entry;
        if (isRemnantName(name)) {
            FileHandle folder;
            Status locked = lockRemnant(folderFd, name, &folder);
            entry.name = remnantSubject(name);
            entry.state = locked == Status::BUSY ? EntryState::IN_PROGRESS : EntryState::REMNANT;
            entry.detail = (startsWith(name, BUILDING_PREFIX) ? "left half-made in "
                                                              : "left half-deleted in ") +
                           name;
            if (entry.state == EntryState::IN_PROGRESS) {
                entry.detail =
                    startsWith(name, BUILDING_PREFIX) ? "being created" : "being deleted";
            }
        } else if (name[0] == '.') {
            continue;
        } else {
            int state = check(folderFd, name, &entry.name, &entry.detail);
            entry.state = static_cast<EntryState>(state);
        }
        entries->push_back(entry);
    }
    std::sort(entries->begin(), entries->end(),
              [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return Status::OK;
}

// A deletion marks the manager and its queues, then renames it out of the
// root: one that cannot get that far must not begin, or it leaves a
// manager that refuses every connection.  (A member of a group's manager
// may write in it, not in the root.)
Status checkMayRemoveFromRoot(int rootFd, const std::string &encoded, std::string *problem)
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
    *problem = "permission denied: deleting it takes the right to write in the root folder";
    return Status::NO_ACCESS;
}

// A queue.conf that cannot be read is written anew over an empty queue,
// and over messages only with force: the folder may be a copy of another
// queue's.
Status mayRewriteDamagedConfig(const Manager &manager, int queueFd, bool force, long long *held)
{
    Queue queue;
    Status status = openQueueToDelete(manager, FileHandle(dup(queueFd)), &queue);
    if (status == Status::OK)
        status = countHeld(queue, held);
    return status == Status::OK && *held > 0 && !force ? Status::EXISTS : status;
}

int checkManagerEntry(int rootFd, const std::string &encoded, std::string *name,
                      std::string *detail)
{
    if (!mqirules::decodeName(encoded, name)) {
        *name = encoded;
        *detail = "a folder that names no queue manager";
        return static_cast<int>(EntryState::DAMAGED);
    }
    Manager manager;
    Status status = openManager(rootFd, *name, &manager, detail);
    if (status == Status::NOT_FOUND) {
        if (detail->empty())
            *detail = "left half-deleted";
        return static_cast<int>(EntryState::REMNANT);
    }
    if (status != Status::OK) {
        if (detail->empty())
            *detail = statusText(status);
        return static_cast<int>(EntryState::DAMAGED);
    }
    return static_cast<int>(EntryState::OK);
}

int checkQueueEntry(int queuesFd, const std::string &encoded, std::string *name,
                    std::string *detail)
{
    if (!mqirules::decodeName(encoded, name)) {
        *name = encoded;
        *detail = "a folder that names no queue";
        return static_cast<int>(EntryState::DAMAGED);
    }
    FileHandle folder;
    QueueConfig config;
    Status status = openFolderAt(queuesFd, encoded, &folder);
    if (status == Status::OK && existsAt(folder.get(), DELETED_MARK)) {
        *detail = "left half-deleted";
        return static_cast<int>(EntryState::REMNANT);
    }
    if (status == Status::OK)
        status = readQueueConfig(folder.get(), &config);
    if (status == Status::NOT_FOUND) {
        *detail = "left half-deleted (no queue.conf)";
        return static_cast<int>(EntryState::REMNANT);
    }
    if (status == Status::OK && config.name != *name)
        status = Status::DAMAGED;
    if (status != Status::OK) {
        *detail = statusText(status);
        return static_cast<int>(EntryState::DAMAGED);
    }
    return static_cast<int>(EntryState::OK);
}

} // namespace

bool parseNumber(const std::string &text, long long low, long long high, long long *number)
{
    // 18 digits always fit a long long.
    if (text.empty() || text.size() > 18)
        return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high)
        return false;
    *number = value;
    return true;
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

std::string queueFolder(const std::string &managerFolder, const std::string &queue)
{
    return managerFolder + "/" + QUEUES_FOLDER + "/" + mqirules::encodeName(queue);
}

Status openRoot(const std::string &root, bool create, FileHandle *rootFd)
{
    if (create) {
        // The folders on the way are made private to their owner.
        for (size_t slash = root.find('/', 1); slash != std::string::npos;
             slash = root.find('/', slash + 1)) {
            if (mkdir(root.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST)
                return statusFromErrno(errno);
        }
        if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
            return statusFromErrno(errno);
    }
    rootFd->reset(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The members of a group that shares a manager may only pass through
    // the root: enough to reach their manager, not to list the others.
    if (!rootFd->valid() && errno == EACCES)
        rootFd->reset(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return rootFd->valid() ? Status::OK : statusFromErrno(errno);
}

Status openManager(int rootFd, const std::string &name, Manager *manager, std::string *problem)
{
    if (!mqirules::isValidName(name))
        return Status::INVALID;
    Status status = openFolderAt(rootFd, mqirules::encodeName(name), &manager->folder);
    if (status != Status::OK)
        return status;
    if (existsAt(manager->folder.get(), DELETED_MARK))
        return Status::NOT_FOUND;
    std::string content;
    status = readSmallFileAt(manager->folder.get(), MANAGER_CONFIG_FILE, &content);
    if (status == Status::NOT_FOUND) {
        // A deletion removes the config first: what is left is no manager.
        if (problem != nullptr)
            *problem = "left half-deleted (no qmgr.conf)";
        return Status::NOT_FOUND;
    }
    if (status == Status::OK)
        status = parseManagerConfig(content, &manager->config);
    if (status == Status::DAMAGED && problem != nullptr)
        *problem = "qmgr.conf is damaged";
    if (status == Status::OK && manager->config.name != name) {
        // A copied folder: it is not the manager it names.
        if (problem != nullptr)
            *problem = "its qmgr.conf records the name " + manager->config.name;
        return Status::DAMAGED;
    }
    manager->access = accessOfFolder(manager->folder.get());
    return status;
}

Status writeManagerConfig(const Manager &manager)
{
    return writeFileAtomicallyAt(manager.folder.get(), MANAGER_CONFIG_FILE,
                                 managerConfigText(manager.config), manager.access,
                                 manager.access.fileMode());
}

Status readDefaultManager(int rootFd, std::string *name)
{
    std::string content;
    Status status = readSmallFileAt(rootFd, DEFAULT_MANAGER_FILE, &content);
    if (status != Status::OK)
        return status;
    if (!content.empty() && content.back() == '\n')
        content.pop_back();
    if (!mqirules::isValidName(content))
        return Status::DAMAGED;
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
    return writeFileAtomicallyAt(rootFd, DEFAULT_MANAGER_FILE, name + "\n", accessOfFolder(rootFd),
                                 manager.access.group ? 0644 : 0600);
}

Status listManagers(int rootFd, std::vector<Entry> *entries)
{
    return listEntries(rootFd, checkManagerEntry, entries);
}

Status listQueues(int managerFd, std::vector<Entry> *entries)
{
    FileHandle queues;
    Status status = openFolderAt(managerFd, QUEUES_FOLDER, &queues);
    if (status != Status::OK)
        return status == Status::NOT_FOUND ? Status::DAMAGED : status;
    return listEntries(queues.get(), checkQueueEntry, entries);
}

void clearRemnants(int folderFd)
{
    std::vector<std::string> names;
    if (listFolderAt(folderFd, &names) != Status::OK)
        return;
    for (const std::string &name : names) {
        FileHandle folder;
        if (isRemnantName(name) && lockRemnant(folderFd, name, &folder) == Status::OK)
            removeTreeAt(folderFd, name);
    }
}

Status createManager(int rootFd, const ManagerConfig &config, bool makeDefault,
                     const std::string &group, std::string *problem)
{
    if (!mqirules::isValidName(config.name))
        return Status::INVALID;
    Access access;
    gid_t gid = 0;
    if (!group.empty()) {
        struct group entry;
        struct group *found = nullptr;
        char buffer[16384];
        if (getgrnam_r(group.c_str(), &entry, buffer, sizeof buffer, &found) != 0 ||
            found == nullptr) {
            *problem = "no group " + group;
            return Status::INVALID;
        }
        gid = found->gr_gid;
        access.group = true;
    }
    clearRemnants(rootFd);
    std::string encoded = mqirules::encodeName(config.name);
    if (existsAt(rootFd, encoded.c_str())) {
        Manager existing;
        std::string why;
        if (openManager(rootFd, config.name, &existing, &why) == Status::NOT_FOUND &&
            lockExclusive(existing.folder.get(), false) == Status::OK) {
            // What a deletion that died left: out of sight first, then gone.
            std::string tombstone = DELETING_PREFIX + encoded + "-" + randomHex(8);
            if (renameat(rootFd, encoded.c_str(), rootFd, tombstone.c_str()) == 0)
                removeTombstone(rootFd, tombstone);
        }
        if (existsAt(rootFd, encoded.c_str()))
            return Status::EXISTS;
    }
    Status status = buildInPlace(rootFd, encoded, access, [&](int folderFd) {
        if (access.group) {
            // The group must own the folder before its set-group-id bit
            // hands that group on to everything made inside.
            if (fchown(folderFd, static_cast<uid_t>(-1), gid) != 0) {
                *problem = "cannot give the manager to group " + group + ": " + strerror(errno);
                return statusFromErrno(errno);
            }
            if (fchmod(folderFd, access.folderMode()) != 0)
                return statusFromErrno(errno);
        }
        FileHandle queues;
        Status made = createFolderAt(folderFd, QUEUES_FOLDER, access, &queues);
        if (made == Status::OK) {
            made = writeFileAtomicallyAt(folderFd, MANAGER_CONFIG_FILE, managerConfigText(config),
                                         access, access.fileMode());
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
        status = setDefaultManager(rootFd, config.name);
    return status;
}

Status deleteManager(int rootFd, const std::string &name, bool force, long long *removed,
                     std::string *problem)
{
    *removed = 0;
    if (!mqirules::isValidName(name))
        return Status::INVALID;
    clearRemnants(rootFd);
    std::string encoded = mqirules::encodeName(name);
    Manager manager;
    Status status = openManager(rootFd, name, &manager, problem);
    // The folder named goes, whatever it records; one that a deletion
    // which died has marked is finished.
    bool remnant =
        (status == Status::NOT_FOUND || status == Status::DAMAGED) && manager.folder.valid();
    if (remnant) {
        status = Status::OK;
    } else if (status != Status::OK) {
        return status;
    } else if (manager.config.type == "local" && manager.config.running && !force) {
        *problem = "it is running: stop it first, or give --force";
        return Status::BUSY;
    }
    status = checkMayRemoveFromRoot(rootFd, encoded, problem);
    if (status != Status::OK)
        return status;
    // Held until the tombstone is gone: a create of the same name sees a
    // deletion under way, never the remnant of a dead one to clear, so the
    // rename below cannot take a manager that create has made meanwhile.
    status = lockExclusive(manager.folder.get(), false);
    if (status == Status::BUSY)
        *problem = "another deletion of it is running";
    if (status != Status::OK)
        return status;
    // Connections refuse the manager from here on; each queue is marked
    // under its lock, so no put lands after the count.
    // Never opened when it is there already: whatever stands there marks
    // the deletion, and a FIFO must not hold it up.
    if (!existsAt(manager.folder.get(), DELETED_MARK)) {
        int mark = openat(manager.folder.get(), DELETED_MARK,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (mark < 0)
            return statusFromErrno(errno);
        close(mark);
    }
    FileHandle queues;
    if (openFolderAt(manager.folder.get(), QUEUES_FOLDER, &queues) == Status::OK) {
        std::vector<std::string> names;
        listFolderAt(queues.get(), &names);
        for (const std::string &entry : names) {
            FileHandle folder;
            Queue queue;
            long long depth = 0;
            if (entry[0] == '.' || openFolderAt(queues.get(), entry, &folder) != Status::OK)
                continue;
            if (openQueueToDelete(manager, std::move(folder), &queue) == Status::OK &&
                markQueueDeleted(queue, true, &depth) == Status::OK)
                *removed += depth;
        }
    }
    std::string tombstone = DELETING_PREFIX + encoded + "-" + randomHex(8);
    if (renameat(rootFd, encoded.c_str(), rootFd, tombstone.c_str()) != 0)
        return statusFromErrno(errno);
    syncFolder(rootFd);
    std::string defaultName;
    if (readDefaultManager(rootFd, &defaultName) == Status::OK && defaultName == name)
        unlinkat(rootFd, DEFAULT_MANAGER_FILE, 0);
    status = removeTombstone(rootFd, tombstone);
    syncFolder(rootFd);
    return status;
}

Status readQueueConfig(int queueFd, QueueConfig *config)
{
    std::string content;
    Status status = readSmallFileAt(queueFd, QUEUE_CONFIG_FILE, &content);
    if (status != Status::OK)
        return status;
    std::string put;
    std::string persistence;
    long long priority = 0;
    if (!configValue(content, "name", &config->name) || !mqirules::isValidName(config->name) ||
        !configNumber(content, "max-msg-length", 0, MAX_MSG_LENGTH_LIMIT, &config->maxMsgLength) ||
        !configNumber(content, "max-depth", 0, MAX_DEPTH_LIMIT, &config->maxDepth) ||
        !configValue(content, "put", &put) ||
        !configNumber(content, "default-priority", 0, 9, &priority) ||
        !configValue(content, "default-persistence", &persistence))
        return Status::DAMAGED;
    if ((put != "enabled" && put != "disabled") || (persistence != "yes" && persistence != "no"))
        return Status::DAMAGED;
    config->putEnabled = put == "enabled";
    config->defaultPriority = static_cast<int>(priority);
    config->defaultPersistence = persistence == "yes" ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    return Status::OK;
}

Status openQueueFolder(const Manager &manager, const std::string &name, FileHandle *queueFd,
                       QueueConfig *config)
{
    if (!mqirules::isValidName(name))
        return Status::INVALID;
    FileHandle queues;
    Status status = openQueuesFolder(manager, &queues);
    if (status == Status::OK)
        status = openFolderAt(queues.get(), mqirules::encodeName(name), queueFd);
    if (status != Status::OK)
        return status;
    if (existsAt(queueFd->get(), DELETED_MARK))
        return Status::NOT_FOUND;
    QueueConfig read;
    status = readQueueConfig(queueFd->get(), config != nullptr ? config : &read);
    if (status == Status::OK && (config != nullptr ? config : &read)->name != name)
        return Status::DAMAGED;
    return status;
}

Status defineQueue(const Manager &manager, const QueueConfig &config, bool force, bool *created,
                   long long *held)
{
    *created = false;
    *held = 0;
    if (!mqirules::isValidName(config.name))
        return Status::INVALID;
    FileHandle queues;
    Status status = openQueuesFolder(manager, &queues);
    if (status != Status::OK)
        return status;
    clearRemnants(queues.get());
    std::string encoded = mqirules::encodeName(config.name);
    for (int attempt = 0; attempt < 2; attempt++) {
        FileHandle folder;
        status = openFolderAt(queues.get(), encoded, &folder);
        if (status == Status::OK &&
            (existsAt(folder.get(), DELETED_MARK) || !existsAt(folder.get(), QUEUE_CONFIG_FILE))) {
            // What a deletion that died left: finish it, then build anew.
            FileHandle held;
            if (lockExclusive(folder.get(), false) != Status::OK)
                return Status::BUSY;
            std::string tombstone = DELETING_PREFIX + encoded + "-" + randomHex(8);
            if (renameat(queues.get(), encoded.c_str(), queues.get(), tombstone.c_str()) != 0)
                return statusFromErrno(errno);
            removeTombstone(queues.get(), tombstone);
            status = Status::NOT_FOUND;
        }
        if (status == Status::OK) {
            // An existing queue: its attributes change, its messages stay.
            QueueConfig existing;
            status = readQueueConfig(folder.get(), &existing);
            if (status == Status::OK && existing.name != config.name)
                status = Status::DAMAGED;
            if (status == Status::DAMAGED)
                status = mayRewriteDamagedConfig(manager, folder.get(), force, held);
            if (status != Status::OK && status != Status::NOT_FOUND)
                return status;
            return writeFileAtomicallyAt(folder.get(), QUEUE_CONFIG_FILE, queueConfigText(config),
                                         manager.access, manager.access.fileMode());
        }
        if (status != Status::NOT_FOUND)
            return status;
        status = buildInPlace(queues.get(), encoded, manager.access, [&](int folderFd) {
            return createQueueParts(folderFd, manager.access, config);
        });
        if (status != Status::EXISTS) {
            *created = status == Status::OK;
            return status;
        }
        // Another define got there first: change that one.
    }
    return status;
}

Status deleteQueue(const Manager &manager, const std::string &name, bool force, long long *removed)
{
    *removed = 0;
    if (!mqirules::isValidName(name))
        return Status::INVALID;
    FileHandle queues;
    Status status = openQueuesFolder(manager, &queues);
    if (status != Status::OK)
        return status;
    clearRemnants(queues.get());
    std::string encoded = mqirules::encodeName(name);
    FileHandle folder;
    status = openFolderAt(queues.get(), encoded, &folder);
    if (status != Status::OK)
        return status;
    // Held until the tombstone is gone: define waits for no one, it
    // sees the deletion under way.
    status = lockExclusive(folder.get(), false);
    if (status != Status::OK)
        return status;
    FileHandle forQueue(dup(folder.get()));
    Queue queue;
    bool marked = existsAt(folder.get(), DELETED_MARK);
    if (!marked) {
        status = openQueueToDelete(manager, std::move(forQueue), &queue);
        if (status == Status::OK)
            status = markQueueDeleted(queue, force, removed);
        // A store too damaged to count in goes with force, as a damaged
        // manager does.
        if (status == Status::DAMAGED && force)
            status = Status::OK;
        if (status != Status::OK)
            return status;
    }
    std::string tombstone = DELETING_PREFIX + encoded + "-" + randomHex(8);
    if (renameat(queues.get(), encoded.c_str(), queues.get(), tombstone.c_str()) != 0)
        return statusFromErrno(errno);
    syncFolder(queues.get());
    status = removeTombstone(queues.get(), tombstone);
    syncFolder(queues.get());
    return status;
}

} // namespace localqm
