// A local manager's queues, each a folder under the manager's queues/:
//
//   <manager>/queues/<queue>/queue.conf   the queue's attributes (settings.h)
//   <manager>/queues/<queue>/...          its messages (queue.h)
//
// <queue> is the encoded name (mqirules/names.h); queues are built,
// deleted and listed as entries (entries.h).  A queue is the folder
// named: one whose queue.conf records another name is damaged.
#ifndef BRENQUIL_LOCALQM_LAYOUT_H
#define BRENQUIL_LOCALQM_LAYOUT_H

#include "localqm/local_kind.h"
#include "mqi/mqi.h"
#include "registry/registry.h"
#include "store/entries.h"
#include "store/files.h"
#include "util/status.h"

#include <string>
#include <vector>

namespace localqm {

// The registry's and the store's, as the local queue manager uses them.
using registry::Manager;
using store::Access;
using store::DELETED_MARK;
using store::Entry;
using store::EntryState;
using store::KeyRule;
using store::Settings;
using util::FileHandle;
using util::Status;

const long long DEFAULT_QUEUE_MAX_MSG_LENGTH = 4194304;
const long long DEFAULT_QUEUE_MAX_DEPTH = 5000;
const long long MAX_DEPTH_LIMIT = 999999999;

struct QueueConfig {
    std::string name;
    long long maxMsgLength = DEFAULT_QUEUE_MAX_MSG_LENGTH;
    long long maxDepth = DEFAULT_QUEUE_MAX_DEPTH;
    bool putEnabled = true;
    int defaultPriority = 0;
    int defaultPersistence = MQPER_NOT_PERSISTENT;
    // Why its queue.conf cannot be used, when it names the queue but holds
    // a value out of its range: the messages stay reachable, puts are
    // refused.  Empty for a good one.
    std::string damage;
};

extern const char QUEUES_FOLDER[];

// Where a queue's folder is, for tools that show it.
std::string queueFolder(const std::string &managerFolder, const std::string &queue);

// A manager's queues in name order, damaged ones and remnants included.
Status listQueues(int managerFd, std::vector<Entry> *entries);

// Creates the queue, or replaces the attributes of an existing one.  The
// queue.conf of a queue that cannot be read is written anew, keeping the
// messages; over messages (*held of them) only with force, since the
// folder may be a copy of another queue's.
Status defineQueue(const Manager &manager, const QueueConfig &config, bool force, bool *created,
                   long long *held);
// DAMAGED, saying which key and what is wrong, for a queue.conf that
// cannot be used; config->name is then still what it records, if anything.
Status readQueueConfig(int queueFd, QueueConfig *config);
// The same for the queue of that name, as its readers need it: a queue.conf
// that records the name and nothing usable besides is OK, config->damage
// saying why.
Status readQueueConfigOf(int queueFd, const std::string &name, QueueConfig *config);
// What a queue folder whose queue.conf names another queue is: a copy,
// damaged.
Status recordsAnotherName(const std::string &recorded);
Status openQueueFolder(const Manager &manager, const std::string &name, FileHandle *queueFd,
                       QueueConfig *config);
// Refused (EXISTS) while the queue holds messages, damaged ones included,
// unless force; with force, a damaged queue goes too.
Status deleteQueue(const Manager &manager, const std::string &name, bool force, long long *removed);

// A manager's deletion: marks every queue deleted under its lock, so no
// put lands after the count of the messages they held.
Status markQueuesDeleted(const Manager &manager, long long *removed);

} // namespace localqm

#endif
