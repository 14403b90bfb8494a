#include "qm/broker_mapping.h"

#include "amqp/message_map.h"
#include "mqirules/names.h"

#include <proton/codec.h>
#include <proton/message.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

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

struct Piece {
    size_t offset;
    size_t length;
};

// Walks the sections with the library's decoder (the message decoder
// keeps only the last of several data sections) and notes where the body's
// bytes lie in the message, so that they can be moved together in place
// rather than copied again.  *bodyStart: where the first body section
// begins, so the rest can be decoded without the body.
bool locateBody(const std::string &bytes, std::vector<Piece> *pieces, BodyKind *kind,
                size_t *bodyStart, std::string *problem)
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
        size_t end = at + static_cast<size_t>(used);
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
        pn_type_t type = pn_data_type(d);
        bool bytesBody = (code == DATA_SECTION && type == PN_BINARY) ||
                         (code == VALUE_SECTION && (type == PN_STRING || type == PN_BINARY));
        if (bytesBody) {
            pn_bytes_t part = type == PN_STRING ? pn_data_get_string(d) : pn_data_get_binary(d);
            // A binary or string value ends its section: its bytes are the
            // section's last ones, as the check confirms.
            if (part.size > end - at ||
                memcmp(bytes.data() + end - part.size, part.start, part.size) != 0) {
                *problem = "the message body cannot be located";
                return false;
            }
            if (code == VALUE_SECTION)
                pieces->clear();
            pieces->push_back({end - part.size, part.size});
            *kind = code == DATA_SECTION ? BodyKind::DATA
                    : type == PN_STRING  ? BodyKind::STRING
                                         : BodyKind::BINARY;
        } else if (code == VALUE_SECTION || code == SEQUENCE_SECTION) {
            *problem = "the message body is an AMQP " +
                       std::string(code == VALUE_SECTION ? "value" : "sequence") +
                       " that is neither a string nor binary, so it has no bytes to write";
            return false;
        }
        at = end;
    }
    return true;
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

} // namespace

bool decodeDelivery(std::string *bytes, const amqp::Definition &definition, MQMD *md,
                    std::string *problem)
{
    BodyKind kind = BodyKind::NONE;
    size_t bodyStart = 0;
    std::vector<Piece> pieces;
    if (!locateBody(*bytes, &pieces, &kind, &bodyStart, problem))
        return false;
    Message message;
    // What comes before the body, before the body moves over it.
    if (pn_message_decode(message.get(), bytes->data(), bodyStart) != 0) {
        *problem = "the message's header or properties cannot be decoded";
        return false;
    }
    // Each piece lies after where it goes, so it moves down in place.
    size_t length = 0;
    for (const Piece &piece : pieces) {
        memmove(&(*bytes)[length], bytes->data() + piece.offset, piece.length);
        length += piece.length;
    }
    bytes->resize(length);
    pn_message_t *m = message.get();
    amqp::messageToDescriptor(m, md);

    // What a message of another sender leaves open.  An AMQP string is
    // UTF-8 text whatever its content type says.
    if (kind == BodyKind::STRING) {
        memcpy(md->Format, MQFMT_STRING, sizeof md->Format);
        md->CodedCharSetId = 1208;
    }
    if (md->CodedCharSetId == MQCCSI_Q_MGR)
        md->CodedCharSetId = definition.ccsid;
    const char *replyTo = pn_message_get_reply_to(m);
    if (replyTo != nullptr && replyTo[0] != '\0') {
        // A bare reply-to address was set through the address template.
        std::string field = amqp::fieldText(md->ReplyToQ, sizeof md->ReplyToQ);
        if (field == std::string(replyTo).substr(0, sizeof md->ReplyToQ)) {
            mqirules::nameToField(queueOfAddress(replyTo, definition.address), md->ReplyToQ,
                                  sizeof md->ReplyToQ);
        }
        if (md->ReplyToQMgr[0] == '\0')
            mqirules::nameToField(definition.name, md->ReplyToQMgr, sizeof md->ReplyToQMgr);
    }
    // Its creation time stands for the put time, in UTC as a put writes it.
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
