// How a message descriptor travels in an AMQP 1.0 message, both ways.
//
//   MsgId            message-id, 24 bytes binary
//   CorrelId         correlation-id, 24 bytes binary, absent when MQCI_NONE
//   ReplyToQ         reply-to, through the definition's address template
//   Persistence      header durable
//   Priority         header priority
//   Expiry           header ttl = Expiry x 100 ms, absent when unlimited
//   Format, CCSID    content-type: text/plain; charset=utf-8 for MQSTR in 1208,
//                    else application/octet-stream
//   put date, time   also creation-time
//   the rest         application properties named PROPERTY_PREFIX + field name
//                    (MsgType, Format, Encoding, CodedCharSetId, Report,
//                    Feedback, ReplyToQ, ReplyToQMgr, UserIdentifier,
//                    AccountingToken, ApplIdentityData, PutApplType,
//                    PutApplName, PutDate, PutTime, ApplOriginData)
//
// Text fields travel without their padding blanks; reading pads them again.
#ifndef BRENQUIL_AMQP_MESSAGE_MAP_H
#define BRENQUIL_AMQP_MESSAGE_MAP_H

#include "mqi/mqi.h"

#include <proton/message.h>
#include <string>
#include <vector>

namespace amqp {

const char *const PROPERTY_PREFIX = "brenquil.";
const char *const TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";
const char *const BINARY_CONTENT_TYPE = "application/octet-stream";
// AMQP's priority when a message carries none.
const int AMQP_DEFAULT_PRIORITY = 4;

// Fills message from md, whose Priority, Persistence and CodedCharSetId
// are already resolved (no "as queue definition" values left).
// replyToAddress is the broker address of md->ReplyToQ, or empty.
void descriptorToMessage(const MQMD &md, const std::string &replyToAddress, pn_message_t *message);

// The message's sections before its body, then the head of one data
// section of bodyLength bytes: the body itself follows on the wire.
bool encodeMessageHead(pn_message_t *message, size_t bodyLength, std::vector<char> *head);

// A descriptor (version 2) rebuilt from a message, with MQMD_DEFAULT
// values wherever the message says nothing.
void messageToDescriptor(pn_message_t *message, MQMD *md);

// Text of a fixed field without trailing blanks and NULs.
std::string fieldText(const char *field, size_t width);

} // namespace amqp

#endif
