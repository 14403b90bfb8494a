// File-system primitives of the store.  Everything below the root is
// reached relative to an open folder and never through a symbolic link,
// and every new file or folder gets the store's modes whatever the umask.
#ifndef BRENQUIL_LOCALQM_FILES_H
#define BRENQUIL_LOCALQM_FILES_H

#include "localqm/status.h"
#include "util/file_handle.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace localqm {

using util::FileHandle;

// Who may use a manager's files: its owner alone, or also its group.
struct Access {
    bool group = false;
    mode_t folderMode() const { return group ? 02770 : 0700; }
    mode_t fileMode() const { return group ? 0660 : 0600; }
};

// A folder's access follows from its mode: set-group-id with group
// write is a group's store.
Access accessOfFolder(int folderFd);

Status openFolderAt(int parentFd, const std::string &name, FileHandle *folder);
// Creates name (EXISTS when something is there) and opens it.
Status createFolderAt(int parentFd, const std::string &name, const Access &access,
                      FileHandle *folder);
// Opens name, creating it when it is missing.
Status ensureFolderAt(int parentFd, const std::string &name, const Access &access,
                      FileHandle *folder);

// A regular file of at most 64 KiB; *mode, when asked for, is the file's.
Status readSmallFileAt(int folderFd, const std::string &name, std::string *content,
                       mode_t *mode = nullptr);
// Replaces name whole and durably under a random temporary name, so a
// crash leaves the old content or the new, and a planted link at the
// temporary name is never followed.
Status writeFileAtomicallyAt(int folderFd, const std::string &name, const std::string &content,
                             mode_t mode);
// A new file under a random name: prefix + 16 hex digits + suffix.
Status createUniqueFileAt(int folderFd, const std::string &prefix, const std::string &suffix,
                          mode_t mode, FileHandle *file, std::string *name);

Status writeAllAt(int fd, const void *data, size_t length, off_t offset);
Status syncFolder(int folderFd);
// Names in a folder, "." and ".." left out.
Status listFolderAt(int folderFd, std::vector<std::string> *names);
bool existsAt(int folderFd, const char *name);
// Removes name and everything below it without following links.
Status removeTreeAt(int parentFd, const std::string &name);

// flock on an open file or folder; NB: BUSY when another holds it.
Status lockExclusive(int fd, bool wait);

} // namespace localqm

#endif
