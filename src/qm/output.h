// Where get writes a message's data, durably before the message goes.
#ifndef BRENQUIL_QM_OUTPUT_H
#define BRENQUIL_QM_OUTPUT_H

#include <string>

namespace qm {

// Writes data to path ("-" for standard output) and flushes it to disk
// where that means anything.  A regular file with one link, or a name not
// yet taken, is replaced whole through a temporary beside it, so that a
// failure leaves what was there; anything else (a FIFO, a device, a
// symlink, a file with several links, a file in a folder that takes no new
// file, another user's file in a sticky folder) is written in place.  On failure returns false with
// *problem saying why.
bool writeOutput(const std::string &path, const std::string &data, std::string *problem);

} // namespace qm

#endif
