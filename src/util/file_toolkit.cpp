/*
 * Wraps the system calls that create, read, write, move and flush files, and returns their
 * failures as a Status. PendingFile builds on the free functions: create() opens an unnamed file,
 * or a randomly named one where those are unsupported, the caller writes through fd(), and
 * commit() flushes, names and closes it. It keeps the folder's descriptor as a plain number and
 * does not own it, so that folder must stay open until the file is named or abandoned.
 */
#include "util/file_toolkit.h"

#include "util/random.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace util {

namespace {

// Every file this program opens by name: never a link, never inherited.
int openAtRetrying(int folderFd, const char *name, int flags, mode_t mode = 0)
{
    int fd;
    do {
        // Only O_CLOEXEC is added here; whether a link is followed is up to the flags each caller
        // passes.
        fd = ::openat(folderFd, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// O_EXCL makes a taken name fail instead of opening what is there, even when that is a dangling
// link.
const int NEW_FILE = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY;

// More than any folder meets unless someone fills it with names on
// purpose.
const int UNIQUE_NAME_TRIES = 16;

const size_t FIRST_READ = 65536;

} // namespace

// The mode is what openat is asked for, so the process's umask still applies to it.
Status createFileAt(int folderFd, const std::string &name, mode_t mode, FileHandle *file)
{
    file->reset(openAtRetrying(folderFd, name.c_str(), NEW_FILE, mode));
    return file->valid() ? Status() : Status::fromErrno(errno, "openat " + name);
}

Status createUniqueFileAt(int folderFd, const std::string &prefix, const std::string &suffix,
                          mode_t mode, FileHandle *file, std::string *name)
{
    // Only a taken name is worth another try; any other failure would meet the next name as well
    // and is returned at once.
    for (int attempt = 0; attempt < UNIQUE_NAME_TRIES; attempt++) {
        std::string random;
        Status status = randomHex(8, &random);
        if (status != Status::OK)
            return status;
        *name = prefix;
        *name += random;
        *name += suffix;
        status = createFileAt(folderFd, *name, mode, file);
        if (status != Status::EXISTS)
            return status;
    }
    return Status(Status::IO_ERROR, "no free name for a new file after " +
                                        std::to_string(UNIQUE_NAME_TRIES) + " tries");
}

Status createUnnamedAt(int folderFd, mode_t mode, FileHandle *file)
{
    // With O_TMPFILE the path is the folder to make the file in, hence ".". O_EXCL must stay out
    // of these flags: it would forbid giving the file a name later, which nameUnnamed does.
    file->reset(openAtRetrying(folderFd, ".", O_TMPFILE | O_RDWR, mode));
    if (file->valid())
        return Status::OK;
    // Kernels and file systems without O_TMPFILE say so in these ways.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
        return Status(Status::UNSUPPORTED, "files with no name are not supported here", errno);
    return Status::fromErrno(errno, "openat O_TMPFILE");
}

Status nameUnnamed(int fd, int folderFd, const std::string &name)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // The /proc entry is itself a symbolic link, so without AT_SYMLINK_FOLLOW the call would try
    // to link that entry and not the open file.
    if (linkat(AT_FDCWD, path, folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return Status::OK;
    struct stat there;
    // Anything but ENOENT, such as a taken name, is final, and the short circuit then keeps
    // fstatat from changing errno before it is reported. ENOENT with nothing at the name goes on
    // to the second way.
    if (errno != ENOENT || fstatat(folderFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
        return Status::fromErrno(errno, "linkat " + name);
    // No /proc: the same by descriptor, which needs the privilege to do it.
    if (linkat(fd, "", folderFd, name.c_str(), AT_EMPTY_PATH) == 0)
        return Status::OK;
    return Status::fromErrno(errno, "linkat " + name);
}

Status openRegularFile(int folderFd, const std::string &name, bool followLinks, FileHandle *file,
                       struct stat *info)
{
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer. The type
    // is then checked on the open descriptor, so what was checked is what gets read, even if the
    // name changes meanwhile.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
    file->reset(openAtRetrying(folderFd, name.c_str(), flags));
    if (!file->valid())
        return Status::fromErrno(errno, "openat " + name);
    if (fstat(file->get(), info) != 0)
        return Status::fromErrno(errno, "fstat " + name);
    // The handle stays open in *file after this failure, until its owner resets or destroys it.
    if (!S_ISREG(info->st_mode))
        return Status(Status::DAMAGED, name + " is not a regular file");
    return Status::OK;
}

Status readBounded(int fd, size_t limit, std::string *content)
{
    // One byte past the limit tells a file that is too long.
    const size_t most = limit + 1;
    size_t have = 0;
    content->clear();
    // Room for the whole of most files at once, and within what the caller
    // reserved: a string that grows leaves copies behind.
    size_t room = std::max(content->capacity(), FIRST_READ);
    for (;;) {
        // Grows only when full. With a limit of 65536 and an empty string, the buffer is first
        // 65536 bytes; a file of just that length fills it, it grows to 65537, and the next read
        // returns 0, which is a success. One byte more makes have equal most, which is too long.
        if (have == content->size()) {
            content->resize(std::min(most, room));
            room *= 2;
        }
        ssize_t got = read(fd, &(*content)[have], content->size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Cuts off the part of the buffer that no read has filled.
            content->resize(have);
            return Status::fromErrno(errno, "read");
        }
        have += static_cast<size_t>(got);
        if (got == 0 || have == most) {
            content->resize(have);
            break;
        }
    }
    if (have > limit)
        return Status(Status::DAMAGED, "longer than " + std::to_string(limit) + " bytes");
    return Status::OK;
}

Status writeAll(int fd, const void *data, size_t length)
{
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        // write may take only part: if 4 of 10 bytes go out, the next round starts at the fifth
        // with 6 left. After a failure, the earlier part is already in the file.
        ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return Status::fromErrno(errno, "write");
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return Status::OK;
}

Status writeAllAt(int fd, const void *data, size_t length, off_t offset)
{
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        // Works as writeAll does, but the offset moves along with the data and the descriptor's
        // own file position stays where it was.
        ssize_t written = pwrite(fd, bytes, length, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return Status::fromErrno(errno, "pwrite");
        bytes += written;
        length -= static_cast<size_t>(written);
        offset += written;
    }
    return Status::OK;
}

Status moveWithoutReplacing(int fromFd, const std::string &from, int toFd, const std::string &to)
{
    // The kernel checks and renames in one step, so no other process can take the name in between,
    // as it could after a separate look.
    if (renameat2(fromFd, from.c_str(), toFd, to.c_str(), RENAME_NOREPLACE) == 0)
        return Status::OK;
    if (errno != EINVAL)
        return Status::fromErrno(errno, "renameat2 " + from + " " + to);
    // A file system without RENAME_NOREPLACE: a link refuses an existing name.
    if (linkat(fromFd, from.c_str(), toFd, to.c_str(), 0) != 0)
        return Status::fromErrno(errno, "linkat " + from + " " + to);
    // The old name goes only after the new one exists, so a crash between the two leaves the file
    // under both names, not under none.
    unlinkat(fromFd, from.c_str(), 0);
    return Status::OK;
}

Status flush(int fd)
{
    return fsync(fd) == 0 ? Status() : Status::fromErrno(errno, "fsync");
}

Status flushWhereItCan(int fd)
{
    // Only the errors of a descriptor that cannot be synced are passed over; a real one such as
    // EIO is still reported.
    if (fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP)
        return Status::OK;
    return Status::fromErrno(errno, "fsync");
}

Status PendingFile::create(int folderFd, const std::string &temporaryPrefix, mode_t mode)
{
    // Has to run before folderFd_ changes, since an earlier temporary is removed relative to the
    // folder it was made in.
    abandon();
    folderFd_ = folderFd;
    prefix_ = temporaryPrefix;
    named_ = false;
    Status status = createUnnamedAt(folderFd, mode, &file_);
    // Only a lack of support leads to the named way; a full disk or a refused permission is
    // returned as it is.
    if (status == Status::UNSUPPORTED)
        status = createUniqueFileAt(folderFd, prefix_, "", mode, &file_, &temporary_);
    return status;
}

// An unnamed file that is to replace a name gets a temporary name first:
// a link cannot replace, a rename can.
Status PendingFile::nameTemporary()
{
    for (int attempt = 0; attempt < UNIQUE_NAME_TRIES; attempt++) {
        std::string random;
        Status status = randomHex(8, &random);
        if (status != Status::OK)
            return status;
        status = nameUnnamed(file_.get(), folderFd_, prefix_ + random);
        // Another random name is tried only when this one is taken, and temporary_ is set only
        // once the link has been made.
        if (status != Status::EXISTS) {
            if (status == Status::OK)
                temporary_ = prefix_ + random;
            return status;
        }
    }
    return Status(Status::IO_ERROR,
                  "no free temporary name after " + std::to_string(UNIQUE_NAME_TRIES) + " tries");
}

Status PendingFile::name(int toFolderFd, const std::string &name, Naming naming)
{
    Status status;
    if (naming == Naming::NEVER_REPLACE) {
        status = temporary_.empty() ? nameUnnamed(file_.get(), toFolderFd, name)
                                    : moveWithoutReplacing(folderFd_, temporary_, toFolderFd, name);
    } else {
        // A temporary name left by an earlier failed rename is used again, since the file then
        // already has one.
        if (temporary_.empty())
            status = nameTemporary();
        if (status == Status::OK &&
            renameat(folderFd_, temporary_.c_str(), toFolderFd, name.c_str()) != 0)
            status = Status::fromErrno(errno, "renameat " + temporary_ + " " + name);
    }
    // With temporary_ empty, abandon() and the destructor have nothing to unlink, so the file
    // keeps its new name.
    if (status == Status::OK) {
        temporary_.clear();
        named_ = true;
    }
    return status;
}

Status PendingFile::commit(int toFolderFd, const std::string &name, Naming naming, bool flushFolder)
{
    // fdatasync: a new file's length is among what it flushes.
    Status status = fdatasync(file_.get()) == 0 ? Status() : Status::fromErrno(errno, "fdatasync");
    // Data goes to disk before the name is given, so that after a crash the name does not lead to
    // a half-written file. Each later step runs only if the one before succeeded; when the close
    // or the folder's flush fails, the file already has its name.
    if (status == Status::OK)
        status = this->name(toFolderFd, name, naming);
    if (status == Status::OK)
        status = close();
    if (status == Status::OK && flushFolder)
        status = flush(toFolderFd);
    return status;
}

Status PendingFile::close()
{
    return file_.close() == 0 ? Status() : Status::fromErrno(errno, "close");
}

void PendingFile::abandon()
{
    // Closing is enough for an unnamed file, which vanishes with its last descriptor; a temporary
    // name has to be unlinked. Both are cleared below, so a second call does nothing more.
    if (!temporary_.empty())
        unlinkat(folderFd_, temporary_.c_str(), 0);
    temporary_.clear();
    file_.reset();
}

} // namespace util
