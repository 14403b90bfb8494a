#include "qm/output.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

std::string errorText(int error)
{
    return error == EISDIR ? "is a directory" : strerror(error);
}

bool writeAll(int fd, const std::string &data, int *error)
{
    for (size_t done = 0; done < data.size();) {
        ssize_t written = write(fd, data.data() + done, data.size() - done);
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

bool inPlace(const std::string &path, const std::string &data, std::string *problem)
{
    // O_CREAT only for what is not there (a dangling symlink's target): with
    // it, protected_regular and protected_fifos refuse another user's file
    // or FIFO in a sticky folder, which may well be written.
    const int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY;
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT)
        fd = open(path.c_str(), flags | O_CREAT, 0666);
    if (fd < 0) {
        *problem = errorText(errno);
        return false;
    }
    int error = 0;
    bool ok = writeAll(fd, data, &error) && flushWhereItCan(fd, &error);
    if (close(fd) != 0 && ok && errno != EINTR) {
        error = errno;
        ok = false;
    }
    if (!ok)
        *problem = errorText(error);
    return ok;
}

std::string randomSuffix()
{
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        bits = static_cast<uint64_t>(now.tv_nsec) * 2654435761U ^ static_cast<uint64_t>(getpid());
    }
    char text[17];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

// The temporary is created exclusively under a name no one can foresee, in
// the same folder, so that the rename replaces FILE in one step; the folder
// is flushed so that the new name survives a crash too.
bool replaceWhole(const std::string &path, const std::string &folder, const std::string &name,
                  bool exists, const std::string &data, std::string *problem)
{
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *problem = errorText(errno);
        return false;
    }
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        temporary = ".brenquil-qm-get." + randomSuffix();
        fd = openat(dir, temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        int error = errno;
        close(dir);
        // A file the user may write in a folder they may not: written in
        // place, as they asked, without the guarantee of the temporary.
        if (exists && (error == EACCES || error == EPERM))
            return inPlace(path, data, problem);
        *problem = errorText(error);
        return false;
    }
    int error = 0;
    bool ok = writeAll(fd, data, &error) && flushWhereItCan(fd, &error);
    if (close(fd) != 0 && ok && errno != EINTR) {
        error = errno;
        ok = false;
    }
    bool renameRefused = false;
    if (ok && renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        error = errno;
        ok = false;
        renameRefused = error == EACCES || error == EPERM;
    }
    if (!ok) {
        unlinkat(dir, temporary.c_str(), 0);
    } else if (!flushWhereItCan(dir, &error)) {
        ok = false;
    }
    close(dir);
    // Another user's file in a sticky folder such as /tmp may be written
    // but not replaced.
    if (renameRefused && exists)
        return inPlace(path, data, problem);
    if (!ok)
        *problem = errorText(error);
    return ok;
}

} // namespace

bool writeOutput(const std::string &path, const std::string &data, std::string *problem)
{
    if (path == "-") {
        int error = 0;
        if (writeAll(STDOUT_FILENO, data, &error) && flushWhereItCan(STDOUT_FILENO, &error))
            return true;
        *problem = errorText(error);
        return false;
    }
    if (path.empty() || path.back() == '/') {
        *problem = errorText(path.empty() ? ENOENT : EISDIR);
        return false;
    }
    struct stat status {};
    bool absent = false;
    if (lstat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            *problem = errorText(errno);
            return false;
        }
        absent = true;
    }
    if (!absent && S_ISDIR(status.st_mode)) {
        *problem = errorText(EISDIR);
        return false;
    }
    if (!absent && !(S_ISREG(status.st_mode) && status.st_nlink == 1))
        return inPlace(path, data, problem);
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return replaceWhole(path, folder, name, !absent, data, problem);
}

} // namespace qm
