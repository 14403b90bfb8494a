#include "amqp/delivery_mapping.h"

#include "amqp/message_map.h"
#include "mqirules/limits.h"
#include "mqirules/names.h"
#include "mqirules/put_time.h"

#include <proton/message.h>

#include <cstring>

namespace amqp {

namespace {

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

// The queue name in an address made with the definition's template: what
// stands where {queue} does, when the rest matches; else the address.
std::string queueOfAddress(const std::string &address, const std::string &pattern)
{
    size_t at = pattern.find(QUEUE_PLACEHOLDER);
    if (at == std::string::npos)
        return address;
    std::string before = pattern.substr(0, at);
    std::string after = pattern.substr(at + strlen(QUEUE_PLACEHOLDER));
    if (after.find(QUEUE_PLACEHOLDER) == std::string::npos &&
        address.size() >= before.size() + after.size() &&
        address.compare(0, before.size(), before) == 0 &&
        address.compare(address.size() - after.size(), after.size(), after) == 0)
        return address.substr(before.size(), address.size() - before.size() - after.size());
    return address;
}

} // namespace

bool isEncodedBody(BodyShape shape)
{
    return shape == BodyShape::VALUE || shape == BodyShape::SEQUENCE;
}

bool describeDelivery(const std::string &head, BodyShape shape, const Definition &definition,
                      MQMD *md, BeyondDescriptor *beyond, std::string *problem)
{
    Message message;
    // A message may be its body alone, and Proton decodes no empty head.
    if (message.get() == nullptr ||
        (!head.empty() && pn_message_decode(message.get(), head.data(), head.size()) != 0)) {
        *problem = "the message's header or properties cannot be decoded";
        return false;
    }
    pn_message_t *m = message.get();
    messageToDescriptor(m, md, beyond);

    // What a message of another sender leaves open.  An AMQP string is
    // UTF-8 text whatever its content type says; an encoded body is that
    // whatever its properties say.
    if (shape == BodyShape::STRING) {
        memcpy(md->Format, MQFMT_STRING, sizeof md->Format);
        md->CodedCharSetId = mqirules::UTF8_CCSID;
    } else if (isEncodedBody(shape)) {
        memcpy(md->Format, AMQP_BODY_FORMAT, sizeof md->Format);
    }
    if (md->CodedCharSetId == MQCCSI_Q_MGR)
        md->CodedCharSetId = definition.ccsid;
    const char *replyTo = pn_message_get_reply_to(m);
    if (replyTo != nullptr && replyTo[0] != '\0') {
        // A bare reply-to address was set through the address template.
        std::string field = fieldText(md->ReplyToQ, sizeof md->ReplyToQ);
        if (field == std::string(replyTo).substr(0, sizeof md->ReplyToQ)) {
            mqirules::nameToField(aliasOf(definition, queueOfAddress(replyTo, definition.address)),
                                  md->ReplyToQ, sizeof md->ReplyToQ);
        }
        if (md->ReplyToQMgr[0] == '\0')
            mqirules::nameToField(definition.name, md->ReplyToQMgr, sizeof md->ReplyToQMgr);
    }
    // Its creation time stands for the put time, in UTC as a put writes it,
    // where PutDate holds it: beyond 9999, or in microseconds as some
    // senders write it, both stay blank, as for a message without one.
    pn_timestamp_t created = pn_message_get_creation_time(m);
    if (created > 0 && md->PutDate[0] == '\0')
        mqirules::setPutTime(md, created);
    return true;
}

} // namespace amqp
