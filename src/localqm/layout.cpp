/*
 * Turns queue attributes into queue.conf text and back, and creates, changes, lists and deletes
 * the folders that hold the queues. Defining and deleting both start at openQueuesToChange, while
 * a lookup by name runs from openQueueFolder through readQueueConfigOf to readQueueConfig. The
 * state they share is on disk: a folder with DELETED_MARK or without queue.conf counts as a
 * leftover, so the mark is looked for before the attributes are believed. Creation therefore
 * writes queue.conf last, and deletion marks the queue before it moves the folder away.
 */
#include "localqm/layout.h"

#include "localqm/queue.h"
#include "mqirules/names.h"
#include "util/number.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace localqm {

// The header declares this extern, which gives the const array external linkage. The manager's
// kind creates the folder by this same name, so both sides have to change together.
const char QUEUES_FOLDER[] = "queues";

namespace {

const char QUEUE_CONFIG_FILE[] = "queue.conf";
// The keys queueConfigText writes; a key added there has to be added here and read in
// readQueueConfig. The nullptr ends the list.
const char *const QUEUE_KEYS[] = {"name", "max-msg-length",   "max-depth",
                                  "put",  "default-priority", "default-persistence",
                                  nullptr};

// The words written for put and persistence must be the ones readQueueConfig accepts. A config
// named Q1 with default values gives name=Q1, max-msg-length=4194304, max-depth=5000, put=enabled,
// default-priority=0 and default-persistence=no. The damage text is not stored: it is worked out
// again at each read.
std::string queueConfigText(const QueueConfig &config)
{
    return "name=" + config.name + "\nmax-msg-length=" + std::to_string(config.maxMsgLength) +
           "\nmax-depth=" + std::to_string(config.maxDepth) +
           "\nput=" + (config.putEnabled ? "enabled" : "disabled") +
           "\ndefault-priority=" + std::to_string(config.defaultPriority) +
           "\ndefault-persistence=" +
           (config.defaultPersistence == MQPER_PERSISTENT ? "yes" : "no") + "\n";
}

// Fills a new queue folder while store::buildEntry builds it. The first failure ends the work and
// is returned as it is; nothing is undone here.
Status createQueueParts(int folderFd, const Access &access, const QueueConfig &config)
{
    FileHandle writers;
    for (const char *part : {"msg", "tmp", "claimed", "damaged", "writers"}) {
        FileHandle made;
        Status status = store::createFolderAt(folderFd, part, access, &made);
        if (status != Status::OK)
            return status;
        // This handle has to outlive the loop, because the lock file below is created relative to
        // it.
        if (strcmp(part, "writers") == 0)
            writers = std::move(made);
    }
    // The lock goes inside writers, the index into the queue folder itself.
    for (auto file : {std::make_pair(writers.get(), "lock"), std::make_pair(folderFd, "index")}) {
        // O_EXCL makes a file that is already there an error instead of reusing it, and O_NOFOLLOW
        // refuses a symbolic link in its place.
        int fd = openat(file.first, file.second,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, access.fileMode());
        if (fd < 0)
            return Status::fromErrno(errno, std::string("openat ") + file.second);
        FileHandle made(fd);
        // The mode given to openat is cut down by the process's umask, so the wanted mode is
        // passed on again here.
        Status status = store::giveToStore(fd, access, access.fileMode());
        if (status != Status::OK)
            return status;
    }
    // Last on purpose: a folder without queue.conf is taken for half-deleted, so one that has it
    // also has its other parts.
    return store::writeFileAtomicallyAt(folderFd, QUEUE_CONFIG_FILE, queueConfigText(config),
                                        access, access.fileMode());
}

Status openQueuesFolder(const Manager &manager, FileHandle *queues)
{
    Status status = store::openFolderAt(manager.folder.get(), QUEUES_FOLDER, queues);
    // The queues folder is made together with its manager, so its absence is damage. This also
    // leaves NOT_FOUND to mean a missing queue for the callers that go on to open one.
    return status == Status::NOT_FOUND ? Status::DAMAGED : status;
}

// Judges one folder for listQueues. The tests run from the folder's name to the mark to the
// contents, so a queue whose deletion was interrupted is reported as a remnant even if its
// queue.conf is also bad.
EntryState checkQueueEntry(int queuesFd, const std::string &encoded, std::string *name,
                           std::string *detail)
{
    // With no queue name to show, the listing gets the folder's own name.
    if (!mqirules::decodeName(encoded, name)) {
        *name = encoded;
        *detail = "a folder that names no queue";
        return EntryState::DAMAGED;
    }
    FileHandle folder;
    QueueConfig config;
    Status status = store::openFolderAt(queuesFd, encoded, &folder);
    if (status == Status::OK && store::existsAt(folder.get(), DELETED_MARK)) {
        *detail = "left half-deleted";
        return EntryState::REMNANT;
    }
    if (status == Status::OK)
        status = readQueueConfig(folder.get(), &config);
    // Either the folder itself is gone or it has no queue.conf; both are treated as the remains of
    // a deletion.
    if (status == Status::NOT_FOUND) {
        *detail = "left half-deleted (no queue.conf)";
        return EntryState::REMNANT;
    }
    // A folder copied from Q1 to Q2 still records Q1, so Q2 is listed as damaged.
    if (status == Status::OK && config.name != *name)
        status = recordsAnotherName(config.name);
    if (status != Status::OK) {
        *detail = status.text();
        return EntryState::DAMAGED;
    }
    return EntryState::OK;
}

// A queue.conf that cannot be read is written anew over an empty queue,
// and over messages only with force: the folder may be a copy of another
// queue's.
Status mayRewriteDamagedConfig(const Manager &manager, int queueFd, bool force, long long *held)
{
    Queue queue;
    // The queue is handed a duplicate descriptor, so the caller's queueFd stays open for writing
    // the new queue.conf.
    Status status = openQueueToDelete(manager, FileHandle(dup(queueFd)), &queue);
    if (status == Status::OK)
        status = countHeld(queue, held);
    // With three messages and no force this gives EXISTS and leaves 3 in *held for the caller to
    // report; with force it gives OK. A failure to open or count is returned even with force,
    // since the number of messages is then unknown.
    return status == Status::OK && *held > 0 && !force ? Status::EXISTS : status;
}

// What define and delete start from: the queues folder, cleared of what
// a create or delete that died left, and the folder name of a queue the
// MQI may name.
Status openQueuesToChange(const Manager &manager, const std::string &name, FileHandle *queues,
                          std::string *encoded)
{
    // Checked before anything is opened, so a name the MQI would refuse never becomes a folder
    // name.
    if (!mqirules::isValidName(name))
        return Status::INVALID;
    Status status = openQueuesFolder(manager, queues);
    if (status != Status::OK)
        return status;
    // Nothing below relies on this having removed everything: defineQueue looks for a leftover
    // under its own name again.
    store::clearRemnants(queues->get());
    *encoded = mqirules::encodeName(name);
    return Status::OK;
}

} // namespace

