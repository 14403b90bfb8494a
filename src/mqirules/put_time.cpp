/*
 * Converts between milliseconds since the epoch and the sixteen digits of a descriptor's PutDate
 * and PutTime. Both directions work in UTC and keep hundredths, so a time that is set and read
 * back loses its last millisecond digit.
 */
#include "mqirules/put_time.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace mqirules {

namespace {

// 9999-12-31 23:59:59.999 UTC, the last time a PutDate holds.
const int64_t LAST_PUT_TIME_MS = 253402300799999;

bool digits(const char *text, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// The caller checks with digits() first; other characters would give a meaningless value.
int number(const char *text, size_t count)
{
    int value = 0;
    for (size_t i = 0; i < count; i++)
        value = value * 10 + (text[i] - '0');
    return value;
}

} // namespace

bool setPutTime(MQMD *md, int64_t msSinceEpoch)
{
    if (msSinceEpoch < 0 || msSinceEpoch > LAST_PUT_TIME_MS)
        return false;
    // 1234 ms is second 1 and hundredth 23, stamped "1970010100000123"; putTimeOf reads it back as
    // 1230.
    time_t seconds = static_cast<time_t>(msSinceEpoch / 1000);
    struct tm utc = {};
    char stamp[17];
    // Exactly 16 characters must come out, as the copies below take 8 and 8. The descriptor is
    // touched only after this.
    if (gmtime_r(&seconds, &utc) == nullptr ||
        snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%02d", utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                 static_cast<int>(msSinceEpoch % 1000 / 10)) != 16)
        return false;
    memcpy(md->PutDate, stamp, sizeof md->PutDate);
    memcpy(md->PutTime, stamp + 8, sizeof md->PutTime);
    return true;
}

int64_t putTimeOf(const MQMD &md)
{
    if (!digits(md.PutDate, 8) || !digits(md.PutTime, 8))
        return 0;
    struct tm utc {};
    utc.tm_year = number(md.PutDate, 4) - 1900;
    utc.tm_mon = number(md.PutDate + 4, 2) - 1;
    utc.tm_mday = number(md.PutDate + 6, 2);
    utc.tm_hour = number(md.PutTime, 2);
    utc.tm_min = number(md.PutTime + 2, 2);
    utc.tm_sec = number(md.PutTime + 4, 2);
    // timegm takes the fields as UTC, where mktime would apply the local zone.
    time_t seconds = timegm(&utc);
    if (seconds < 0)
        return 0;
    return static_cast<int64_t>(seconds) * 1000 +
           static_cast<int64_t>(number(md.PutTime + 6, 2)) * 10;
}

} // namespace mqirules
