// A message's put time, as its descriptor holds it: PutDate YYYYMMDD and
// PutTime HHMMSSTH (hundredths), both in UTC.
#ifndef BRENQUIL_MQIRULES_PUT_TIME_H
#define BRENQUIL_MQIRULES_PUT_TIME_H

#include "mqi/mqi.h"

#include <cstdint>

namespace mqirules {

// False, and the fields left as they are, for a time before 1970 or
// after 9999-12-31 23:59:59.99, which PutDate cannot hold.
bool setPutTime(MQMD *md, int64_t msSinceEpoch);
// Milliseconds since the epoch, to the hundredth; 0 where the fields hold
// no time from 1970 on.
int64_t putTimeOf(const MQMD &md);

} // namespace mqirules

#endif
