// Numbers as configs and command lines write them.
#ifndef BRENQUIL_UTIL_NUMBER_H
#define BRENQUIL_UTIL_NUMBER_H

#include <string>

namespace util {

// A decimal number of digits only (no sign, no blanks), from low to high.
bool parseNumber(const std::string &text, long long low, long long high, long long *number);

} // namespace util

#endif
