#include "localqm/index_rebuild.h"

#include "localqm/claims.h"
#include "util/file_toolkit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <vector>

namespace localqm {

namespace {

bool slotExists(const Queue &queue, int priority, unsigned long long arrival)
{
    return store::existsAt(queue.messages.get(), messageName(priority, arrival).c_str());
}

// The arrivals of each priority in msg/, in order; a name that is no
// message's is moved aside.
Status listArrivals(const Queue &queue, std::vector<unsigned long long> *arrivals)
{
    std::vector<std::string> entries;
    Status status = store::listFolderAt(queue.messages.get(), &entries);
    if (status != Status::OK)
        return status;
    for (const std::string &entry : entries) {
        int priority;
        unsigned long long arrival;
        if (entry.size() == MESSAGE_NAME_LENGTH && parseMessageName(entry, &priority, &arrival)) {
            arrivals[priority].push_back(arrival);
        } else if (entry[0] != '.') {
            std::string aside;
            moveAside(queue, queue.messages.get(), entry, &aside);
        }
    }
    for (int p = 0; p < PRIORITIES; p++)
        std::sort(arrivals[p].begin(), arrivals[p].end());
    return Status::OK;
}

// The message files in msg/, whatever the index says.
Status countMessageFiles(const Queue &queue, long long *count)
{
    std::vector<std::string> entries;
    Status status = store::listFolderAt(queue.messages.get(), &entries);
    *count = std::count_if(entries.begin(), entries.end(), isMessageName);
    return status;
}

// Rebuilds the index from msg/.  Each priority's range is the unbroken run
// of arrivals at its end, and a priority with arrivals before it is marked
// for the next get to adopt them (adoptStrays): a rebuild itself moves
// nothing, so it takes one listing however deep the queue.  Only a planted
// name gets near the end of the numbering, where no put could follow: that
// priority starts again from 1, its files all to be adopted behind.  A
// priority with nothing waiting starts after its claims, whose gets may
// still return them to the front, in front of what is put after.
Status rebuildIndex(const Queue &queue, Index *index)
{
    std::vector<unsigned long long> arrivals[PRIORITIES];
    Status status = listArrivals(queue, arrivals);
    if (status != Status::OK)
        return status;
    unsigned long long claimed[PRIORITIES];
    *index = Index();
    index->claims = latestClaims(queue, claimed);
    index->deleted = store::existsAt(queue.folder.get(), DELETED_MARK);
    index->kept = true;
    for (int p = 0; p < PRIORITIES; p++) {
        const std::vector<unsigned long long> &list = arrivals[p];
        if (list.empty()) {
            index->first[p] = index->next[p] = claimed[p] + 1;
            continue;
        }
        if (list.back() >= ARRIVAL_LIMIT / 2) {
            index->first[p] = index->next[p] = 1;
            index->adopting |= 1u << p;
            continue;
        }
        size_t start = list.size() - 1;
        while (start > 0 && list[start - 1] + 1 == list[start])
            start--;
        index->first[p] = list[start];
        index->next[p] = list.back() + 1;
        if (start > 0)
            index->adopting |= 1u << p;
    }
    // A hint: a full file system must not stop the gets that free it.
    writeIndexFile(queue, *index);
    return Status::OK;
}

} // namespace

Status arrivalBehind(Index *index, int priority, unsigned long long *arrival)
{
    // Emptied at the end of the numbering (as only a planted name or index
    // gets it), a priority starts again, or no put would ever land.
    if (index->first[priority] == index->next[priority] &&
        index->next[priority] >= ARRIVAL_LIMIT / 2)
        index->first[priority] = index->next[priority] = 1;
    if (index->next[priority] >= ARRIVAL_LIMIT) {
        return Status(Status::DAMAGED, "the arrival numbers of priority " +
                                           std::to_string(priority) + " have run out");
    }
    *arrival = index->next[priority];
    return Status::OK;
}

// Moves the file from (in claimed/ or msg/) in front of its priority,
// where the next get takes it: the index first, so that a crash before
// the move leaves a gap that the next load steps over, never a message
// outside the range.  (An index that cannot be written, on a full file
// system, is rebuilt by the next load, which finds the message by its
// name.)  Where that name is taken, or there is no room in front, it goes
// behind instead: out of its order, but never over another message.
Status placeInFront(const Queue &queue, Index *index, int priority, int fromFd,
                    const std::string &from)
{
    auto move = [&](const std::string &to) {
        return util::moveWithoutReplacing(fromFd, from, queue.messages.get(), to);
    };
    if (index->first[priority] > 1) {
        index->first[priority]--;
        writeIndexFile(queue, *index);
        Status status = move(messageName(priority, index->first[priority]));
        if (status != Status::EXISTS) {
            if (status != Status::OK) {
                index->first[priority]++;
                writeIndexFile(queue, *index);
            }
            return status;
        }
        // The file in its place is a message now, at the front.
    }
    return placeBehind(queue, index, priority, move);
}

// Adopts the files outside the range of each marked priority: those
// before it in front of it, the latest first, those after it behind it,
// the earliest first, so that their order is kept.  The lock is let go
// between batches, with the lock file's flock held throughout: BUSY while
// another process adopts, and a get that finds the marks with the flock
// free takes over from one that died.  Only an index that cannot be
// written (a full file system) keeps the lock to the end: the others
// would find no trace of the adoption in it.
Status adoptStrays(const Queue &queue, QueueLock *lock, Index *index)
{
    if (flock(queue.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK
                   ? Status::BUSY
                   : Status::fromErrno(errno, "flock of the queue's lock for an adoption");
    }
    std::vector<unsigned long long> arrivals[PRIORITIES];
    Status status = listArrivals(queue, arrivals);
    int messagesFd = queue.messages.get();
    bool batched = writeIndexFile(queue, *index) == Status::OK;
    // Between batches, those waiting have the lock; the index read again
    // afterwards has what they did.  One that can no longer be read is
    // rebuilt, and the adoption begun again, by the next get.
    auto batch = [&]() -> Status {
        if (!batched || !lock->heldLong())
            return Status::OK;
        Status taken = lock->letOthersIn();
        return taken != Status::OK || readIndexFile(queue, index) ? taken : Status(Status::BUSY);
    };
    for (int p = PRIORITIES - 1; status == Status::OK && p >= 0; p--) {
        if ((index->adopting & (1u << p)) == 0)
            continue;
        const std::vector<unsigned long long> &list = arrivals[p];
        auto front = std::lower_bound(list.begin(), list.end(), index->first[p]);
        for (auto at = front; status == Status::OK && at != list.begin();) {
            --at;
            status = batch();
            if (status == Status::OK && *at + 1 == index->first[p]) {
                // Right in front of the range: in its place already.
                index->first[p] = *at;
                writeIndexFile(queue, *index);
            } else if (status == Status::OK && *at < index->first[p]) {
                status = placeInFront(queue, index, p, messagesFd, messageName(p, *at));
            }
            if (status == Status::NOT_FOUND)
                status = Status::OK; // cleared meanwhile
        }
        auto back = std::lower_bound(list.begin(), list.end(), index->next[p]);
        for (auto at = back; status == Status::OK && at != list.end(); ++at) {
            status = batch();
            // One a put stepped over is in the range already.
            if (status == Status::OK && *at >= index->next[p]) {
                std::string from = messageName(p, *at);
                status = placeBehind(queue, index, p, [&](const std::string &to) {
                    return to == from
                               ? Status::OK
                               : util::moveWithoutReplacing(messagesFd, from, messagesFd, to);
                });
            }
            if (status == Status::NOT_FOUND)
                status = Status::OK;
        }
        if (status == Status::OK) {
            index->adopting &= ~(1u << p);
            writeIndexFile(queue, *index);
        }
    }
    flock(queue.lock.get(), LOCK_UN);
    return status;
}

namespace {

// Each range's ends against msg/: a next that a file stands at is moved
// past it, a first or a next that no file stands at is moved in.
bool checkRanges(const Queue &queue, Index *index)
{
    bool changed = false;
    for (int p = 0; p < PRIORITIES; p++) {
        unsigned long long &first = index->first[p];
        unsigned long long &next = index->next[p];
        unsigned long long was[2] = {first, next};
        while (next < ARRIVAL_LIMIT && slotExists(queue, p, next))
            next++;
        while (first < next && !slotExists(queue, p, first))
            first++;
        while (next > first && !slotExists(queue, p, next - 1))
            next--;
        changed = changed || was[0] != first || was[1] != next;
    }
    return changed;
}

// The gaps that puts killed before naming their messages left: looked
// for from each priority's first unchecked arrival, which moves on to the
// first gap found (or none), so that what holds none is looked at once.
long long countGaps(const Queue &queue, Index *index)
{
    long long gaps = 0;
    for (int p = 0; p < PRIORITIES; p++) {
        if (index->unchecked[p] == 0)
            continue;
        unsigned long long firstGap = 0;
        for (unsigned long long a = std::max(index->unchecked[p], index->first[p]);
             a < index->next[p]; a++) {
            if (!slotExists(queue, p, a)) {
                gaps++;
                firstGap = firstGap == 0 ? a : firstGap;
            }
        }
        index->unchecked[p] = firstGap;
    }
    return gaps;
}

} // namespace

Status loadIndex(const Queue &queue, QueueLock *lock, Index *index, bool taking, Look look)
{
    Status status = Status::OK;
    if (!readIndexFile(queue, index)) {
        status = rebuildIndex(queue, index);
    } else {
        bool changed = false;
        if (!index->kept || look == Look::CHECKING)
            changed = checkRanges(queue, index);
        // Earlier releases kept neither: they are counted once.
        if (!index->kept) {
            long long claims = 0;
            status = countClaims(queue, &claims);
            index->claims = claims;
            index->deleted = store::existsAt(queue.folder.get(), DELETED_MARK);
            index->kept = true;
            changed = true;
        }
        if (changed && status == Status::OK)
            writeIndexFile(queue, *index); // a hint, checked again when it matters
        long long files = 0;
        if (status == Status::OK && waitingIn(*index) == 0 && index->adopting == 0 &&
            countMessageFiles(queue, &files) == Status::OK && files > 0)
            status = rebuildIndex(queue, index);
    }
    if (status == Status::OK && taking && index->adopting != 0)
        status = adoptStrays(queue, lock, index);
    // A full file system must not stop the gets that free it: what waits
    // to be adopted is taken later, out of its order.
    return status == Status::NO_SPACE ? Status::OK : status;
}

Status countLocked(const Queue &queue, QueueLock *lock, Index *index, long long *depth)
{
    long long claims = 0;
    Status status = loadIndex(queue, lock, index, false, Look::CHECKING);
    if (status == Status::OK)
        status = countClaims(queue, &claims);
    if (status != Status::OK)
        return status;
    Index before = *index;
    long long gaps = countGaps(queue, index);
    index->claims = claims;
    if (index->claims != before.claims ||
        memcmp(index->unchecked, before.unchecked, sizeof before.unchecked) != 0)
        writeIndexFile(queue, *index);
    long long waiting = waitingIn(*index) - gaps;
    if (index->adopting != 0)
        status = countMessageFiles(queue, &waiting);
    *depth = waiting + claims;
    return status;
}

Status lockAndCount(QueueLock *lock, const Queue &queue, Index *index, long long *depth)
{
    Status status = lock->take();
    return status == Status::OK ? countLocked(queue, lock, index, depth) : status;
}

} // namespace localqm
