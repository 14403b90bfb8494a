/*
 * Carries a message descriptor into the sections of an AMQP message and rebuilds it from them.
 * Going out, descriptorToMessage sets ids, header and content type and writes the application
 * properties map; encodeMessageHead then serialises the message and adds the head of a data
 * section, so the body can follow separately. Coming in, messageToDescriptor starts from defaults,
 * reads the standard sections and then the application properties, so a field's own property
 * overrides what those sections implied. Both directions share PROPERTY_FIELDS: a field outside it
 * is neither sent nor read as a property.
 */
#include "amqp/message_map.h"

#include "amqp/charsets.h"
#include "amqp/typed_id.h"
#include "mqirules/descriptor_fields.h"
#include "mqirules/limits.h"
#include "mqirules/put_time.h"
#include "util/hex.h"
#include "util/utf8.h"

#include <proton/codec.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace amqp {

namespace {

// The descriptor's fields that go as application properties, in the order
// they are sent (the rest travel in the header and properties sections).
const char *const PROPERTY_FIELDS[] = {
    "MsgType",        "Format",          "Encoding",         "CodedCharSetId",
    "Report",         "Feedback",        "ReplyToQ",         "ReplyToQMgr",
    "UserIdentifier", "AccountingToken", "ApplIdentityData", "PutApplType",
    "PutApplName",    "PutDate",         "PutTime",          "ApplOriginData",
};

// Null for a field that goes otherwise, or a name that is no field's.
const mqirules::DescriptorField *propertyField(const std::string &name)
{
    // The list is checked before the general lookup, so a property named for a field such as
    // Priority, which travels in the header, cannot set it.
    for (const char *sent : PROPERTY_FIELDS) {
        if (name == sent)
            return mqirules::findDescriptorField(sent);
    }
    return nullptr;
}

// Writes one application property per field, named and typed as the form
// says.
class Properties {
  public:
    // The map must already be entered: the methods below each add one key and then one value at
    // its cursor, and a key without its value would shift every later pair.
    Properties(pn_data_t *map, MessageForm form)
        : map_(map),
          prefix_(form == MessageForm::INTEROPERABLE ? PROPERTY_PREFIX : ORIGINAL_PROPERTY_PREFIX),
          form_(form)
    {
    }

    void number(const char *field, MQLONG value)
    {
        key(field);
        pn_data_put_int(map_, value);
    }

    // Sends the text without its padding, so a field of blanks goes as an empty string and not as
    // a missing property.
    void text(const char *field, const char *text, size_t width)
    {
        key(field);
        std::string value = fieldText(text, width);
        pn_data_put_string(map_, pn_bytes(value.size(), value.data()));
    }

    // Sends the whole width, zeros included: 32 bytes become 64 hex digits in the interoperable
    // form and stay 32 bytes of binary in the original one.
    void bytes(const char *field, const MQBYTE *bytes, size_t width)
    {
        key(field);
        if (form_ == MessageForm::INTEROPERABLE) {
            std::string hex = util::hexOf(bytes, width);
            pn_data_put_string(map_, pn_bytes(hex.size(), hex.data()));
        } else {
            pn_data_put_binary(map_, pn_bytes(width, reinterpret_cast<const char *>(bytes)));
        }
    }

    // One of the put's own, under its own name.
    void own(const mqirules::Property &property)
    {
        pn_data_put_string(map_, pn_bytes(property.name.size(), property.name.data()));
        // An integer goes as a 64-bit long, wider than the int used for descriptor fields. Types
        // without a case of their own are sent as their text.
        switch (property.type) {
        case mqirules::PropertyType::INTEGER:
            pn_data_put_long(map_, property.integer);
            break;
        case mqirules::PropertyType::BOOLEAN:
            pn_data_put_bool(map_, property.boolean);
            break;
        default:
            pn_data_put_string(map_, pn_bytes(property.text.size(), property.text.data()));
            break;
        }
    }

  private:
    void key(const char *field)
    {
        std::string name = prefix_ + field;
        pn_data_put_string(map_, pn_bytes(name.size(), name.data()));
    }

