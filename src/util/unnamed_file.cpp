#include "util/unnamed_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace util {

bool linkUnnamed(int fd, int folderFd, const std::string &name)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, path, folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    struct stat there;
    if (errno != ENOENT || fstatat(folderFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
        return false;
    // No /proc: the same by descriptor, which needs the privilege to do it.
    return linkat(fd, "", folderFd, name.c_str(), AT_EMPTY_PATH) == 0;
}

} // namespace util
