// A queue's lock: an open-file write lock on writers/lock, held only for
// bookkeeping, never across a wait on anything outside the store.
// Whoever may write the queue may hold it for ever, so it is waited for no
// longer than the manager's lock timeout; the operations that hold it long
// (a clear, an adoption) let it go between batches.
#ifndef BRENQUIL_LOCALQM_QUEUE_LOCK_H
#define BRENQUIL_LOCALQM_QUEUE_LOCK_H

#include "localqm/queue.h"
#include "localqm/queue_index.h"

namespace localqm {

// An operation that holds the lock long lets it go after a batch of this
// long, for longer than a waiter sleeps, so that the puts beside it go on.
const long long BATCH_US = 50000;
const long long BATCH_PAUSE_US = 5000;

// The lock, released when this goes away.
class QueueLock {
  public:
    explicit QueueLock(const Queue &queue);
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;
    ~QueueLock() { release(); }
    Status take();
    void release();
    // Held for a batch: those waiting should have it now.
    bool heldLong() const;
    // Lets them: releases it, pauses, and takes it again.
    Status letOthersIn();

  private:
    int fd_;
    long long timeoutUs_;
    bool held_ = false;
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
    bool readIndexBytes(unsigned char *bytes) const;

    const Queue &queue_;
    long long timeoutUs_;
    long long waitUntil_;
    long long changed_;
    bool seen_ = false;
    unsigned char seenBytes_[INDEX_LENGTH] = {};
};

} // namespace localqm

#endif