std::string queueFolder(const std::string &managerFolder, const std::string &queue)
{
    return managerFolder + "/" + QUEUES_FOLDER + "/" + mqirules::encodeName(queue);
}

Status listQueues(int managerFd, std::vector<Entry> *entries)
{
    FileHandle queues;
    Status status = store::openFolderAt(managerFd, QUEUES_FOLDER, &queues);
    if (status != Status::OK)
        return status == Status::NOT_FOUND ? Status::DAMAGED : status;
    return store::listEntries(queues.get(), checkQueueEntry, entries);
}

Status readQueueConfig(int queueFd, QueueConfig *config)
{
    std::string content;
    Status status = store::readSmallFileAt(queueFd, QUEUE_CONFIG_FILE, &content);
    if (status != Status::OK)
        return status;
    Settings settings;
    std::string problem;
    QueueConfig read;
    long long priority = 0;
    // The chain stops at the first setting that fails, so problem describes that one. The name
    // comes first so that it is already known when a later value is bad.
    bool good =
        store::parseSettings(content, QUEUE_KEYS, KeyRule::LENIENT, &settings, &problem) &&
        store::nameSetting(settings, "name", &read.name, &problem) &&
        store::numberSetting(settings, "max-msg-length", 0, MAX_MSG_LENGTH_LIMIT,
                             &read.maxMsgLength, &problem) &&
        store::numberSetting(settings, "max-depth", 0, MAX_DEPTH_LIMIT, &read.maxDepth, &problem) &&
        store::choiceSetting(settings, "put", "enabled", "disabled", &read.putEnabled, &problem) &&
        store::numberSetting(settings, "default-priority", 0, 9, &priority, &problem);
    bool persistent = false;
    good = good && store::choiceSetting(settings, "default-persistence", "yes", "no", &persistent,
                                        &problem);
    if (!good) {
        // What it names, if its name line stands whatever the rest holds.
        const char *const nameOnly[] = {"name", nullptr};
        Settings named;
        std::string ignored;
        // The name is still empty if the file did not parse as a whole, so it is parsed again for
        // that key alone. The second attempt reports into ignored, which keeps the first problem
        // for the message.
        if (read.name.empty() &&
            store::parseSettings(content, nameOnly, KeyRule::LENIENT, &named, &ignored))
            store::nameSetting(named, "name", &read.name, &ignored);
        config->name = read.name;
        return Status(Status::DAMAGED, std::string(QUEUE_CONFIG_FILE) + " is damaged: " + problem);
    }
    // The narrowing loses nothing, as the value was checked to lie between 0 and 9.
    read.defaultPriority = static_cast<int>(priority);
    read.defaultPersistence = persistent ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    *config = read;
    return Status::OK;
}

