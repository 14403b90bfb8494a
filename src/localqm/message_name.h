// The names of message files in a queue's msg/ folder:
//
//   <9 - priority>-<arrival, 20 digits>.msg
//
// so that the names sort into delivery order: priority, then arrival.
// Within each priority the arrivals count up from 1.
#ifndef BRENQUIL_LOCALQM_MESSAGE_NAME_H
#define BRENQUIL_LOCALQM_MESSAGE_NAME_H

#include <cstddef>
#include <string>

namespace localqm {

const int PRIORITIES = 10;
// Arrival numbers stay far below the 20 digits of a name: a name above
// this is damaged, never a reason to wrap.
const unsigned long long ARRIVAL_LIMIT = 1000000000000000000ull;
const size_t MESSAGE_NAME_LENGTH = 1 + 1 + 20 + 4;

std::string messageName(int priority, unsigned long long arrival);
// The first MESSAGE_NAME_LENGTH characters of text as a message name.
bool parseMessageName(const std::string &text, int *priority, unsigned long long *arrival);
// A whole name.
bool isMessageName(const std::string &name);

} // namespace localqm

#endif
