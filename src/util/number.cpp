/*
 * Reads a string of digits into a number and checks its range; the result is written only on
 * success.
 */
#include "util/number.h"

namespace util {

bool parseNumber(const std::string &text, long long low, long long high, long long *number)
{
    // 18 digits always fit a long long.
    if (text.empty() || text.size() > 18)
        return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        // "42" goes 4, then 4 * 10 + 2. Leading zeros are accepted.
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high)
        return false;
    *number = value;
    return true;
}

} // namespace util
