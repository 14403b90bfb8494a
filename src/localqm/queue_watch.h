// Waiting for a message on a queue of the local store, for get --wait,
// with no lock held: a waiter only looks again when something may have
// changed, and takes the message as any get does, under the lock, so no
// message goes to two waiters.
//
// It watches msg/ with inotify for names that appear there (a put, a claim
// that goes back), claimed/ for claims that leave it, and the queue's
// folder for the mark of its deletion and its removal; a claim whose get
// died makes no event, so while claims are out it also looks again every
// CLAIMS_LOOK_MS, and every SAFETY_LOOK_MS in any case, for what a file
// system does not report.  Where inotify cannot be had (the user's
// instances used up, or none at all) it polls, at most every
// POLL_LONGEST_MS.
#ifndef BRENQUIL_LOCALQM_QUEUE_WATCH_H
#define BRENQUIL_LOCALQM_QUEUE_WATCH_H

#include "localqm/queue.h"
#include "util/clock.h"

namespace localqm {

class QueueWatch {
  public:
    static constexpr long long CLAIMS_LOOK_MS = 500;
    static constexpr long long SAFETY_LOOK_MS = 5000;
    static constexpr long long POLL_FIRST_MS = 10;
    static constexpr long long POLL_LONGEST_MS = 250;

    // Starts watching at once, so that what happens after this is seen
    // by the next wait, even before the first look.
    explicit QueueWatch(const Queue &queue);
    QueueWatch(const QueueWatch &) = delete;
    QueueWatch &operator=(const QueueWatch &) = delete;

    // Returns when the queue may have a message for this waiter, or at
    // deadlineMs (util::nowMs()) at the latest, or when a signal was
    // caught.
    void wait(long long deadlineMs);

  private:
    bool claimsOut() const;

    const Queue &queue_;
    FileHandle inotify_;
    util::Backoff polling_{POLL_FIRST_MS * 1000, POLL_LONGEST_MS * 1000};
};

} // namespace localqm

#endif
