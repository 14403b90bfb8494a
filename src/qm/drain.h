// get --all --output-dir: each message as two new files in a folder, its
// data named by its MsgId in hex and its descriptor beside it as that name
// and .json, both on disk before the message is removed.  A MsgId can come
// twice (a redelivery keeps its id, callers set ids), so a name that is
// taken is never replaced: the repeat gets .1, .2 and so on.  The JSON is
// named last: a data file without its .json was left by a drain that
// stopped, whose message stayed on the queue.
#ifndef BRENQUIL_QM_DRAIN_H
#define BRENQUIL_QM_DRAIN_H

#include "mqi/mqi.h"

#include <string>

namespace qm {

class Drain {
  public:
    explicit Drain(const std::string &folder) : folder_(folder) {}
    // *path: the data file's.  False, with *problem, when either file could
    // not be written whole: the message is then to stay.
    bool write(const MQMD &md, const std::string &data, std::string *path, std::string *problem);

  private:
    std::string folder_;
};

} // namespace qm

#endif
