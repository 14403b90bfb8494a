/*
 * Turns AMQP ids between three forms: TYPE:VALUE text, a type with its raw bytes, and the 24-byte
 * MQMD field. Parsing splits the text at its first colon, finds the type by name and builds the
 * bytes; writing reverses that from the same name table. The field form is one-way, since it drops
 * the type and may cut the bytes. A put's correlation-id arrives as type and bytes, so it is
 * checked here by range and length instead of being parsed.
 */
#include "amqp/typed_id.h"

#include "util/hex.h"

#include <cstdint>
#include <cstring>

namespace amqp {

namespace {

const size_t UUID_LENGTH = 16;
const size_t ULONG_LENGTH = 8;

// Read in both directions, for parsing and for writing. A new type also needs its case in
// parseValue, wantedOf, holdsItsType and typedIdText.
const struct {
    IdType type;
    const char *name;
} TYPE_NAMES[] = {{IdType::STRING, "string"},
                  {IdType::UUID, "uuid"},
                  {IdType::ULONG, "ulong"},
                  {IdType::BINARY, "binary"}};

const char *nameOf(IdType type)
{
    for (const auto &row : TYPE_NAMES) {
        if (row.type == type)
            return row.name;
    }
    return "";
}

// Most significant byte first: bytes ending 01 02 after zeros give 1 * 256 + 2 = 258.
uint64_t ulongOf(const std::string &bytes)
{
    uint64_t value = 0;
    for (unsigned char byte : bytes)
        value = value << 8 | byte;
    return value;
}

// Where the hyphens of a uuid stand.
bool isUuidHyphen(size_t at)
{
    return at == 8 || at == 13 || at == 18 || at == 23;
}

// May leave *bytes resized or partly filled when it returns false, so parseTypedId hands it a
// local id and copies that out only on success.
bool parseValue(IdType type, const std::string &value, std::string *bytes)
{
    switch (type) {
    case IdType::STRING:
        *bytes = value;
        return true;
    case IdType::UUID: {
        if (value.size() != 36)
            return false;
        std::string hex;
        for (size_t at = 0; at < value.size(); at++) {
            // Catches both a hyphen out of place and a digit where a hyphen belongs. The 36
            // characters less 4 hyphens leave the 32 digits of 16 bytes.
            if (isUuidHyphen(at) != (value[at] == '-'))
                return false;
            if (!isUuidHyphen(at))
                hex += value[at];
        }
        bytes->resize(UUID_LENGTH);
        return util::bytesFromHex(hex, reinterpret_cast<unsigned char *>(bytes->data()),
                                  UUID_LENGTH);
    }
    case IdType::ULONG: {
        uint64_t number = 0;
        // The largest value has 20 digits. Leading zeros count towards that length.
        if (value.empty() || value.size() > 20)
            return false;
        for (char digit : value) {
            if (digit < '0' || digit > '9')
                return false;
            auto next = static_cast<uint64_t>(digit - '0');
            // Tested before multiplying, as unsigned arithmetic would wrap silently. With number
            // at 1844674407370955161, a next digit of 5 passes and 6 is refused.
            if (number > (UINT64_MAX - next) / 10)
                return false;
            number = number * 10 + next;
        }
        bytes->assign(ULONG_LENGTH, '\0');
        // The first byte takes the top 8 bits (a shift by 56), the last a shift by 0, the order
        // ulongOf reads back.
        for (size_t i = 0; i < ULONG_LENGTH; i++)
            (*bytes)[i] = static_cast<char>(number >> (8 * (ULONG_LENGTH - 1 - i)));
        return true;
    }
    case IdType::BINARY:
        if (value.size() % 2 != 0)
            return false;
        bytes->resize(value.size() / 2);
        // No digits at all is a valid id of no bytes, accepted without a conversion.
        return bytes->empty() ||
               util::bytesFromHex(value, reinterpret_cast<unsigned char *>(bytes->data()),
                                  bytes->size());
    }
    return false;
}

// What a value of the type is written as, for a refusal.
const char *wantedOf(IdType type)
{
    switch (type) {
    case IdType::UUID:
        return "uuid: takes 8-4-4-4-12 hex digits";
    case IdType::ULONG:
        return "ulong: takes a number from 0 to 18446744073709551615";
    case IdType::BINARY:
        return "binary: takes hex digits, two for each byte";
    // parseValue takes any string, so no refusal reaches this text.
    case IdType::STRING:
        break;
    }
    return "string: takes any text";
}

// For ids that come as bytes, not text. Only uuid and ulong have a fixed length; a string or
// binary may be empty.
bool holdsItsType(const TypedId &id)
{
    switch (id.type) {
    case IdType::UUID:
        return id.bytes.size() == UUID_LENGTH;
    case IdType::ULONG:
        return id.bytes.size() == ULONG_LENGTH;
    case IdType::STRING:
    case IdType::BINARY:
        return true;
    }
    return false;
}

} // namespace

// Looks at the type name alone: "ulong:abc" is true here and refused later by parseTypedId. The
// whole part before the colon must match, in lower case.
bool isTypedIdText(const std::string &text)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    for (const auto &row : TYPE_NAMES) {
        if (text.compare(0, colon, row.name) == 0)
            return true;
    }
    return false;
}

