// The bounds every kind of manager here shares, named once.
#ifndef BRENQUIL_MQIRULES_LIMITS_H
#define BRENQUIL_MQIRULES_LIMITS_H

namespace mqirules {

// The longest message any manager here takes, and what a manager allows
// unless told less: no file longer than this is read as a message.
const long long LARGEST_MESSAGE_LENGTH = 104857600;
// What CodedCharSetId 0 stands for unless a manager says otherwise: UTF-8.
const long UTF8_CCSID = 1208;
// No wait or timeout a setting asks for is longer than an hour.
const long long LONGEST_TIMEOUT_MS = 3600000;
// The longest queue name an MQOD's ObjectString carries to a provider.
const long LONGEST_OBJECT_STRING = 1024;

} // namespace mqirules

#endif
