/*
 * Closes the descriptor a handle owns: reset drops the result of closing, close returns it.
 */
#include "util/file_handle.h"

#include <unistd.h>

namespace util {

void FileHandle::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

int FileHandle::close()
{
    int result = ::close(fd_);
    // Cleared even if closing failed, so the destructor does not close that number a second time.
    fd_ = -1;
    return result;
}

} // namespace util
