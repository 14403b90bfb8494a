/*
 * Turns message descriptors, data and file names into text, either a block laid out for people or
 * a single line of JSON. Both forms walk the same table of descriptor fields, so they show the
 * same fields in the same order and differ in how character fields are quoted. Text is stepped
 * through by utf8SequenceAt, where a length of 0 marks a byte that is not well-formed UTF-8 and
 * has to be escaped. The JSON helpers build unfinished objects that their callers extend and
 * close, so the order of the appends matters.
 */
#include "qm/encodings.h"

#include "mqirules/descriptor_fields.h"
#include "qm/properties.h"
#include "util/hex.h"
#include "util/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qm {

// Hex is tried first, so text that reads as hex for this length is never taken as characters.
// Otherwise JOB7 for a 24-byte id becomes its four characters and 20 NULs.
bool idFromText(const std::string &text, unsigned char *bytes, size_t length)
{
    if (util::bytesFromHex(text, bytes, length))
        return true;
    // Blanks, control characters and colons are refused, and so are bytes from 0x80 up: where char
    // is signed they are negative and fail the first comparison, where it is unsigned they fail
    // the second.
    if (text.empty() || text.size() > length || !std::all_of(text.begin(), text.end(), [](char c) {
            return c > ' ' && c < 0x7F && c != ':';
        }))
        return false;
    // Bytes, padded with NULs: no C string, whatever memcpy suggests.
    std::fill(bytes, bytes + length, 0);
    std::copy(text.begin(), text.end(), bytes);
    return true;
}

std::string base64Of(const unsigned char *bytes, size_t length)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    text.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        // Three bytes are packed into 24 bits and read back as four 6-bit indexes. Bytes past the
        // end count as zero bits and their characters become =: the single byte 0x4D gives indexes
        // 19 and 16, hence TQ==.
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (i + 1 < length)
            group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < length)
            group |= bytes[i + 2];
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += i + 1 < length ? alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < length ? alphabet[group & 63] : '=';
    }
    return text;
}

namespace {

using util::utf8SequenceAt;

void appendEscaped(std::string *text, unsigned char byte)
{
    // Backslash, u, four digits and the closing NUL take 7 bytes.
    char escape[8];
    snprintf(escape, sizeof escape, "\\u%04x", byte);
    *text += escape;
}

} // namespace

std::string jsonString(const unsigned char *bytes, size_t length)
{
    std::string text = "\"";
    for (size_t i = 0; i < length;) {
        unsigned char c = bytes[i];
        size_t sequence = utf8SequenceAt(bytes, length, i);
        // Tested before the copy below, since a quote or backslash is also a well-formed sequence
        // of one byte and would otherwise end or corrupt the string.
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c < 0x20 || sequence == 0) {
            appendEscaped(&text, c);
        } else {
            text.append(reinterpret_cast<const char *>(bytes + i), sequence);
            // Moves past the whole character, so that its continuation bytes are not looked at
            // alone and escaped.
            i += sequence;
            continue;
        }
        i++;
    }
    return text + "\"";
}

std::string jsonText(const std::string &utf8)
{
    return jsonString(reinterpret_cast<const unsigned char *>(utf8.data()), utf8.size());
}

std::string fileJson(const std::string &path)
{
    std::string members = "\"File\":" + jsonText(path);
    // The File member cannot give back such a path exactly, so its bytes are added in base64. The
    // members come without braces, for the caller to place in an object.
    if (!util::isValidUtf8(path)) {
        members += ",\"FileBase64\":\"" +
                   base64Of(reinterpret_cast<const unsigned char *>(path.data()), path.size()) +
                   "\"";
    }
    return members;
}

