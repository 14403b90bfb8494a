// Files made unnamed (O_TMPFILE) and named once they are whole, so that a
// process killed while writing one leaves nothing behind.
#ifndef BRENQUIL_UTIL_UNNAMED_FILE_H
#define BRENQUIL_UTIL_UNNAMED_FILE_H

#include <string>

namespace util {

// Gives the unnamed file open as fd the name in folderFd; a link never
// replaces what is there.  False, with errno set, when it cannot.
bool linkUnnamed(int fd, int folderFd, const std::string &name);

} // namespace util

#endif
