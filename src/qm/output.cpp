#include "qm/output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using util::PendingFile;
using util::Status;

namespace qm {

namespace {

const char TEMPORARY_PREFIX[] = ".brenquil-qm-get.";

std::string errorText(int error)
{
    return error == EISDIR ? "is a directory" : strerror(error);
}

} // namespace

bool Output::fail(int error, std::string *problem)
{
    error_ = error;
    *problem = errorText(error);
    return false;
}

// In the system's words where the system said it, as a user reads them.
bool Output::fail(const Status &status, std::string *problem)
{
    error_ = status.error();
    *problem = status.error() != 0 ? errorText(status.error()) : status.text();
    return false;
}

int Output::fd() const
{
    if (pending_.isOpen())
        return pending_.fd();
    return toStandardOutput_ ? STDOUT_FILENO : inPlace_.get();
}

bool Output::identity(dev_t *device, ino_t *inode) const
{
    struct stat status {};
    if (!isOpen() || fstat(fd(), &status) != 0)
        return false;
    *device = status.st_dev;
    *inode = status.st_ino;
    return true;
}

bool Output::open(const std::string &path, std::string *problem)
{
    closeAll();
    path_ = path;
    length_ = 0;
    error_ = 0;
    if (path == "-") {
        toStandardOutput_ = true;
        return true;
    }
    if (path.empty() || path.back() == '/')
        return fail(path.empty() ? ENOENT : EISDIR, problem);
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    // The folder is opened once, and the file looked at, made and named
    // in it: what is decided holds for the folder written into, even if
    // another is put in its place meanwhile.
    folder_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int error = folder_.valid() ? 0 : errno;
    struct stat status {};
    existed_ = folder_.valid()
                   ? fstatat(folder_.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
                   : lstat(path.c_str(), &status) == 0;
    if (!existed_ && errno != ENOENT)
        return fail(errno, problem);
    if (existed_ && S_ISDIR(status.st_mode))
        return fail(EISDIR, problem);
    if (existed_ && !(S_ISREG(status.st_mode) && status.st_nlink == 1))
        return openInPlace(problem);
    // Readable too: a rename refused at the end copies it in place.
    if (folder_.valid()) {
        Status made = pending_.create(folder_.get(), TEMPORARY_PREFIX, 0666);
        if (made == Status::OK)
            return true;
        error = made.error();
    }
    // A file the user may write in a folder they may not: written in
    // place, as they asked, without the guarantee of the temporary.
    if (existed_ && (error == EACCES || error == EPERM))
        return openInPlace(problem);
    closeAll();
    return fail(error != 0 ? error : EIO, problem);
}

bool Output::openNew(int folderFd, std::string *problem)
{
    closeAll();
    path_.clear();
    length_ = 0;
    error_ = 0;
    existed_ = false;
    folder_.reset(fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (!folder_.valid())
        return fail(errno, problem);
    Status made = pending_.create(folder_.get(), TEMPORARY_PREFIX, 0666);
    if (made == Status::OK)
        return true;
    closeAll();
    return fail(made, problem);
}

bool Output::openInPlace(std::string *problem)
{
    // O_CREAT only for what is not there (a dangling symlink's target): with
    // it, protected_regular and protected_fifos refuse another user's file
    // or FIFO in a sticky folder, which may well be written.
    const int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY;
    auto openIt = [&](int more) {
        return folder_.valid() ? openat(folder_.get(), name_.c_str(), flags | more, 0666)
                               : ::open(path_.c_str(), flags | more, 0666);
    };
    inPlace_.reset(openIt(0));
    if (!inPlace_.valid() && errno == ENOENT)
        inPlace_.reset(openIt(O_CREAT));
    if (!inPlace_.valid())
        return fail(errno, problem);
    return true;
}

bool Output::append(const char *bytes, size_t size, std::string *problem)
{
    Status written = util::writeAll(fd(), bytes, size);
    if (written != Status::OK)
        return fail(written, problem);
    length_ += size;
    return true;
}

// Another user's file in a sticky folder such as /tmp may be written but
// not replaced: the temporary's data goes there, then the temporary.
bool Output::copyInPlace(std::string *problem)
{
    bool ok = openInPlace(problem);
    int error = 0;
    for (off_t at = 0; ok && static_cast<uint64_t>(at) < length_;) {
        ssize_t copied =
            copy_file_range(pending_.fd(), &at, inPlace_.get(), nullptr,
                            static_cast<size_t>(length_ - static_cast<uint64_t>(at)), 0);
        if (copied == 0 || (copied < 0 && errno != EINTR)) {
            error = copied == 0 ? EIO : errno;
            ok = false;
        }
    }
    Status flushed = ok ? util::flushWhereItCan(inPlace_.get()) : Status();
    pending_.abandon();
    if (!ok)
        return error != 0 ? fail(error, problem) : false;
    return flushed == Status::OK || fail(flushed, problem);
}

bool Output::commit(std::string *problem)
{
    if (!pending_.isOpen()) {
        Status flushed = util::flushWhereItCan(fd());
        if (flushed == Status::OK && inPlace_.valid() && inPlace_.close() != 0 && errno != EINTR)
            flushed = Status::fromErrno(errno, "close");
        closeAll();
        return flushed == Status::OK || fail(flushed, problem);
    }
    // The folder too, so that the new name survives a crash.
    Status committed = pending_.commit(folder_.get(), name_, PendingFile::Naming::REPLACE, true);
    if (committed != Status::OK && pending_.isOpen() && existed_ &&
        (committed.error() == EACCES || committed.error() == EPERM)) {
        bool copied = copyInPlace(problem);
        closeAll();
        return copied;
    }
    closeAll();
    return committed == Status::OK || fail(committed, problem);
}

bool Output::commitNew(const std::string &name, bool flushFolder, bool *taken, std::string *problem)
{
    Status committed =
        pending_.commit(folder_.get(), name, PendingFile::Naming::NEVER_REPLACE, flushFolder);
    *taken = committed == Status::EXISTS && pending_.isOpen();
    if (*taken)
        return false;
    closeAll();
    return committed == Status::OK || fail(committed, problem);
}

void Output::abandon()
{
    closeAll();
}

void Output::closeAll()
{
    pending_.abandon();
    inPlace_.reset();
    folder_.reset();
    toStandardOutput_ = false;
}

bool writeOutput(const std::string &path, const std::string &data, std::string *problem)
{
    Output output;
    return output.open(path, problem) && output.append(data.data(), data.size(), problem) &&
           output.commit(problem);
}

util::Status outputFailure(int error, const std::string &why)
{
    bool full = error != 0 && util::codeOfErrno(error) == util::Status::NO_SPACE;
    return util::Status(full ? util::Status::NO_SPACE : util::Status::IO_ERROR, why, error);
}

} // namespace qm
