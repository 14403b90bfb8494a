/*
 * Fills a stack buffer from getrandom and gives it out as text through hexOf.
 */
#include "util/random.h"

#include "util/hex.h"

#include <cerrno>
#include <sys/random.h>
#include <sys/types.h>

namespace util {

Status randomHex(size_t bytes, std::string *hex)
{
    unsigned char raw[32];
    if (bytes > sizeof raw)
        bytes = sizeof raw;
    size_t have = 0;
    // One call may give fewer bytes than asked, or stop with EINTR before giving any, so the loop
    // goes on from have until the count is full.
    while (have < bytes) {
        ssize_t got = getrandom(raw + have, bytes - have, 0);
        if (got > 0) {
            have += static_cast<size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            return Status::fromErrno(got == 0 ? EIO : errno, "getrandom");
        }
    }
    *hex = hexOf(raw, bytes);
    return Status::OK;
}

} // namespace util