Status readQueueConfigOf(int queueFd, const std::string &name, QueueConfig *config)
{
    QueueConfig read;
    Status status = readQueueConfig(queueFd, &read);
    // If Q1's queue.conf holds default-priority=12, the read fails but still yields the name Q1,
    // so the result is OK with damage set. The other attributes are then the defaults of
    // QueueConfig, not values from the file, even where the file's own were good.
    if (status == Status::DAMAGED && read.name == name) {
        read.damage = status.text();
        status = Status::OK;
    }
    // Only a readable file gets this message; a damaged one that records another name keeps its
    // own account of the damage.
    if (status == Status::OK && read.name != name)
        return recordsAnotherName(read.name);
    if (status == Status::OK)
        *config = read;
    return status;
}

Status recordsAnotherName(const std::string &recorded)
{
    return Status(Status::DAMAGED, std::string("its ") + QUEUE_CONFIG_FILE + " records the name " +
                                       store::shownValue(recorded));
}

Status openQueueFolder(const Manager &manager, const std::string &name, FileHandle *queueFd,
                       QueueConfig *config)
{
    if (!mqirules::isValidName(name))
        return Status::INVALID;
    FileHandle queues;
    Status status = openQueuesFolder(manager, &queues);
    if (status == Status::OK)
        status = store::openFolderAt(queues.get(), mqirules::encodeName(name), queueFd);
    if (status != Status::OK)
        return status;
    // A marked queue is gone for its users although its folder still exists, so this comes before
    // queue.conf is read.
    if (store::existsAt(queueFd->get(), DELETED_MARK))
        return Status::NOT_FOUND;
    QueueConfig read;
    // A caller that passes no config still gets the name and damage checks, through the local one.
    return readQueueConfigOf(queueFd->get(), name, config != nullptr ? config : &read);
}

