/*
 * Writes bytes as hex text and reads them back, high digit first both ways, with hexDigitValue
 * judging each character for the decoder.
 */
#include "util/hex.h"

namespace util {

std::string hexOf(const unsigned char *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; i++) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

int hexDigitValue(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

bool bytesFromHex(const std::string &hex, unsigned char *bytes, size_t length)
{
    if (hex.size() != length * 2)
        return false;
    for (size_t i = 0; i < hex.size(); i++) {
        int digit = hexDigitValue(hex[i]);
        if (digit < 0)
            return false;
        if (i % 2 == 0) {
            // The high digit assigns and so clears what the buffer held, which lets the low digit
            // be or-ed in: "a7" gives 0xA0, then 0xA7.
            bytes[i / 2] = static_cast<unsigned char>(digit << 4);
        } else {
            bytes[i / 2] |= static_cast<unsigned char>(digit);
        }
    }
    return true;
}

} // namespace util
