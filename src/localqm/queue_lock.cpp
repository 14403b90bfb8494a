#include "localqm/queue_lock.h"

#include "util/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace localqm {

namespace {

// A wait for the lock looks again after this, then twice as long each
// time up to the longest: a holder keeps it for a few system calls only.
const long long LOCK_POLL_FIRST_US = 50;
const long long LOCK_POLL_LONGEST_US = 2000;

Status lockNotFree(long long timeoutMs)
{
    return Status(Status::TIMED_OUT,
                  "the queue's lock was not free within the queue manager's lock timeout of " +
                      std::to_string(timeoutMs) + " ms");
}

} // namespace

QueueLock::QueueLock(const Queue &queue)
    : fd_(queue.lock.get()), timeoutUs_(queue.lockTimeoutMs * 1000)
{
}

// With no bounded wait for such a lock, the wait looks again and again,
// ever less often.
Status QueueLock::take()
{
    if (fd_ < 0)
        return Status::NO_ACCESS;
    long long start = util::nowUs();
    util::Backoff backoff(LOCK_POLL_FIRST_US, LOCK_POLL_LONGEST_US);
    for (;;) {
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(fd_, F_OFD_SETLK, &lock) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EACCES)
            return Status::fromErrno(errno, "fcntl F_OFD_SETLK on the queue's lock");
        long long left = start + timeoutUs_ - util::nowUs();
        if (left <= 0)
            return lockNotFree(timeoutUs_ / 1000);
        backoff.pause(left);
    }
    held_ = true;
    since_ = util::nowUs();
    return Status::OK;
}

void QueueLock::release()
{
    if (!held_)
        return;
    struct flock lock = {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    fcntl(fd_, F_OFD_SETLK, &lock);
    held_ = false;
}

bool QueueLock::heldLong() const
{
    return held_ && util::nowUs() - since_ >= BATCH_US;
}

Status QueueLock::letOthersIn()
{
    release();
    util::sleepUs(BATCH_PAUSE_US);
    return take();
}

Patience::Patience(const Queue &queue, long long waitMs)
    : queue_(queue), timeoutUs_(queue.lockTimeoutMs * 1000),
      waitUntil_(util::nowUs() + std::max(0LL, waitMs) * 1000), changed_(util::nowUs())
{
    seen_ = readIndexBytes(seenBytes_);
}

bool Patience::waitAgain()
{
    util::sleepUs(BATCH_PAUSE_US);
    unsigned char bytes[INDEX_LENGTH];
    bool read = readIndexBytes(bytes);
    long long now = util::nowUs();
    if (read != seen_ || (read && memcmp(bytes, seenBytes_, INDEX_LENGTH) != 0)) {
        memcpy(seenBytes_, bytes, INDEX_LENGTH);
        seen_ = read;
        changed_ = now;
    }
    return now < std::max(changed_ + timeoutUs_, waitUntil_);
}

Status Patience::gaveUp() const
{
    return Status(Status::TIMED_OUT,
                  "another get at work on the queue (taking in message files copied "
                  "into it) made no progress within the queue manager's lock timeout of " +
                      std::to_string(timeoutUs_ / 1000) + " ms");
}

bool Patience::readIndexBytes(unsigned char *bytes) const
{
    return queue_.index.valid() &&
           pread(queue_.index.get(), bytes, INDEX_LENGTH, 0) == static_cast<ssize_t>(INDEX_LENGTH);
}

} // namespace localqm
