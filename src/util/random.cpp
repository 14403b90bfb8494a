#include "util/random.h"

#include <cerrno>
#include <sys/random.h>
#include <sys/types.h>

namespace util {

std::string randomHex(size_t bytes)
{
    static const char digits[] = "0123456789abcdef";
    unsigned char raw[32];
    if (bytes > sizeof raw)
        bytes = sizeof raw;
    size_t have = 0;
    while (have < bytes) {
        ssize_t got = getrandom(raw + have, bytes - have, 0);
        if (got > 0) {
            have += static_cast<size_t>(got);
        } else if (errno != EINTR) {
            break;
        }
    }
    std::string text;
    for (size_t i = 0; i < bytes; i++) {
        text += digits[raw[i] >> 4];
        text += digits[raw[i] & 0xF];
    }
    return text;
}

} // namespace util