namespace {

// Printable characters as they are, others as \xHH; a run of NULs at the
// end (the fill of a short name) is counted rather than spelled out.
std::string quotedForPeople(const unsigned char *bytes, size_t length)
{
    // ABC in an 8-byte field shows as 'ABC' + 5 NULs, and a field of NULs alone as '' with the
    // full count. A NUL before the last other byte is still spelled out as \x00.
    size_t filled = length;
    while (filled > 0 && bytes[filled - 1] == '\0')
        filled--;
    std::string text = "'";
    for (size_t i = 0; i < filled; i++) {
        unsigned char c = bytes[i];
        // Backslash and quote are escaped too, so a \x in the result always stands for an escaped
        // byte and a quote always for an end of the text.
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'') {
            text += static_cast<char>(c);
        } else {
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02x", c);
            text += escape;
        }
    }
    text += "'";
    if (filled < length)
        text += " + " + std::to_string(length - filled) + " NULs";
    return text;
}

void printHexDump(const std::string &data)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data.data());
    for (size_t line = 0; line < data.size(); line += 16) {
        printf("%08zx ", line);
        std::string characters;
        for (size_t i = line; i < line + 16; i++) {
            if (i == line + 8)
                printf(" ");
            if (i < data.size()) {
                printf(" %02x", bytes[i]);
                characters +=
                    bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
            } else {
                // A short last line is filled with blanks, which keeps its character column under
                // those above.
                printf("   ");
            }
        }
        printf("  |%s|\n", characters.c_str());
    }
}

} // namespace

namespace {

// Text as a terminal may show it: well-formed UTF-8 kept, except control
// characters (C0 but tab and newline, DEL, C1), which would move the
// cursor, ring or change the terminal; they and any byte that is no
// UTF-8 come as \xHH.
std::string escapedForTerminal(const std::string &text)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    std::string shown;
    for (size_t i = 0; i < text.size();) {
        size_t sequence = utf8SequenceAt(bytes, text.size(), i);
        // U+0080 to U+009F are encoded as C2 80 to C2 9F, so U+009B comes out as \xc2\x9b while C2
        // A0 is kept. The length test goes first, as it guarantees that a second byte exists.
        bool c1 = sequence == 2 && bytes[i] == 0xC2 && bytes[i + 1] < 0xA0;
        bool control =
            sequence == 1 &&
            ((bytes[i] < 0x20 && bytes[i] != '\n' && bytes[i] != '\t') || bytes[i] == 0x7F);
        if (sequence == 0 || control || c1) {
            // A malformed byte is passed alone, so that a good character right after it is still
            // recognised.
            size_t count = sequence == 0 ? 1 : sequence;
            for (size_t k = 0; k < count; k++) {
                char escape[8];
                snprintf(escape, sizeof escape, "\\x%02x", bytes[i + k]);
                shown += escape;
            }
            i += count;
            continue;
        }
        shown.append(text, i, sequence);
        i += sequence;
    }
    return shown;
}

} // namespace

void printMessageText(size_t number, const std::string &file, const MQMD &md,
                      const std::string &data, DataShown shown,
                      const mqirules::MessageExtras &extras, size_t limit, bool forTerminal)
{
    printf("Message %zu (%s)\n", number, file.c_str());
    for (const mqirules::DescriptorField &field : mqirules::descriptorFields()) {
        printf("  %-17s: ", field.name);
        if (field.kind == mqirules::FieldKind::NUMBER) {
            printf("%ld\n", static_cast<long>(field.number(md)));
        } else if (field.kind == mqirules::FieldKind::CHARS) {
            printf("%s\n", quotedForPeople(field.in(md), field.length).c_str());
        } else {
            printf("x'%s'\n", util::hexOf(field.in(md), field.length).c_str());
        }
    }
    printf("  %-17s: %zu\n", "DataLength", data.size());
    if (!extras.contentType.empty()) {
        const auto *type = reinterpret_cast<const unsigned char *>(extras.contentType.data());
        printf("  %-17s: %s\n", "ContentType",
               quotedForPeople(type, extras.contentType.size()).c_str());
    }
    if (!extras.properties.empty())
        printf("  %-17s: %s\n", "Properties", propertiesJson(extras.properties).c_str());
    // The limit counts bytes of data before any encoding, and 0 means no limit. With a limit of
    // 100 and 250 bytes, 100 are shown and 150 reported as left out, while DataLength above still
    // says 250.
    bool cut = limit > 0 && data.size() > limit && shown != DataShown::NONE;
    std::string part = cut ? data.substr(0, limit) : data;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(part.data());
    if (shown == DataShown::HEX) {
        printHexDump(part);
    } else if (shown == DataShown::TEXT) {
        // A cut may fall inside a UTF-8 character; for a terminal the bytes left of it then appear
        // as \xHH.
        std::string text = forTerminal ? escapedForTerminal(part) : part;
        // Written by length, because the data may hold NULs, at which a %s would stop.
        fwrite(text.data(), 1, text.size(), stdout);
        if (!text.empty() && text.back() != '\n')
            printf("\n");
    } else if (shown == DataShown::BASE64) {
        printf("%s\n", base64Of(bytes, part.size()).c_str());
    }
    if (cut) {
        printf("  ... %zu bytes more, not shown (--max-data 0 shows them all)\n",
               data.size() - limit);
    }
    printf("\n");
}

