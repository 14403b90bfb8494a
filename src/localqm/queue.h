// A queue of the local queue manager, and the operations on its messages.
//
//   queue.conf   the queue's attributes (layout.h)
//   lock         the queue's lock: an open-file write lock, so only a
//                process that may write the queue can take it, and it is
//                held only for bookkeeping, never across a wait on
//                anything outside the store
//   index        per priority, the first and the next arrival number
//   deleted      present once a deletion has begun: puts refuse
//   msg/         messages, "<9 - priority>-<arrival, 20 digits>.msg", so
//                names sort into delivery order: priority, then arrival
//   tmp/         messages being written, each locked by its writer
//   claimed/     "<message name>.<hex>": taken by a get that is writing it
//                out; locked by that get, returned to the queue when the
//                get died
//   damaged/     "<message name>.<hex>": messages that failed their checks
//
// Within each priority the arrival numbers of msg/ run without gaps from
// the index's first to its next, so a put and a get find their message
// file without listing msg/.  The index is a hint that every operation
// verifies under the lock: a process killed between a rename and the
// index's update leaves it one step behind, which the next operation
// sees and mends.  An index that is missing or fails its checksum (or a
// store of an older layout) is rebuilt from msg/, and so is one that says
// the queue is empty while msg/ holds message files (copied in from
// outside): only an empty queue is listed, never a deep one.
//
// A rebuild gives each priority the unbroken run of arrivals at its end
// as its range (one with none an empty range after its claims, which go
// back in front of it), and marks a priority that has files outside it (an
// older store numbered across priorities, or files copied in).  The next get
// adopts them into the range before it takes a message: it moves them in
// front of the range, the latest first, so that the order is kept and no
// name is ever replaced, and it lets the lock go between batches, so that
// puts go on behind the range meanwhile.  While it does, it holds a flock
// on the lock file; other gets wait for it while the index changes (and
// at least as long as they would wait for a message), and take over when
// it died.
//
// The lock is waited for no longer than the manager's lock timeout; the
// operations that hold it long (a clear, an adoption) let it go between
// batches.
//
// Index file (184 bytes): magic "BRQIDX\r\n", version 1 (4 bytes), a bit
// per priority that still has files to adopt (4 bytes), then for
// priorities 0 to 9 the first and the next arrival (8 bytes each), then
// the XXH3-64 of the 176 bytes before it.
#ifndef BRENQUIL_LOCALQM_QUEUE_H
#define BRENQUIL_LOCALQM_QUEUE_H

#include "localqm/layout.h"
#include "mqi/mqi.h"
#include "mqirules/properties.h"
#include "store/files.h"
#include "util/status.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace localqm {

struct Queue {
    std::string name;
    QueueConfig config;
    Access access;
    FileHandle folder;
    FileHandle messages;
    FileHandle temporary;
    FileHandle claimed;
    FileHandle damaged;
    FileHandle lock;  // open for writing, or invalid for a reader
    FileHandle index; // likewise
    long long lockTimeoutMs = DEFAULT_LOCK_TIMEOUT_MS;
};

// forWriting: also the lock and the working folders, which an older
// store may not have yet.  DAMAGED when msg/ is missing or not a folder.
Status openQueue(const Manager &manager, const std::string &name, bool forWriting, Queue *queue);
Status openQueueAt(FileHandle folder, const Access &access, bool forWriting, Queue *queue);
// For a deletion or a new queue.conf: opened for writing even when its
// queue.conf is damaged, so that what it holds can be counted.
Status openQueueToDelete(const Manager &manager, FileHandle folder, Queue *queue);

// Stores md, the data and the extras (message_file.h) as one message, if
// the queue holds fewer than maxDepth.  A persistent message
// (md.Persistence) is on disk when this returns OK.  Nothing is left
// behind on failure.
Status putMessage(Queue &queue, long long maxDepth, const MQMD &md, const void *data, size_t length,
                  const mqirules::MessageExtras &extras = mqirules::MessageExtras());

using DeliverFunction = std::function<Status(const MQMD &md, const std::string &data,
                                             const mqirules::MessageExtras &extras)>;
using DamagedFunction = std::function<void(const std::string &name, const std::string &problem)>;

// Which message a get takes: the first, or the first in delivery order
// whose MsgId or CorrelId is id.
struct Selection {
    enum class By { FIRST, MSG_ID, CORREL_ID };
    By by = By::FIRST;
    MQBYTE id[MQ_MSG_ID_LENGTH] = {};

    bool takes(const MQMD &md) const;
};

// Claims the first message under the lock, checks it and hands it to
// deliver with no lock held; removes it only when deliver returned OK,
// and returns it to the queue otherwise.  A message that fails its
// checks is moved to damaged/, reported to damaged, and the next one
// taken.
Status takeFirstMessage(Queue &queue, const DeliverFunction &deliver,
                        const DamagedFunction &damaged);
// The same for the message selected.  One selected by id is found by
// reading the descriptors in delivery order, without the lock, then
// brought to the front of its priority under it, the messages before it
// moved one place back (as many renames as there are messages before it);
// UNSUPPORTED on a file system that cannot exchange two names.  One found
// outside the index's range (copied in) is adopted first.  Another get's
// adoption is waited for as long as it goes on, and at least waitMs: one
// that stands still for the lock timeout makes it TIMED_OUT.
Status takeMessage(Queue &queue, const Selection &selection, const DeliverFunction &deliver,
                   const DamagedFunction &damaged, long long waitMs = 0);

// Messages waiting, plus those claimed by gets still running.
Status countMessages(Queue &queue, long long *depth);
// Everything a deletion would remove: every file in msg/, the claims and
// the damaged messages, counted from the folders themselves.
Status countHeld(Queue &queue, long long *held);

// Message names in msg/ in delivery order; names that are no message's
// go to strays.
Status listMessages(Queue &queue, std::vector<std::string> *names,
                    std::vector<std::string> *strays = nullptr);
Status readMessage(Queue &queue, const std::string &name, MQMD *md, std::string *data,
                   std::string *problem, mqirules::MessageExtras *extras = nullptr);
Status listDamaged(Queue &queue, std::vector<std::string> *names);

// Removes every waiting message and every damaged one.
Status clearQueue(Queue &queue, long long *removed, long long *damagedRemoved);

// Whether the queue was deleted since it was opened: marked for deletion,
// or its folder gone (a queue of the same name defined since is another).
bool queueDeleted(const Queue &queue);

// Under the lock: refuses (EXISTS, *held set, as countHeld counts) while
// the queue holds anything and force is not given, else marks the queue
// deleted so no put lands.
Status markQueueDeleted(Queue &queue, bool force, long long *held);

} // namespace localqm

#endif