    pn_data_t *map_;
    std::string prefix_;
    MessageForm form_;
};

// Fills a fixed field with blanks after the text and no terminating NUL: "AB" in a width of 4
// becomes "AB" and two blanks. Longer text is cut at the width without notice.
void toField(const std::string &text, char *field, size_t width)
{
    for (size_t i = 0; i < width; i++)
        field[i] = i < text.size() ? text[i] : ' ';
}

// An id of zero bytes only is the descriptor's way of saying that there is none.
bool isNone(const MQBYTE *id, size_t width)
{
    for (size_t i = 0; i < width; i++) {
        if (id[i] != 0)
            return false;
    }
    return true;
}

// The id of a 24-byte field in the form: the text holds a string id's
// characters while the message is being filled.
pn_msgid_t idOfField(const MQBYTE *field, MessageForm form, std::string *text)
{
    // The result only points at its characters, in *text or in the field itself, so both must stay
    // unchanged until the id has been handed to the message.
    pn_msgid_t id;
    if (form == MessageForm::INTEROPERABLE) {
        *text = ID_PREFIX + util::hexOf(field, MQ_MSG_ID_LENGTH);
        id.type = PN_STRING;
        id.u.as_bytes = pn_bytes(text->size(), text->data());
    } else {
        id.type = PN_BINARY;
        id.u.as_bytes = pn_bytes(MQ_MSG_ID_LENGTH, reinterpret_cast<const char *>(field));
    }
    return id;
}

// An id as get shows it, when it is of one of the types of an id.
bool typedIdOf(pn_msgid_t id, TypedId *typed)
{
    // Other types return false and leave typed as it was, which idToField relies on for a symbol.
    switch (id.type) {
    case PN_STRING:
        typed->type = IdType::STRING;
        typed->bytes.assign(id.u.as_bytes.start, id.u.as_bytes.size);
        return true;
    case PN_BINARY:
        typed->type = IdType::BINARY;
        typed->bytes.assign(id.u.as_bytes.start, id.u.as_bytes.size);
        return true;
    case PN_UUID:
        typed->type = IdType::UUID;
        typed->bytes.assign(id.u.as_uuid.bytes, sizeof id.u.as_uuid.bytes);
        return true;
    case PN_ULONG: {
        typed->type = IdType::ULONG;
        typed->bytes.clear();
        // Most significant byte first, in 8 bytes whatever the value: 258 ends in 01 02 after six
        // zero bytes. wireIdOf reads them back in the same order.
        for (int shift = 56; shift >= 0; shift -= 8)
            typed->bytes += static_cast<char>(id.u.as_ulong >> shift);
        return true;
    }
    default:
        return false;
    }
}

// The id a typed one is on the wire; its bytes are those of typed.
pn_msgid_t wireIdOf(const TypedId &typed)
{
    // The reverse of typedIdOf. A string or binary id points into typed.bytes, so typed must
    // outlive its use.
    pn_msgid_t id;
    switch (typed.type) {
    case IdType::STRING:
    case IdType::BINARY:
        id.type = typed.type == IdType::STRING ? PN_STRING : PN_BINARY;
        id.u.as_bytes = pn_bytes(typed.bytes.size(), typed.bytes.data());
        break;
    case IdType::UUID:
        id.type = PN_UUID;
        // Copies 16 bytes without looking at the length, so a UUID's bytes must already be that
        // many.
        memcpy(id.u.as_uuid.bytes, typed.bytes.data(), sizeof id.u.as_uuid.bytes);
        break;
    case IdType::ULONG:
        id.type = PN_ULONG;
        id.u.as_ulong = 0;
        for (unsigned char byte : typed.bytes)
            id.u.as_ulong = id.u.as_ulong << 8 | byte;
        break;
    }
    return id;
}

// An id of any AMQP type as the bytes of a 24-byte field, and as get
// shows it whole, with its type (empty for a message without one).  A
// symbol, which no id should be, fills the field as a string does.
void idToField(pn_msgid_t id, MQBYTE *field, std::string *shown)
{
    TypedId typed;
    bool known = typedIdOf(id, &typed);
    // typedIdOf refuses a symbol, so its bytes are taken here; *shown stays empty for it, since
    // known is false.
    if (!known && id.type == PN_SYMBOL)
        typed.bytes.assign(id.u.as_bytes.start, id.u.as_bytes.size);
    if (known || id.type == PN_SYMBOL) {
        amqp::idToField(typed, field);
    } else {
        // A message without an id gets the all-zero field, the same value that isNone recognises.
        memset(field, 0, MQ_MSG_ID_LENGTH);
    }
    *shown = known ? typedIdText(typed) : "";
}

// An integer of any AMQP type that an MQLONG holds.
bool integerOf(pn_data_t *data, MQLONG *value)
{
    // Every case widens to 64 bits first, so one range check at the end serves all of them. *value
    // is written only on success.
    long long number = 0;
    switch (pn_data_type(data)) {
    case PN_BYTE:
        // An AMQP byte is signed, and so is its value here.
        number = pn_data_get_byte(data); // NOLINT(bugprone-signed-char-misuse,cert-str34-c)
        break;
    case PN_UBYTE:
        number = pn_data_get_ubyte(data);
        break;
    case PN_SHORT:
        number = pn_data_get_short(data);
        break;
    case PN_USHORT:
        number = pn_data_get_ushort(data);
        break;
    case PN_INT:
        number = pn_data_get_int(data);
        break;
    case PN_UINT:
        number = pn_data_get_uint(data);
        break;
    case PN_LONG:
        number = pn_data_get_long(data);
        break;
    case PN_ULONG: {
        uint64_t unsignedNumber = pn_data_get_ulong(data);
        // Checked while still unsigned: a value above the signed 64-bit range would turn negative
        // in the conversion and could pass the later check.
        if (unsignedNumber > 0x7FFFFFFF)
            return false;
        number = static_cast<long long>(unsignedNumber);
        break;
    }
    default:
        return false;
    }
    if (number < INT32_MIN || number > INT32_MAX)
        return false;
    *value = static_cast<MQLONG>(number);
    return true;
}

// Text that reads back as the same float or double: the fewest digits
// that do, with a point where %g writes none.
std::string numberText(double value, bool single)
{
    char text[40] = "";
    // Seventeen significant digits are enough to restore any double, so the loop ends with a text
    // that reads back exactly even if no shorter one did.
    for (int digits = 1; digits <= 17; digits++) {
        snprintf(text, sizeof text, "%.*g", digits, value);
        double back = strtod(text, nullptr);
        // A float is compared as a float. Widened to double, 0.1f is about 0.10000000149, which
        // would need many digits, yet "0.1" already reads back as the same float.
        if (single ? static_cast<float>(back) == static_cast<float>(value) : back == value)
            break;
    }
    std::string shown = text;
    // Keeps a whole number recognisable as floating point: 1 is written "1" and becomes "1.0",
    // while 100 comes out as "1e+02" and needs no point.
    return shown.find_first_of(".e") == std::string::npos ? shown + ".0" : shown;
}

// bytes may be at most 8, the size of the buffer. The digits keep leading zeros, so 0x41 in 4
// bytes gives 00000041.
std::string bigEndianHex(uint64_t value, int bytes)
{
    unsigned char out[8];
    for (int i = 0; i < bytes; i++)
        out[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
    return util::hexOf(out, static_cast<size_t>(bytes));
}

// The value at data's cursor as a property shows it, with its type.
void valueOf(pn_data_t *data, mqirules::Property *property)
{
    using mqirules::PropertyType;
    // For values shown as text whose type would otherwise be lost: the tag tells a symbol or a
    // UUID from a plain string.
    auto tagged = [property](const char *tag, const std::string &text) {
        property->tag = tag;
        property->type = PropertyType::STRING;
        property->text = text;
    };
    pn_type_t type = pn_data_type(data);
    MQLONG small = 0;
    switch (type) {
    case PN_NULL:
        property->type = PropertyType::NUL;
        return;
    case PN_BOOL:
        property->type = PropertyType::BOOLEAN;
        property->boolean = pn_data_get_bool(data);
        return;
    // Long, uint and ulong have cases of their own because integerOf, used for the narrower types
    // below, refuses values beyond 32 signed bits, such as a uint of 3000000000.
    case PN_LONG:
        property->type = PropertyType::INTEGER;
        property->integer = pn_data_get_long(data);
        return;
    case PN_UINT:
        property->type = PropertyType::INTEGER;
        property->integer = pn_data_get_uint(data);
        return;
    case PN_ULONG: {
        uint64_t value = pn_data_get_ulong(data);
        // A ulong above the signed 64-bit maximum does not fit property->integer, so it is kept as
        // decimal text of type NUMBER with integer set to 0.
        property->type = value > INT64_MAX ? PropertyType::NUMBER : PropertyType::INTEGER;
        property->integer = value > INT64_MAX ? 0 : static_cast<long long>(value);
        if (value > INT64_MAX)
            property->text = std::to_string(value);
        return;
    }
    case PN_FLOAT:
    case PN_DOUBLE: {
        double value = type == PN_FLOAT ? pn_data_get_float(data) : pn_data_get_double(data);
        if (std::isfinite(value)) {
            property->type = PropertyType::NUMBER;
            property->text = numberText(value, type == PN_FLOAT);
        } else {
            // NaN and the infinities are no ordinary numbers, so they go as tagged text. NaN is
            // tested first because it compares false with 0 and would otherwise come out as
            // "-Infinity".
            tagged(type == PN_FLOAT ? "float" : "double", std::isnan(value) ? "NaN"
                                                          : value > 0       ? "Infinity"
                                                                            : "-Infinity");
        }
        return;
    }
    case PN_STRING: {
        pn_bytes_t bytes = pn_data_get_string(data);
        property->type = PropertyType::STRING;
        property->text.assign(bytes.start, bytes.size);
        return;
    }
    case PN_SYMBOL: {
        pn_bytes_t bytes = pn_data_get_symbol(data);
        tagged("symbol", std::string(bytes.start, bytes.size));
        return;
    }
    case PN_BINARY: {
        pn_bytes_t bytes = pn_data_get_binary(data);
        tagged("binary",
               util::hexOf(reinterpret_cast<const unsigned char *>(bytes.start), bytes.size));
        return;
    }
    case PN_UUID: {
        TypedId id;
        id.type = IdType::UUID;
        pn_uuid_t uuid = pn_data_get_uuid(data);
        id.bytes.assign(uuid.bytes, sizeof uuid.bytes);
        // typedIdText puts the type before the id; the prefix is cut because the tag already says
        // it.
        tagged("uuid", typedIdText(id).substr(strlen("uuid:")));
        return;
    }
    case PN_TIMESTAMP:
        property->tag = "timestamp";
        property->type = PropertyType::INTEGER;
        property->integer = pn_data_get_timestamp(data);
        return;
    case PN_CHAR: {
        pn_char_t code = pn_data_get_char(data);
        std::string text = util::utf8Of(code);
        // A code for which utf8Of gives no text is shown by its number in eight hex digits after
        // "U+".
        tagged("char", text.empty() ? "U+" + bigEndianHex(code, 4) : text);
        return;
    }
    case PN_DECIMAL32:
        tagged("decimal32", bigEndianHex(pn_data_get_decimal32(data), 4));
        return;
    case PN_DECIMAL64:
        tagged("decimal64", bigEndianHex(pn_data_get_decimal64(data), 8));
        return;
    case PN_DECIMAL128: {
        pn_decimal128_t value = pn_data_get_decimal128(data);
        tagged("decimal128", util::hexOf(reinterpret_cast<const unsigned char *>(value.bytes),
                                         sizeof value.bytes));
        return;
    }
    default:
        break;
    }
    // Reached by byte, ubyte, short, ushort and int, whose values always fit an MQLONG; a type
    // that is no integer falls through to its name.
    if (integerOf(data, &small)) {
        property->type = PropertyType::INTEGER;
        property->integer = small;
        return;
    }
    // A list, a map, an array or a described value, which application
    // properties may not hold: its type alone ("PN_LIST" as "list").
    std::string name = pn_type_name(type);
    name = name.compare(0, 3, "PN_") == 0 ? name.substr(3) : name;
    for (char &c : name)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    tagged("amqp", name);
}

// The field a property names, in either form; empty for another's.
std::string fieldOfKey(const std::string &key)
{
    // A key that is just a prefix also gives an empty result, so callers cannot tell it from a key
    // without one.
    for (const char *prefix : {PROPERTY_PREFIX, ORIGINAL_PROPERTY_PREFIX}) {
        size_t length = strlen(prefix);
        if (key.compare(0, length, prefix) == 0)
            return key.substr(length);
    }
    return "";
}

} // namespace

std::string fieldText(const char *field, size_t width)
{
    // The text ends at the first NUL or at the width, and blanks before that point are dropped:
    // "AB" followed by blanks or by NULs gives "AB", and an all-blank field gives "". Blanks
    // inside the text stay.
    size_t length = strnlen(field, width);
    while (length > 0 && field[length - 1] == ' ')
        length--;
    return std::string(field, length);
}

// Fills the message in place. The application properties are cleared and written anew, but
// reply-to, ttl and correlation-id are set only when there is a value, so a message used before
// would keep its old ones.
void descriptorToMessage(const MQMD &md, const std::string &replyToAddress, MessageForm form,
                         pn_message_t *message, const TypedId *correlationId,
                         const mqirules::MessageExtras *extras)
{
    std::string idText;
    pn_message_set_id(message, idOfField(md.MsgId, form, &idText));
    // A typed id takes precedence even when CorrelId is set, because 24 bytes cannot hold its type
    // or a longer string.
    if (correlationId != nullptr) {
        pn_message_set_correlation_id(message, wireIdOf(*correlationId));
    } else if (!isNone(md.CorrelId, MQ_CORREL_ID_LENGTH)) {
        pn_message_set_correlation_id(message, idOfField(md.CorrelId, form, &idText));
    }
    if (!replyToAddress.empty())
        pn_message_set_reply_to(message, replyToAddress.c_str());
    pn_message_set_durable(message, md.Persistence == MQPER_PERSISTENT);
    pn_message_set_priority(message, static_cast<uint8_t>(md.Priority));
    // Expiry counts tenths of a second and ttl milliseconds: 50 becomes 5000. Zero or a negative
    // value, as for an unlimited message, sets no ttl.
    if (md.Expiry > 0)
        pn_message_set_ttl(message, static_cast<pn_millis_t>(md.Expiry) * 100u);
    // Only the string format names a charset, and the comparison covers all 8 characters of the
    // format, padding included. A CCSID without a known charset gives null and so the binary
    // content type.
    const char *charset = memcmp(md.Format, MQFMT_STRING, MQ_FORMAT_LENGTH) == 0
                              ? charsetOfCcsid(md.CodedCharSetId)
                              : nullptr;
    std::string contentType =
        charset != nullptr ? std::string("text/plain; charset=") + charset : BINARY_CONTENT_TYPE;
    // The put's own content type replaces only this header; the Format and CodedCharSetId
    // properties below still carry the descriptor's values.
    if (extras != nullptr && !extras->contentType.empty())
        contentType = extras->contentType;
    pn_message_set_content_type(message, contentType.c_str());
    pn_message_set_creation_time(message, mqirules::putTimeOf(md));

    pn_data_t *map = pn_message_properties(message);
    // Proton's data object is a tree written at a cursor: the map node must be entered before its
    // pairs are added and exited after the last one.
    pn_data_clear(map);
    pn_data_put_map(map);
    pn_data_enter(map);
    Properties properties(map, form);
    for (const char *name : PROPERTY_FIELDS) {
        // Dereferenced unchecked, so every name in PROPERTY_FIELDS must be one that
        // findDescriptorField knows.
        const mqirules::DescriptorField &field = *mqirules::findDescriptorField(name);
        if (field.kind == mqirules::FieldKind::NUMBER) {
            properties.number(name, field.number(md));
        } else if (field.kind == mqirules::FieldKind::CHARS) {
            properties.text(name, reinterpret_cast<const char *>(field.in(md)), field.length);
        } else {
            properties.bytes(name, field.in(md), field.length);
        }
    }
    if (extras != nullptr) {
        for (const mqirules::Property &property : extras->properties)
            properties.own(property);
    }
    pn_data_exit(map);
}

// Returns false when encoding fails or the body is too long for a 32-bit length; head may then
// hold partial content and must not be sent.
bool encodeMessageHead(pn_message_t *message, size_t bodyLength, std::vector<char> *head)
{
    // No body in the message itself: the data section is framed below.
    pn_data_clear(pn_message_body(message));
    head->resize(1024);
    for (;;) {
        // size goes in as the room available and comes back as the bytes written, so it is set
        // afresh on each try.
        size_t size = head->size();
        int result = pn_message_encode(message, head->data(), &size);
        if (result == 0) {
            head->resize(size);
            break;
        }
        // The buffer doubles from 1024 bytes only on overflow; the last try is at 2 MiB, after
        // which the sections count as too large.
        if (result != PN_OVERFLOW || head->size() > (1u << 20))
            return false;
        head->resize(head->size() * 2);
    }
    if (bodyLength > 0xFFFFFFFFu)
        return false;
    // Described type 0x75 (data), then vbin32 and the length, big-endian.
    const unsigned char section[] = {0x00,
                                     0x53,
                                     0x75,
                                     0xb0,
                                     static_cast<unsigned char>(bodyLength >> 24),
                                     static_cast<unsigned char>(bodyLength >> 16),
                                     static_cast<unsigned char>(bodyLength >> 8),
                                     static_cast<unsigned char>(bodyLength)};
    // These 8 bytes promise exactly bodyLength bytes to follow. A body of 300 ends them with 00 00
    // 01 2c; sending more or fewer would break the message.
    head->insert(head->end(), section, section + sizeof section);
    return true;
}

// Both outputs are reset first, so nothing of an earlier message remains. There is no failure
// result: a value of an unusable type or form leaves its field as it stood.
void messageToDescriptor(pn_message_t *message, MQMD *md, BeyondDescriptor *beyond)
{
    *md = MQMD_DEFAULT;
    md->Version = MQMD_VERSION_2;
    *beyond = BeyondDescriptor();
    idToField(pn_message_get_id(message), md->MsgId, &beyond->messageId);
    idToField(pn_message_get_correlation_id(message), md->CorrelId, &beyond->correlationId);
    md->Persistence = pn_message_is_durable(message) ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    md->Priority = pn_message_get_priority(message);
    // An AMQP priority is an unsigned byte and may reach 255, while a descriptor's highest is 9.
    if (md->Priority > 9)
        md->Priority = 9;
    // Tenths, rounded up, counted wide: the largest ttl is 42949673 of them.
    uint64_t ttl = pn_message_get_ttl(message);
    // Rounding up keeps a short ttl from becoming 0: 1 ms gives 1, 5001 gives 51, and 5000 gives
    // the 50 it was sent from. A ttl of 0 leaves the default Expiry.
    if (ttl > 0)
        md->Expiry = static_cast<MQLONG>((ttl + 99) / 100);
    // The count is unsigned 32-bit on the wire; dropping the top bit keeps BackoutCount from going
    // negative.
    md->BackoutCount = static_cast<MQLONG>(pn_message_get_delivery_count(message) & 0x7FFFFFFF);
    const char *contentType = pn_message_get_content_type(message);
    if (contentType != nullptr && isTextContentType(contentType)) {
        memcpy(md->Format, MQFMT_STRING, MQ_FORMAT_LENGTH);
        std::string charset = charsetOfContentType(contentType);
        // Text that names no charset is taken for UTF-8.
        md->CodedCharSetId = charset.empty() ? mqirules::UTF8_CCSID : ccsidOfCharset(charset);
        // ccsidOfCharset gives 0 for a charset it does not know, so the name is kept in beyond for
        // the caller.
        if (md->CodedCharSetId == 0) {
            md->CodedCharSetId = MQCCSI_Q_MGR;
            beyond->charset = charset;
        }
    }
    // The address as it came, cut to the field's width; a ReplyToQ property read below replaces it
    // with the queue name that was put.
    const char *replyTo = pn_message_get_reply_to(message);
    if (replyTo != nullptr)
        toField(replyTo, md->ReplyToQ, sizeof md->ReplyToQ);
    if (contentType != nullptr)
        beyond->extras.contentType = contentType;
    const char *subject = pn_message_get_subject(message);
    if (subject != nullptr)
        beyond->subject = subject;

    pn_data_t *properties = pn_message_properties(message);
    pn_data_rewind(properties);
    // Without an application properties map the descriptor keeps what the sections above gave it.
    if (!pn_data_next(properties) || pn_data_type(properties) != PN_MAP)
        return;
    pn_data_enter(properties);
    std::set<std::string> named;
    while (pn_data_next(properties)) {
        std::string key;
        pn_type_t keyType = pn_data_type(properties);
        if (keyType == PN_STRING || keyType == PN_SYMBOL) {
            pn_bytes_t bytes = keyType == PN_STRING ? pn_data_get_string(properties)
                                                    : pn_data_get_symbol(properties);
            key.assign(bytes.start, bytes.size);
        }
        // Keys and values alternate, so the cursor must move to the value before anything is
        // skipped; otherwise the next value would be read as a key.
        if (!pn_data_next(properties))
            break;
        std::string field = fieldOfKey(key);
        pn_type_t type = pn_data_type(properties);
        // insert comes last, so only names that would be kept are recorded. A repeated name fails
        // it and goes on with an empty field, for which propertyField finds nothing, so the first
        // value stands.
        if (field.empty() && !key.empty() && !mqirules::isFieldPropertyName(key) &&
            named.insert(key).second) {
            mqirules::Property property;
            property.name = key;
            valueOf(properties, &property);
            beyond->extras.properties.push_back(property);
            continue;
        }
        // The descriptor's fields are strings, as they are sent.
        if (keyType != PN_STRING)
            continue;
        const mqirules::DescriptorField *sent = propertyField(field);
        if (sent == nullptr)
            continue;
        mqirules::FieldKind kind = sent->kind;
        MQLONG value = 0;
        // Tried for every kind, so an integer sent for a text or byte field is swallowed here and
        // changes nothing.
        if (integerOf(properties, &value)) {
            if (kind == mqirules::FieldKind::NUMBER)
                sent->setNumber(md, value);
        } else if (type == PN_STRING && kind == mqirules::FieldKind::BYTES) {
            pn_bytes_t bytes = pn_data_get_string(properties);
            // Decoded aside first: bad or wrongly sized hex must not leave the field half written.
            std::vector<MQBYTE> value(sent->length);
            if (util::bytesFromHex(std::string(bytes.start, bytes.size), value.data(),
                                   value.size()))
                memcpy(sent->in(md), value.data(), value.size());
        } else if (type == PN_STRING && kind == mqirules::FieldKind::CHARS) {
            pn_bytes_t bytes = pn_data_get_string(properties);
            toField(std::string(bytes.start, bytes.size), reinterpret_cast<char *>(sent->in(md)),
                    sent->length);
        } else if (type == PN_BINARY && kind == mqirules::FieldKind::BYTES) {
            pn_bytes_t bytes = pn_data_get_binary(properties);
            // Cleared first so that a short value ends in zeros; one longer than the field is cut
            // to its length.
            memset(sent->in(md), 0, sent->length);
            memcpy(sent->in(md), bytes.start,
                   bytes.size < sent->length ? bytes.size : sent->length);
        }
    }
    pn_data_exit(properties);
}

} // namespace amqp
