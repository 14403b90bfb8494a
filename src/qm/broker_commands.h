// brenquil-qm's sub-commands on broker definitions.  The command table
// hands a command here first; what is not for a broker goes on to the
// local queue manager's commands.
#ifndef BRENQUIL_QM_BROKER_COMMANDS_H
#define BRENQUIL_QM_BROKER_COMMANDS_H

#include "amqp/definition.h"
#include "localqm/registry.h"
#include "mqi/mqi.h"

#include <string>
#include <vector>

namespace brokerqm {

// The descriptor as one JSON line, as browse --json prints it.
using DescriptorJson = std::string (*)(const MQMD &md, const std::string &data);

// Runs create --amqp, and list, get and browse when NAME is a broker
// definition; returns false for anything else.
bool runCommand(const std::string &command, const std::vector<std::string> &args,
                DescriptorJson descriptorJson, int *status);

// A broker definition's values, from the settings the registry read.
bool definitionOf(const localqm::Settings &settings, amqp::Definition *definition,
                  std::string *problem);

// list's line of a broker definition; problem: why the registry found it
// damaged, or empty.
void printListLine(const std::string &name, const localqm::Manager &manager,
                   const std::string &problem);

} // namespace brokerqm

#endif
