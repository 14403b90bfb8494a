// The ways this program makes, writes, reads and names its files, each
// written once.  A name is taken relative to an open folder and never
// through a symbolic link (unless the call says so); a file that others
// must see whole is written with no name, or under one no one can
// foresee, and named only once it is whole; a name that is there is
// replaced only where the call says so.
#ifndef BRENQUIL_UTIL_FILE_TOOLKIT_H
#define BRENQUIL_UTIL_FILE_TOOLKIT_H

#include "util/file_handle.h"
#include "util/status.h"

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace util {

// A new file, open for reading and writing: EXISTS when the name is taken.
Status createFileAt(int folderFd, const std::string &name, mode_t mode, FileHandle *file);
// A new file named prefix + 16 random hex digits + suffix.
Status createUniqueFileAt(int folderFd, const std::string &prefix, const std::string &suffix,
                          mode_t mode, FileHandle *file, std::string *name);
// A new file with no name in the folder, which vanishes by itself if the
// process dies: UNSUPPORTED where the file system has no such files.
Status createUnnamedAt(int folderFd, mode_t mode, FileHandle *file);
// Gives the unnamed file open as fd a name in folderFd: EXISTS when taken.
Status nameUnnamed(int fd, int folderFd, const std::string &name);

// Opens name in folderFd (AT_FDCWD: a path) for reading, as a regular file
// alone: DAMAGED for anything else.  A FIFO is never waited on.
Status openRegularFile(int folderFd, const std::string &name, bool followLinks, FileHandle *file,
                       struct stat *info);
// The whole of an open file, at most limit bytes of it (DAMAGED beyond),
// read straight into content: no copy of them is left anywhere else, for
// a secret's sake, when content has room for limit + 1 bytes beforehand.
Status readBounded(int fd, size_t limit, std::string *content);

Status writeAll(int fd, const void *data, size_t length);
Status writeAllAt(int fd, const void *data, size_t length, off_t offset);

// Moves a file between folders without ever replacing what is there
// (EXISTS): a rename that refuses to, or a link where the file system has
// no such rename.
Status moveWithoutReplacing(int fromFd, const std::string &from, int toFd, const std::string &to);

// The data of a file, or a folder's names, on disk.
Status flush(int fd);
// The same where that means anything: a pipe, a terminal or /dev/null
// has handed the data on already.
Status flushWhereItCan(int fd);

// A new file written whole, then flushed and named: with no name while it
// is written where the file system allows, else under a name no one can
// foresee (temporaryPrefix + random hex digits), which abandon() and the
// destructor remove.
class PendingFile {
  public:
    enum class Naming { NEVER_REPLACE, REPLACE };

    PendingFile() = default;
    ~PendingFile() { abandon(); }
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    Status create(int folderFd, const std::string &temporaryPrefix, mode_t mode);
    int fd() const { return file_.get(); }
    bool isOpen() const { return file_.valid(); }
    // The temporary's name while it has one: empty for an unnamed file.
    const std::string &temporary() const { return temporary_; }

    // Names it in toFolderFd, a folder on the same file system: EXISTS,
    // with the file still pending, when the name is taken and naming says
    // never to replace.  The file stays open; close() closes it.
    Status name(int toFolderFd, const std::string &name, Naming naming);
    // Flushes the data, names it, closes it and, with flushFolder, flushes
    // the folder so that the name outlives a crash.
    Status commit(int toFolderFd, const std::string &name, Naming naming, bool flushFolder);
    // Closes a file that has its name; a failure here may mean that its
    // data never arrived.
    Status close();
    // Removes the temporary, if it has one, and closes the file.
    void abandon();

  private:
    Status nameTemporary();

    int folderFd_ = -1;
    std::string prefix_;
    FileHandle file_;
    std::string temporary_;
    bool named_ = false;
};

} // namespace util

#endif
