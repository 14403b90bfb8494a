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
// MQPMO version 3's OriginalMsgHandle.  This MQI has no MQCRTMH: the handle
// is the address of a PutIds that lives through the call.  The AMQP
// provider sends it as the correlation-id, and gives back in CorrelId what
// get shows of it; the local queue manager, which has no place for it,
// refuses a put with any handle (2173).
#ifndef BRENQUIL_AMQP_TYPED_ID_H
#define BRENQUIL_AMQP_TYPED_ID_H

#include "mqi/mqi.h"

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

// What OriginalMsgHandle points at.
const char *const PUT_IDS_STRUC_ID = "BQID";
const MQLONG PUT_IDS_VERSION_1 = 1;
struct PutIds {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG CorrelIdType; // an IdType; 0: the MQMD's CorrelId, as the message form says
    MQLONG CorrelIdLength;
    const MQBYTE *CorrelId;
};

// ids for a put whose correlation-id is id (which must outlive the put),
// and the handle that gives them.
void putIdsOf(const TypedId &id, PutIds *ids);
MQHMSG handleOf(const PutIds *ids);

// The typed correlation-id of a put's options, if any (*given): MQRC_NONE,
// or MQRC_PMO_ERROR for a handle to no PutIds of a known version and type,
// MQRC_OPTIONS_ERROR beside MQPMO_NEW_CORREL_ID.
MQLONG typedCorrelationOf(const MQPMO *pmo, TypedId *id, bool *given);

} // namespace amqp

#endif
