// What every provider checks and fills in the same way: the arguments an
// MQOPEN and an MQPUT are refused for, and the identity and context a put
// gives a message.
#ifndef BRENQUIL_MQIRULES_CALL_RULES_H
#define BRENQUIL_MQIRULES_CALL_RULES_H

#include "mqi/mqi.h"

#include <cstddef>
#include <string>

namespace mqirules {

void setResult(PMQLONG compCode, PMQLONG reason, MQLONG cc, MQLONG rc);
void fail(PMQLONG compCode, PMQLONG reason, MQLONG rc);

// The reason an open for output is refused for, or MQRC_NONE; on success
// the queue's name and the manager's (empty when not given).  *ownName:
// the name came in MQOD version 4's ObjectString (ObjectName blank), as a
// provider's own name, unchecked here; *problem says what is wrong with it.
MQLONG openProblem(PMQVOID pObjDesc, MQLONG Options, const MQHOBJ *pHobj, std::string *queueName,
                   bool *ownName, std::string *managerName, bool *managerGiven,
                   std::string *problem);

// The reason a put is refused for before any queue is looked at, or
// MQRC_NONE; on success the reply-to queue's name (empty when none).
MQLONG putProblem(PMQVOID pMsgDesc, PMQVOID pPutMsgOpts, MQLONG BufferLength, PMQVOID pBuffer,
                  std::string *replyTo);

size_t messageDescriptorLength(MQLONG version);

// Unique over processes and time; kind tells the providers' ids apart.
void newMessageId(MQBYTE *id, char kind);
// The identity and origin context of a put by this process.
void setDefaultContext(MQMD *md);

} // namespace mqirules

#endif
