// Bytes as hex digits and back, as ids and tokens are shown and sent.
#ifndef BRENQUIL_UTIL_HEX_H
#define BRENQUIL_UTIL_HEX_H

#include <cstddef>
#include <string>

namespace util {

// 2 * length lower-case hex digits.
std::string hexOf(const unsigned char *bytes, size_t length);
// A hex digit's value, either case; -1 for a character that is none.
int hexDigitValue(char c);
// Exactly length bytes as 2 * length hex digits, either case.
bool bytesFromHex(const std::string &hex, unsigned char *bytes, size_t length);

} // namespace util

#endif
