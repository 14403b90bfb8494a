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

// Gives a message the next name at the back of its priority, through
// place, which makes it appear under the name it is given.  A name that
// is taken although the index does not have it (a file from outside the
// store) is stepped over, never replaced.
template <typename Place>
Status placeBehind(const Queue &queue, Index *index, int priority, Place place)
{
    // Emptied at the end of the numbering (as only a planted name or index
    // gets it), a priority starts again, or no put would ever land.
    if (index->first[priority] == index->next[priority] &&
        index->next[priority] >= ARRIVAL_LIMIT / 2)
        index->first[priority] = index->next[priority] = 1;
    for (;;) {
        if (index->next[priority] >= ARRIVAL_LIMIT) {
            return Status(Status::DAMAGED, "the arrival numbers of priority " +
                                               std::to_string(priority) + " have run out");
        }
        Status status = place(messageName(priority, index->next[priority]));
        if (status == Status::EXISTS) {
            index->next[priority]++;
            continue;
        }
        if (status == Status::OK) {
            index->next[priority]++;
            writeIndexFile(queue, *index); // a lost update is mended by the next load
        }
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
// Loads the index and mends it; a get (taking) first adopts what a rebuild
// marked.  Called with the lock held.
Status loadIndex(const Queue &queue, QueueLock *lock, Index *index, bool taking);
// Takes the lock, then the index mended and the exact depth: messages
// waiting and those claimed by gets still running.
Status lockAndCount(QueueLock *lock, const Queue &queue, Index *index, long long *depth);

} // namespace localqm

#endif
