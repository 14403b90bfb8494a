// Where the local queue managers live, and their attributes.
//
//   ROOT/.default                     name of the default queue manager
//   ROOT/<manager>/qmgr.conf          the manager's attributes (key=value lines)
//   ROOT/<manager>/queues/<queue>/    a queue (see queue.h)
//   ROOT/.building-<manager>-<hex>    a manager being made, locked by its builder
//   ROOT/.deleting-<manager>-<hex>    a manager being removed, locked by its remover
//   ROOT/<manager>/queues/.building-*, .deleting-*   the same for queues
//
// <manager> and <queue> are encoded names (names.h).  A manager or queue
// is built whole under a hidden name and renamed into place, and deleted
// by being renamed to a hidden tombstone first, so no half-made or
// half-removed one ever stands under its own name.  A hidden folder whose
// lock is free was left by a process that died: a remnant, which create
// and delete clear and list reports.
//
// A manager is the folder named: one whose qmgr.conf records another name
// (a copied folder) is damaged, never the other manager.
#ifndef BRENQUIL_LOCALQM_LAYOUT_H
#define BRENQUIL_LOCALQM_LAYOUT_H

#include "localqm/files.h"
#include "localqm/status.h"
#include "mqi/mqi.h"

#include <string>
#include <vector>

namespace localqm {

const long long DEFAULT_MANAGER_MAX_MSG_LENGTH = 104857600;
const long long DEFAULT_QUEUE_MAX_MSG_LENGTH = 4194304;
const long long DEFAULT_QUEUE_MAX_DEPTH = 5000;
const long long MAX_MSG_LENGTH_LIMIT = 104857600;
const long long MAX_DEPTH_LIMIT = 999999999;
const long DEFAULT_CCSID = 1208;
// How long a put or get waits for a queue's lock before it gives up.
const long long DEFAULT_LOCK_TIMEOUT_MS = 10000;
const long long LOCK_TIMEOUT_LIMIT_MS = 3600000;

struct ManagerConfig {
    std::string name;
    // "local", or the kind of a definition that another provider serves.
    std::string type = "local";
    bool running = true;
    long long maxMsgLength = DEFAULT_MANAGER_MAX_MSG_LENGTH;
    long ccsid = DEFAULT_CCSID;
    long long lockTimeoutMs = DEFAULT_LOCK_TIMEOUT_MS;
    // Lines a provider other than the local one keeps for itself.
    std::string otherLines;
};

struct QueueConfig {
    std::string name;
    long long maxMsgLength = DEFAULT_QUEUE_MAX_MSG_LENGTH;
    long long maxDepth = DEFAULT_QUEUE_MAX_DEPTH;
    bool putEnabled = true;
    int defaultPriority = 0;
    int defaultPersistence = MQPER_NOT_PERSISTENT;
};

// A decimal number of digits only, from low to high.
bool parseNumber(const std::string &text, long long low, long long high, long long *number);

// BRENQUIL_QM_ROOT, else ${XDG_DATA_HOME:-$HOME/.local/share}/brenquil/qmgrs;
// false when there is neither a root nor a HOME to find one from.
bool rootFolder(std::string *root);
// Where a manager's and a queue's folders are, for tools that show them;
// the store itself reaches them relative to open folders.
std::string managerFolder(const std::string &root, const std::string &manager);
std::string queueFolder(const std::string &managerFolder, const std::string &queue);

// NOT_FOUND when the root does not exist (and create is false).
Status openRoot(const std::string &root, bool create, FileHandle *rootFd);

// An open manager: its folder, what it records, and who may use it.
struct Manager {
    FileHandle folder;
    ManagerConfig config;
    Access access;
};

// NOT_FOUND for no such manager; DAMAGED when its config is unreadable
// or names another manager (*problem says which).
Status openManager(int rootFd, const std::string &name, Manager *manager,
                   std::string *problem = nullptr);
Status writeManagerConfig(const Manager &manager);

Status readDefaultManager(int rootFd, std::string *name);
Status setDefaultManager(int rootFd, const std::string &name);

enum class EntryState { OK, DAMAGED, REMNANT, IN_PROGRESS };
struct Entry {
    std::string name; // decoded, or the folder's own name where it has none
    EntryState state = EntryState::OK;
    std::string detail; // what is wrong, for DAMAGED and REMNANT
};

// Managers (or a manager's queues) in name order, damaged ones and
// remnants included; nothing is changed.
Status listManagers(int rootFd, std::vector<Entry> *entries);
Status listQueues(int managerFd, std::vector<Entry> *entries);

// group: empty, or the name of a group that shares the manager.
Status createManager(int rootFd, const ManagerConfig &config, bool makeDefault,
                     const std::string &group, std::string *problem);
// A running manager, or one whose queues hold messages, is deleted only
// with force.  *removed counts the messages that went with it.
Status deleteManager(int rootFd, const std::string &name, bool force, long long *removed,
                     std::string *problem);

// Creates the queue, or replaces the attributes of an existing one.  The
// queue.conf of a queue that cannot be read is written anew, keeping the
// messages; over messages (*held of them) only with force, since the
// folder may be a copy of another queue's.
Status defineQueue(const Manager &manager, const QueueConfig &config, bool force, bool *created,
                   long long *held);
Status readQueueConfig(int queueFd, QueueConfig *config);
Status openQueueFolder(const Manager &manager, const std::string &name, FileHandle *queueFd,
                       QueueConfig *config);
// Refused (EXISTS) while the queue holds messages, damaged ones included,
// unless force; with force, a damaged queue goes too.
Status deleteQueue(const Manager &manager, const std::string &name, bool force, long long *removed);

// Clears the remnants that no live process holds, below rootFd or a
// manager's queues folder.
void clearRemnants(int folderFd);

extern const char QUEUES_FOLDER[];

} // namespace localqm

#endif
