#include "localqm/queue.h"

#include "localqm/message_file.h"
#include "util/random.h"
#include "util/unnamed_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

namespace localqm {

namespace {

const char MESSAGES_FOLDER[] = "msg";
const char TEMP_FOLDER[] = "tmp";
const char CLAIMED_FOLDER[] = "claimed";
const char DAMAGED_FOLDER[] = "damaged";
// The lock lives in a folder that only those who may write the queue can
// enter: anyone who could open it could hold it, even for reading.
const char WRITERS_FOLDER[] = "writers";
const char LOCK_FILE[] = "lock";
const char INDEX_FILE[] = "index";
const char MESSAGE_SUFFIX[] = ".msg";

const int PRIORITIES = 10;
// Arrival numbers stay far below the 20 digits of a name: a name above
// this is damaged, never a reason to wrap.
const unsigned long long ARRIVAL_LIMIT = 1000000000000000000ull;

const char INDEX_MAGIC[8] = {'B', 'R', 'Q', 'I', 'D', 'X', '\r', '\n'};
const size_t INDEX_BODY_LENGTH = 16 + PRIORITIES * 16;
const size_t INDEX_LENGTH = INDEX_BODY_LENGTH + 8;

// A persistent message hands each stretch to the disk as the next is
// copied, so the final flush has little left to wait for.
const size_t FLUSH_STRETCH = size_t{8} << 20;
// Above this the data's checksum is taken on a second processor while
// the data is written: one large write is far cheaper than many small
// ones, and the two passes then cost about as much as the write alone.
const size_t CHECKSUM_BESIDE = size_t{1} << 20;

// A wait for the lock looks again after this, then twice as long each
// time up to the longest: a holder keeps it for a few system calls only.
const long long LOCK_POLL_FIRST_US = 50;
const long long LOCK_POLL_LONGEST_US = 2000;
// An operation that holds the lock long lets it go after a batch of this
// long, for longer than a waiter sleeps, so that the puts beside it go on.
const long long BATCH_US = 50000;
const long long BATCH_PAUSE_US = 5000;

struct Index {
    unsigned long long first[PRIORITIES];
    unsigned long long next[PRIORITIES];
    uint32_t adopting = 0; // a bit per priority with files outside its range
};

// A message a get found for its selection without the lock: where it
// was, and the file itself, open.
struct Candidate {
    int priority = 0;
    unsigned long long arrival = 0;
    FileHandle file;
};

long long microsecondsNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void sleepMicroseconds(long long microseconds)
{
    struct timespec pause = {static_cast<time_t>(microseconds / 1000000),
                             static_cast<long>(microseconds % 1000000) * 1000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

const size_t MESSAGE_NAME_LENGTH = 1 + 1 + 20 + 4;

std::string messageName(int priority, unsigned long long arrival)
{
    char name[48];
    snprintf(name, sizeof name, "%d-%020llu%s", 9 - priority, arrival, MESSAGE_SUFFIX);
    return name;
}

// The first MESSAGE_NAME_LENGTH characters of text as a message name.
bool parseMessageName(const std::string &text, int *priority, unsigned long long *arrival)
{
    if (text.size() < MESSAGE_NAME_LENGTH || text.compare(22, 4, MESSAGE_SUFFIX) != 0 ||
        text[0] < '0' || text[0] > '9' || text[1] != '-')
        return false;
    unsigned long long value = 0;
    for (size_t i = 2; i < 22; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        if (value >= ARRIVAL_LIMIT)
            return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (value == 0 || value >= ARRIVAL_LIMIT)
        return false;
    *priority = 9 - (text[0] - '0');
    *arrival = value;
    return true;
}

bool isMessageName(const std::string &name)
{
    int priority;
    unsigned long long arrival;
    return name.size() == MESSAGE_NAME_LENGTH && parseMessageName(name, &priority, &arrival);
}

Status queueFull(long long maxDepth)
{
    return Status(Status::QUEUE_FULL,
                  "it holds its maximum depth of " + std::to_string(maxDepth) + " messages");
}

Status lockNotFree(long long timeoutMs)
{
    return Status(Status::TIMED_OUT,
                  "the queue's lock was not free within the queue manager's lock timeout of " +
                      std::to_string(timeoutMs) + " ms");
}

// The open-file lock of the queue, released when this goes away.  Whoever
// may write the queue may hold it for ever, so it is waited for no longer
// than the manager's lock timeout; with no bounded wait for such a lock,
// the wait looks again and again, ever less often.
class QueueLock {
  public:
    explicit QueueLock(const Queue &queue)
        : fd_(queue.lock.get()), timeoutUs_(queue.lockTimeoutMs * 1000)
    {
    }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;
    ~QueueLock() { release(); }
    Status take()
    {
        if (fd_ < 0)
            return Status::NO_ACCESS;
        long long start = microsecondsNow();
        long long pause = LOCK_POLL_FIRST_US;
        for (;;) {
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fcntl(fd_, F_OFD_SETLK, &lock) == 0)
                break;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EACCES)
                return Status::fromErrno(errno, "fcntl F_OFD_SETLK on the queue's lock");
            long long left = start + timeoutUs_ - microsecondsNow();
            if (left <= 0)
                return lockNotFree(timeoutUs_ / 1000);
            sleepMicroseconds(std::min(pause, left));
            pause = std::min(pause * 2, LOCK_POLL_LONGEST_US);
        }
        held_ = true;
        since_ = microsecondsNow();
        return Status::OK;
    }
    void release()
    {
        if (!held_)
            return;
        struct flock lock = {};
        lock.l_type = F_UNLCK;
        lock.l_whence = SEEK_SET;
        fcntl(fd_, F_OFD_SETLK, &lock);
        held_ = false;
    }
    // Held for a batch: those waiting should have it now.
    bool heldLong() const { return held_ && microsecondsNow() - since_ >= BATCH_US; }
    // Lets them: releases it, pauses, and takes it again.
    Status letOthersIn()
    {
        release();
        sleepMicroseconds(BATCH_PAUSE_US);
        return take();
    }

  private:
    int fd_;
    long long timeoutUs_;
    bool held_ = false;
    long long since_ = 0;
};

// How long a get waits on what another process does to the queue beside
// it (an adoption, a selected message moved meanwhile), looking again
// after each pause: as long as the index changes between its looks, and at
// least as long as its caller waits for a message.  What stands still for
// the lock timeout is held as a lock is: the wait ends then.
class Patience {
  public:
    Patience(const Queue &queue, long long waitMs)
        : queue_(queue), timeoutUs_(queue.lockTimeoutMs * 1000),
          waitUntil_(microsecondsNow() + std::max(0LL, waitMs) * 1000), changed_(microsecondsNow())
    {
        seen_ = readIndexBytes(seenBytes_);
    }
    // Pauses; false once it is time to give up.
    bool waitAgain()
    {
        sleepMicroseconds(BATCH_PAUSE_US);
        unsigned char bytes[INDEX_LENGTH];
        bool read = readIndexBytes(bytes);
        long long now = microsecondsNow();
        if (read != seen_ || (read && memcmp(bytes, seenBytes_, INDEX_LENGTH) != 0)) {
            memcpy(seenBytes_, bytes, INDEX_LENGTH);
            seen_ = read;
            changed_ = now;
        }
        return now < std::max(changed_ + timeoutUs_, waitUntil_);
    }
    Status gaveUp() const
    {
        return Status(Status::TIMED_OUT,
                      "another get at work on the queue (taking in message files copied "
                      "into it) made no progress within the queue manager's lock timeout of " +
                          std::to_string(timeoutUs_ / 1000) + " ms");
    }

  private:
    bool readIndexBytes(unsigned char *bytes) const
    {
        return queue_.index.valid() && pread(queue_.index.get(), bytes, INDEX_LENGTH, 0) ==
                                           static_cast<ssize_t>(INDEX_LENGTH);
    }

    const Queue &queue_;
    long long timeoutUs_;
    long long waitUntil_;
    long long changed_;
    bool seen_ = false;
    unsigned char seenBytes_[INDEX_LENGTH] = {};
};

bool slotExists(const Queue &queue, int priority, unsigned long long arrival)
{
    return store::existsAt(queue.messages.get(), messageName(priority, arrival).c_str());
}

void encodeIndex(const Index &index, unsigned char *bytes)
{
    memset(bytes, 0, INDEX_LENGTH);
    memcpy(bytes, INDEX_MAGIC, 8);
    uint32_t version = 1;
    memcpy(bytes + 8, &version, 4);
    memcpy(bytes + 12, &index.adopting, 4);
    for (int p = 0; p < PRIORITIES; p++) {
        memcpy(bytes + 16 + static_cast<size_t>(p) * 16, &index.first[p], 8);
        memcpy(bytes + 24 + static_cast<size_t>(p) * 16, &index.next[p], 8);
    }
    uint64_t sum = checksumOf(bytes, INDEX_BODY_LENGTH);
    memcpy(bytes + INDEX_BODY_LENGTH, &sum, 8);
}

bool decodeIndex(const unsigned char *bytes, Index *index)
{
    uint32_t version;
    uint64_t sum;
    memcpy(&version, bytes + 8, 4);
    memcpy(&sum, bytes + INDEX_BODY_LENGTH, 8);
    if (memcmp(bytes, INDEX_MAGIC, 8) != 0 || version != 1 ||
        checksumOf(bytes, INDEX_BODY_LENGTH) != sum)
        return false;
    memcpy(&index->adopting, bytes + 12, 4);
    if (index->adopting >= 1u << PRIORITIES)
        return false;
    for (int p = 0; p < PRIORITIES; p++) {
        memcpy(&index->first[p], bytes + 16 + static_cast<size_t>(p) * 16, 8);
        memcpy(&index->next[p], bytes + 24 + static_cast<size_t>(p) * 16, 8);
        if (index->first[p] < 1 || index->first[p] > index->next[p] ||
            index->next[p] > ARRIVAL_LIMIT)
            return false;
    }
    return true;
}

// Reads the index file as it stands; false when it is missing or bad.
bool readIndexFile(const Queue &queue, Index *index)
{
    unsigned char bytes[INDEX_LENGTH + 1];
    ssize_t got = queue.index.valid() ? pread(queue.index.get(), bytes, sizeof bytes, 0) : -1;
    return got == static_cast<ssize_t>(INDEX_LENGTH) && decodeIndex(bytes, index);
}

// Rewritten in place under the lock: one small write, which the
// checksum shows whole or not.
Status writeIndexFile(const Queue &queue, const Index &index)
{
    unsigned char bytes[INDEX_LENGTH];
    encodeIndex(index, bytes);
    return store::writeAllAt(queue.index.get(), bytes, sizeof bytes, 0);
}

std::string asideName(const std::string &name)
{
    return name + "." + util::randomHex(8);
}

Status moveAside(const Queue &queue, int fromFd, const std::string &name, std::string *aside)
{
    *aside = asideName(name.substr(0, std::min(name.size(), size_t{64})));
    if (renameat(fromFd, name.c_str(), queue.damaged.get(), aside->c_str()) != 0)
        return Status::fromErrno(errno, "renameat " + name + " into damaged/");
    return Status::OK;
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

// The latest arrival of each priority among the claims, 0 where it has
// none (or only one that could only have been planted).
void latestClaims(const Queue &queue, unsigned long long *latest)
{
    std::fill(latest, latest + PRIORITIES, 0);
    std::vector<std::string> entries;
    if (!queue.claimed.valid() || store::listFolderAt(queue.claimed.get(), &entries) != Status::OK)
        return;
    for (const std::string &entry : entries) {
        int priority;
        unsigned long long arrival;
        if (parseMessageName(entry, &priority, &arrival) && arrival < ARRIVAL_LIMIT / 2)
            latest[priority] = std::max(latest[priority], arrival);
    }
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
    latestClaims(queue, claimed);
    index->adopting = 0;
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

long long waitingIn(const Index &index)
{
    long long depth = 0;
    for (int p = 0; p < PRIORITIES; p++)
        depth += static_cast<long long>(index.next[p] - index.first[p]);
    return depth;
}

Status countClaims(const Queue &queue, long long *claims)
{
    std::vector<std::string> entries;
    Status status = store::listFolderAt(queue.claimed.get(), &entries);
    *claims = static_cast<long long>(entries.size());
    return status;
}

// Moves a file from one folder of the queue to another without ever
// replacing what is there.
Status moveWithoutReplacing(int fromFd, const std::string &from, int toFd, const std::string &to)
{
    if (renameat2(fromFd, from.c_str(), toFd, to.c_str(), RENAME_NOREPLACE) == 0)
        return Status::OK;
    if (errno != EINVAL)
        return Status::fromErrno(errno, "renameat2 " + from + " " + to);
    // A file system without RENAME_NOREPLACE: a link refuses an existing name.
    if (linkat(fromFd, from.c_str(), toFd, to.c_str(), 0) != 0)
        return Status::fromErrno(errno, "linkat " + from + " " + to);
    unlinkat(fromFd, from.c_str(), 0);
    return Status::OK;
}

// Gives a message the next name at the back of its priority, through
// place, which makes it appear under the name it is given.  A name that
// is taken although the index does not have it (a file from outside the
// store) is stepped over, never replaced.
template <typename Place>
Status placeBehind(const Queue &queue, Index *index, int priority, Place place)
{
    // Emptied at the end of the numbering (as only a planted name or index
    // gets it), a priority starts again, or no put would ever land.
    if (index->first[priority] == index->next[priority] &&
        index->next[priority] >= ARRIVAL_LIMIT / 2)
        index->first[priority] = index->next[priority] = 1;
    for (;;) {
        if (index->next[priority] >= ARRIVAL_LIMIT) {
            return Status(Status::DAMAGED, "the arrival numbers of priority " +
                                               std::to_string(priority) + " have run out");
        }
        Status status = place(messageName(priority, index->next[priority]));
        if (status == Status::EXISTS) {
            index->next[priority]++;
            continue;
        }
        if (status == Status::OK) {
            index->next[priority]++;
            writeIndexFile(queue, *index); // a lost update is mended by the next load
        }
        return status;
    }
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
        return moveWithoutReplacing(fromFd, from, queue.messages.get(), to);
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
                    return to == from ? Status::OK
                                      : moveWithoutReplacing(messagesFd, from, messagesFd, to);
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

// Loads the index and mends what a killed process or a power cut left it
// behind or ahead of.  One that says the queue is empty is checked against
// msg/, which then holds only what came from outside the store.  A get
// (taking) first adopts what a rebuild marked, and is told BUSY while
// another does.  Called with the lock held.
Status loadIndex(const Queue &queue, QueueLock *lock, Index *index, bool taking)
{
    Status status = Status::OK;
    if (!readIndexFile(queue, index)) {
        status = rebuildIndex(queue, index);
    } else {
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
        if (changed)
            writeIndexFile(queue, *index); // a hint, checked again by the next load
        long long files = 0;
        if (waitingIn(*index) == 0 && index->adopting == 0 &&
            countMessageFiles(queue, &files) == Status::OK && files > 0)
            status = rebuildIndex(queue, index);
    }
    if (status == Status::OK && taking && index->adopting != 0)
        status = adoptStrays(queue, lock, index);
    // A full file system must not stop the gets that free it: what waits
    // to be adopted is taken later, out of its order.
    return status == Status::NO_SPACE ? Status::OK : status;
}

// Takes the lock, then the index mended and the exact depth: messages
// waiting and those claimed by gets still running.  Files that wait to
// be adopted are counted in msg/ itself.
Status lockAndCount(QueueLock *lock, const Queue &queue, Index *index, long long *depth)
{
    long long claims = 0;
    Status status = lock->take();
    if (status == Status::OK)
        status = loadIndex(queue, lock, index, false);
    if (status == Status::OK)
        status = countClaims(queue, &claims);
    if (status != Status::OK)
        return status;
    long long waiting = waitingIn(*index);
    if (index->adopting != 0)
        status = countMessageFiles(queue, &waiting);
    *depth = waiting + claims;
    return status;
}

// Returns the claims whose getter died to the front of their priority,
// in their order.  Called with the lock held.
Status returnDeadClaims(const Queue &queue, Index *index)
{
    std::vector<std::string> entries;
    Status status = store::listFolderAt(queue.claimed.get(), &entries);
    if (status != Status::OK || entries.empty())
        return status;
    std::sort(entries.rbegin(), entries.rend());
    for (const std::string &entry : entries) {
        FileHandle fd(openat(queue.claimed.get(), entry.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ELOOP || errno == ENXIO) {
                std::string aside;
                moveAside(queue, queue.claimed.get(), entry, &aside);
            }
            continue;
        }
        if (store::lockExclusive(fd.get(), false) != Status::OK)
            continue; // its getter is still at work
        struct stat opened;
        struct stat named;
        if (fstat(fd.get(), &opened) != 0 ||
            fstatat(queue.claimed.get(), entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            opened.st_ino != named.st_ino || opened.st_dev != named.st_dev)
            continue; // finished and gone meanwhile
        int priority;
        unsigned long long arrival;
        if (!parseMessageName(entry, &priority, &arrival)) {
            std::string aside;
            moveAside(queue, queue.claimed.get(), entry, &aside);
            continue;
        }
        status = placeInFront(queue, index, priority, queue.claimed.get(), entry);
        if (status != Status::OK)
            return status;
    }
    return Status::OK;
}

// Removes the temporaries of writers that died: a live writer holds a
// lock on its file.
void removeStaleTemporaries(const Queue &queue)
{
    std::vector<std::string> entries;
    if (store::listFolderAt(queue.temporary.get(), &entries) != Status::OK)
        return;
    for (const std::string &entry : entries) {
        FileHandle fd(openat(queue.temporary.get(), entry.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ELOOP || errno == ENXIO)
                unlinkat(queue.temporary.get(), entry.c_str(), 0);
            continue;
        }
        struct stat opened;
        struct stat named;
        if (store::lockExclusive(fd.get(), false) == Status::OK && fstat(fd.get(), &opened) == 0 &&
            fstatat(queue.temporary.get(), entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            opened.st_ino == named.st_ino && S_ISREG(named.st_mode))
            unlinkat(queue.temporary.get(), entry.c_str(), 0);
    }
}

// A message is written into a file with no name, which vanishes by
// itself if the writer dies, and gets its name only when it is whole.
// Where the file system has no such files: a named temporary, locked by
// its writer so that the cleaner of stale ones leaves it alone.
Status createTemporary(const Queue &queue, FileHandle *fd, std::string *temporary)
{
    temporary->clear();
    fd->reset(openat(queue.temporary.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC,
                     queue.access.fileMode()));
    if (fd->valid())
        return store::giveToStore(fd->get(), queue.access, queue.access.fileMode());
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return Status::fromErrno(errno, "openat O_TMPFILE in tmp/");
    for (int attempt = 0; attempt < 8; attempt++) {
        Status status = store::createUniqueFileAt(queue.temporary.get(), "", ".tmp", queue.access,
                                                  queue.access.fileMode(), fd, temporary);
        if (status != Status::OK)
            return status;
        struct stat info;
        status = store::lockExclusive(fd->get(), true);
        if (status == Status::OK && fstat(fd->get(), &info) != 0)
            status = Status::fromErrno(errno, "fstat " + *temporary);
        if (status != Status::OK)
            return status;
        // A cleaner that caught it before the lock has removed it.
        if (info.st_nlink > 0)
            return Status::OK;
    }
    return Status(Status::IO_ERROR, "no temporary in tmp/ outlived its cleaners in 8 tries");
}

Status linkUnnamed(int fd, int folderFd, const std::string &name)
{
    return util::linkUnnamed(fd, folderFd, name)
               ? Status::OK
               : Status::fromErrno(errno, "linkat into msg/" + name);
}

struct ChecksumJob {
    const unsigned char *data;
    size_t length;
    uint64_t sum;
};

void *checksumBeside(void *argument)
{
    ChecksumJob *job = static_cast<ChecksumJob *>(argument);
    job->sum = checksumOf(job->data, job->length);
    return nullptr;
}

// Writes the data at its place after the preamble and takes its checksum.
Status writeData(int fd, const unsigned char *data, size_t length, bool persistent, uint64_t *sum)
{
    ChecksumJob job = {data, length, 0};
    pthread_t helper;
    bool beside =
        length >= CHECKSUM_BESIDE && pthread_create(&helper, nullptr, checksumBeside, &job) == 0;
    size_t stretch = persistent ? FLUSH_STRETCH : length;
    Status status = Status::OK;
    for (size_t done = 0; done < length && status == Status::OK;) {
        size_t piece = std::min(stretch, length - done);
        off_t offset = static_cast<off_t>(MESSAGE_PREAMBLE_LENGTH + done);
        status = store::writeAllAt(fd, data + done, piece, offset);
        if (persistent)
            sync_file_range(fd, offset, static_cast<off_t>(piece), SYNC_FILE_RANGE_WRITE);
        done += piece;
    }
    if (beside) {
        pthread_join(helper, nullptr);
    } else {
        checksumBeside(&job);
    }
    *sum = job.sum;
    return status;
}

Status openReading(int folderFd, const std::string &name, FileHandle *fd)
{
    fd->reset(openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd->valid())
        return Status::OK;
    // A socket or a device node stands where a message file should.
    return errno == ENXIO || errno == ENODEV ? Status::DAMAGED
                                             : Status::fromErrno(errno, "openat " + name);
}

// Puts a claim back at the front of its priority after a failed delivery.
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
    if (status == Status::OK && parseMessageName(claim, &priority, &arrival))
        status = placeInFront(queue, &index, priority, queue.claimed.get(), claim);
    // Otherwise the claim stays, and the next get returns it once this
    // process, which holds its lock, has gone.
    return status;
}

// Opens name for writing, making it when it is missing with the store's
// owner and mode, whoever makes it and whatever their umask.
Status openOrCreate(int folderFd, const char *name, const Access &access, FileHandle *file)
{
    for (int attempt = 0; attempt < 4; attempt++) {
        file->reset(openat(folderFd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (file->valid())
            return Status::OK;
        if (errno != ENOENT)
            return Status::fromErrno(errno, std::string("openat ") + name);
        file->reset(openat(folderFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           access.fileMode()));
        if (file->valid()) {
            Status status = store::giveToStore(file->get(), access, access.fileMode());
            if (status != Status::OK) {
                file->reset();
                unlinkat(folderFd, name, 0);
            }
            return status;
        }
        if (errno != EEXIST)
            return Status::fromErrno(errno, std::string("openat ") + name);
    }
    return Status::BUSY;
}

// The index is written in place, so it must be the store's own file, not
// a link planted at its name to someone else's.  One that is not, or that
// cannot be opened (a symbolic link, a socket, a file of root's that an
// older build made), is replaced by a new, empty one, which the next load
// rebuilds from msg/.  (Every other file of the store is written whole
// under a new name.)
Status openIndex(Queue *queue)
{
    int folderFd = queue->folder.get();
    Status opened = openOrCreate(folderFd, INDEX_FILE, queue->access, &queue->index);
    if (opened == Status::OK && store::isStoreFile(queue->index.get(), queue->access))
        return Status::OK;
    FileHandle fresh;
    std::string name;
    Status status =
        store::createUniqueFileAt(folderFd, std::string(".") + INDEX_FILE + ".", ".new",
                                  queue->access, queue->access.fileMode(), &fresh, &name);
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
        status = openOrCreate(writers.get(), LOCK_FILE, queue->access, &queue->lock);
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

// Claims the message at the front of priority, under the lock: locked by
// this process, moved to claimed/, the index past it.  *claim stays empty
// when there was no message to claim there (gone meanwhile, or moved aside
// as damaged), for the caller to look again.
Status claimFront(const Queue &queue, Index *index, int priority, FileHandle *fd, std::string *name,
                  std::string *claim, const DamagedFunction &damaged)
{
    *name = messageName(priority, index->first[priority]);
    Status status = openReading(queue.messages.get(), *name, fd);
    if (status == Status::OK)
        status = store::lockExclusive(fd->get(), false);
    *claim = asideName(*name);
    if (status == Status::OK)
        status = moveWithoutReplacing(queue.messages.get(), *name, queue.claimed.get(), *claim);
    if (status == Status::NOT_FOUND) {
        claim->clear(); // gone meanwhile: a gap the index steps over
        status = Status::OK;
    } else if (status == Status::DAMAGED) {
        // A link or something else that is no file stands there.
        std::string aside;
        status = moveAside(queue, queue.messages.get(), *name, &aside);
        if (status != Status::OK)
            return status;
        damaged(*name, "not a regular file");
        claim->clear();
    } else if (status != Status::OK) {
        return status;
    }
    index->first[priority]++;
    writeIndexFile(queue, *index);
    return Status::OK;
}

// Under the lock and let go: the claims of dead gets returned and the
// strays adopted, as a get of the first message does before it takes.
Status prepareToSearch(const Queue &queue, Patience *patience)
{
    for (;;) {
        QueueLock lock(queue);
        Index index;
        Status status = lock.take();
        if (status == Status::OK)
            status = loadIndex(queue, &lock, &index, true);
        if (status == Status::OK)
            status = returnDeadClaims(queue, &index);
        if (status != Status::BUSY)
            return status;
        lock.release();
        if (!patience->waitAgain())
            return patience->gaveUp();
    }
}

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

// The first message in delivery order that the selection takes, read
// without the lock.  A message that cannot be read is left to the get
// that meets it in its turn.
bool findSelected(Queue &queue, const Selection &selection, Candidate *found)
{
    std::vector<std::string> names;
    if (listMessages(queue, &names) != Status::OK)
        return false;
    for (const std::string &name : names) {
        FileHandle fd;
        MQMD md;
        if (openReading(queue.messages.get(), name, &fd) != Status::OK ||
            !readDescriptor(fd.get(), &md) || !selection.takes(md))
            continue;
        parseMessageName(name, &found->priority, &found->arrival);
        found->file = std::move(fd);
        return true;
    }
    return false;
}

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
            Status status = moveWithoutReplacing(messagesFd, here, messagesFd, before);
            if (status != Status::OK)
                return status == Status::NOT_FOUND ? Status::BUSY : status;
        }
        at--;
    }
    candidate->arrival = at;
    return Status::OK;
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
    return openQueueParts(queue, forWriting);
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

Status putMessage(Queue &queue, long long maxDepth, const MQMD &md, const void *data, size_t length,
                  const mqirules::MessageExtras &extras)
{
    // Extras no put could give would make a file that no get reads.
    std::string unfit = mqirules::extrasProblem(extras);
    if (!unfit.empty())
        return Status(Status::INVALID, unfit);
    removeStaleTemporaries(queue);

    // Fail early, without writing, when the queue is already full; the
    // decisive check comes under the lock.
    Index index;
    if (readIndexFile(queue, &index) && waitingIn(index) >= maxDepth) {
        // The index on disk may be behind (a get or clear killed before
        // writing it): only the count under the lock may refuse.
        QueueLock lock(queue);
        long long depth = 0;
        Status status = lockAndCount(&lock, queue, &index, &depth);
        if (status != Status::OK)
            return status;
        if (depth >= maxDepth)
            return queueFull(maxDepth);
    }

    FileHandle fd;
    std::string temporary;
    Status status = createTemporary(queue, &fd, &temporary);
    if (status != Status::OK)
        return status;

    // Reserving the whole file at once is cheaper than block by block as
    // the data arrives, and a full file system says so before any write.
    std::string extrasBytes = encodeExtras(extras);
    off_t fileLength = static_cast<off_t>(MESSAGE_PREAMBLE_LENGTH + length + extrasBytes.size());
    if (status == Status::OK && fallocate(fd.get(), 0, 0, fileLength) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        status = Status::fromErrno(errno, "fallocate");

    bool persistent = md.Persistence == MQPER_PERSISTENT;
    uint64_t dataSum = 0;
    if (status == Status::OK) {
        status = writeData(fd.get(), static_cast<const unsigned char *>(data), length, persistent,
                           &dataSum);
    }
    if (status == Status::OK && !extrasBytes.empty()) {
        status = store::writeAllAt(fd.get(), extrasBytes.data(), extrasBytes.size(),
                                   static_cast<off_t>(MESSAGE_PREAMBLE_LENGTH + length));
    }
    unsigned char header[MESSAGE_HEADER_LENGTH];
    buildHeader(header, md, length, dataSum, !extrasBytes.empty());
    struct iovec preamble[2] = {{header, sizeof header}, {const_cast<MQMD *>(&md), sizeof md}};
    if (status == Status::OK &&
        pwritev(fd.get(), preamble, 2, 0) != static_cast<ssize_t>(MESSAGE_PREAMBLE_LENGTH)) {
        status = errno == 0 ? Status(Status::IO_ERROR, "a short write of the message's header")
                            : Status::fromErrno(errno, "pwritev of the message's header");
    }
    if (status == Status::OK && persistent && fdatasync(fd.get()) != 0)
        status = Status::fromErrno(errno, "fdatasync");

    std::string target;
    {
        QueueLock lock(queue);
        long long depth = 0;
        if (status == Status::OK)
            status = lockAndCount(&lock, queue, &index, &depth);
        if (status == Status::OK && store::existsAt(queue.folder.get(), DELETED_MARK))
            status = Status(Status::NOT_FOUND, "it was deleted");
        if (status == Status::OK && depth >= maxDepth)
            status = queueFull(maxDepth);
        int priority = md.Priority >= 0 && md.Priority <= 9 ? md.Priority : 0;
        if (status == Status::OK) {
            status = placeBehind(queue, &index, priority, [&](const std::string &name) {
                target = name;
                return temporary.empty() ? linkUnnamed(fd.get(), queue.messages.get(), name)
                                         : moveWithoutReplacing(queue.temporary.get(), temporary,
                                                                queue.messages.get(), name);
            });
        }
    }
    if (status != Status::OK) {
        if (!temporary.empty())
            unlinkat(queue.temporary.get(), temporary.c_str(), 0);
        return status;
    }
    // Closed only now: the temporary's lock kept cleaners away until the
    // rename.  A close error means the data may not be there.
    if (fd.close() != 0) {
        status = Status::fromErrno(errno, "close of the message file");
        unlinkat(queue.messages.get(), target.c_str(), 0);
        return status;
    }
    return persistent ? store::syncFolder(queue.messages.get()) : Status::OK;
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

Status takeFirstMessage(Queue &queue, const DeliverFunction &deliver,
                        const DamagedFunction &damaged)
{
    return takeMessage(queue, Selection(), deliver, damaged);
}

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
            Status status = lock.take();
            if (status == Status::OK)
                status = loadIndex(queue, &lock, &index, true);
            if (status == Status::OK && !selecting)
                status = returnDeadClaims(queue, &index);
            if (status == Status::OK && selecting)
                status = bringToFront(queue, &lock, &index, &candidate);
            if (status == Status::BUSY) {
                lock.release();
                if (!patience.waitAgain())
                    return patience.gaveUp();
                continue;
            }
            if (status != Status::OK)
                return status;
            int priority = candidate.priority;
            if (!selecting) {
                priority = PRIORITIES - 1;
                while (priority >= 0 && index.first[priority] == index.next[priority])
                    priority--;
                if (priority < 0)
                    return Status::EMPTY;
            }
            status = claimFront(queue, &index, priority, &fd, &name, &claim, damaged);
            if (status != Status::OK)
                return status;
            if (claim.empty())
                continue;
        }

        MQMD md;
        std::string data;
        std::string problem;
        mqirules::MessageExtras extras;
        Status read = readMessageFile(fd.get(), &md, &data, &problem, &extras);
        if (read == Status::DAMAGED) {
            if (renameat(queue.claimed.get(), claim.c_str(), queue.damaged.get(), claim.c_str()) !=
                0)
                return Status::fromErrno(errno, "renameat " + claim + " into damaged/");
            damaged(name, problem);
            continue;
        }
        Status delivered = read == Status::OK ? deliver(md, data, extras) : read;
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
    Status status = openReading(queue.messages.get(), name, &fd);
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
                status = loadIndex(queue, &lock, &index, false);
                if (status == Status::OK)
                    status = lock.letOthersIn();
                if (status != Status::OK)
                    break;
            }
            status = removeCounted(queue.messages.get(), entries[i], removed);
        }
        if (status == Status::OK)
            status = loadIndex(queue, &lock, &index, false);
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
    FileHandle mark;
    int fd =
        openat(queue.folder.get(), DELETED_MARK,
               O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, queue.access.fileMode());
    if (fd < 0)
        return Status::fromErrno(errno, std::string("openat ") + DELETED_MARK);
    mark.reset(fd);
    return store::syncFolder(queue.folder.get());
}

} // namespace localqm
