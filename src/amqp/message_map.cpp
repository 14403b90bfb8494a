#include "amqp/message_map.h"

#include <proton/codec.h>

#include <cstring>
#include <ctime>

namespace amqp {

namespace {

void putInt(pn_data_t *map, const char *field, MQLONG value)
{
    std::string key = std::string(PROPERTY_PREFIX) + field;
    pn_data_put_string(map, pn_bytes(key.size(), key.data()));
    pn_data_put_int(map, value);
}

void putText(pn_data_t *map, const char *field, const char *text, size_t width)
{
    std::string key = std::string(PROPERTY_PREFIX) + field;
    std::string value = fieldText(text, width);
    pn_data_put_string(map, pn_bytes(key.size(), key.data()));
    pn_data_put_string(map, pn_bytes(value.size(), value.data()));
}

void putBytes(pn_data_t *map, const char *field, const MQBYTE *bytes, size_t width)
{
    std::string key = std::string(PROPERTY_PREFIX) + field;
    pn_data_put_string(map, pn_bytes(key.size(), key.data()));
    pn_data_put_binary(map, pn_bytes(width, reinterpret_cast<const char *>(bytes)));
}

void toField(const std::string &text, char *field, size_t width)
{
    for (size_t i = 0; i < width; i++)
        field[i] = i < text.size() ? text[i] : ' ';
}

bool isNone(const MQBYTE *id, size_t width)
{
    for (size_t i = 0; i < width; i++) {
        if (id[i] != 0)
            return false;
    }
    return true;
}

// An identifier of any AMQP type as the bytes of a 24-byte field.
void idToField(pn_msgid_t id, MQBYTE *field)
{
    memset(field, 0, MQ_MSG_ID_LENGTH);
    pn_bytes_t bytes = {0, nullptr};
    std::string text;
    switch (id.type) {
    case PN_BINARY:
    case PN_STRING:
    case PN_SYMBOL:
        bytes = id.u.as_bytes;
        break;
    case PN_UUID:
        bytes = pn_bytes(sizeof id.u.as_uuid.bytes, id.u.as_uuid.bytes);
        break;
    case PN_ULONG:
        text = std::to_string(id.u.as_ulong);
        bytes = pn_bytes(text.size(), text.data());
        break;
    default:
        return;
    }
    memcpy(field, bytes.start, bytes.size < MQ_MSG_ID_LENGTH ? bytes.size : MQ_MSG_ID_LENGTH);
}

bool digits(const char *text, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

int number(const char *text, size_t count)
{
    int value = 0;
    for (size_t i = 0; i < count; i++)
        value = value * 10 + (text[i] - '0');
    return value;
}

// PutDate and PutTime (UTC, hundredths) as milliseconds since the epoch;
// 0 when they hold no date.
pn_timestamp_t putTimestamp(const MQMD &md)
{
    if (!digits(md.PutDate, 8) || !digits(md.PutTime, 8))
        return 0;
    struct tm utc {};
    utc.tm_year = number(md.PutDate, 4) - 1900;
    utc.tm_mon = number(md.PutDate + 4, 2) - 1;
    utc.tm_mday = number(md.PutDate + 6, 2);
    utc.tm_hour = number(md.PutTime, 2);
    utc.tm_min = number(md.PutTime + 2, 2);
    utc.tm_sec = number(md.PutTime + 4, 2);
    time_t seconds = timegm(&utc);
    if (seconds < 0)
        return 0;
    return static_cast<pn_timestamp_t>(seconds) * 1000 +
           static_cast<pn_timestamp_t>(number(md.PutTime + 6, 2)) * 10;
}

} // namespace

std::string fieldText(const char *field, size_t width)
{
    size_t length = strnlen(field, width);
    while (length > 0 && field[length - 1] == ' ')
        length--;
    return std::string(field, length);
}

void descriptorToMessage(const MQMD &md, const std::string &replyToAddress, pn_message_t *message)
{
    pn_msgid_t id;
    id.type = PN_BINARY;
    id.u.as_bytes = pn_bytes(MQ_MSG_ID_LENGTH, reinterpret_cast<const char *>(md.MsgId));
    pn_message_set_id(message, id);
    if (!isNone(md.CorrelId, MQ_CORREL_ID_LENGTH)) {
        pn_msgid_t correl;
        correl.type = PN_BINARY;
        correl.u.as_bytes =
            pn_bytes(MQ_CORREL_ID_LENGTH, reinterpret_cast<const char *>(md.CorrelId));
        pn_message_set_correlation_id(message, correl);
    }
    if (!replyToAddress.empty())
        pn_message_set_reply_to(message, replyToAddress.c_str());
    pn_message_set_durable(message, md.Persistence == MQPER_PERSISTENT);
    pn_message_set_priority(message, static_cast<uint8_t>(md.Priority));
    if (md.Expiry > 0)
        pn_message_set_ttl(message, static_cast<pn_millis_t>(md.Expiry) * 100u);
    bool text = memcmp(md.Format, MQFMT_STRING, MQ_FORMAT_LENGTH) == 0 && md.CodedCharSetId == 1208;
    pn_message_set_content_type(message, text ? TEXT_CONTENT_TYPE : BINARY_CONTENT_TYPE);
    pn_message_set_creation_time(message, putTimestamp(md));

    pn_data_t *properties = pn_message_properties(message);
    pn_data_clear(properties);
    pn_data_put_map(properties);
    pn_data_enter(properties);
    putInt(properties, "MsgType", md.MsgType);
    putText(properties, "Format", md.Format, MQ_FORMAT_LENGTH);
    putInt(properties, "Encoding", md.Encoding);
    putInt(properties, "CodedCharSetId", md.CodedCharSetId);
    putInt(properties, "Report", md.Report);
    putInt(properties, "Feedback", md.Feedback);
    putText(properties, "ReplyToQ", md.ReplyToQ, sizeof md.ReplyToQ);
    putText(properties, "ReplyToQMgr", md.ReplyToQMgr, sizeof md.ReplyToQMgr);
    putText(properties, "UserIdentifier", md.UserIdentifier, sizeof md.UserIdentifier);
    putBytes(properties, "AccountingToken", md.AccountingToken, sizeof md.AccountingToken);
    putText(properties, "ApplIdentityData", md.ApplIdentityData, sizeof md.ApplIdentityData);
    putInt(properties, "PutApplType", md.PutApplType);
    putText(properties, "PutApplName", md.PutApplName, sizeof md.PutApplName);
    putText(properties, "PutDate", md.PutDate, sizeof md.PutDate);
    putText(properties, "PutTime", md.PutTime, sizeof md.PutTime);
    putText(properties, "ApplOriginData", md.ApplOriginData, sizeof md.ApplOriginData);
    pn_data_exit(properties);
}

bool encodeMessageHead(pn_message_t *message, size_t bodyLength, std::vector<char> *head)
{
    // No body in the message itself: the data section is framed below.
    pn_data_clear(pn_message_body(message));
    head->resize(1024);
    for (;;) {
        size_t size = head->size();
        int result = pn_message_encode(message, head->data(), &size);
        if (result == 0) {
            head->resize(size);
            break;
        }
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
    head->insert(head->end(), section, section + sizeof section);
    return true;
}

void messageToDescriptor(pn_message_t *message, MQMD *md)
{
    *md = MQMD_DEFAULT;
    md->Version = MQMD_VERSION_2;
    idToField(pn_message_get_id(message), md->MsgId);
    idToField(pn_message_get_correlation_id(message), md->CorrelId);
    md->Persistence = pn_message_is_durable(message) ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    md->Priority = pn_message_get_priority(message);
    if (md->Priority > 9)
        md->Priority = 9;
    pn_millis_t ttl = pn_message_get_ttl(message);
    if (ttl > 0) {
        pn_millis_t tenths = (ttl + 99) / 100;
        md->Expiry = tenths > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<MQLONG>(tenths);
    }
    md->BackoutCount = static_cast<MQLONG>(pn_message_get_delivery_count(message) & 0x7FFFFFFF);
    const char *contentType = pn_message_get_content_type(message);
    if (contentType != nullptr && strncmp(contentType, "text/", 5) == 0) {
        memcpy(md->Format, MQFMT_STRING, MQ_FORMAT_LENGTH);
        md->CodedCharSetId = 1208;
    }
    const char *replyTo = pn_message_get_reply_to(message);
    if (replyTo != nullptr)
        toField(replyTo, md->ReplyToQ, sizeof md->ReplyToQ);

    pn_data_t *properties = pn_message_properties(message);
    pn_data_rewind(properties);
    if (!pn_data_next(properties) || pn_data_type(properties) != PN_MAP)
        return;
    size_t prefixLength = strlen(PROPERTY_PREFIX);
    pn_data_enter(properties);
    while (pn_data_next(properties)) {
        std::string key;
        if (pn_data_type(properties) == PN_STRING) {
            pn_bytes_t bytes = pn_data_get_string(properties);
            key.assign(bytes.start, bytes.size);
        }
        if (!pn_data_next(properties))
            break;
        if (key.compare(0, prefixLength, PROPERTY_PREFIX) != 0)
            continue;
        std::string field = key.substr(prefixLength);
        pn_type_t type = pn_data_type(properties);
        if (type == PN_INT) {
            MQLONG value = pn_data_get_int(properties);
            struct {
                const char *name;
                MQLONG *field;
            } numbers[] = {{"MsgType", &md->MsgType},
                           {"Encoding", &md->Encoding},
                           {"CodedCharSetId", &md->CodedCharSetId},
                           {"Report", &md->Report},
                           {"Feedback", &md->Feedback},
                           {"PutApplType", &md->PutApplType}};
            for (const auto &number : numbers) {
                if (field == number.name)
                    *number.field = value;
            }
        } else if (type == PN_STRING) {
            pn_bytes_t bytes = pn_data_get_string(properties);
            std::string value(bytes.start, bytes.size);
            struct {
                const char *name;
                char *field;
                size_t width;
            } texts[] = {{"Format", md->Format, sizeof md->Format},
                         {"ReplyToQ", md->ReplyToQ, sizeof md->ReplyToQ},
                         {"ReplyToQMgr", md->ReplyToQMgr, sizeof md->ReplyToQMgr},
                         {"UserIdentifier", md->UserIdentifier, sizeof md->UserIdentifier},
                         {"ApplIdentityData", md->ApplIdentityData, sizeof md->ApplIdentityData},
                         {"PutApplName", md->PutApplName, sizeof md->PutApplName},
                         {"PutDate", md->PutDate, sizeof md->PutDate},
                         {"PutTime", md->PutTime, sizeof md->PutTime},
                         {"ApplOriginData", md->ApplOriginData, sizeof md->ApplOriginData}};
            for (const auto &text : texts) {
                if (field == text.name)
                    toField(value, text.field, text.width);
            }
        } else if (type == PN_BINARY && field == "AccountingToken") {
            pn_bytes_t bytes = pn_data_get_binary(properties);
            memset(md->AccountingToken, 0, sizeof md->AccountingToken);
            memcpy(md->AccountingToken, bytes.start,
                   bytes.size < sizeof md->AccountingToken ? bytes.size
                                                           : sizeof md->AccountingToken);
        }
    }
    pn_data_exit(properties);
}

} // namespace amqp
