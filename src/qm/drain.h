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
//
// Named by a property (get --file-name-property NAME, as put
// --file-name-property gives it): a message whose string property NAME is a
// safe name has its data file named so, its descriptor as that name and
// .json.  Safe: 1 to 250 bytes of UTF-8 (its .json within NAME_MAX),
// without a / or a control character, not beginning with a dot (a hidden
// file, the folder, its parent) or a - (an option to whatever reads the
// folder), and neither it nor its .json in the folder.  Any other message
// has its SEQUENCE-MSGID name, and fallback() says why.  Such a name says
// nothing of the order of delivery.
#ifndef BRENQUIL_QM_DRAIN_H
#define BRENQUIL_QM_DRAIN_H

#include "mqi/mqi.h"
#include "mqirules/properties.h"
#include "qm/output.h"
#include "util/file_handle.h"

#include <cstddef>
#include <string>

namespace qm {

class Drain {
  public:
    // nameProperty: the property that names a message's files, or empty.
    explicit Drain(const std::string &folder, const std::string &nameProperty = "")
        : folder_(folder), nameProperty_(nameProperty)
    {
    }

    // Makes the folder if it is missing, opens it and finds where its
    // sequence goes on; false, with *problem, when it cannot be written
    // in.  Done by begin otherwise; called first, nothing is taken from a
    // queue for a folder that cannot be had.
    bool open(std::string *problem);

    // A message's data as it comes, from a broker: the data file is opened
    // by begin and fed by append, then finish names it by md's MsgId and
    // writes the descriptor beside it; abandon leaves nothing.  False, with
    // *problem, when a file could not be written whole: the message is then
    // to stay.  extras: the message's, for its name by a property.
    // moreJson: members the descriptor could not hold, for its JSON line
    // (as printDescriptorJson takes them).
    bool begin(std::string *problem);
    bool append(const char *bytes, size_t size, std::string *problem);
    bool finish(const MQMD &md, const mqirules::MessageExtras &extras, const std::string &moreJson,
                std::string *path, std::string *problem);
    void abandon() { data_.abandon(); }
    bool isOpen() const { return data_.isOpen(); }
    uint64_t length() const { return data_.length(); }

    // A message whose data is at hand: the three at once.
    bool write(const MQMD &md, const std::string &data, const mqirules::MessageExtras &extras,
               const std::string &moreJson, std::string *path, std::string *problem);

    // Why the last message finished is not named by the property asked;
    // empty when it is, or when none was asked.
    const std::string &fallback() const { return fallback_; }
    // That as a member of its JSON line, ,"NameFallback":"why"; empty when
    // there is nothing to say.
    std::string fallbackJson() const;

  private:
    bool findNext(std::string *problem);
    // Names the data file by the property; false with *problem when it
    // could not be written, else *named tells whether it was.
    bool commitByProperty(const mqirules::MessageExtras &extras, bool *named, std::string *name,
                          std::string *problem);

    std::string folder_;
    std::string nameProperty_;
    std::string fallback_;
    util::FileHandle folderFd_;
    unsigned long long next_ = 1; // the sequence number of the next message
    Output data_;
};

} // namespace qm

#endif
