#include "localqm/message_writer.h"

#include "localqm/claims.h"
#include "localqm/index_rebuild.h"
#include "localqm/message_file.h"
#include "localqm/queue_lock.h"
#include "util/file_toolkit.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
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
// Where the file system has no such files: a named temporary, locked by
// its writer so that the cleaner of stale ones leaves it alone.
Status createTemporary(const Queue &queue, FileHandle *fd, std::string *temporary)
{
    temporary->clear();
    Status made = util::createUnnamedAt(queue.temporary.get(), queue.access.fileMode(), fd);
    if (made == Status::OK)
        return store::giveToStore(fd->get(), queue.access, queue.access.fileMode());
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

Status putMessage(Queue &queue, long long maxDepth, const MQMD &md, const void *data, size_t length)
{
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
    off_t fileLength = static_cast<off_t>(MESSAGE_PREAMBLE_LENGTH + length);
    if (status == Status::OK && fallocate(fd.get(), 0, 0, fileLength) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        status = Status::fromErrno(errno, "fallocate");

    bool persistent = md.Persistence == MQPER_PERSISTENT;
    uint64_t dataSum = 0;
    if (status == Status::OK) {
        status = writeData(fd.get(), static_cast<const unsigned char *>(data), length, persistent,
                           &dataSum);
    }
    unsigned char header[MESSAGE_HEADER_LENGTH];
    buildHeader(header, md, length, dataSum);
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
                return temporary.empty()
                           ? linkUnnamed(fd.get(), queue.messages.get(), name)
                           : util::moveWithoutReplacing(queue.temporary.get(), temporary,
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

} // namespace localqm
