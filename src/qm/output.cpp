#include "qm/output.h"

#include "util/random.h"
#include "util/unnamed_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

std::string errorText(int error)
{
    return error == EISDIR ? "is a directory" : strerror(error);
}

bool fail(int error, std::string *problem)
{
    *problem = errorText(error);
    return false;
}

bool writeAll(int fd, const char *bytes, size_t size, int *error)
{
    for (size_t done = 0; done < size;) {
        ssize_t written = write(fd, bytes + done, size - done);
        if (written < 0 && errno != EINTR) {
            *error = errno;
            return false;
        }
        if (written > 0)
            done += static_cast<size_t>(written);
    }
    return true;
}

// A pipe, a tty or /dev/null cannot be flushed, and need not be: the data
// has gone to whoever reads it.
bool flushWhereItCan(int fd, int *error)
{
    if (fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP)
        return true;
    *error = errno;
    return false;
}

std::string temporaryName()
{
    return ".brenquil-qm-get." + util::randomHex(8);
}

} // namespace

bool Output::open(const std::string &path, std::string *problem)
{
    // A reader that goes away, or a file size limit, makes a write fail
    // and the message stay, rather than ending the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    path_ = path;
    length_ = 0;
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        inPlace_ = true;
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
    folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int error = folder_ < 0 ? errno : 0;
    struct stat status {};
    existed_ = folder_ >= 0 ? fstatat(folder_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
                            : lstat(path.c_str(), &status) == 0;
    if (!existed_ && errno != ENOENT)
        return fail(errno, problem);
    if (existed_ && S_ISDIR(status.st_mode))
        return fail(EISDIR, problem);
    if (existed_ && !(S_ISREG(status.st_mode) && status.st_nlink == 1))
        return openInPlace(problem);
    if (folder_ >= 0 && openTemporary(&error)) {
        replacing_ = true;
        return true;
    }
    // A file the user may write in a folder they may not: written in
    // place, as they asked, without the guarantee of the temporary.
    if (existed_ && (error == EACCES || error == EPERM))
        return openInPlace(problem);
    closeAll();
    return fail(error, problem);
}

bool Output::openNew(int folderFd, std::string *problem)
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    path_.clear();
    length_ = 0;
    existed_ = false;
    folder_ = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    int error = errno;
    if (folder_ >= 0 && openTemporary(&error))
        return true;
    closeAll();
    return fail(error, problem);
}

// The data goes to a file in the folder, so that a rename or a link gives
// it its name in one step: one with no name, which vanishes by itself if
// get dies; where the file system has none, one made exclusively under a
// name no one can foresee.  Readable too: a rename refused at the end
// copies it in place.
bool Output::openTemporary(int *error)
{
    fd_ = openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        for (int attempt = 0; attempt < 100 && fd_ < 0; attempt++) {
            temporary_ = temporaryName();
            fd_ = openat(folder_, temporary_.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd_ < 0 && errno != EEXIST)
                break;
        }
    }
    if (fd_ >= 0) {
        ownFd_ = true;
        return true;
    }
    *error = errno;
    temporary_.clear();
    return false;
}

bool Output::openInPlace(std::string *problem)
{
    // O_CREAT only for what is not there (a dangling symlink's target): with
    // it, protected_regular and protected_fifos refuse another user's file
    // or FIFO in a sticky folder, which may well be written.
    const int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY;
    auto openIt = [&](int more) {
        return folder_ >= 0 ? openat(folder_, name_.c_str(), flags | more, 0666)
                            : ::open(path_.c_str(), flags | more, 0666);
    };
    fd_ = openIt(0);
    if (fd_ < 0 && errno == ENOENT)
        fd_ = openIt(O_CREAT);
    if (fd_ < 0)
        return fail(errno, problem);
    ownFd_ = true;
    inPlace_ = true;
    return true;
}

bool Output::append(const char *bytes, size_t size, std::string *problem)
{
    int error = 0;
    if (!writeAll(fd_, bytes, size, &error))
        return fail(error, problem);
    length_ += size;
    return true;
}