bool parseTypedId(const std::string &text, TypedId *id, std::string *problem)
{
    // The first colon divides, so "string:a:b" has the value "a:b".
    size_t colon = text.find(':');
    for (const auto &row : TYPE_NAMES) {
        if (colon == std::string::npos || text.compare(0, colon, row.name) != 0)
            continue;
        TypedId parsed;
        parsed.type = row.type;
        if (!parseValue(row.type, text.substr(colon + 1), &parsed.bytes)) {
            *problem = wantedOf(row.type);
            return false;
        }
        *id = parsed;
        return true;
    }
    *problem = "an AMQP id is TYPE:VALUE, TYPE one of string, uuid, ulong and binary";
    return false;
}

std::string typedIdText(const TypedId &id)
{
    std::string text = std::string(nameOf(id.type)) + ":";
    const auto *bytes = reinterpret_cast<const unsigned char *>(id.bytes.data());
    switch (id.type) {
    case IdType::STRING:
        return text + id.bytes;
    case IdType::UUID: {
        std::string hex = util::hexOf(bytes, id.bytes.size());
        // Positions count digits without hyphens: 8, 12, 16 and 20 here become 8, 13, 18 and 23 in
        // the finished text.
        for (size_t at = 0; at < hex.size(); at++)
            text += std::string(at == 8 || at == 12 || at == 16 || at == 20 ? "-" : "") + hex[at];
        return text;
    }
    case IdType::ULONG:
        return text + std::to_string(ulongOf(id.bytes));
    case IdType::BINARY:
        return text + util::hexOf(bytes, id.bytes.size());
    }
    return text;
}

void idToField(const TypedId &id, MQBYTE *field)
{
    // Supplies the padding, as the copy below writes no more than the id has.
    memset(field, 0, MQ_MSG_ID_LENGTH);
    std::string bytes = id.type == IdType::ULONG ? std::to_string(ulongOf(id.bytes)) : id.bytes;
    size_t prefix = strlen(ID_PREFIX);
    // Applies to exactly 51 characters, 3 of prefix and 48 of hex. If the digits do not convert,
    // the copy below overwrites all 24 bytes with the start of the text.
    if (id.type == IdType::STRING &&
        bytes.size() == prefix + 2 * static_cast<size_t>(MQ_MSG_ID_LENGTH) &&
        bytes.compare(0, prefix, ID_PREFIX) == 0 &&
        util::bytesFromHex(bytes.substr(prefix), field, MQ_MSG_ID_LENGTH))
        return;
    bytes.copy(reinterpret_cast<char *>(field), MQ_MSG_ID_LENGTH);
}

MQLONG typedCorrelationOf(const MQPMO &pmo, const BrenquilPutAdditions *additions, TypedId *id,
                          bool *given)
{
    *given = false;
    // Type 0 means no typed id, which is why IdType starts at 1.
    if (additions == nullptr || additions->correlIdType == 0)
        return MQRC_NONE;
    if (additions->correlIdType < static_cast<MQLONG>(IdType::STRING) ||
        additions->correlIdType > static_cast<MQLONG>(IdType::BINARY))
        return MQRC_PMO_ERROR;
    TypedId found;
    found.type = static_cast<IdType>(additions->correlIdType);
    // With length 0 the bytes stay empty, which the check below accepts for a string or binary but
    // not for a uuid or ulong.
    if (additions->correlIdLength > 0) {
        found.bytes.assign(reinterpret_cast<const char *>(additions->correlId),
                           additions->correlIdLength);
    }
    if (!holdsItsType(found))
        return MQRC_PMO_ERROR;
    // One CorrelId or the other, not both.
    if ((pmo.Options & MQPMO_NEW_CORREL_ID) != 0)
        return MQRC_OPTIONS_ERROR;
    *id = found;
    *given = true;
    return MQRC_NONE;
}

} // namespace amqp
