#include "broker_mapping.h"

#include "names.h"

#include <proton/codec.h>
#include <proton/message.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace brokerqm {

namespace {

// Section descriptors of an AMQP 1.0 message.
const uint64_t DATA_SECTION = 0x75;
const uint64_t SEQUENCE_SECTION = 0x76;
const uint64_t VALUE_SECTION = 0x77;

class Message {
  public:
    Message() : message_(pn_message()) {}
    ~Message() { pn_message_free(message_); }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    pn_message_t *get() const { return message_; }

  private:
    pn_message_t *message_;
};

class Data {
  public:
    Data() : data_(pn_data(0)) {}
    ~Data() { pn_data_free(data_); }
    Data(const Data &) = delete;
    Data &operator=(const Data &) = delete;
    pn_data_t *get() const { return data_; }

  private:
    pn_data_t *data_;
};

enum class BodyKind { NONE, DATA, STRING, BINARY };

// Walks the sections with the library's decoder: the message decoder
// keeps only the last of several data sections.  *bodyStart: where the
// first body section begins, so the rest can be decoded without the body.
bool extractBody(const std::string &bytes, std::string *body, BodyKind *kind, size_t *bodyStart,
                 std::string *problem)
{
    Data section;
    *kind = BodyKind::NONE;
    *bodyStart = bytes.size();
    for (size_t at = 0; at < bytes.size();) {
        pn_data_clear(section.get());
        ssize_t used = pn_data_decode(section.get(), bytes.data() + at, bytes.size() - at);
        if (used <= 0) {
            *problem = "the message cannot be decoded";
            return false;
        }
        pn_data_t *d = section.get();
        pn_data_rewind(d);
        uint64_t code = 0;
        if (pn_data_next(d) && pn_data_type(d) == PN_DESCRIBED && pn_data_enter(d) &&
            pn_data_next(d) && pn_data_type(d) == PN_ULONG) {
            code = pn_data_get_ulong(d);
            pn_data_next(d);
        }
        if (code == DATA_SECTION || code == VALUE_SECTION || code == SEQUENCE_SECTION)
            *bodyStart = std::min(*bodyStart, at);
        if (code == DATA_SECTION && pn_data_type(d) == PN_BINARY) {
            pn_bytes_t part = pn_data_get_binary(d);
            body->append(part.start, part.size);
            *kind = BodyKind::DATA;
        } else if (code == VALUE_SECTION && pn_data_type(d) == PN_STRING) {
            pn_bytes_t text = pn_data_get_string(d);
            body->assign(text.start, text.size);
            *kind = BodyKind::STRING;
        } else if (code == VALUE_SECTION && pn_data_type(d) == PN_BINARY) {
            pn_bytes_t part = pn_data_get_binary(d);
            body->assign(part.start, part.size);
            *kind = BodyKind::BINARY;
        } else if (code == VALUE_SECTION || code == SEQUENCE_SECTION) {
            *problem = "the message body is an AMQP " +
                       std::string(code == VALUE_SECTION ? "value" : "sequence") +
                       " that is neither a string nor binary, so it has no bytes to write";
            return false;
        }
        at += static_cast<size_t>(used);
    }
    return true;
}

// Copies text into a fixed field: blanks after it for a character field.
void putChars(char *field, size_t width, const std::string &text)
{
    localqm::nameToField(text, field, width);
}

void putBytes(unsigned char *field, size_t width, const char *bytes, size_t length)
{
    memset(field, 0, width);
    memcpy(field, bytes, std::min(width, length));
}

// A message or correlation id of any AMQP type as the 24 bytes of MQ:
// binary as it is, a string's bytes, a UUID's 16 bytes, a number's 8 bytes
// most significant first; cut or padded with NULs.
void putIdentifier(pn_msgid_t id, unsigned char *field)
{
    memset(field, 0, 24);
    switch (id.type) {
    case PN_BINARY:
        putBytes(field, 24, id.u.as_bytes.start, id.u.as_bytes.size);
        break;
    case PN_STRING:
        putBytes(field, 24, id.u.as_bytes.start, id.u.as_bytes.size);
        break;
    case PN_UUID:
        putBytes(field, 24, id.u.as_uuid.bytes, 16);
        break;
    case PN_ULONG: {
        char big[8];
        for (int i = 0; i < 8; i++)
            big[i] = static_cast<char>(id.u.as_ulong >> (56 - 8 * i));
        putBytes(field, 24, big, 8);
        break;
    }
    default:
        break;
    }
}

// The queue name in an address made with the definition's template: what
// stands where {queue} does, when the rest matches; else the address.
std::string queueOfAddress(const std::string &address, const std::string &pattern)
{
    size_t at = pattern.find(amqp::QUEUE_PLACEHOLDER);
    if (at == std::string::npos)
        return address;
    std::string before = pattern.substr(0, at);
    std::string after = pattern.substr(at + strlen(amqp::QUEUE_PLACEHOLDER));
    if (after.find(amqp::QUEUE_PLACEHOLDER) == std::string::npos &&
        address.size() >= before.size() + after.size() &&
        address.compare(0, before.size(), before) == 0 &&
        address.compare(address.size() - after.size(), after.size(), after) == 0)
        return address.substr(before.size(), address.size() - before.size() - after.size());
    return address;
}

// Application properties of our own, by name.
bool findProperty(pn_data_t *properties, const char *name, pn_data_t **at)
{
    pn_data_rewind(properties);
    if (!pn_data_next(properties) || pn_data_type(properties) != PN_MAP)
        return false;
    pn_data_enter(properties);
    while (pn_data_next(properties)) {
        bool match = pn_data_type(properties) == PN_STRING &&
                     pn_data_get_string(properties).size == strlen(name) &&
                     memcmp(pn_data_get_string(properties).start, name, strlen(name)) == 0;
        if (!pn_data_next(properties))
            return false;
        if (match) {
            *at = properties;
            return true;
        }
    }
    return false;
}

bool propertyNumber(pn_data_t *properties, const char *name, MQLONG *value)
{
    pn_data_t *at = nullptr;
    if (!findProperty(properties, name, &at))
        return false;
    switch (pn_data_type(at)) {
    case PN_INT:
        *value = pn_data_get_int(at);
        return true;
    case PN_LONG:
        *value = static_cast<MQLONG>(pn_data_get_long(at));
        return true;
    case PN_UINT:
        *value = static_cast<MQLONG>(pn_data_get_uint(at));
        return true;
    default:
        return false;
    }
}

bool propertyText(pn_data_t *properties, const char *name, std::string *value)
{
    pn_data_t *at = nullptr;
    if (!findProperty(properties, name, &at) || pn_data_type(at) != PN_STRING)
        return false;
    pn_bytes_t text = pn_data_get_string(at);
    value->assign(text.start, text.size);
    return true;
}

bool propertyBytes(pn_data_t *properties, const char *name, std::string *value)
{
    pn_data_t *at = nullptr;
    if (!findProperty(properties, name, &at) || pn_data_type(at) != PN_BINARY)
        return false;
    pn_bytes_t bytes = pn_data_get_binary(at);
    value->assign(bytes.start, bytes.size);
    return true;
}

} // namespace

