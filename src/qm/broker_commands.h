// brenquil-qm's sub-commands on broker definitions.  The command table
// hands a command here first; what is not for a broker goes on to the
// local queue manager's commands.
#ifndef BRENQUIL_QM_BROKER_COMMANDS_H
#define BRENQUIL_QM_BROKER_COMMANDS_H

#include "mqi/mqi.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace brokerqm {

// Prints the descriptor as one JSON line, as browse --json does.
using DescriptorJson = void (*)(FILE *out, const MQMD &md, size_t dataLength);

// Runs create --amqp, and delete, list, get and browse when NAME is a
// broker definition; returns false for anything else.
bool runCommand(const std::string &command, const std::vector<std::string> &args,
                DescriptorJson descriptorJson, int *status);

// For list: the broker definitions' names (broker_definition.h), and the
// line of one.
std::vector<std::string> definitionNames(const std::string &root);
bool printListLine(const std::string &root, const std::string &name);

// For the commands of local managers only: says so and sets *status when
// name is a broker definition.
bool refuseBroker(const std::string &name, int *status);

} // namespace brokerqm

#endif
