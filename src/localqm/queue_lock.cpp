#include "localqm/queue_lock.h"

#include "util/clock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace localqm {

namespace {

// A holder keeps the lock for a few system calls: before a wait in the
// kernel, whose waking costs two switches of thread, a taker gives its
// processor away (to the holder, when it waits for one) and tries again,
// this many times at most.
const int YIELDS_BEFORE_WAITING = 64;

// The rest: every byte after the front.
const off_t REST = 1;
const off_t TO_THE_END = 0;

bool setLock(int fd, short type, int command, off_t start = 0, off_t length = TO_THE_END)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    int result;
    do {
        result = fcntl(fd, command, &lock);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

Status lockNotFree(long long timeoutMs)
{
    return Status(Status::TIMED_OUT,
                  "the queue's lock was not free within the queue manager's lock timeout of " +
                      std::to_string(timeoutMs) + " ms");
}

// The lock file opened anew: an open file description of its own, whose
// lock is another owner's than the queue's descriptor's.
Status reopenLock(const Queue &queue, FileHandle *fd)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", queue.lock.get());
    fd->reset(open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    // Where /proc is not there to give one: by its name, checked below.
    if (!fd->valid()) {
        std::string name = std::string(WRITERS_FOLDER) + "/" + LOCK_FILE;
        fd->reset(
            openat(queue.folder.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    struct stat opened;
    struct stat held;
    if (!fd->valid())
        return Status::fromErrno(errno, "opening the queue's lock again to wait for it");
    if (fstat(fd->get(), &opened) != 0 || fstat(queue.lock.get(), &held) != 0 ||
        opened.st_ino != held.st_ino || opened.st_dev != held.st_dev)
        return Status(Status::DAMAGED, "the queue's lock was replaced while it was open");
    return Status::OK;
}

} // namespace

// What the queue's waiting thread and its callers share.  The thread
// holds it too, so that it outlives the queue while the thread waits on.
struct LockWaiter::Shared {
    std::mutex mutex;
    std::condition_variable asked;    // the thread waits for a caller
    std::condition_variable answered; // a caller waits for the thread
    FileHandle fd;
    bool wanted = false; // a caller waits for the bytes below
    off_t start = 0;
    off_t length = 0;
    bool granted = false;
    int error = 0;
    bool ending = false;
};

LockWaiter::LockWaiter() : shared_(std::make_shared<Shared>()), process_(getpid()) {}

LockWaiter::~LockWaiter()
{
    std::lock_guard<std::mutex> hold(shared_->mutex);
    shared_->ending = true;
    shared_->asked.notify_one();
}

Status LockWaiter::start(const Queue &queue, std::shared_ptr<LockWaiter> *waiter)
{
    std::shared_ptr<LockWaiter> made(new LockWaiter());
    Status status = reopenLock(queue, &made->shared_->fd);
    if (status != Status::OK)
        return status;
    try {
        std::thread(run, made->shared_).detach();
    } catch (const std::system_error &error) {
        return Status(Status::IO_ERROR,
                      std::string("no thread to wait for the queue's lock: ") + error.what());
    }
    *waiter = std::move(made);
    return Status::OK;
}

void LockWaiter::run(std::shared_ptr<Shared> shared)
{
    std::unique_lock<std::mutex> hold(shared->mutex);
    for (;;) {
        shared->asked.wait(hold, [&] { return shared->wanted || shared->ending; });
        if (shared->ending)
            return;
        off_t start = shared->start;
        off_t length = shared->length;
        hold.unlock();
        int error = setLock(shared->fd.get(), F_WRLCK, F_OFD_SETLKW, start, length) ? 0 : errno;
        hold.lock();
        if (shared->wanted && !shared->ending && shared->start == start &&
            shared->length == length) {
            shared->wanted = false;
            shared->granted = error == 0;
            shared->error = error;
            shared->answered.notify_one();
        } else if (error == 0) {
            // Given up meanwhile, or another range wanted now: no one
            // holds these bytes for that caller.
            setLock(shared->fd.get(), F_UNLCK, F_OFD_SETLK, start, length);
        }
    }
}

Status LockWaiter::wait(off_t start, off_t length, long long timeoutUs)
{
    std::unique_lock<std::mutex> hold(shared_->mutex);
    shared_->wanted = true;
    shared_->start = start;
    shared_->length = length;
    shared_->granted = false;
    shared_->asked.notify_one();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutUs);
    if (!shared_->answered.wait_until(hold, deadline, [&] { return !shared_->wanted; })) {
        shared_->wanted = false;
        return lockNotFree(timeoutUs / 1000);
    }
    if (!shared_->granted)
        return Status::fromErrno(shared_->error, "fcntl F_OFD_SETLKW on the queue's lock");
    return Status::OK;
}

int LockWaiter::fd() const
{
    return shared_->fd.get();
}

off_t slotOffset(int priority, unsigned long long arrival)
{
    const unsigned long long arrivalsApart = 1ull << 58; // times PRIORITIES fits an off_t
    return REST + priority + PRIORITIES * static_cast<off_t>(arrival % arrivalsApart);
}

QueueLock::QueueLock(const Queue &queue) : queue_(queue), timeoutUs_(queue.lockTimeoutMs * 1000) {}

Status QueueLock::takeRange(off_t start, off_t length, long long deadlineUs, int *through)
{
    int fd = queue_.lock.get();
    if (fd < 0)
        return Status::NO_ACCESS;
    bool taken = setLock(fd, F_WRLCK, F_OFD_SETLK, start, length);
    int error = taken ? 0 : errno;
    for (int attempt = 0;
         !taken && (error == EAGAIN || error == EACCES) && attempt < YIELDS_BEFORE_WAITING;
         attempt++) {
        sched_yield();
        taken = setLock(fd, F_WRLCK, F_OFD_SETLK, start, length);
        error = taken ? 0 : errno;
    }
    if (!taken) {
        if (error != EAGAIN && error != EACCES)
            return Status::fromErrno(error, "fcntl F_OFD_SETLK on the queue's lock");
        // A child process that inherited the queue has no such thread, and
        // leaves what the parent's shares alone.
        std::shared_ptr<LockWaiter> &waiter = queue_.lockWaiter;
        if (waiter != nullptr && waiter->process() != getpid()) {
            new std::shared_ptr<LockWaiter>(waiter); // NOLINT: kept, never ended
            waiter.reset();
        }
        Status status = waiter != nullptr ? Status() : LockWaiter::start(queue_, &waiter);
        long long left = std::max(0LL, deadlineUs - util::nowUs());
        if (status == Status::OK)
            status = waiter->wait(start, length, left);
        if (status == Status::TIMED_OUT)
            return lockNotFree(timeoutUs_ / 1000);
        if (status != Status::OK)
            return status;
        fd = waiter->fd();
    }
    *through = fd;
    return Status::OK;
}

Status QueueLock::take()
{
    // Nothing held, as mostly: the whole file at once.
    int fd = queue_.lock.get();
    if (fd >= 0 && setLock(fd, F_WRLCK, F_OFD_SETLK)) {
        frontThrough_ = fd;
        whole_ = true;
        since_ = util::nowUs();
        return Status::OK;
    }
    Status status = takeFront();
    return status == Status::OK ? widen() : status;
}

Status QueueLock::takeFront()
{
    Status status = takeRange(0, REST, util::nowUs() + timeoutUs_, &frontThrough_);
    if (status == Status::OK)
        since_ = util::nowUs();
    return status;
}

Status QueueLock::widen()
{
    // With the front held no name is given meanwhile: this waits only for
    // those on their way.
    Status status = takeRange(REST, TO_THE_END, since_ + timeoutUs_, &restThrough_);
    if (status != Status::OK) {
        release();
        return status;
    }
    whole_ = true;
    return Status::OK;
}

bool QueueLock::holdSlot(off_t slot)
{
    return frontThrough_ >= 0 && !whole_ && setLock(frontThrough_, F_WRLCK, F_OFD_SETLK, slot, 1);
}

void QueueLock::letFrontGo()
{
    if (frontThrough_ >= 0)
        setLock(frontThrough_, F_UNLCK, F_OFD_SETLK, 0, REST);
}

void QueueLock::release()
{
    // Each description's bytes at once, whichever they are.
    if (restThrough_ >= 0 && restThrough_ != frontThrough_)
        setLock(restThrough_, F_UNLCK, F_OFD_SETLK);
    if (frontThrough_ >= 0)
        setLock(frontThrough_, F_UNLCK, F_OFD_SETLK);
    frontThrough_ = restThrough_ = -1;
    whole_ = false;
}

bool QueueLock::heldLong() const
{
    return frontThrough_ >= 0 && util::nowUs() - since_ >= BATCH_US;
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
    seenLength_ = readIndexBytes(seenBytes_);
}

bool Patience::waitAgain()
{
    util::sleepUs(BATCH_PAUSE_US);
    unsigned char bytes[INDEX_LENGTH];
    long long length = readIndexBytes(bytes);
    long long now = util::nowUs();
    if (length != seenLength_ ||
        (length > 0 && memcmp(bytes, seenBytes_, static_cast<size_t>(length)) != 0)) {
        memcpy(seenBytes_, bytes, sizeof bytes);
        seenLength_ = length;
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

long long Patience::readIndexBytes(unsigned char *bytes) const
{
    return queue_.index.valid() ? pread(queue_.index.get(), bytes, INDEX_LENGTH, 0) : -1;
}

} // namespace localqm