// Property names of the descriptor fields AMQP has no place for.
namespace property {
const char MSG_TYPE[] = "x-brenquil-msg-type";
const char FORMAT[] = "x-brenquil-format";
const char ENCODING[] = "x-brenquil-encoding";
const char CCSID[] = "x-brenquil-ccsid";
const char REPORT[] = "x-brenquil-report";
const char FEEDBACK[] = "x-brenquil-feedback";
const char USER_IDENTIFIER[] = "x-brenquil-user-identifier";
const char ACCOUNTING_TOKEN[] = "x-brenquil-accounting-token";
const char APPL_IDENTITY_DATA[] = "x-brenquil-appl-identity-data";
const char PUT_APPL_TYPE[] = "x-brenquil-put-appl-type";
const char PUT_APPL_NAME[] = "x-brenquil-put-appl-name";
const char PUT_DATE[] = "x-brenquil-put-date";
const char PUT_TIME[] = "x-brenquil-put-time";
const char APPL_ORIGIN_DATA[] = "x-brenquil-appl-origin-data";
const char REPLY_TO_Q_MGR[] = "x-brenquil-reply-to-q-mgr";
} // namespace property

bool decodeDelivery(const std::string &bytes, const amqp::Definition &definition, MQMD *md,
                    std::string *data, std::string *problem)
{
    BodyKind kind = BodyKind::NONE;
    size_t bodyStart = 0;
    data->clear();
    if (!extractBody(bytes, data, &kind, &bodyStart, problem))
        return false;
    Message message;
    // The body is already out: decode what comes before it.
    if (pn_message_decode(message.get(), bytes.data(), bodyStart) != 0) {
        *problem = "the message's header or properties cannot be decoded";
        return false;
    }
    pn_message_t *m = message.get();
    pn_data_t *properties = pn_message_properties(m);

    MQMD fresh = MQMD_DEFAULT;
    *md = fresh;
    md->Version = MQMD_VERSION_2;
    md->Persistence = pn_message_is_durable(m) ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    md->Priority = std::min<MQLONG>(pn_message_get_priority(m), 9);
    pn_millis_t ttl = pn_message_get_ttl(m);
    md->Expiry = ttl == 0 ? MQEI_UNLIMITED : static_cast<MQLONG>((ttl + 99) / 100);
    putIdentifier(pn_message_get_id(m), md->MsgId);
    putIdentifier(pn_message_get_correlation_id(m), md->CorrelId);
    md->BackoutCount = static_cast<MQLONG>(pn_message_get_delivery_count(m));

    const char *contentType = pn_message_get_content_type(m);
    std::string type = contentType != nullptr ? contentType : "";
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    // An AMQP string is UTF-8 text whatever the content type says.
    bool text = type.compare(0, 5, "text/") == 0 || kind == BodyKind::STRING;
    md->CodedCharSetId = definition.ccsid;
    if (kind == BodyKind::STRING || type.find("charset=utf-8") != std::string::npos)
        md->CodedCharSetId = 1208;
    memcpy(md->Format, text ? MQFMT_STRING : MQFMT_NONE, sizeof md->Format);

    const char *replyTo = pn_message_get_reply_to(m);
    if (replyTo != nullptr && replyTo[0] != '\0') {
        putChars(md->ReplyToQ, sizeof md->ReplyToQ, queueOfAddress(replyTo, definition.address));
        putChars(md->ReplyToQMgr, sizeof md->ReplyToQMgr, definition.name);
    }

    MQLONG number = 0;
    if (propertyNumber(properties, property::MSG_TYPE, &number))
        md->MsgType = number;
    else if (replyTo != nullptr && replyTo[0] != '\0')
        md->MsgType = MQMT_REQUEST;
    if (propertyNumber(properties, property::ENCODING, &number))
        md->Encoding = number;
    if (propertyNumber(properties, property::CCSID, &number))
        md->CodedCharSetId = number;
    if (propertyNumber(properties, property::REPORT, &number))
        md->Report = number;
    if (propertyNumber(properties, property::FEEDBACK, &number))
        md->Feedback = number;
    if (propertyNumber(properties, property::PUT_APPL_TYPE, &number))
        md->PutApplType = number;
    std::string value;
    if (propertyText(properties, property::FORMAT, &value))
        putChars(md->Format, sizeof md->Format, value);
    struct TextField {
        const char *name;
        char *field;
        size_t width;
    };
    const TextField texts[] = {
        {property::USER_IDENTIFIER, md->UserIdentifier, sizeof md->UserIdentifier},
        {property::APPL_IDENTITY_DATA, md->ApplIdentityData, sizeof md->ApplIdentityData},
        {property::PUT_APPL_NAME, md->PutApplName, sizeof md->PutApplName},
        {property::PUT_DATE, md->PutDate, sizeof md->PutDate},
        {property::PUT_TIME, md->PutTime, sizeof md->PutTime},
        {property::APPL_ORIGIN_DATA, md->ApplOriginData, sizeof md->ApplOriginData},
        {property::REPLY_TO_Q_MGR, md->ReplyToQMgr, sizeof md->ReplyToQMgr},
    };
    for (const TextField &field : texts) {
        if (propertyText(properties, field.name, &value))
            putChars(field.field, field.width, value);
    }
    if (propertyBytes(properties, property::ACCOUNTING_TOKEN, &value))
        putBytes(md->AccountingToken, sizeof md->AccountingToken, value.data(), value.size());
    // A message from another sender: its creation time stands for the
    // put time, in UTC as the put would have written it.
    pn_timestamp_t created = pn_message_get_creation_time(m);
    if (created > 0 && md->PutDate[0] == '\0') {
        time_t seconds = static_cast<time_t>(created / 1000);
        struct tm utc = {};
        gmtime_r(&seconds, &utc);
        char date[9];
        char clock[9];
        strftime(date, sizeof date, "%Y%m%d", &utc);
        snprintf(clock, sizeof clock, "%02d%02d%02d%02d", utc.tm_hour, utc.tm_min, utc.tm_sec,
                 static_cast<int>(created % 1000 / 10));
        memcpy(md->PutDate, date, 8);
        memcpy(md->PutTime, clock, 8);
    }
    return true;
}

} // namespace brokerqm
