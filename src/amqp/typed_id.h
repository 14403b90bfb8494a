// An AMQP 1.0 message-id or correlation-id with its type, which the 24
// bytes of an MQMD field hold neither for every id nor with its type.
// Written TYPE:VALUE, as get --json shows one and put --correlation-id
// takes one back, so that a reply's correlation-id is its request's
// message-id as the requester sent it:
//
//   string:TEXT    its text, as it is (UTF-8)
//   uuid:HEX       its 16 bytes as 8-4-4-4-12 hex digits
//   ulong:DIGITS   0 to 18446744073709551615
//   binary:HEX     its bytes, two hex digits each (none for no bytes)
//
// A put gives a broker definition's MQPUT a typed correlation-id through
// MQPMO version 3's OriginalMsgHandle, a message handle of brenquil-qm's
// (mqirules/put_handles.h).  The AMQP provider sends it as the
// correlation-id, and gives back in CorrelId what get shows of it; the
// local queue manager, which has no place for it, refuses it (2173).
#ifndef BRENQUIL_AMQP_TYPED_ID_H
#define BRENQUIL_AMQP_TYPED_ID_H

#include "mqi/mqi.h"
#include "mqirules/provider.h"

#include <string>

namespace amqp {

// An interoperable id: this, then the 48 hex digits of the field.
const char *const ID_PREFIX = "ID:";

enum class IdType { STRING = 1, UUID, ULONG, BINARY };

struct TypedId {
    IdType type = IdType::STRING;
    // The text; the uuid's 16 bytes; the ulong's 8, most significant
    // first; the binary's.
    std::string bytes;
};

// Whether text is an id written with its type (never 48 hex digits).
bool isTypedIdText(const std::string &text);
// *problem says what is wrong with text.
bool parseTypedId(const std::string &text, TypedId *id, std::string *problem);
std::string typedIdText(const TypedId &id);

// The 24 bytes of an MQMD field for an id: those of an interoperable
// "ID:" and 48 hex digits, else a string's, a uuid's or a binary's bytes
// or a ulong's decimal digits, cut or padded with zeros to 24.
void idToField(const TypedId &id, MQBYTE *field);

// The typed correlation-id of a put's additions, if any (*given):
// MQRC_NONE, or MQRC_PMO_ERROR for one of no type of an id or of bytes
// that its type does not hold, MQRC_OPTIONS_ERROR beside
// MQPMO_NEW_CORREL_ID.
MQLONG typedCorrelationOf(const MQPMO &pmo, const BrenquilPutAdditions *additions, TypedId *id,
                          bool *given);

} // namespace amqp

#endif
