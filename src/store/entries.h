// Managers under the root and queues under a manager's queues/ folder are
// entries: folders named by their encoded name (mqirules/names.h).
//
//   <parent>/<name>                    a whole entry
//   <parent>/.making-<name>-<hex>      being made, not locked yet (a remnant
//                                      once it is a minute old)
//   <parent>/.building-<name>-<hex>    being built, locked by its builder
//   <parent>/.deleting-<name>-<hex>    being removed, locked by its remover
//   <parent>/<name>/deleted            a deletion has begun: the entry is
//                                      no longer there for its users
//
// An entry is built whole under a hidden name and renamed into place, and
// deleted by being renamed to a hidden tombstone first, so no half-made or
// half-removed one ever stands under its own name.  A hidden folder whose
// lock is free was left by a process that died: a remnant, which create
// and delete clear and list reports.
#ifndef BRENQUIL_STORE_ENTRIES_H
#define BRENQUIL_STORE_ENTRIES_H

#include "store/files.h"
#include "util/status.h"

#include <functional>
#include <string>
#include <vector>

namespace store {

using util::Status;

extern const char DELETED_MARK[];

enum class EntryState { OK, DAMAGED, REMNANT, IN_PROGRESS };
struct Entry {
    std::string name; // decoded, or the folder's own name where it has none
    EntryState state = EntryState::OK;
    std::string detail; // what is wrong, for DAMAGED and REMNANT
};

// What a whole entry's folder holds: OK or DAMAGED, or REMNANT for one a
// deletion left; *detail says what is wrong.
using EntryCheck = std::function<EntryState(int parentFd, const std::string &encoded,
                                            std::string *name, std::string *detail)>;

// The entries in name order, damaged ones and remnants included; nothing
// is changed.
Status listEntries(int parentFd, const EntryCheck &check, std::vector<Entry> *entries);

// Makes the entry encoded under a hidden name, holding its lock, has build
// fill it, and renames it into place: EXISTS when something stands there.
Status buildEntry(int parentFd, const std::string &encoded, const Access &access,
                  const std::function<Status(int folderFd)> &build);

// Deleting: the entry is renamed to a tombstone, out of sight, and the
// tombstone then removed; the caller holds the entry's lock throughout.
Status renameToTombstone(int parentFd, const std::string &encoded, std::string *tombstone);
Status removeTombstone(int parentFd, const std::string &tombstone);

// What a deletion that died left under the entry's name (its lock free):
// out of sight first, then gone.  BUSY while another process holds it.
Status finishDeadDeletion(int parentFd, const std::string &encoded, int folderFd);

// Clears the remnants that no live process holds.
void clearRemnants(int parentFd);

} // namespace store

#endif
