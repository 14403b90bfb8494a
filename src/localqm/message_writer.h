// A put: a message is written into a file with no name, which vanishes by
// itself if the writer dies, and gets its name in msg/ only when it is
// whole, at the back of its priority: its arrival given under the front
// of the lock, its name made under that arrival's byte (queue_lock.h),
// so that the next put goes on meanwhile.  Where the file
// system has no such files, into a named temporary in tmp/, locked by its
// writer so that the cleaner of stale ones leaves it alone.
#ifndef BRENQUIL_LOCALQM_MESSAGE_WRITER_H
#define BRENQUIL_LOCALQM_MESSAGE_WRITER_H

#include "localqm/queue.h"

namespace localqm {

// Removes the temporaries of writers that died: a live writer holds a
// lock on its file.
void removeStaleTemporaries(const Queue &queue);

} // namespace localqm

#endif
