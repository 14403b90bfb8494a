/*
 * Converts a priority and arrival number to a message file's name and back, the parser refusing
 * whatever strays from the fixed-width form.
 */
#include "localqm/message_name.h"

#include <cstdio>

namespace localqm {

namespace {

const char MESSAGE_SUFFIX[] = ".msg";

} // namespace

std::string messageName(int priority, unsigned long long arrival)
{
    char name[48];
    // Priority 7, arrival 42 gives 2-00000000000000000042.msg; a priority outside 0 to 9 would
    // give a name that does not parse.
    snprintf(name, sizeof name, "%d-%020llu%s", 9 - priority, arrival, MESSAGE_SUFFIX);
    return name;
}

bool parseMessageName(const std::string &text, int *priority, unsigned long long *arrival)
{
    // The length goes first: compare throws when 22 is past the end.
    if (text.size() < MESSAGE_NAME_LENGTH || text.compare(22, 4, MESSAGE_SUFFIX) != 0 ||
        text[0] < '0' || text[0] > '9' || text[1] != '-')
        return false;
    unsigned long long value = 0;
    for (size_t i = 2; i < 22; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        // Tested before multiplying, so value stays below 10^19 and cannot wrap 64 bits.
        if (value >= ARRIVAL_LIMIT)
            return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (value == 0 || value >= ARRIVAL_LIMIT)
        return false;
    *priority = 9 - (text[0] - '0');
    *arrival = value;
    return true;
}

bool isMessageName(const std::string &name)
{
    int priority;
    unsigned long long arrival;
    // The parser ignores trailing characters, hence the exact length here.
    return name.size() == MESSAGE_NAME_LENGTH && parseMessageName(name, &priority, &arrival);
}

} // namespace localqm
