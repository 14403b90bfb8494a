#include "localqm/claims.h"

#include "localqm/index_rebuild.h"
#include "localqm/message_file.h"
#include "localqm/message_name.h"
#include "localqm/queue_lock.h"
#include "util/file_toolkit.h"
#include "util/random.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace localqm {

Status asideName(const std::string &name, std::string *aside)
{
    std::string random;
    Status status = util::randomHex(8, &random);
    if (status == Status::OK)
        *aside = name + "." + random;
    return status;
}

Status moveAside(const Queue &queue, int fromFd, const std::string &name, std::string *aside)
{
    Status status = asideName(name.substr(0, std::min(name.size(), size_t{64})), aside);
    if (status != Status::OK)
        return status;
    if (renameat(fromFd, name.c_str(), queue.damaged.get(), aside->c_str()) != 0)
        return Status::fromErrno(errno, "renameat " + name + " into damaged/");
    return Status::OK;
}

long long latestClaims(const Queue &queue, unsigned long long *latest)
{
    std::fill(latest, latest + PRIORITIES, 0);
    std::vector<std::string> entries;
    if (!queue.claimed.valid() || store::listFolderAt(queue.claimed.get(), &entries) != Status::OK)
        return -1;
    for (const std::string &entry : entries) {
        int priority;
        unsigned long long arrival;
        if (parseMessageName(entry, &priority, &arrival) && arrival < ARRIVAL_LIMIT / 2)
            latest[priority] = std::max(latest[priority], arrival);
    }
    return static_cast<long long>(entries.size());
}

Status countClaims(const Queue &queue, long long *claims)
{
    std::vector<std::string> entries;
    Status status = store::listFolderAt(queue.claimed.get(), &entries);
    *claims = static_cast<long long>(entries.size());
    return status;
}

Status returnDeadClaims(const Queue &queue, Index *index)
{
    std::vector<std::string> entries;
    Status status = store::listFolderAt(queue.claimed.get(), &entries);
    if (status != Status::OK)
        return status;
    long long left = static_cast<long long>(entries.size());
    std::sort(entries.rbegin(), entries.rend());
    for (const std::string &entry : entries) {
        FileHandle fd(openat(queue.claimed.get(), entry.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) {
            std::string aside;
            if ((errno == ELOOP || errno == ENXIO) &&
                moveAside(queue, queue.claimed.get(), entry, &aside) == Status::OK)
                left--;
            continue;
        }
        if (store::lockExclusive(fd.get(), false) != Status::OK)
            continue; // its getter is still at work
        struct stat opened;
        struct stat named;
        if (fstat(fd.get(), &opened) != 0 ||
            fstatat(queue.claimed.get(), entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
            left--; // finished and gone meanwhile
            continue;
        }
        int priority;
        unsigned long long arrival;
        if (!parseMessageName(entry, &priority, &arrival)) {
            std::string aside;
            if (moveAside(queue, queue.claimed.get(), entry, &aside) == Status::OK)
                left--;
            continue;
        }
        // Counted out before it leaves, as placeInFront writes the index.
        long long was = index->claims;
        index->claims = std::max(0LL, left - 1);
        status = placeInFront(queue, index, priority, queue.claimed.get(), entry);
        if (status != Status::OK) {
            index->claims = was;
            return status;
        }
        left--;
    }
    if (index->claims != left) {
        index->claims = left;
        writeIndexFile(queue, *index);
    }
    return Status::OK;
}

Status settleClaims(const Queue &queue, Index *index)
{
    return index->claims != 0 ? returnDeadClaims(queue, index) : Status();
}

Status lockForTaking(const Queue &queue, QueueLock *lock, Index *index)
{
    Status status = lock->take();
    if (status == Status::OK)
        status = loadIndex(queue, lock, index, true);
    return status == Status::OK ? settleClaims(queue, index) : status;
}

Status returnClaim(const Queue &queue, const std::string &claim, int claimFd)
{
    QueueLock lock(queue);
    Index index;
    Status status = lock.take();
    // Under the queue's lock no one looks at claims, and once back in
    // msg/ the next get must be able to lock the message.
    if (status == Status::OK)
        flock(claimFd, LOCK_UN);
    if (status == Status::OK)
        status = loadIndex(queue, &lock, &index, false);
    int priority;
    unsigned long long arrival;
    if (status == Status::OK && parseMessageName(claim, &priority, &arrival)) {
        status = placeInFront(queue, &index, priority, queue.claimed.get(), claim);
        if (status == Status::OK && index.claims > 0) {
            index.claims--;
            writeIndexFile(queue, index);
        }
    }
    // Otherwise the claim stays, and the next get returns it once this
    // process, which holds its lock, has gone.
    return status;
}

Status claimFront(const Queue &queue, Index *index, int priority, bool stepOver, FileHandle *fd,
                  std::string *name, std::string *claim, const DamagedFunction &damaged)
{
    claim->clear();
    bool moved = false; // the index, for what was stepped over
    // A file copied in at the next name of a priority that looks empty is
    // taken in, as a put would step over it.
    while (stepOver && index->first[priority] == index->next[priority] &&
           index->next[priority] < ARRIVAL_LIMIT &&
           store::existsAt(queue.messages.get(),
                           messageName(priority, index->next[priority]).c_str())) {
        index->next[priority]++;
        moved = true;
    }
    Status status = Status::OK;
    while (status == Status::OK && index->first[priority] < index->next[priority]) {
        *name = messageName(priority, index->first[priority]);
        status = openMessageFile(queue.messages.get(), *name, fd);
        if (status == Status::OK)
            status = store::lockExclusive(fd->get(), false);
        if (status == Status::OK)
            status = asideName(*name, claim);
        if (status == Status::OK) {
            // Counted before it is made: a get killed between the two
            // leaves the count above what there is, never below.
            if (index->claims >= 0)
                index->claims++;
            writeIndexFile(queue, *index);
            status = util::moveWithoutReplacing(queue.messages.get(), *name, queue.claimed.get(),
                                                *claim);
            if (status != Status::OK && index->claims > 0)
                index->claims--;
        }
        if (status == Status::NOT_FOUND) {
            status = Status::OK; // gone meanwhile: a gap the index steps over
        } else if (status == Status::DAMAGED) {
            // A link or something else that is no file stands there.
            std::string aside;
            status = moveAside(queue, queue.messages.get(), *name, &aside);
            if (status == Status::OK)
                damaged(*name, "not a regular file");
        }
        if (status != Status::OK) {
            claim->clear();
            break;
        }
        index->first[priority]++;
        moved = true;
        if (!claim->empty() || !stepOver)
            break;
    }
    if (moved)
        writeIndexFile(queue, *index);
    return status;
}

} // namespace localqm
