/*
 * Checks names by length and character, moves them between strings and fixed fields, and spells
 * them as file names and back. The encoder and decoder share isPlainChar: what it passes stands as
 * it is, and everything else is escaped. A change to that test changes the file name of an
 * existing queue or manager name, so both directions have to keep using the same one.
 */
#include "mqirules/names.h"

#include "util/hex.h"

namespace mqirules {

namespace {

bool isPlainChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool isNameChar(unsigned char c)
{
    return isPlainChar(c) || c == '.' || c == '/' || c == '%';
}

// Upper case alone: a name has one encoding.
int hexValue(char c)
{
    return c >= 'a' && c <= 'f' ? -1 : util::hexDigitValue(c);
}

} // namespace

bool isValidName(const std::string &name)
{
    if (name.empty() || name.size() > NAME_LENGTH)
        return false;
    for (unsigned char c : name) {
        if (!isNameChar(c))
            return false;
    }
    return true;
}

FieldName nameFromField(const char *field, size_t width, std::string *name)
{
    size_t length = 0;
    while (length < width && field[length] != ' ' && field[length] != '\0')
        length++;
    // A NUL ends this scan, so bytes behind it are not looked at, while text after a blank makes
    // the field invalid. A field that starts with a blank and then holds text is therefore
    // INVALID, not EMPTY.
    for (size_t rest = length; rest < width && field[rest] != '\0'; rest++) {
        if (field[rest] != ' ')
            return FieldName::INVALID;
    }
    name->assign(field, length);
    if (length == 0)
        return FieldName::EMPTY;
    return isValidName(*name) ? FieldName::VALID : FieldName::INVALID;
}

void nameToField(const std::string &name, char *field, size_t width)
{
    for (size_t i = 0; i < width; i++)
        field[i] = i < name.size() ? name[i] : ' ';
}

std::string encodeName(const std::string &name)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : name) {
        if (isPlainChar(c)) {
            encoded += static_cast<char>(c);
        } else {
            // '.' is 0x2E, so "A.B" becomes "A%2EB".
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 0xF];
        }
    }
    return encoded;
}

// On false, *name may hold the part decoded so far.
bool decodeName(const std::string &encoded, std::string *name)
{
    name->clear();
    for (size_t i = 0; i < encoded.size(); i++) {
        unsigned char c = static_cast<unsigned char>(encoded[i]);
        if (isPlainChar(c)) {
            *name += static_cast<char>(c);
            continue;
        }
        // Both digits must be there: "%2" fails, as 0 + 2 is not below its size of 2.
        if (c != '%' || i + 2 >= encoded.size())
            return false;
        int high = hexValue(encoded[i + 1]);
        int low = hexValue(encoded[i + 2]);
        if (high < 0 || low < 0)
            return false;
        unsigned char decoded = static_cast<unsigned char>(high * 16 + low);
        if (isPlainChar(decoded))
            return false; // not the one encoding of this name
        *name += static_cast<char>(decoded);
        i += 2;
    }
    return isValidName(*name);
}

} // namespace mqirules
