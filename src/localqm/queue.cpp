#include "localqm/queue.h"

#include "localqm/claims.h"
#include "localqm/index_rebuild.h"
#include "localqm/message_file.h"
#include "localqm/message_name.h"
#include "localqm/message_writer.h"
#include "localqm/queue_index.h"
#include "localqm/queue_lock.h"
#include "localqm/selection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace localqm {

namespace {

const char MESSAGES_FOLDER[] = "msg";

const char TEMP_FOLDER[] = "tmp";

const char CLAIMED_FOLDER[] = "claimed";

const char DAMAGED_FOLDER[] = "damaged";

const char INDEX_FILE[] = "index";

// The index is written in place, so it must be the store's own file, not
// a link planted at its name to someone else's.  One that is not, or that
// cannot be opened (a symbolic link, a socket, a file of root's that an
// older build made), is replaced by a new, empty one, which the next load
// rebuilds from msg/.  (Every other file of the store is written whole
// under a new name.)
Status openIndex(Queue *queue)
{
    int folderFd = queue->folder.get();
    Status opened = store::openOrCreateFileAt(folderFd, INDEX_FILE, queue->access, &queue->index);
    if (opened == Status::OK && store::isStoreFile(queue->index.get(), queue->access))
        return Status::OK;
    FileHandle fresh;
    std::string name;
    Status status = store::createUniqueFileAt(folderFd, std::string(".") + INDEX_FILE + ".", ".new",
                                              queue->access, &fresh, &name);
    if (status == Status::OK && renameat(folderFd, name.c_str(), folderFd, INDEX_FILE) != 0) {
        status = Status::fromErrno(errno, "renameat " + name + " index");
        unlinkat(folderFd, name.c_str(), 0);
    }
    if (status != Status::OK)
        return opened == Status::OK ? status : opened;
    queue->index = std::move(fresh);
    return Status::OK;
}

// The queue's folders, and for writing its lock and index, which an older
// store may not have yet.
Status openQueueParts(Queue *queue, bool forWriting)
{
    Status status = store::openFolderAt(queue->folder.get(), MESSAGES_FOLDER, &queue->messages);
    if (status != Status::OK) {
        return status == Status::NOT_FOUND ? Status(Status::DAMAGED, "it has no msg/ folder")
                                           : status;
    }
    if (!forWriting)
        return Status::OK;
    FileHandle writers;
    status = store::ensureFolderAt(queue->folder.get(), WRITERS_FOLDER, queue->access, &writers);
    if (status == Status::OK)
        status = store::openOrCreateFileAt(writers.get(), LOCK_FILE, queue->access, &queue->lock);
    if (status == Status::OK)
        status = openIndex(queue);
    if (status != Status::OK)
        return status;
    if (faccessat(queue->messages.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
        return Status::fromErrno(errno, "faccessat msg/");
    // An older store has no claimed/ and damaged/ yet.
    for (auto part : {std::make_pair(TEMP_FOLDER, &queue->temporary),
                      std::make_pair(CLAIMED_FOLDER, &queue->claimed),
                      std::make_pair(DAMAGED_FOLDER, &queue->damaged)}) {
        status = store::ensureFolderAt(queue->folder.get(), part.first, queue->access, part.second);
        if (status == Status::OK &&
            faccessat(part.second->get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
            status = Status::fromErrno(errno, std::string("faccessat ") + part.first);
        if (status != Status::OK)
            return status;
    }
    return Status::OK;
}

// Everything a deletion removes, counted from the folders themselves; the
// hidden files in msg/ are an older store's temporaries.
Status countHeldLocked(const Queue &queue, long long *held)
{
    *held = 0;
    for (int folderFd : {queue.messages.get(), queue.claimed.get(), queue.damaged.get()}) {
        std::vector<std::string> entries;
        Status status = store::listFolderAt(folderFd, &entries);
        if (status != Status::OK)
            return status;
        *held += std::count_if(entries.begin(), entries.end(),
                               [](const std::string &entry) { return entry[0] != '.'; });
    }
    return Status::OK;
}

// Removes what stands at name, a folder of a damaged store included, and
// counts it; one already gone (taken by a get meanwhile) is not counted.
Status removeCounted(int folderFd, const std::string &name, long long *count)
{
    if (unlinkat(folderFd, name.c_str(), 0) == 0) {
        ++*count;
        return Status::OK;
    }
    if (errno == ENOENT)
        return Status::OK;
    if (errno != EISDIR && errno != EPERM)
        return Status::fromErrno(errno, "unlinkat " + name);
    Status status = store::removeTreeAt(folderFd, name);
    if (status == Status::OK)
        ++*count;
    return status;
}

} // namespace

Status openQueueAt(FileHandle folder, const Access &access, bool forWriting, Queue *queue)
{
    queue->folder = std::move(folder);
    queue->access = access;
    Status status = readQueueConfigOf(queue->folder.get(), queue->name, &queue->config);
    if (status != Status::OK)
        return status;
    if (store::existsAt(queue->folder.get(), DELETED_MARK))
        return Status::NOT_FOUND;
    status = openQueueParts(queue, forWriting);
    // What writers that died left, once for each queue opened to write.
    if (status == Status::OK && forWriting)
        removeStaleTemporaries(*queue);
    return status;
}

Status openQueueToDelete(const Manager &manager, FileHandle folder, Queue *queue)
{
    queue->folder = std::move(folder);
    queue->access = manager.access;
    queue->lockTimeoutMs = configOf(manager).lockTimeoutMs;
    Status status = readQueueConfig(queue->folder.get(), &queue->config);
    if (status != Status::OK && status != Status::DAMAGED)
        return status;
    return openQueueParts(queue, true);
}

Status openQueue(const Manager &manager, const std::string &name, bool forWriting, Queue *queue)
{
    FileHandle folder;
    Status status = openQueueFolder(manager, name, &folder, nullptr);
    if (status != Status::OK)
        return status;
    queue->name = name;
    queue->lockTimeoutMs = configOf(manager).lockTimeoutMs;
    return openQueueAt(std::move(folder), manager.access, forWriting, queue);
}

namespace {

// Moves a claim whose message failed its checks to damaged/.
Status claimDamaged(const Queue &queue, const std::string &claim)
{
    if (renameat(queue.claimed.get(), claim.c_str(), queue.damaged.get(), claim.c_str()) != 0)
        return Status::fromErrno(errno, "renameat " + claim + " into damaged/");
    return Status::OK;
}

} // namespace

Status takeMessage(Queue &queue, const Selection &selection, const DeliverFunction &deliver,
                   const DamagedFunction &damaged, long long waitMs)
{
    // For another get's adoption, and for a selected message that others
    // moved before this one could take it.
    Patience patience(queue, waitMs);
    bool selecting = selection.by != Selection::By::FIRST;
    for (;;) {
        FileHandle fd;
        std::string claim;
        std::string name;
        Candidate candidate;
        if (selecting) {
            // Dead claims back and strays adopted first, so that the search
            // sees each message in its place.
            Status status = prepareToSearch(queue, &patience);
            if (status == Status::OK && !findSelected(queue, selection, &candidate))
                status = Status::EMPTY;
            if (status != Status::OK)
                return status;
        }
        {
            QueueLock lock(queue);
            Index index;
            Status status = lockForTaking(queue, &lock, &index);
            if (status == Status::OK && selecting)
                status = bringToFront(queue, &lock, &index, &candidate);
            if (status == Status::OK && selecting) {
                status = claimFront(queue, &index, candidate.priority, false, &fd, &name, &claim,
                                    damaged);
            }
            // The front of the highest priority that has a message.  A
            // range that held only gaps leaves the queue looking empty:
            // looked at once more, for files copied into it.
            for (int look = 0; !selecting && status == Status::OK && claim.empty(); look++) {
                long long waiting = waitingIn(index);
                if (look > 0 && waiting == 0)
                    status = loadIndex(queue, &lock, &index, true);
                for (int priority = PRIORITIES - 1;
                     status == Status::OK && claim.empty() && priority >= 0; priority--) {
                    status = claimFront(queue, &index, priority, true, &fd, &name, &claim, damaged);
                }
                if (look > 0 || waiting == 0)
                    break;
            }
            if (status == Status::BUSY) {
                lock.release();
                if (!patience.waitAgain())
                    return patience.gaveUp();
                continue;
            }
            if (status != Status::OK)
                return status;
            if (claim.empty() && !selecting)
                return Status::EMPTY;
            if (claim.empty())
                continue;
        }

        MQMD md;
        MessageLayout layout;
        std::string problem;
        mqirules::MessageExtras extras;
        Status delivered = readMessagePreamble(fd.get(), &md, &layout, &problem);
        if (delivered == Status::OK)
            delivered = readMessageExtras(fd.get(), layout, &extras, &problem);
        MessageData data(fd.get(), layout);
        if (delivered == Status::OK)
            delivered = deliver(md, data, extras);
        if (delivered == Status::DAMAGED && (!problem.empty() || data.damaged())) {
            Status aside = claimDamaged(queue, claim);
            if (aside != Status::OK)
                return aside;
            damaged(name, problem.empty() ? data.problem() : problem);
            continue;
        }
        if (delivered != Status::OK) {
            returnClaim(queue, claim, fd.get());
            return delivered;
        }
        if (unlinkat(queue.claimed.get(), claim.c_str(), 0) != 0)
            return Status::fromErrno(errno, "unlinkat claimed/" + claim);
        return md.Persistence == MQPER_PERSISTENT ? store::syncFolder(queue.claimed.get())
                                                  : Status::OK;
    }
}

Status countMessages(Queue &queue, long long *depth)
{
    *depth = 0;
    if (!queue.lock.valid()) {
        // A reader without the lock counts what it sees.
        std::vector<std::string> names;
        Status status = listMessages(queue, &names);
        *depth = static_cast<long long>(names.size());
        return status;
    }
    QueueLock lock(queue);
    Index index;
    return lockAndCount(&lock, queue, &index, depth);
}

Status countHeld(Queue &queue, long long *held)
{
    QueueLock lock(queue);
    Status status = lock.take();
    return status == Status::OK ? countHeldLocked(queue, held) : status;
}

Status listMessages(Queue &queue, std::vector<std::string> *names, std::vector<std::string> *strays)
{
    std::vector<std::string> entries;
    Status status = store::listFolderAt(queue.messages.get(), &entries);
    names->clear();
    if (status != Status::OK)
        return status;
    for (const std::string &entry : entries) {
        if (isMessageName(entry)) {
            names->push_back(entry);
        } else if (strays != nullptr && entry[0] != '.') {
            strays->push_back(entry);
        }
    }
    std::sort(names->begin(), names->end());
    return Status::OK;
}

Status readMessage(Queue &queue, const std::string &name, MQMD *md, std::string *data,
                   std::string *problem, mqirules::MessageExtras *extras)
{
    FileHandle fd;
    Status status = openMessageFile(queue.messages.get(), name, &fd);
    if (status == Status::DAMAGED) {
        *problem = "not a regular file";
    } else if (status != Status::OK) {
        *problem = status.text();
    }
    return status == Status::OK ? readMessageFile(fd.get(), md, data, problem, extras) : status;
}

Status listDamaged(Queue &queue, std::vector<std::string> *names)
{
    names->clear();
    FileHandle folder;
    Status status = store::openFolderAt(queue.folder.get(), DAMAGED_FOLDER, &folder);
    if (status == Status::NOT_FOUND)
        return Status::OK;
    if (status == Status::OK)
        status = store::listFolderAt(folder.get(), names);
    std::sort(names->begin(), names->end());
    return status;
}

Status clearQueue(Queue &queue, long long *removed, long long *damagedRemoved)
{
    *removed = 0;
    *damagedRemoved = 0;
    {
        QueueLock lock(queue);
        Index index;
        std::vector<std::string> entries;
        Status status = lock.take();
        if (status == Status::OK)
            status = loadIndex(queue, &lock, &index, false);
        if (status == Status::OK)
            status = returnDeadClaims(queue, &index);
        if (status == Status::OK)
            status = store::listFolderAt(queue.messages.get(), &entries);
        // In delivery order, so that a clear killed half-way leaves each
        // priority's tail, which the next load of the index counts exactly.
        // The lock is let go between batches, the index mended first, for
        // the puts beside it: what they put stays.
        std::sort(entries.begin(), entries.end());
        for (size_t i = 0; status == Status::OK && i < entries.size(); i++) {
            if (entries[i][0] == '.')
                continue;
            if (lock.heldLong()) {
                status = loadIndex(queue, &lock, &index, false, Look::CHECKING);
                if (status == Status::OK)
                    status = lock.letOthersIn();
                if (status != Status::OK)
                    break;
            }
            status = removeCounted(queue.messages.get(), entries[i], removed);
        }
        if (status == Status::OK)
            status = loadIndex(queue, &lock, &index, false, Look::CHECKING);
        if (status != Status::OK)
            return status;
    }
    // Only a get's claim moves into damaged/, and no put waits on it.
    std::vector<std::string> entries;
    Status status = store::listFolderAt(queue.damaged.get(), &entries);
    for (size_t i = 0; status == Status::OK && i < entries.size(); i++)
        status = removeCounted(queue.damaged.get(), entries[i], damagedRemoved);
    if (status == Status::OK)
        removeStaleTemporaries(queue);
    return status == Status::OK ? store::syncFolder(queue.messages.get()) : status;
}

bool queueDeleted(const Queue &queue)
{
    struct stat folder;
    return store::existsAt(queue.folder.get(), DELETED_MARK) ||
           (fstat(queue.folder.get(), &folder) == 0 && folder.st_nlink == 0);
}

Status markQueueDeleted(Queue &queue, bool force, long long *held)
{
    *held = 0;
    QueueLock lock(queue);
    Status status = lock.take();
    if (status == Status::OK)
        status = countHeldLocked(queue, held);
    if (status != Status::OK)
        return status;
    if (*held > 0 && !force)
        return Status::EXISTS;
    // Whatever stands at the mark's name marks the deletion: it is never
    // opened, so that a FIFO there cannot hold it up.
    if (!store::existsAt(queue.folder.get(), DELETED_MARK)) {
        FileHandle mark;
        status = store::createFileAt(queue.folder.get(), DELETED_MARK, queue.access, &mark);
        if (status != Status::OK && status != Status::EXISTS)
            return status;
    }
    status = store::syncFolder(queue.folder.get());
    // The puts that trust the index learn it there; one that cannot be
    // written is emptied, and every put then looks at the mark.
    Index index;
    if (status == Status::OK)
        status = loadIndex(queue, &lock, &index, false);
    if (status == Status::OK) {
        index.deleted = true;
        if (writeIndexFile(queue, index) != Status::OK && ftruncate(queue.index.get(), 0) != 0)
            status = Status::fromErrno(errno, "ftruncate of the index");
    }
    return status;
}

} // namespace localqm
