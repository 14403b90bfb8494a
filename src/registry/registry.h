// The registry of the root: the queue managers under it, of every kind.
//
//   ROOT/.default                name of the default queue manager
//   ROOT/<manager>/qmgr.conf     its name, kind and settings (store/settings.h)
//   ROOT/<manager>/...           what its kind keeps there (kind.h)
//
// <manager> is the encoded name (mqirules/names.h); managers are built,
// deleted and listed as entries (store/entries.h).  A manager is the
// folder named: one whose qmgr.conf records another name (a copied
// folder) is damaged, never the other manager.
//
// Each kind of manager is a row (kind.h) that its own folder provides: the
// type its qmgr.conf records, the keys its settings may hold, how strictly
// they are read and how their values are checked, and the provider that
// serves its connections.  MQCONN and brenquil-qm alike resolve a name
// here, and nothing else reads a qmgr.conf.
#ifndef BRENQUIL_REGISTRY_REGISTRY_H
#define BRENQUIL_REGISTRY_REGISTRY_H

#include "registry/kind.h"
#include "store/entries.h"
#include "store/files.h"
#include "store/settings.h"
#include "util/file_handle.h"
#include "util/status.h"

#include <string>
#include <vector>

namespace registry {

// An open manager: its folder, what its qmgr.conf says, and who may use it.
struct Manager {
    util::FileHandle folder;
    std::string name;
    const Kind *kind = nullptr;
    store::Settings settings;
    store::Access access;
    std::string settingsRead; // qmgr.conf as openManager read it

    bool is(const Kind &other) const { return kind == &other; }
};

// BRENQUIL_QM_ROOT, else ${XDG_DATA_HOME:-$HOME/.local/share}/brenquil/qmgrs;
// false when there is neither a root nor a HOME to find one from.
bool rootFolder(std::string *root);
// Where a manager's folder is, for tools that show it; the store itself
// reaches it relative to the open root.
std::string managerFolder(const std::string &root, const std::string &manager);

// NOT_FOUND when the root does not exist (and create is false).
util::Status openRoot(const std::string &root, bool create, util::FileHandle *rootFd);

util::Status readDefaultManager(int rootFd, std::string *name);
util::Status setDefaultManager(int rootFd, const std::string &name);

// Opens a manager of any kind and reads its qmgr.conf, once: NOT_FOUND for
// no such manager (or what a deletion left), NO_ACCESS, DAMAGED when its
// qmgr.conf cannot be used, its cause naming the file and the key or line
// (never a broker definition's value), its reason what MQCONN gives.
util::Status openManager(int rootFd, const std::string &name, Manager *manager);
// As a connection finds its manager: in the root in use, the default one
// for an empty name.  INVALID when there is no root or no default.
util::Status resolveManager(const std::string &name, util::FileHandle *rootFd, Manager *manager);
// Rewrites a manager's qmgr.conf with settings (its name and type lines
// added here), whole or not at all; UNAVAILABLE, and nothing written, when
// another command rewrote it since openManager read it.
util::Status rewriteSettings(const Manager &manager, const store::Settings &settings);

// Managers in name order, damaged ones and remnants included; nothing is
// changed.
util::Status listManagers(int rootFd, std::vector<store::Entry> *entries);

// Makes a manager of the kind, whole or not at all, with settings (name
// and type lines are added here).  group: empty, or the name of a group
// that shares a local manager.  EXISTS when a manager of the name exists.
util::Status createManager(int rootFd, const std::string &name, const Kind &kind,
                           const store::Settings &settings, bool makeDefault,
                           const std::string &group);
// Deletes a manager of any kind, and a damaged one or a remnant under the
// name, as its kind allows (force given or not).  *removed counts the
// messages that went with it.
util::Status deleteManager(int rootFd, const std::string &name, bool force, long long *removed);

} // namespace registry

#endif
