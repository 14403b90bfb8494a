#include "localqm/message_writer.h"

#include "localqm/claims.h"
#include "localqm/index_rebuild.h"
#include "localqm/message_file.h"
#include "localqm/queue_lock.h"
#include "mqirules/properties.h"
#include "util/file_toolkit.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace localqm {

namespace {

// A persistent message hands each stretch to the disk as the next is
// copied, so the final flush has little left to wait for.
const size_t FLUSH_STRETCH = size_t{8} << 20;

// Above this the data's checksum is taken on a second processor while
// the data is written: one large write is far cheaper than many small
// ones, and the two passes then cost about as much as the write alone.
const size_t CHECKSUM_BESIDE = size_t{1} << 20;

Status queueFull(long long maxDepth)
{
    return Status(Status::QUEUE_FULL,
                  "it holds its maximum depth of " + std::to_string(maxDepth) + " messages");
}

// A message is written into a file with no name, which vanishes by
// itself if the writer dies, and gets its name only when it is whole.
// It is made in msg/, where it is named: the file system places a new
// file beside its folder, and in tmp/, next to a deep msg/, ext4 spent
// half the put finding a free inode.  Where the file system has no such
// files: a named temporary in tmp/, locked by its writer so that the
// cleaner of stale ones leaves it alone.
//
// Once a file has come out as the store wants it (its owner, group and
// mode, which follow from this process and the folder), the next ones of
// the same queue are taken to: a group's store, whose mode the umask
// usually trims, is given its mode every time.
Status createTemporary(Queue &queue, FileHandle *fd, std::string *temporary)
{
    temporary->clear();
    Status made = util::createUnnamedAt(queue.messages.get(), queue.access.fileMode(), fd);
    if (made == Status::OK && queue.filesMadeRight)
        return Status::OK;
    if (made == Status::OK) {
        bool changed = true;
        made = store::giveToStore(fd->get(), queue.access, queue.access.fileMode(), &changed);
        queue.filesMadeRight = made == Status::OK && !changed;
        return made;
    }
    if (made != Status::UNSUPPORTED)
        return made.within("tmp/");
    for (int attempt = 0; attempt < 8; attempt++) {
        Status status = store::createUniqueFileAt(queue.temporary.get(), "", ".tmp", queue.access,
                                                  fd, temporary);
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
    Status status = util::nameUnnamed(fd, folderFd, name);
    return status == Status::OK || status == Status::EXISTS ? status : status.within("msg/");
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
        status = util::writeAllAt(fd, data + done, piece, offset);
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

// The whole file in one call where it can be: the data's checksum first,
// then the header, the descriptor, the data and the extras together.
Status writeWhole(int fd, const MQMD &md, const unsigned char *data, size_t length,
                  const std::string &extras)
{
    unsigned char header[MESSAGE_HEADER_LENGTH];
    buildHeader(header, md, length, checksumOf(data, length), !extras.empty());
    struct iovec parts[4] = {{header, sizeof header},
                             {const_cast<MQMD *>(&md), sizeof md},
                             {const_cast<unsigned char *>(data), length},
                             {const_cast<char *>(extras.data()), extras.size()}};
    const int count = extras.empty() ? 3 : 4;
    size_t total = MESSAGE_PREAMBLE_LENGTH + length + extras.size();
    ssize_t written;
    do {
        written = pwritev(fd, parts, count, 0);
    } while (written < 0 && errno == EINTR);
    if (written < 0)
        return Status::fromErrno(errno, "pwritev of the message");
    // What a short write left, part by part.
    size_t done = static_cast<size_t>(written);
    for (size_t at = 0, part = 0; part < static_cast<size_t>(count) && done < total; part++) {
        size_t end = at + parts[part].iov_len;
        if (done < end) {
            const auto *bytes = static_cast<const unsigned char *>(parts[part].iov_base);
            Status status =
                util::writeAllAt(fd, bytes + (done - at), end - done, static_cast<off_t>(done));
            if (status != Status::OK)
                return status;
            done = end;
        }
        at = end;
    }
    return Status::OK;
}

// A large message: the whole file reserved at once, which is cheaper than
// block by block as the data arrives, and makes a full file system say so
// before any write; the data, its checksum taken beside it; the extras;
// then the preamble.
Status writeLarge(int fd, const MQMD &md, const unsigned char *data, size_t length,
                  const std::string &extras, bool persistent)
{
    off_t fileLength = static_cast<off_t>(MESSAGE_PREAMBLE_LENGTH + length + extras.size());
    if (fallocate(fd, 0, 0, fileLength) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
        return Status::fromErrno(errno, "fallocate");
    uint64_t dataSum = 0;
    Status status = writeData(fd, data, length, persistent, &dataSum);
    if (status == Status::OK && !extras.empty()) {
        status = util::writeAllAt(fd, extras.data(), extras.size(),
                                  static_cast<off_t>(MESSAGE_PREAMBLE_LENGTH + length));
    }
    unsigned char header[MESSAGE_HEADER_LENGTH];
    buildHeader(header, md, length, dataSum, !extras.empty());
    struct iovec preamble[2] = {{header, sizeof header}, {const_cast<MQMD *>(&md), sizeof md}};
    if (status == Status::OK &&
        pwritev(fd, preamble, 2, 0) != static_cast<ssize_t>(MESSAGE_PREAMBLE_LENGTH)) {
        status = errno == 0 ? Status(Status::IO_ERROR, "a short write of the message's header")
                            : Status::fromErrno(errno, "pwritev of the message's header");
    }
    return status;
}

// Under the front of the lock: the index as the store keeps it, and only
// when it cannot be trusted to tell the depth (an older store's, one that
// counts strays to adopt or claims it does not know, a deleted queue's) or
// when the queue is near its maximum, the exact count and the deletion
// mark, under the whole lock.
// The index may say fewer than there are by one message of each priority
// at most, one a put killed after naming it left past the index's next
// (placeBehind): near the maximum is that close.
Status mayPut(const Queue &queue, QueueLock *lock, long long maxDepth, Index *index)
{
    if (readIndexFile(queue, index) && index->kept && index->adopting == 0 && index->claims >= 0 &&
        !index->deleted && waitingIn(*index) + index->claims + PRIORITIES < maxDepth)
        return Status::OK;
    long long depth = 0;
    // A count looks at msg/ itself: with no name on its way.
    Status status = lock->whole() ? Status() : lock->widen();
    if (status == Status::OK)
        status = countLocked(queue, lock, index, &depth);
    if (status == Status::OK &&
        (index->deleted || store::existsAt(queue.folder.get(), DELETED_MARK)))
        status = Status(Status::NOT_FOUND, "it was deleted");
    if (status == Status::OK && depth >= maxDepth)
        status = queueFull(maxDepth);
    return status;
}

} // namespace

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

Status putMessage(Queue &queue, long long maxDepth, const MQMD &md, const void *data, size_t length,
                  const mqirules::MessageExtras &extras)
{
    // Extras no put could give would make a file that no get reads.
    std::string unfit = mqirules::extrasProblem(extras);
    if (!unfit.empty())
        return Status(Status::INVALID, unfit);
    std::string extrasBytes = encodeExtras(extras);
    const auto *bytes = static_cast<const unsigned char *>(data);
    bool large = length >= CHECKSUM_BESIDE;
    // A large message is not written to a queue that is full already; the
    // decisive check comes under the lock.
    Index index;
    if (large && readIndexFile(queue, &index) && waitingIn(index) >= maxDepth) {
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
    bool persistent = md.Persistence == MQPER_PERSISTENT;
    if (status == Status::OK) {
        status = large ? writeLarge(fd.get(), md, bytes, length, extrasBytes, persistent)
                       : writeWhole(fd.get(), md, bytes, length, extrasBytes);
    }
    if (status == Status::OK && persistent && fdatasync(fd.get()) != 0)
        status = Status::fromErrno(errno, "fdatasync");

    std::string target;
    auto name = [&](const std::string &as) {
        target = as;
        return temporary.empty() ? linkUnnamed(fd.get(), queue.messages.get(), as)
                                 : util::moveWithoutReplacing(queue.temporary.get(), temporary,
                                                              queue.messages.get(), as);
    };
    int priority = md.Priority >= 0 && md.Priority <= 9 ? md.Priority : 0;
    while (status == Status::OK) {
        QueueLock lock(queue);
        status = lock.takeFront();
        if (status == Status::OK)
            status = mayPut(queue, &lock, maxDepth, &index);
        unsigned long long arrival = 0;
        if (status == Status::OK)
            status = arrivalBehind(&index, priority, &arrival);
        if (status != Status::OK)
            break;
        // Named with the front let go: the index gives the arrival first,
        // and its byte of the lock keeps whoever looks at msg/ away until
        // the name is there.  A put killed before naming leaves a gap,
        // which a get steps over.
        Index given = index;
        given.next[priority] = arrival + 1;
        if (given.unchecked[priority] == 0)
            given.unchecked[priority] = arrival;
        if (lock.whole() || !lock.holdSlot(slotOffset(priority, arrival)) ||
            writeIndexFile(queue, given) != Status::OK) {
            status = placeBehind(queue, &index, priority, name);
            break;
        }
        lock.letFrontGo();
        status = name(messageName(priority, arrival));
        if (status != Status::EXISTS)
            break;
        // A name taken although the index did not have it is in its range
        // now, stepped over as placeBehind steps over it.
        status = Status::OK;
    }
    if (status != Status::OK) {
        if (!temporary.empty())
            unlinkat(queue.temporary.get(), temporary.c_str(), 0);
        // Its folders gone (a deleted queue's are), a put fails however
        // the file system says it: said as what it is.
        return status != Status::NOT_FOUND && queueDeleted(queue)
                   ? Status(Status::NOT_FOUND, "it was deleted")
                   : status;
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

} // namespace localqm
