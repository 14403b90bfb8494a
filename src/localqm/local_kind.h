// The local queue manager as a kind (registry/kind.h): its row, and its
// settings in qmgr.conf.
//
//   state=running|stopped     a stopped one refuses connections (2059)
//   max-msg-length=N          its longest message (LARGEST_MESSAGE_LENGTH)
//   ccsid=N                   what CodedCharSetId 0 stands for (UTF8_CCSID)
//   lock-timeout-ms=N         how long a put or get waits for a queue's
//                             lock (10000)
#ifndef BRENQUIL_LOCALQM_LOCAL_KIND_H
#define BRENQUIL_LOCALQM_LOCAL_KIND_H

#include "mqirules/limits.h"
#include "registry/registry.h"
#include "store/settings.h"
#include "util/status.h"

#include <string>

namespace localqm {

extern const registry::Kind LOCAL_KIND;

const long long DEFAULT_MANAGER_MAX_MSG_LENGTH = mqirules::LARGEST_MESSAGE_LENGTH;
const long long MAX_MSG_LENGTH_LIMIT = mqirules::LARGEST_MESSAGE_LENGTH;
const long DEFAULT_CCSID = mqirules::UTF8_CCSID;
// How long a put or get waits for a queue's lock before it gives up.
const long long DEFAULT_LOCK_TIMEOUT_MS = 10000;
const long long LOCK_TIMEOUT_LIMIT_MS = mqirules::LONGEST_TIMEOUT_MS;

// A local manager's attributes, read from its settings.
struct ManagerConfig {
    std::string name;
    bool running = true;
    long long maxMsgLength = DEFAULT_MANAGER_MAX_MSG_LENGTH;
    long ccsid = DEFAULT_CCSID;
    long long lockTimeoutMs = DEFAULT_LOCK_TIMEOUT_MS;
};

// The settings a local manager's qmgr.conf holds for config.
store::Settings localSettings(const ManagerConfig &config);
// config from a local manager's settings; DAMAGED, naming the key, when
// they are not valid.
util::Status readLocalConfig(const std::string &name, const store::Settings &settings,
                             ManagerConfig *config);
// Of a manager the registry opened, whose values it checked.
ManagerConfig configOf(const registry::Manager &manager);
// Rewrites its qmgr.conf from config.
util::Status writeManagerConfig(const registry::Manager &manager, const ManagerConfig &config);

} // namespace localqm

#endif
