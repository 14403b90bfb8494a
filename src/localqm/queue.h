// A queue of the local queue manager, and the operations on its messages.
// Its folder:
//
//   queue.conf     the queue's attributes (layout.h)
//   writers/lock   the queue's lock (queue_lock.h), in a folder that only
//                  those who may write the queue can enter: anyone who
//                  could open it could hold it, even for reading
//   index          per priority, the first and the next arrival number
//                  (queue_index.h), mended and rebuilt by index_rebuild.h
//   deleted        present once a deletion has begun: puts refuse
//   msg/           messages, named as message_name.h says, so that names
//                  sort into delivery order: priority, then arrival
//   tmp/           messages being written, where the file system has no
//                  files without a name (message_writer.h)
//   claimed/       "<message name>.<hex>": taken by a get that is writing
//                  it out (claims.h)
//   damaged/       "<message name>.<hex>": messages that failed their checks
//
// Each message is one file (message_file.h), written once and never
// changed.  A get of a message selected by id: selection.h.
#ifndef BRENQUIL_LOCALQM_QUEUE_H
#define BRENQUIL_LOCALQM_QUEUE_H

#include "localqm/layout.h"
#include "localqm/message_file.h"
#include "mqi/mqi.h"
#include "mqirules/properties.h"
#include "store/files.h"
#include "util/status.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace localqm {

class LockWaiter;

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
    // What the store learns of the queue while it is open.
    mutable std::shared_ptr<LockWaiter> lockWaiter; // made at the first wait
    bool filesMadeRight = false;                    // a message file came out the store's own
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

// Hands a message on: its extras read and checked, its data read as the
// function takes it (message_file.h), so that a message of any size goes
// through in bounded memory.
using DeliverFunction =
    std::function<Status(const MQMD &md, MessageData &data, const mqirules::MessageExtras &extras)>;
using DamagedFunction = std::function<void(const std::string &name, const std::string &problem)>;

// Which message a get takes: the first, or the first in delivery order
// whose MsgId or CorrelId is id.
struct Selection {
    enum class By { FIRST, MSG_ID, CORREL_ID };
    By by = By::FIRST;
    MQBYTE id[MQ_MSG_ID_LENGTH] = {};

    bool takes(const MQMD &md) const;
};

// Claims the message selected under the lock, checks its preamble and
// hands it to deliver with no lock held; removes it only when deliver
// returned OK, and returns it to the queue otherwise.  A message that
// fails its checks (its preamble and extras here, its data as deliver
// reads it) is
// moved to damaged/, reported to damaged, and the next one taken: deliver
// must not have passed on as good what it read of such a message.
//
// The first message is the front of the highest priority that has one.
// One selected by id is found by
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
