// Where get writes a message's data, durably before the message goes:
// opened once, fed piece by piece as the data comes, then committed or
// abandoned.  A drain's files are new ones, never put over another.
//
// A regular file with one link, or a name not yet taken, is replaced whole
// through a temporary beside it, so that a failure leaves what was there;
// anything else (standard output, a FIFO, a device, a symlink, a file with
// several links, a file in a folder that takes no new file, another user's
// file in a sticky folder) is written in place, so that a failure leaves
// there what was written so far.
#ifndef BRENQUIL_QM_OUTPUT_H
#define BRENQUIL_QM_OUTPUT_H

#include "util/file_handle.h"
#include "util/file_toolkit.h"
#include "util/status.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm {

class Output {
  public:
    Output() = default;
    ~Output() { abandon(); }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // path: a file, or "-" for standard output.  Each call that fails
    // says why in *problem; the output is then to be abandoned.
    bool open(const std::string &path, std::string *problem);
    bool append(const char *bytes, size_t size, std::string *problem);
    // Flushes the data to disk where that means anything, and puts it in
    // place.
    bool commit(std::string *problem);
    // Removes the temporary, if there is one; what was written in place
    // stays.
    void abandon();

    // A new file in the open folder, which never replaces anything:
    // opened unnamed, fed by append, then given its name by commitNew.
    bool openNew(int folderFd, std::string *problem);
    // Flushes the data, then names it in its folder unless the name is
    // taken (*taken: it stays open, for another name).  flushFolder: the
    // folder too, so that the name survives a crash.
    bool commitNew(const std::string &name, bool flushFolder, bool *taken, std::string *problem);

    bool isOpen() const { return pending_.isOpen() || writesInPlace(); }
    // What was appended is already where it goes, beyond recall (standard
    // output, a FIFO, a file written in place).
    bool writesInPlace() const { return toStandardOutput_ || inPlace_.valid(); }
    uint64_t length() const { return length_; }
    // The device and inode of the file being written, its own under any
    // name it is given; false when none is open.
    bool identity(dev_t *device, ino_t *inode) const;
    // The system's error number of the last call that failed, 0 when the
    // system said none: what tells a full file system, worth another try.
    int error() const { return error_; }

  private:
    bool fail(int error, std::string *problem);
    bool fail(const util::Status &status, std::string *problem);
    int fd() const;
    bool openInPlace(std::string *problem);
    bool copyInPlace(std::string *problem);
    void closeAll();

    std::string path_;
    util::FileHandle folder_;   // the folder written into, opened once
    util::PendingFile pending_; // the file that replaces the name, or a new one
    util::FileHandle inPlace_;  // where the data goes, no temporary
    bool toStandardOutput_ = false;
    std::string name_;     // the name it replaces
    bool existed_ = false; // something stood at that name
    uint64_t length_ = 0;
    int error_ = 0;
};

// The whole data at once: open, append, commit.
bool writeOutput(const std::string &path, const std::string &data, std::string *problem);

// An output that could not be written (error: Output's or Drain's
// error()): worth another try when its file system is full, else not.
util::Status outputFailure(int error, const std::string &why);

} // namespace qm

#endif
