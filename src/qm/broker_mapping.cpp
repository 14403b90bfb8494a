#include "broker_mapping.h"

#include "message_map.h"
#include "names.h"

#include <proton/codec.h>
#include <proton/message.h>

#include <algorithm>
#include <cstdio>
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
            localqm::nameToField(queueOfAddress(replyTo, definition.address), md->ReplyToQ,
                                 sizeof md->ReplyToQ);
        }
        if (md->ReplyToQMgr[0] == '\0')
            localqm::nameToField(definition.name, md->ReplyToQMgr, sizeof md->ReplyToQMgr);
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
