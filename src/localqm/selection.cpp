#include "localqm/selection.h"

#include "localqm/claims.h"
#include "localqm/index_rebuild.h"
#include "localqm/message_file.h"
#include "util/file_toolkit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace localqm {

Status prepareToSearch(const Queue &queue, Patience *patience)
{
    for (;;) {
        QueueLock lock(queue);
        Index index;
        Status status = lockForTaking(queue, &lock, &index);
        if (status != Status::BUSY)
            return status;
        lock.release();
        if (!patience->waitAgain())
            return patience->gaveUp();
    }
}

namespace {

// The descriptor of a message file, from its preamble alone.
bool readDescriptor(int fd, MQMD *md)
{
    unsigned char preamble[MESSAGE_PREAMBLE_LENGTH];
    struct stat status;
    ssize_t got = pread(fd, preamble, sizeof preamble, 0);
    MessageLayout layout;
    std::string problem;
    return got > 0 && fstat(fd, &status) == 0 &&
           parsePreamble(preamble, static_cast<size_t>(got),
                         static_cast<unsigned long long>(status.st_size), md, &layout,
                         &problem) == Status::OK;
}

} // namespace

bool findSelected(Queue &queue, const Selection &selection, Candidate *found)
{
    std::vector<std::string> names;
    if (listMessages(queue, &names) != Status::OK)
        return false;
    for (const std::string &name : names) {
        FileHandle fd;
        MQMD md;
        if (openMessageFile(queue.messages.get(), name, &fd) != Status::OK ||
            !readDescriptor(fd.get(), &md) || !selection.takes(md))
            continue;
        parseMessageName(name, &found->priority, &found->arrival);
        found->file = std::move(fd);
        return true;
    }
    return false;
}

namespace {

// Whether the file at arrival of the candidate's priority is the one found.
bool isCandidateAt(const Queue &queue, const Candidate &candidate, unsigned long long arrival)
{
    struct stat named;
    struct stat opened;
    return fstatat(queue.messages.get(), messageName(candidate.priority, arrival).c_str(), &named,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(candidate.file.get(), &opened) == 0 && named.st_ino == opened.st_ino &&
           named.st_dev == opened.st_dev;
}

} // namespace

// Moves the candidate to the front of its priority, under the lock, and
// each message before it one place back, by exchanging neighbours: every
// name stays taken throughout, so that a get killed here leaves whole
// ranges, with the candidate nearer the front, as a get that failed leaves
// its message.  A deep queue's lock is let go between batches.  BUSY when
// the candidate is no longer where it was (taken or cleared meanwhile):
// the caller looks for it again.
Status bringToFront(const Queue &queue, QueueLock *lock, Index *index, Candidate *candidate)
{
    int priority = candidate->priority;
    int messagesFd = queue.messages.get();
    unsigned long long at = candidate->arrival;
    auto inPlace = [&] {
        return at >= index->first[priority] && at < index->next[priority] &&
               isCandidateAt(queue, *candidate, at);
    };
    if (!isCandidateAt(queue, *candidate, at))
        return Status::BUSY;
    if (!inPlace()) {
        // A file from outside the store, where the index does not reach:
        // adopted into its priority, then looked for again in its place.
        index->adopting |= 1u << priority;
        Status status = adoptStrays(queue, lock, index);
        return status == Status::OK || status == Status::NO_SPACE ? Status::BUSY : status;
    }
    while (at > index->first[priority]) {
        if (lock->heldLong()) {
            Status status = lock->letOthersIn();
            if (status == Status::OK)
                status = loadIndex(queue, lock, index, false);
            if (status != Status::OK)
                return status;
            if (!inPlace())
                return Status::BUSY;
            continue;
        }
        std::string before = messageName(priority, at - 1);
        std::string here = messageName(priority, at);
        if (renameat2(messagesFd, before.c_str(), messagesFd, here.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == EINVAL)
                return Status::UNSUPPORTED;
            if (errno != ENOENT)
                return Status::fromErrno(errno, std::string("renameat2 ").append(before));
            // A gap in front, as a file removed from outside leaves: the
            // candidate steps into it.
            Status status = util::moveWithoutReplacing(messagesFd, here, messagesFd, before);
            if (status != Status::OK)
                return status == Status::NOT_FOUND ? Status::BUSY : status;
        }
        at--;
    }
    candidate->arrival = at;
    return Status::OK;
}

bool Selection::takes(const MQMD &md) const
{
    switch (by) {
    case By::MSG_ID:
        return memcmp(md.MsgId, id, sizeof md.MsgId) == 0;
    case By::CORREL_ID:
        return memcmp(md.CorrelId, id, sizeof md.CorrelId) == 0;
    case By::FIRST:
        break;
    }
    return true;
}

} // namespace localqm
