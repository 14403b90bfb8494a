// The text of a message in UTF-8, for browse --data text: converted from
// the character set its CodedCharSetId names, by glibc's iconv.  The
// CCSIDs converted are the rows of charsets.cpp (UTF-8, ASCII, the
// ISO 8859 and Windows Latin sets, the DOS code pages 437 and 850, and the
// EBCDIC code pages 37, 273, 277, 278, 280, 284, 285, 297, 500, 871 and
// 1047); any other is refused rather than shown as the wrong characters.
#ifndef BRENQUIL_QM_CHARSETS_H
#define BRENQUIL_QM_CHARSETS_H

#include "mqi/mqi.h"

#include <string>

namespace qm {

// False, with *problem, for a CCSID of no row, or bytes that are not text
// of its character set.  UTF-8 (UTF8_CCSID) comes back as it is, valid or not.
bool textOf(MQLONG ccsid, const std::string &data, std::string *utf8, std::string *problem);

} // namespace qm

#endif
