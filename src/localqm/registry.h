// The registry of the root: the queue managers under it, of every kind.
//
//   ROOT/.default                name of the default queue manager
//   ROOT/<manager>/qmgr.conf     its name, kind and settings (settings.h)
//   ROOT/<manager>/queues/       a local manager's queues (layout.h)
//
// <manager> is the encoded name (mqirules/names.h); managers are built,
// deleted and listed as entries (entries.h).  A manager is the folder
// named: one whose qmgr.conf records another name (a copied folder) is
// damaged, never the other manager.
//
// Each kind of manager is one row of the table in registry.cpp: the type
// its qmgr.conf records, the keys its settings may hold and how strictly
// they are read, and the provider that serves its connections (the local
// queue manager, built into the MQI library, or a library beside it).
// MQCONN and brenquil-qm alike resolve a name here, and nothing else reads
// a qmgr.conf.
#ifndef BRENQUIL_LOCALQM_REGISTRY_H
#define BRENQUIL_LOCALQM_REGISTRY_H

#include "localqm/entries.h"
#include "localqm/files.h"
#include "localqm/settings.h"
#include "localqm/status.h"
#include "mqi/mqi.h"

#include <string>
#include <vector>

namespace localqm {

struct Kind {
    const char *type;        // what qmgr.conf's type= says
    const char *const *keys; // every key its qmgr.conf may hold, ending with a null
    KeyRule rule;
    // Refused when group or others may change its qmgr.conf: whoever can
    // change a broker definition can send its password elsewhere.
    bool privateSettings;
    // The provider's library, beside the MQI library; null for the local
    // queue manager, which the MQI library serves itself.
    const char *providerFile;
    // What MQCONN gives for a manager of this kind whose qmgr.conf is
    // damaged.
    MQLONG damagedReason;
};

extern const Kind LOCAL_KIND;
// Null for a type no row has.
const Kind *findKind(const std::string &type);
const std::vector<const Kind *> &allKinds();

const long long DEFAULT_MANAGER_MAX_MSG_LENGTH = 104857600;
const long long MAX_MSG_LENGTH_LIMIT = 104857600;
const long DEFAULT_CCSID = 1208;
// How long a put or get waits for a queue's lock before it gives up.
const long long DEFAULT_LOCK_TIMEOUT_MS = 10000;
const long long LOCK_TIMEOUT_LIMIT_MS = 3600000;

// A local manager's attributes, read from its settings.
struct ManagerConfig {
    std::string name;
    bool running = true;
    long long maxMsgLength = DEFAULT_MANAGER_MAX_MSG_LENGTH;
    long ccsid = DEFAULT_CCSID;
    long long lockTimeoutMs = DEFAULT_LOCK_TIMEOUT_MS;
};

// An open manager: its folder, what its qmgr.conf says, and who may use it.
struct Manager {
    FileHandle folder;
    std::string name;
    const Kind *kind = &LOCAL_KIND;
    Settings settings;
    ManagerConfig config; // for a local manager
    Access access;

    bool isLocal() const { return kind == &LOCAL_KIND; }
};

// The settings a local manager's qmgr.conf holds for config.
Settings localSettings(const ManagerConfig &config);
// config from a local manager's settings; DAMAGED, naming the key, when
// they are not valid.
Status readLocalConfig(const std::string &name, const Settings &settings, ManagerConfig *config);

// BRENQUIL_QM_ROOT, else ${XDG_DATA_HOME:-$HOME/.local/share}/brenquil/qmgrs;
// false when there is neither a root nor a HOME to find one from.
bool rootFolder(std::string *root);
// Where a manager's folder is, for tools that show it; the store itself
// reaches it relative to the open root.
std::string managerFolder(const std::string &root, const std::string &manager);

// NOT_FOUND when the root does not exist (and create is false).
Status openRoot(const std::string &root, bool create, FileHandle *rootFd);

Status readDefaultManager(int rootFd, std::string *name);
Status setDefaultManager(int rootFd, const std::string &name);

// Opens a manager of any kind and reads its qmgr.conf, once: NOT_FOUND for
// no such manager (or what a deletion left), NO_ACCESS, DAMAGED when its
// qmgr.conf cannot be used, its cause naming the file and the key or line
// (never a broker definition's value), its reason what MQCONN gives.
Status openManager(int rootFd, const std::string &name, Manager *manager);
// As a connection finds its manager: in the root in use, the default one
// for an empty name.  INVALID when there is no root or no default.
Status resolveManager(const std::string &name, FileHandle *rootFd, Manager *manager);

// Rewrites a local manager's qmgr.conf from its config.
Status writeManagerConfig(const Manager &manager);

// Managers in name order, damaged ones and remnants included; nothing is
// changed.
Status listManagers(int rootFd, std::vector<Entry> *entries);

// Makes a manager of the kind, whole or not at all, with settings (name
// and type lines are added here).  group: empty, or the name of a group
// that shares a local manager.  EXISTS when a manager of the name exists.
Status createManager(int rootFd, const std::string &name, const Kind &kind,
                     const Settings &settings, bool makeDefault, const std::string &group);
// Deletes a manager of any kind, and a damaged one or a remnant under the
// name.  A running local manager is deleted only with force.  *removed
// counts the messages that went with it.
Status deleteManager(int rootFd, const std::string &name, bool force, long long *removed);

} // namespace localqm

#endif
