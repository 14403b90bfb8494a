#include "input.h"

#include "keywords.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

MQBYTE *messageBuffer = nullptr;

namespace {

long long messageBufferSize = 0;

// Large enough that a 100 MiB file is read in a handful of calls; one
// read per call would not be faster, only harder on a signal.
const size_t READ_CHUNK_BYTES = size_t{16} << 20;

// O_NONBLOCK: opening a FIFO must not wait for a writer.
int openForReading(const char *path)
{
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// An anonymous mapping, asked for huge pages and filled ahead by the
// kernel: that costs far less than faulting in a fresh block 4 KiB at a
// time during the read.  Null when the memory cannot be had.
MQBYTE *obtainMessageBlock(size_t size)
{
    void *block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    madvise(block, size, MADV_HUGEPAGE); // a hint only
#ifdef MADV_POPULATE_WRITE
    // Older kernels do not know it (EINVAL); running out of memory is final.
    if (madvise(block, size, MADV_POPULATE_WRITE) != 0 && errno == ENOMEM) {
        munmap(block, size);
        return nullptr;
    }
#endif
    return static_cast<MQBYTE *>(block);
}

} // namespace

long long measureInputFile(const char *path)
{
    int fd = openForReading(path);
    struct stat status;
    if (fd >= 0 && (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        printf("Error: File %s does not exist!!!!\n", path);
        return 0;
    }

    off_t size = lseek(fd, 0, SEEK_END);
    close(fd);
    if (size < 0) {
        printf("Error: Size of file %s cannot be measured!!!!\n", path);
        return SIZE_NOT_MEASURABLE;
    }
    if (size == 0)
        printf("Error: File %s is empty!!!!\n", path);
    return size;
}

void refuseOversizedFile(long long measuredSize)
{
    if (measuredSize == SIZE_NOT_MEASURABLE)
        exit(EXIT_STATUS_REFUSED);
    if (measuredSize > MAX_MESSAGE_BYTES) {
        printf("File size of %ld is too large to be an MQ message\n",
               static_cast<long>(measuredSize));
        exit(EXIT_STATUS_REFUSED);
    }
}

MQLONG loadMessageContent(const char *path, long long measuredSize)
{
    if (measuredSize <= 0)
        return 0;
    printf("File size is %ld\n", static_cast<long>(measuredSize));

    messageBuffer = obtainMessageBlock(static_cast<size_t>(measuredSize));
    if (messageBuffer == nullptr) {
        printf("Error: Not enough memory to load file %s!!!!\n", path);
        return -1;
    }
    messageBufferSize = measuredSize;
    return loadInputFile(path, measuredSize);
}

MQLONG loadInputFile(const char *path, long long capacity)
{
    int fd = openForReading(path);
    if (fd < 0)
        return -1;

    long long count = 0;
    bool readFailed = false;
    while (count < capacity) {
        long long wanted = capacity - count;
        if (wanted > static_cast<long long>(READ_CHUNK_BYTES))
            wanted = READ_CHUNK_BYTES;
        ssize_t got = read(fd, messageBuffer + count, static_cast<size_t>(wanted));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            readFailed = true;
            break;
        }
        if (got == 0)
            break;
        count += got;
    }
    close(fd);

    if (readFailed) {
        printf("Error: Reading file %s failed after %ld bytes!!!!\n", path,
               static_cast<long>(count));
        return -1;
    }
    printf("Read %d bytes from file %s\n", static_cast<int>(count), path);
    return static_cast<MQLONG>(count);
}

void releaseMessageBuffer()
{
    if (messageBuffer != nullptr)
        munmap(messageBuffer, static_cast<size_t>(messageBufferSize));
    messageBuffer = nullptr;
    messageBufferSize = 0;
}