// Another user's file in a sticky folder such as /tmp may be written but
// not replaced: the temporary's data goes there, then the temporary.
bool Output::copyInPlace(std::string *problem)
{
    int source = fd_;
    fd_ = -1;
    bool opened = openInPlace(problem);
    int error = 0;
    bool ok = opened;
    for (off_t at = 0; ok && static_cast<uint64_t>(at) < length_;) {
        ssize_t copied = copy_file_range(
            source, &at, fd_, nullptr, static_cast<size_t>(length_ - static_cast<uint64_t>(at)), 0);
        if (copied == 0 || (copied < 0 && errno != EINTR)) {
            error = copied == 0 ? EIO : errno;
            ok = false;
        }
    }
    ok = ok && flushWhereItCan(fd_, &error);
    close(source);
    unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
    if (!ok && opened)
        *problem = errorText(error);
    return ok;
}

// The unnamed file gets a temporary name beside FILE (a process killed in
// the next step leaves that one), which then replaces FILE.
bool Output::nameTemporary(int *error)
{
    for (int attempt = 0; attempt < 100 && temporary_.empty(); attempt++) {
        std::string name = temporaryName();
        if (util::linkUnnamed(fd_, folder_, name)) {
            temporary_ = name;
        } else if (errno != EEXIST) {
            *error = errno;
            return false;
        }
    }
    *error = EEXIST;
    return !temporary_.empty();
}

bool Output::commit(std::string *problem)
{
    int error = 0;
    bool ok = flushWhereItCan(fd_, &error);
    if (ok && !replacing_) {
        if (ownFd_ && close(fd_) != 0 && errno != EINTR) {
            error = errno;
            ok = false;
        }
        fd_ = -1;
    } else if (ok && (!temporary_.empty() || nameTemporary(&error))) {
        if (renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
            error = errno;
            if (existed_ && (error == EACCES || error == EPERM)) {
                ok = copyInPlace(problem);
                closeAll();
                return ok;
            }
            ok = false;
        } else {
            temporary_.clear();
            if (close(fd_) != 0 && errno != EINTR) {
                error = errno;
                ok = false;
            }
            fd_ = -1;
            // The folder too, so that the new name survives a crash.
            ok = ok && flushWhereItCan(folder_, &error);
        }
    } else {
        ok = false;
    }
    if (!ok) {
        abandon();
        return fail(error, problem);
    }
    closeAll();
    return true;
}

bool Output::commitNew(const std::string &name, bool flushFolder, bool *taken, std::string *problem)
{
    *taken = false;
    int error = 0;
    bool named = false;
    if (!flushWhereItCan(fd_, &error)) {
        abandon();
        return fail(error, problem);
    }
    if (temporary_.empty()) {
        named = util::linkUnnamed(fd_, folder_, name);
    } else {
        named =
            renameat2(folder_, temporary_.c_str(), folder_, name.c_str(), RENAME_NOREPLACE) == 0;
        // A file system without RENAME_NOREPLACE: a link refuses a name
        // that is taken.
        if (!named && errno == EINVAL) {
            named = linkat(folder_, temporary_.c_str(), folder_, name.c_str(), 0) == 0;
            if (named)
                unlinkat(folder_, temporary_.c_str(), 0);
        }
        if (named)
            temporary_.clear();
    }
    if (!named && errno == EEXIST) {
        *taken = true;
        return false;
    }
    error = errno;
    if (named && close(fd_) != 0 && errno != EINTR) {
        error = errno;
        named = false;
    }
    fd_ = -1;
    if (named && flushFolder)
        named = flushWhereItCan(folder_, &error);
    if (!named) {
        abandon();
        return fail(error, problem);
    }
    closeAll();
    return true;
}

void Output::abandon()
{
    if (!temporary_.empty()) {
        unlinkat(folder_, temporary_.c_str(), 0);
        temporary_.clear();
    }
    closeAll();
}

void Output::closeAll()
{
    if (fd_ >= 0 && ownFd_)
        close(fd_);
    fd_ = -1;
    ownFd_ = false;
    replacing_ = false;
    inPlace_ = false;
    if (folder_ >= 0)
        close(folder_);
    folder_ = -1;
}

bool writeOutput(const std::string &path, const std::string &data, std::string *problem)
{
    Output output;
    return output.open(path, problem) && output.append(data.data(), data.size(), problem) &&
           output.commit(problem);
}

} // namespace qm
