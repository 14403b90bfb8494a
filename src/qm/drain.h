// get --all --output-dir: each message as two new files in a folder, its
// data named SEQUENCE-MSGID and its descriptor beside it as that name and
// .json, both on disk before the message is removed.  SEQUENCE is 12
// decimal digits, one more than the highest in the folder when the drain
// began and one more for each message after, so that the names sort in
// delivery order (ls, a glob) and a MsgId that comes again, or none at all
// (the zeros of a message from a client that sets none), costs nothing more.
// MSGID is the MsgId in hex.  A name that is taken is never replaced: a
// drain beside another in the same folder moves on to the next sequence
// number (found by a new look at the folder).  The JSON is named last: a data file without its
// .json was left by a drain that stopped, whose message stayed on the queue.  The folder is made if
// it is missing (its parent must exist), then opened once, never through a symbolic link, and every
// file is made, flushed and named in the folder opened: one put in its place meanwhile takes
// nothing.
#ifndef BRENQUIL_QM_DRAIN_H
#define BRENQUIL_QM_DRAIN_H

#include "mqi/mqi.h"
#include "qm/output.h"
#include "util/file_handle.h"

#include <cstddef>
#include <string>

namespace qm {

class Drain {
  public:
    explicit Drain(const std::string &folder) : folder_(folder) {}

    // Makes the folder if it is missing, opens it and finds where its
    // sequence goes on; false, with *problem, when it cannot be written
    // in.  Done by begin otherwise; called first, nothing is taken from a
    // queue for a folder that cannot be had.
    bool open(std::string *problem);

    // A message's data as it comes, from a broker: the data file is opened
    // by begin and fed by append, then finish names it by md's MsgId and
    // writes the descriptor beside it; abandon leaves nothing.  False, with
    // *problem, when a file could not be written whole: the message is then
    // to stay.  moreJson: members the descriptor could not hold, for its
    // JSON line (as printDescriptorJson takes them).
    bool begin(std::string *problem);
    bool append(const char *bytes, size_t size, std::string *problem);
    bool finish(const MQMD &md, const std::string &moreJson, std::string *path,
                std::string *problem);
    void abandon() { data_.abandon(); }
    bool isOpen() const { return data_.isOpen(); }
    uint64_t length() const { return data_.length(); }

    // A message whose data is at hand: the three at once.
    bool write(const MQMD &md, const std::string &data, const std::string &moreJson,
               std::string *path, std::string *problem);

  private:
    bool findNext(std::string *problem);

    std::string folder_;
    util::FileHandle folderFd_;
    unsigned long long next_ = 1; // the sequence number of the next message
    Output data_;
};

} // namespace qm

#endif
