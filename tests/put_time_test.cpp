// PutDate and PutTime to and from a time, at the bounds the fields hold.
#include "mqirules/put_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The fields are fixed character arrays with no terminator, so their lengths come from sizeof.
std::string fieldsOf(const MQMD &md)
{
    return std::string(md.PutDate, sizeof md.PutDate) + " " +
           std::string(md.PutTime, sizeof md.PutTime);
}

TEST(PutTime, WritesWhatTheFieldsHoldAndNothingBeyond)
{
    // Time fields read as hours, minutes, seconds and hundredths: 1999 ms is one second and 99
    // hundredths, hence 00000199.
    const struct {
        int64_t ms;
        bool held;
        std::string fields; // as written, or as left
    } cases[] = {
        {0, true, "19700101 00000000"},
        {1, true, "19700101 00000000"},    // hundredths: a millisecond is lost
        {1999, true, "19700101 00000199"}, // cut, not rounded
        {951782400000, true, "20000229 00000000"},
        {253402300799999, true, "99991231 23595999"},
        {253402300800000, false, "xxxxxxxx xxxxxxxx"}, // year 10000
        {-1, false, "xxxxxxxx xxxxxxxx"},
    };
    for (const auto &c : cases) {
        MQMD md = {};
        // The filler shows that a refused time leaves both fields untouched, as the two false rows
        // expect.
        memset(md.PutDate, 'x', sizeof md.PutDate);
        memset(md.PutTime, 'x', sizeof md.PutTime);
        EXPECT_EQ(mqirules::setPutTime(&md, c.ms), c.held) << c.ms;
        EXPECT_EQ(fieldsOf(md), c.fields) << c.ms;
    }
}

TEST(PutTime, ReadsBackToTheHundredth)
{
    // Only multiples of ten milliseconds can come back unchanged, because the last digit is not
    // stored: 1990 survives, where 1999 would return as 1990.
    for (int64_t ms :
         {int64_t{0}, int64_t{1990}, int64_t{951782400120}, int64_t{253402300799990}}) {
        MQMD md = {};
        ASSERT_TRUE(mqirules::setPutTime(&md, ms));
        EXPECT_EQ(mqirules::putTimeOf(md), ms);
    }
    const struct {
        const char *date;
        const char *time;
    } none[] = {{"        ", "        "}, {"2000010 ", "00000000"}, {"20000101", "0000000x"}};
    for (const auto &n : none) {
        MQMD md = {};
        memcpy(md.PutDate, n.date, sizeof md.PutDate);
        memcpy(md.PutTime, n.time, sizeof md.PutTime);
        // Zero means no readable time, whether the fields are blank or one character is not a
        // digit. The epoch itself also reads as 0, so a caller cannot tell the two apart.
        EXPECT_EQ(mqirules::putTimeOf(md), 0) << n.date << " " << n.time;
    }
}

} // namespace
