// The local queue manager's store: queue managers, queues and messages as
// folders and files under one root folder.
//
//   ROOT/.default                 name of the default queue manager
//   ROOT/<manager>/qmgr.conf      attributes of a queue manager
//   ROOT/<manager>/queues/<queue>/queue.conf, lock, msg/, tmp/
//
// <manager> and <queue> are encoded names (see names.h).  A message is one
// file in msg/, written in full under tmp/ and renamed into place, so a
// reader sees it whole or not at all.
#ifndef BRENQUIL_LOCALQM_STORE_H
#define BRENQUIL_LOCALQM_STORE_H

#include "mqi.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace localqm {

enum class Status {
    OK,
    NOT_FOUND,
    NO_ACCESS,
    INVALID,
    EXISTS,
    EMPTY,
    QUEUE_FULL,
    NO_SPACE,
    DAMAGED,
    IO_ERROR
};

const char *statusText(Status status);
Status statusFromErrno(int error);

const long long DEFAULT_MANAGER_MAX_MSG_LENGTH = 104857600;
const long long DEFAULT_QUEUE_MAX_MSG_LENGTH = 4194304;
const long long DEFAULT_QUEUE_MAX_DEPTH = 5000;

struct ManagerConfig {
    std::string name;
    bool running = true;
    long long maxMsgLength = DEFAULT_MANAGER_MAX_MSG_LENGTH;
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

// BRENQUIL_QM_ROOT, else ${XDG_DATA_HOME:-$HOME/.local/share}/brenquil/qmgrs.
std::string rootFolder();
std::string managerFolder(const std::string &root, const std::string &manager);
std::string queueFolder(const std::string &managerFolder, const std::string &queue);

Status readDefaultManager(const std::string &root, std::string *name);
Status listManagers(const std::string &root, std::vector<std::string> *names);
Status createManager(const std::string &root, const ManagerConfig &config, bool makeDefault);
Status deleteManager(const std::string &root, const std::string &name);
Status readManagerConfig(const std::string &folder, ManagerConfig *config);
Status writeManagerConfig(const std::string &folder, const ManagerConfig &config);

Status listQueues(const std::string &managerFolder, std::vector<std::string> *names);
// Creates the queue, or replaces the attributes of an existing one.
Status defineQueue(const std::string &managerFolder, const QueueConfig &config);
Status readQueueConfig(const std::string &folder, QueueConfig *config);

// Message files --------------------------------------------------------

const size_t MESSAGE_HEADER_LENGTH = 32;
const size_t MESSAGE_PREAMBLE_LENGTH = MESSAGE_HEADER_LENGTH + sizeof(MQMD);

// Checks a whole message file image; on success the data starts at
// MESSAGE_PREAMBLE_LENGTH and *dataLength bytes follow it.
Status parseMessage(const unsigned char *bytes, size_t size, MQMD *md, size_t *dataLength,
                    std::string *problem);

// Message file names in delivery order: priority, then arrival.
Status listMessages(const std::string &queueFolder, std::vector<std::string> *names);
Status countMessages(const std::string &queueFolder, long long *depth);
std::string messagePath(const std::string &queueFolder, const std::string &name);
Status readMessage(const std::string &path, MQMD *md, std::string *data, std::string *problem);

// Stores md and the data as one message, if the queue holds fewer than
// maxDepth.  A persistent message (md->Persistence) is on disk when this
// returns OK.  Nothing is left behind on failure.
Status putMessage(const std::string &queueFolder, long long maxDepth, const MQMD &md,
                  const void *data, size_t length);

// Hands the first message's path to deliver and removes the message once
// deliver has returned OK.
Status takeFirstMessage(const std::string &queueFolder,
                        const std::function<Status(const std::string &)> &deliver);
Status clearQueue(const std::string &queueFolder, long long *removed);

} // namespace localqm

#endif
