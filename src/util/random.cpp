/*
 * Gathers bytes from getrandom and returns them as hex text through hexOf.
 */
#include "util/random.h"

#include "util/hex.h"

#include <cerrno>
#include <sys/random.h>
#include <sys/types.h>

namespace util {

std::string randomHex(size_t bytes)
{
    unsigned char raw[32];
    // A larger request is cut down, so the text has at most 64 digits.
    if (bytes > sizeof raw)
        bytes = sizeof raw;
    size_t have = 0;
    while (have < bytes) {
        // A call may give fewer bytes than asked, so each one goes on behind those already there.
        ssize_t got = getrandom(raw + have, bytes - have, 0);
        if (got > 0) {
            have += static_cast<size_t>(got);
        } else if (errno != EINTR) {
            break;
        }
    }
    return hexOf(raw, bytes);
}

} // namespace util