namespace {

// A character field without the blanks and NULs that pad it.
size_t trimmedLength(const unsigned char *field, size_t length)
{
    // Trims the end alone: leading and inner blanks stay, and a field of nothing but padding gives
    // 0, an empty JSON string.
    while (length > 0 && (field[length - 1] == ' ' || field[length - 1] == '\0'))
        length--;
    return length;
}

// The descriptor and DataLength, without the closing brace.
std::string descriptorJson(const MQMD &md, size_t dataLength)
{
    std::string line = "{";
    for (const mqirules::DescriptorField &field : mqirules::descriptorFields()) {
        line += std::string("\"") + field.name + "\":";
        if (field.kind == mqirules::FieldKind::NUMBER) {
            line += std::to_string(field.number(md));
        } else if (field.kind == mqirules::FieldKind::CHARS) {
            line += jsonString(field.in(md), trimmedLength(field.in(md), field.length));
        } else {
            line += "\"" + util::hexOf(field.in(md), field.length) + "\"";
        }
        // Safe after the last field as well, since DataLength always follows.
        line += ",";
    }
    return line + "\"DataLength\":" + std::to_string(dataLength);
}

} // namespace

std::string messageJson(const MQMD &md, const std::string &data, DataShown shown,
                        const mqirules::MessageExtras &extras)
{
    // The object is still open and ends without a comma, so anything added has to bring its own
    // leading comma. With DataShown::NONE there is no Data member, but DataLength still gives the
    // size.
    std::string line = descriptorJson(md, data.size()) + extrasJson(extras);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data.data());
    if (shown == DataShown::BASE64) {
        line += ",\"Data\":\"" + base64Of(bytes, data.size()) + "\"";
    } else if (shown == DataShown::HEX) {
        line += ",\"Data\":\"" + util::hexOf(bytes, data.size()) + "\"";
    } else if (shown == DataShown::TEXT) {
        // Data that is not UTF-8 loses its exact bytes in this form; BASE64 and HEX keep them.
        line += ",\"Data\":" + jsonText(data);
    }
    return line + "}\n";
}

void printMessageJson(FILE *out, const MQMD &md, const std::string &data, DataShown shown,
                      const mqirules::MessageExtras &extras)
{
    std::string line = messageJson(md, data, shown, extras);
    fwrite(line.data(), 1, line.size(), out);
}

// Takes the length alone, for data that is kept elsewhere, as a drain does with its data file.
// more must be empty or begin with a comma.
std::string descriptorLine(const MQMD &md, size_t dataLength, const std::string &more)
{
    return descriptorJson(md, dataLength) + more + "}\n";
}

void printDescriptorJson(FILE *out, const MQMD &md, size_t dataLength, const std::string &more)
{
    std::string line = descriptorLine(md, dataLength, more);
    fwrite(line.data(), 1, line.size(), out);
}

} // namespace qm
