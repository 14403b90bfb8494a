/*
 * Checks and makes UTF-8 within the same limits. isValidUtf8 steps through a text by the lengths
 * utf8SequenceAt returns, where 0 ends the walk as malformed; utf8Of goes the other way, from a
 * code point to its bytes.
 */
#include "util/utf8.h"

namespace util {

size_t utf8SequenceAt(const unsigned char *bytes, size_t length, size_t at)
{
    unsigned char lead = bytes[at];
    size_t extra = 0;
    unsigned low = 0x80;  // the second byte's bounds rule out overlong
    unsigned high = 0xBF; // forms, surrogates and beyond U+10FFFF
    if (lead < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        // After 0xE0, a second byte under 0xA0 would spell a value below 0x800, which fits two
        // bytes; after 0xED, one over 0x9F would spell a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length test has to come first, as it keeps the reads inside the buffer. It needs at
    // below length, since the subtraction is unsigned.
    if (length - at <= extra || bytes[at + 1] < low || bytes[at + 1] > high)
        return 0;
    for (size_t k = 2; k <= extra; k++) {
        if (bytes[at + k] < 0x80 || bytes[at + k] > 0xBF)
            return 0;
    }
    return extra + 1;
}

bool isValidUtf8(const std::string &text)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        size_t sequence = utf8SequenceAt(bytes, text.size(), i);
        if (sequence == 0)
            return false;
        i += sequence;
    }
    return true;
}

std::string utf8Of(unsigned long codePoint)
{
    std::string text;
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return text;
    auto unit = [&text](unsigned long bits) { text += static_cast<char>(bits); };
    if (codePoint < 0x80) {
        unit(codePoint);
    } else if (codePoint < 0x800) {
        unit(0xC0 | codePoint >> 6);
        unit(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        // U+20AC becomes E2 82 AC: the top 4 bits, then 6 and 6.
        unit(0xE0 | codePoint >> 12);
        unit(0x80 | ((codePoint >> 6) & 0x3F));
        unit(0x80 | (codePoint & 0x3F));
    } else {
        unit(0xF0 | codePoint >> 18);
        unit(0x80 | ((codePoint >> 12) & 0x3F));
        unit(0x80 | ((codePoint >> 6) & 0x3F));
        unit(0x80 | (codePoint & 0x3F));
    }
    return text;
}

} // namespace util
