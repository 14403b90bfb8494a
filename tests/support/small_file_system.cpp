/*
 * Mounts a size-limited tmpfs, keeps the reason when that fails, and can fill the space up.
 */
#include "small_file_system.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

SmallFileSystem::SmallFileSystem(const std::string &path, const std::string &size) : path_(path)
{
    if (geteuid() != 0)
        whyNot_ = "mounting a tmpfs needs root";
    else if (mkdir(path.c_str(), 0755) != 0)
        whyNot_ = "cannot make " + path + ": " + strerror(errno);
    else if (mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
        whyNot_ = std::string("cannot mount a tmpfs here: ") + strerror(errno);
}

SmallFileSystem::~SmallFileSystem()
{
    // Only a mount that succeeded is undone. MNT_DETACH lets this work even while files in it are
    // still open.
    if (whyNot_.empty())
        umount2(path_.c_str(), MNT_DETACH);
}

void SmallFileSystem::fill() const
{
    int filler = open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::string block(4096, 'f');
    // A short write still counts as progress; the loop ends once nothing more can be written.
    while (filler >= 0 && write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
}
