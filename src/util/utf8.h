// Well-formed UTF-8, as AMQP strings, JSON and message properties take it.
#ifndef BRENQUIL_UTIL_UTF8_H
#define BRENQUIL_UTIL_UTF8_H

#include <cstddef>
#include <string>

namespace util {

// The length of the well-formed UTF-8 sequence at bytes[at] (no overlong
// form, surrogate or code point past U+10FFFF), or 0 when none starts
// there.
size_t utf8SequenceAt(const unsigned char *bytes, size_t length, size_t at);
bool isValidUtf8(const std::string &text);
// The UTF-8 of a code point; empty for a surrogate or one past U+10FFFF.
std::string utf8Of(unsigned long codePoint);

} // namespace util

#endif
