// A queue's lock: open-file write locks on writers/lock, held only for
// bookkeeping, never across a wait on anything outside the store.
//
// Its bytes: byte 0, the front, is the right to change the index; each
// byte after it stands for one arrival a put has given its message and
// not yet named in msg/ (slotOffset).  A put takes the front, gives its
// message the next arrival and writes the index, takes that arrival's
// byte and lets the front go: the name is made with the front free for
// the next put, which is the longest step of the put and one that the
// folder serializes already.  Everyone else (a get, a clear, a count, a
// rebuild, a put that counts) takes the whole file, the front first and
// then the rest, and so sees msg/ with no name on the way: what the index
// names is there, as when a put named its file under the lock.  Earlier
// releases take the whole file for everything, so they too wait for the
// names on the way, and hold off the puts of this one.
//
// A taker that finds a byte range taken gives its processor away a few
// times and tries again (a holder keeps it for a few system calls), then
// waits in the kernel (F_OFD_SETLKW), and is woken when the holder lets
// it go: no process sleeps on a guess, nor looks again and again.
// Whoever may write the queue may hold it for ever, so the wait is
// bounded by the manager's lock timeout; a blocked wait can only be cut
// short by a signal, and the MQI library, which runs inside other people's
// programs, neither sends nor handles one.  So the wait runs on a thread
// of the queue's own (LockWaiter), through an open file description of its
// own, while the caller waits for it no longer than the timeout; a wait
// given up goes on by itself, and the lock it gets in the end is let go at
// once, or handed to the caller's next wait.  The thread is made at the
// first wait of a queue that is opened, and ends when the queue is closed
// (or, when it is still waiting then, once it has the lock).
//
// The operations that hold the lock long (a clear, an adoption) let it go
// between batches.
#ifndef BRENQUIL_LOCALQM_QUEUE_LOCK_H
#define BRENQUIL_LOCALQM_QUEUE_LOCK_H

#include "localqm/queue.h"
#include "localqm/queue_index.h"

#include <memory>
#include <sys/types.h>

namespace localqm {

// The lock lives in a folder that only those who may write the queue can
// enter: anyone who could open it could hold it, even for reading.
const char WRITERS_FOLDER[] = "writers";
const char LOCK_FILE[] = "lock";

// An operation that holds the lock long lets it go after a batch of this
// long, and pauses before it takes it again, so that those waiting have
// it meanwhile.
const long long BATCH_US = 50000;
const long long BATCH_PAUSE_US = 5000;

// The byte of the lock file that stands for an arrival of a priority
// while its put names it.  Only arrivals on their way at once need
// bytes apart, and they follow each other.
off_t slotOffset(int priority, unsigned long long arrival);

// The queue's thread that waits for its lock.
class LockWaiter {
  public:
    // Opens the lock file anew and starts the thread.
    static Status start(const Queue &queue, std::shared_ptr<LockWaiter> *waiter);
    ~LockWaiter();
    LockWaiter(const LockWaiter &) = delete;
    LockWaiter &operator=(const LockWaiter &) = delete;

    // OK once length bytes from start (0: to the end) are held, through
    // fd(); TIMED_OUT after timeoutUs.
    Status wait(off_t start, off_t length, long long timeoutUs);
    int fd() const;
    // The process it waits in: one that forked has no such thread.
    pid_t process() const { return process_; }

  private:
    struct Shared;
    LockWaiter();
    static void run(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    pid_t process_;
};

// The lock, released when this goes away.
class QueueLock {
  public:
    explicit QueueLock(const Queue &queue);
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;
    ~QueueLock() { release(); }
    // The whole lock.
    Status take();
    // A put's: the front alone.
    Status takeFront();
    // The rest as well, once the front is held: as take().
    Status widen();
    bool whole() const { return whole_; }
    // Takes the byte of an arrival beside the front (false when it is
    // taken), and lets the front go.
    bool holdSlot(off_t slot);
    void letFrontGo();
    void release();
    // Held for a batch: those waiting should have it now.
    bool heldLong() const;
    // Lets them: releases it, pauses, and takes it again.
    Status letOthersIn();

  private:
    // Takes length bytes from start, waiting until deadlineUs; held
    // through *through.
    Status takeRange(off_t start, off_t length, long long deadlineUs, int *through);

    const Queue &queue_;
    long long timeoutUs_;
    // The descriptors whose descriptions hold its bytes: the front's (and
    // a slot's), and the rest's where they differ.
    int frontThrough_ = -1;
    int restThrough_ = -1;
    bool whole_ = false;
    long long since_ = 0;
};

// How long a get waits on what another process does to the queue beside
// it (an adoption, a selected message moved meanwhile), looking again
// after each pause: as long as the index changes between its looks, and at
// least as long as its caller waits for a message.  What stands still for
// the lock timeout is held as a lock is: the wait ends then.
class Patience {
  public:
    Patience(const Queue &queue, long long waitMs);
    // Pauses; false once it is time to give up.
    bool waitAgain();
    Status gaveUp() const;

  private:
    // The index's bytes as they stand, -1 when they cannot be read.
    long long readIndexBytes(unsigned char *bytes) const;

    const Queue &queue_;
    long long timeoutUs_;
    long long waitUntil_;
    long long changed_;
    long long seenLength_ = -1;
    unsigned char seenBytes_[INDEX_LENGTH] = {};
};

} // namespace localqm

#endif
