#include "qm/message_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// A pipe's data comes in pieces of this size at most; a block grows twice
// as large each time it is full.
const size_t FIRST_BLOCK = size_t{64} << 10;

std::string errorText(int error)
{
    return error == EISDIR ? "is a directory" : strerror(error);
}

} // namespace

bool MessageInput::reserve(size_t size)
{
    if (size <= capacity_)
        return true;
    // Uninitialised: a block of 100 MiB is not zeroed only to be read over.
    std::unique_ptr<unsigned char[]> larger(new (std::nothrow) unsigned char[size]);
    if (larger == nullptr)
        return false;
    std::copy(block_.get(), block_.get() + length_, larger.get());
    block_ = std::move(larger);
    capacity_ = size;
    return true;
}

MessageInput::Read MessageInput::readFrom(int fd, long long limit, long long expected,
                                          std::string *problem)
{
    // One byte past the limit tells a message that is too long.
    const auto most = static_cast<size_t>(limit) + 1;
    length_ = 0;
    for (;;) {
        if (length_ == capacity_) {
            size_t grown =
                std::max({capacity_ * 2, FIRST_BLOCK, static_cast<size_t>(expected + 1)});
            if (!reserve(std::min(grown, most))) {
                *problem = "not enough memory";
                return Read::FAILED;
            }
        }
        size_t asked = std::min(capacity_, most) - length_;
        ssize_t got = ::read(fd, block_.get() + length_, asked);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *problem = errorText(errno);
            return Read::FAILED;
        }
        if (got == 0)
            return Read::OK;
        length_ += static_cast<size_t>(got);
        if (length_ == most)
            return Read::TOO_LONG;
        // A regular file read short just at the size it had: its end, as
        // a read of nothing after it would say, one system call sooner.
        if (expected > 0 && static_cast<long long>(length_) == expected &&
            static_cast<size_t>(got) < asked)
            return Read::OK;
    }
}

MessageInput::Read MessageInput::read(const std::string &path, long long limit,
                                      std::string *problem)
{
    length_ = 0;
    if (path == "-") {
        struct stat status {};
        long long expected = fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode)
                                 ? status.st_size - lseek(STDIN_FILENO, 0, SEEK_CUR)
                                 : 0;
        if (expected > limit)
            return Read::TOO_LONG;
        return readFrom(STDIN_FILENO, limit, std::max(expected, 0LL), problem);
    }
    // A FIFO is opened as cat opens it: it waits for its writer.
    int fd = -1;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *problem = errorText(errno);
        return Read::FAILED;
    }
    struct stat status {};
    Read result = Read::OK;
    if (fstat(fd, &status) != 0) {
        *problem = errorText(errno);
        result = Read::FAILED;
    } else if (S_ISDIR(status.st_mode)) {
        *problem = errorText(EISDIR);
        result = Read::FAILED;
    } else if (S_ISREG(status.st_mode) && status.st_size > limit) {
        result = Read::TOO_LONG;
    } else {
        result = readFrom(fd, limit, S_ISREG(status.st_mode) ? status.st_size : 0, problem);
    }
    close(fd);
    return result;
}

} // namespace qm
