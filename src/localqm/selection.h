// A get of the message selected by id: found by reading the descriptors
// in delivery order, without the lock, then brought to the front of its
// priority under it, the messages before it moved one place back.
#ifndef BRENQUIL_LOCALQM_SELECTION_H
#define BRENQUIL_LOCALQM_SELECTION_H

#include "localqm/queue.h"
#include "localqm/queue_index.h"
#include "localqm/queue_lock.h"

namespace localqm {

// A message a get found for its selection without the lock: where it
// was, and the file itself, open.
struct Candidate {
    int priority = 0;
    unsigned long long arrival = 0;
    FileHandle file;
};

// Under the lock and let go (lockForTaking): the claims of dead gets
// returned and the strays adopted, as a get of the first message does
// before it takes.
Status prepareToSearch(const Queue &queue, Patience *patience);
// The first message in delivery order that the selection takes, read
// without the lock.  A message that cannot be read is left to the get
// that meets it in its turn.
bool findSelected(Queue &queue, const Selection &selection, Candidate *found);
// Moves the candidate to the front of its priority, under the lock.  BUSY
// when the candidate is no longer where it was (taken or cleared
// meanwhile): the caller looks for it again.
Status bringToFront(const Queue &queue, QueueLock *lock, Index *index, Candidate *candidate);

} // namespace localqm

#endif
