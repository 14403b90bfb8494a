// Well-formed UTF-8: no overlong form, surrogate or code point past
// U+10FFFF.
#ifndef BRENQUIL_UTIL_UTF8_H
#define BRENQUIL_UTIL_UTF8_H

#include <cstddef>
#include <string>

namespace util {

// The length of the sequence at bytes[at], or 0 when none starts there.
size_t utf8SequenceAt(const unsigned char *bytes, size_t length, size_t at);
bool isValidUtf8(const std::string &text);

} // namespace util

#endif
