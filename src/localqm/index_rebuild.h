// What keeps the index true (queue_index.h): its load under the lock,
// which mends what a killed process or a power cut left it behind or
// ahead of; its rebuild from msg/ when it is missing or bad; and the
// adoption of message files outside its ranges (copied in from outside,
// or numbered by an older store).
//
// A rebuild gives each priority the unbroken run of arrivals at its end
// as its range (one with none an empty range after its claims, which go
// back in front of it), and marks a priority that has files outside it.
// The next get adopts them into the range before it takes a message: it
// moves them in front of the range, the latest first, so that the order is
// kept and no name is ever replaced, and it lets the lock go between
// batches, so that puts go on behind the range meanwhile.  While it does,
// it holds a flock on the lock file; other gets wait for it while the
// index changes (and at least as long as they would wait for a message),
// and take over when it died.  Only an empty queue is ever listed to find
// files copied in, never a deep one.
#ifndef BRENQUIL_LOCALQM_INDEX_REBUILD_H
#define BRENQUIL_LOCALQM_INDEX_REBUILD_H

#include "localqm/queue.h"
#include "localqm/queue_index.h"
#include "localqm/queue_lock.h"

#include <string>

namespace localqm {

// The next arrival at the back of a priority, its index's next.
Status arrivalBehind(Index *index, int priority, unsigned long long *arrival);

// Gives a message the next name at the back of its priority, through
// place, which makes it appear under the name it is given, then writes the
// index.  A process killed between the two leaves its message one past
// the index's next, which the next put of its priority steps over, a get
// takes in once the range before it is empty, and a count finds.  A name
// that is taken although the index does not have it is stepped over,
// never replaced, and the step written before the next try: so that each
// priority has at most one message past its next.
template <typename Place>
Status placeBehind(const Queue &queue, Index *index, int priority, Place place)
{
    for (;;) {
        unsigned long long arrival;
        Status status = arrivalBehind(index, priority, &arrival);
        if (status != Status::OK)
            return status;
        status = place(messageName(priority, arrival));
        if (status != Status::OK && status != Status::EXISTS)
            return status;
        index->next[priority]++;
        writeIndexFile(queue, *index); // a lost update is mended as said above
        if (status == Status::OK)
            return status;
    }
}

// Moves the file from (in claimed/ or msg/) in front of its priority,
// where the next get takes it; behind it when there is no room in front.
Status placeInFront(const Queue &queue, Index *index, int priority, int fromFd,
                    const std::string &from);
// Adopts the files outside the range of each priority marked in the index.
// BUSY while another process adopts.  Called with the lock held.
Status adoptStrays(const Queue &queue, QueueLock *lock, Index *index);

// How far loadIndex looks beyond the index itself.
enum class Look {
    // A version 2 index as it stands: the store keeps it as it goes.
    TRUSTING,
    // Every range's ends against msg/, as after a clear, whose removals go
    // by the index.
    CHECKING
};
// Loads the index, called with the lock held.  One that cannot be read is
// rebuilt from msg/; a version 1 index is checked, and written as version
// 2.  One that says the queue is empty is checked against msg/, which then
// holds only what came from outside the store.  A get (taking) first
// adopts what a rebuild marked, and is told BUSY while another does.
Status loadIndex(const Queue &queue, QueueLock *lock, Index *index, bool taking,
                 Look look = Look::TRUSTING);
// The exact depth, called with the lock held: the index checked, the
// messages waiting and the claims of gets still running, counted in
// claimed/ itself (and written to the index).  Files that wait to be
// adopted are counted in msg/ itself.
Status countLocked(const Queue &queue, QueueLock *lock, Index *index, long long *depth);
// Takes the lock, then countLocked.
Status lockAndCount(QueueLock *lock, const Queue &queue, Index *index, long long *depth);

} // namespace localqm

#endif
