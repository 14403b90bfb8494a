/*
 * Translates between charset names and CCSIDs through one constant table, searched from the top,
 * and reads the charset out of a content type. The name charsetOfContentType returns can go
 * straight to ccsidOfCharset, which gives 0 for an empty or unlisted one.
 */
#include "amqp/charsets.h"

#include "mqirules/limits.h"

#include <cctype>

namespace amqp {

namespace {

struct Charset {
    const char *name; // IANA's, in lower case
    MQLONG ccsid;
};

const MQLONG UTF8 = mqirules::UTF8_CCSID;

// The first name of a CCSID is the one written; the others are read too.
const Charset CHARSETS[] = {
    {"utf-8", UTF8},     {"utf8", UTF8},       {"iso-8859-1", 819}, {"latin1", 819},
    {"iso_8859-1", 819}, {"us-ascii", 367},    {"ascii", 367},      {"windows-1252", 1252},
    {"cp1252", 1252},    {"iso-8859-15", 923}, {"iso-8859-2", 912}, {"utf-16be", 1200},
    {"utf-16", 1200},    {"utf-16le", 1202},   {"ibm037", 37},
};

std::string lowered(std::string text)
{
    // tolower is undefined for negative values other than EOF, and a char above 0x7f may be
    // negative.
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string &text)
{
    // Text of blanks alone has to leave early, since substr throws when its start is npos.
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

} // namespace

const char *charsetOfCcsid(MQLONG ccsid)
{
    // Table order decides: 1200 gives "utf-16be", which stands before "utf-16".
    for (const Charset &charset : CHARSETS) {
        if (charset.ccsid == ccsid)
            return charset.name;
    }
    return nullptr;
}

MQLONG ccsidOfCharset(const std::string &name)
{
    std::string wanted = lowered(name);
    for (const Charset &charset : CHARSETS) {
        if (wanted == charset.name)
            return charset.ccsid;
    }
    return 0;
}

std::string charsetOfContentType(const std::string &contentType)
{
    // Text before the first semicolon is never searched. From "text/plain; Charset=UTF-8" the
    // parameter is " Charset=UTF-8" and the result "utf-8"; the first charset parameter wins.
    for (size_t semicolon = contentType.find(';'); semicolon != std::string::npos;) {
        size_t next = contentType.find(';', semicolon + 1);
        std::string parameter = contentType.substr(
            semicolon + 1, next == std::string::npos ? next : next - semicolon - 1);
        size_t equals = parameter.find('=');
        if (equals != std::string::npos &&
            lowered(trimmed(parameter.substr(0, equals))) == "charset") {
            std::string value = trimmed(parameter.substr(equals + 1));
            // The size check keeps a lone quote from counting as both ends, where size() - 2 would
            // wrap around.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return lowered(value);
        }
        semicolon = next;
    }
    return "";
}

bool isTextContentType(const std::string &contentType)
{
    // compare takes at most five characters, so a shorter or empty type is simply unequal.
    return lowered(trimmed(contentType)).compare(0, 5, "text/") == 0;
}

} // namespace amqp