Status defineQueue(const Manager &manager, const QueueConfig &config, bool force, bool *created,
                   long long *held)
{
    *created = false;
    *held = 0;
    FileHandle queues;
    std::string encoded;
    Status status = openQueuesToChange(manager, config.name, &queues, &encoded);
    if (status != Status::OK)
        return status;
    // The first round may find no queue and then lose the race to build it; the second opens the
    // winner's folder and changes its attributes.
    for (int attempt = 0; attempt < 2; attempt++) {
        FileHandle folder;
        status = store::openFolderAt(queues.get(), encoded, &folder);
        if (status == Status::OK && (store::existsAt(folder.get(), DELETED_MARK) ||
                                     !store::existsAt(folder.get(), QUEUE_CONFIG_FILE))) {
            // What a deletion that died left: finish it, then build anew.
            status = store::finishDeadDeletion(queues.get(), encoded, folder.get());
            if (status != Status::OK)
                return status;
            // Skips the branch for an existing queue and goes on to build.
            status = Status::NOT_FOUND;
        }
        if (status == Status::OK) {
            // An existing queue: its attributes change, its messages stay.
            QueueConfig existing;
            status = readQueueConfig(folder.get(), &existing);
            // A queue.conf naming another queue is handled like an unreadable one, so the messages
            // beside it are not taken over without force.
            if (status == Status::OK && existing.name != config.name)
                status = Status::DAMAGED;
            if (status == Status::DAMAGED)
                status = mayRewriteDamagedConfig(manager, folder.get(), force, held);
            if (status != Status::OK && status != Status::NOT_FOUND)
                return status;
            return store::writeFileAtomicallyAt(folder.get(), QUEUE_CONFIG_FILE,
                                                queueConfigText(config), manager.access,
                                                manager.access.fileMode());
        }
        if (status != Status::NOT_FOUND)
            return status;
        status = store::buildEntry(queues.get(), encoded, manager.access, [&](int folderFd) {
            return createQueueParts(folderFd, manager.access, config);
        });
        if (status != Status::EXISTS) {
            *created = status == Status::OK;
            return status;
        }
        // Another define got there first: change that one.
    }
    // Reached only when both rounds found the name taken while building, so the status is EXISTS.
    return status;
}

Status deleteQueue(const Manager &manager, const std::string &name, bool force, long long *removed)
{
    *removed = 0;
    FileHandle queues;
    std::string encoded;
    Status status = openQueuesToChange(manager, name, &queues, &encoded);
    if (status != Status::OK)
        return status;
    FileHandle folder;
    status = store::openFolderAt(queues.get(), encoded, &folder);
    if (status != Status::OK)
        return status;
    // Held until the tombstone is gone: define waits for no one, it
    // sees the deletion under way.
    status = store::lockExclusive(folder.get(), false);
    if (status != Status::OK)
        return status;
    // A second descriptor for the queue to own, so that folder stays open here until the function
    // returns.
    FileHandle forQueue(dup(folder.get()));
    Queue queue;
    // An earlier deletion has already marked this one, so its messages are not counted again and
    // *removed stays 0.
    bool marked = store::existsAt(folder.get(), DELETED_MARK);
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
    std::string tombstone;
    // The folder gives up the queue's name before it is removed, so an interrupted removal does
    // not leave half a queue under that name.
    status = store::renameToTombstone(queues.get(), encoded, &tombstone);
    return status == Status::OK ? store::removeTombstone(queues.get(), tombstone) : status;
}

Status markQueuesDeleted(const Manager &manager, long long *removed)
{
    FileHandle queues;
    // With no queues folder to open there is nothing to mark, and the manager's deletion may go
    // on.
    if (store::openFolderAt(manager.folder.get(), QUEUES_FOLDER, &queues) != Status::OK)
        return Status::OK;
    std::vector<std::string> names;
    store::listFolderAt(queues.get(), &names);
    for (const std::string &entry : names) {
        FileHandle folder;
        Queue queue;
        long long depth = 0;
        // Names starting with a dot are no queues, and a folder that cannot be opened is passed
        // over so that one bad entry does not stop the rest.
        if (entry[0] == '.' || store::openFolderAt(queues.get(), entry, &folder) != Status::OK)
            continue;
        // Only queues that were really marked add to the total; a failure here is skipped as well.
        if (openQueueToDelete(manager, std::move(folder), &queue) == Status::OK &&
            markQueueDeleted(queue, true, &depth) == Status::OK)
            *removed += depth;
    }
    return Status::OK;
}

} // namespace localqm
