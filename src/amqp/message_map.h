// How a message descriptor travels in an AMQP 1.0 message, both ways, in
// the definition's message form (definition.h):
//
//                    interoperable (new definitions)   original (earlier ones)
//   MsgId            message-id, the string "ID:" and  message-id, 24 bytes
//                    its 48 hex digits                 binary
//   CorrelId         correlation-id, as MsgId; absent when MQCI_NONE; a
//                    put's typed correlation-id (typed_id.h) as it is
//   ReplyToQ         reply-to, through the definition's address template
//   Persistence      header durable
//   Priority         header priority
//   Expiry           header ttl = Expiry x 100 ms, absent when unlimited
//   Format, CCSID    content-type text/plain; charset=NAME for MQSTR in a
//                    CCSID of charsets.h, else application/octet-stream
//   put date, time   also creation-time
//   put --content-type  content-type, in place of the one above
//   the rest         application properties, each field by its name:
//                    brenquil_NAME                     brenquil.NAME
//                    (MsgType, Format, Encoding, CodedCharSetId, Report,
//                    Feedback, ReplyToQ, ReplyToQMgr, UserIdentifier,
//                    AccountingToken, ApplIdentityData, PutApplType,
//                    PutApplName, PutDate, PutTime, ApplOriginData)
//   AccountingToken  its 64 hex digits, a string       32 bytes binary
//
// A put's own properties (mqirules/properties.h) follow the fields'
// among the application properties, a string as a string, an integer as a
// long, a boolean as a boolean; get shows every application property of
// another name with its type, and the content-type and subject.
//
// The interoperable form survives a copy by the common clients: an id
// copied into a reply's correlation-id stays the same string (a binary id
// of 24 bytes comes back from some as a UUID of 16), and its properties are
// identifiers of types that JMS-style consumers read.  Reading takes both
// forms, whatever the definition says.
//
// Text fields travel without their padding blanks; reading pads them again.
#ifndef BRENQUIL_AMQP_MESSAGE_MAP_H
#define BRENQUIL_AMQP_MESSAGE_MAP_H

#include "amqp/definition.h"
#include "amqp/typed_id.h"
#include "mqi/mqi.h"
#include "mqirules/properties.h"

#include <proton/message.h>
#include <string>
#include <vector>

namespace amqp {

const char *const PROPERTY_PREFIX = mqirules::FIELD_PROPERTY_PREFIXES[0];
const char *const ORIGINAL_PROPERTY_PREFIX = mqirules::FIELD_PROPERTY_PREFIXES[1];
const char *const BINARY_CONTENT_TYPE = "application/octet-stream";
// AMQP's priority when a message carries none.
const int AMQP_DEFAULT_PRIORITY = 4;

// Fills message from md, whose Priority, Persistence and CodedCharSetId
// are already resolved (no "as queue definition" values left).
// replyToAddress is the broker address of md->ReplyToQ, or empty;
// correlationId, when given, is the correlation-id in place of CorrelId's;
// extras, when given, the put's own properties and content type.
void descriptorToMessage(const MQMD &md, const std::string &replyToAddress, MessageForm form,
                         pn_message_t *message, const TypedId *correlationId = nullptr,
                         const mqirules::MessageExtras *extras = nullptr);

// The message's sections before its body, then the head of one data
// section of bodyLength bytes: the body itself follows on the wire.
bool encodeMessageHead(pn_message_t *message, size_t bodyLength, std::vector<char> *head);

// What a message says that its descriptor cannot hold.
struct BeyondDescriptor {
    std::string messageId;     // its message-id with its type (typed_id.h), "" for none
    std::string correlationId; // likewise
    std::string charset;       // a charset that charsets.h does not know
    // Its content-type as it came, and its application properties but the
    // descriptor's fields, in the order they came (a name given again
    // after its first is left out).
    mqirules::MessageExtras extras;
    std::string subject;
};

// A descriptor (version 2) rebuilt from a message, with MQMD_DEFAULT
// values wherever the message says nothing: a text content type of an
// unknown charset leaves CodedCharSetId at MQCCSI_Q_MGR.
void messageToDescriptor(pn_message_t *message, MQMD *md, BeyondDescriptor *beyond);

// Text of a fixed field without trailing blanks and NULs.
std::string fieldText(const char *field, size_t width);

} // namespace amqp

#endif
