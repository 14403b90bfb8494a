// The character sets a text message names in its content type
// ("text/plain; charset=iso-8859-1"), as the CCSIDs of a descriptor: one
// table, read both ways.
#ifndef BRENQUIL_AMQP_CHARSETS_H
#define BRENQUIL_AMQP_CHARSETS_H

#include "mqi/mqi.h"

#include <string>

namespace amqp {

// The charset name a put writes for ccsid; null when the table has none
// (the data then goes as bytes).
const char *charsetOfCcsid(MQLONG ccsid);
// The CCSID of a charset name (any case, its usual aliases too); 0 when
// the table has none.
MQLONG ccsidOfCharset(const std::string &name);

// The charset parameter of a content type, in lower case without quotes;
// empty when it has none.
std::string charsetOfContentType(const std::string &contentType);
// Whether a content type is of text (text/...).
bool isTextContentType(const std::string &contentType);

} // namespace amqp

#endif
