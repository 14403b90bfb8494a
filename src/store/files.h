// File-system primitives of the store, on the file toolkit
// (util/file_toolkit.h).  Everything below the root is reached relative to
// an open folder and never through a symbolic link, and every new file or
// folder gets the store's owner and modes whatever the umask.
#ifndef BRENQUIL_STORE_FILES_H
#define BRENQUIL_STORE_FILES_H

#include "util/file_handle.h"
#include "util/file_toolkit.h"
#include "util/status.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace store {

using util::FileHandle;
using util::Status;

// Who may use a manager's files: its owner alone, or also its group; and
// whose they are.  Everything made inside a manager becomes its owner's
// (in a group's store, its group's), whoever makes it: a file of root's
// in a user's private store would shut that user out.
struct Access {
    bool group = false;
    uid_t owner = static_cast<uid_t>(-1); // -1: whoever makes it
    gid_t ownerGroup = static_cast<gid_t>(-1);
    mode_t folderMode() const { return group ? 02770 : 0700; }
    mode_t fileMode() const { return group ? 0660 : 0600; }
};

// A folder's access follows from its mode (set-group-id with group write
// is a group's store) and its owner and group.
Access accessOfFolder(int folderFd);

// Gives what this process has just made (open as fd) the owner, group and
// mode that access asks.  NO_ACCESS when only a privileged process could:
// the caller then removes it before anything is written.  *changed, when
// asked for: whether it had to change anything.
Status giveToStore(int fd, const Access &access, mode_t mode, bool *changed = nullptr);
// Whether an open file is one the store may write in place: a regular file
// with no other name, of the store's owner (of its group, in a group's
// store), not someone else's file linked in at its name.
bool isStoreFile(int fd, const Access &access);

Status openFolderAt(int parentFd, const std::string &name, FileHandle *folder);
// Creates name (EXISTS when something is there) and opens it.
Status createFolderAt(int parentFd, const std::string &name, const Access &access,
                      FileHandle *folder);
// Opens name, creating it when it is missing.
Status ensureFolderAt(int parentFd, const std::string &name, const Access &access,
                      FileHandle *folder);

// A new file of the store, with the store's owner and mode: EXISTS when
// the name is taken.  One that cannot be given to the store is removed.
Status createFileAt(int folderFd, const std::string &name, const Access &access, FileHandle *file);
// Opened for writing, and made as createFileAt makes it when missing.
Status openOrCreateFileAt(int folderFd, const std::string &name, const Access &access,
                          FileHandle *file);
// A new file under a random name: prefix + 16 hex digits + suffix.
Status createUniqueFileAt(int folderFd, const std::string &prefix, const std::string &suffix,
                          const Access &access, FileHandle *file, std::string *name);
// A file to be named once whole (util::PendingFile), given to the store.
Status createPendingFileAt(int folderFd, const std::string &temporaryPrefix, const Access &access,
                           util::PendingFile *file);

// A regular file of at most 64 KiB; *mode, when asked for, is the file's.
Status readSmallFileAt(int folderFd, const std::string &name, std::string *content,
                       mode_t *mode = nullptr);
// Replaces name whole and durably, so a crash leaves the old content or
// the new, and a planted link at a temporary name is never followed.
Status writeFileAtomicallyAt(int folderFd, const std::string &name, const std::string &content,
                             const Access &access, mode_t mode);

// The folder's names on disk.
Status syncFolder(int folderFd);
// Names in a folder, "." and ".." left out.
Status listFolderAt(int folderFd, std::vector<std::string> *names);
bool existsAt(int folderFd, const char *name);
// Removes name and everything below it without following links.
Status removeTreeAt(int parentFd, const std::string &name);

// flock on an open file or folder; NB: BUSY when another holds it.
Status lockExclusive(int fd, bool wait);

} // namespace store

#endif
