// brenquil-qm's commands for broker definitions: the table's handlers for
// the amqp kind.
#ifndef BRENQUIL_QM_BROKER_COMMANDS_H
#define BRENQUIL_QM_BROKER_COMMANDS_H

#include "amqp/definition.h"
#include "qm/commands.h"
#include "registry/registry.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace brokerqm {

// The longest get --wait.
const long long MAX_WAIT_SECONDS = 86400;

// create --amqp, list NAME, alter and get.
int runCreate(qm::Invocation &invocation);
int runShow(qm::Invocation &invocation);
int runAlter(qm::Invocation &invocation);
int runGet(qm::Invocation &invocation);

// A broker definition's values, from the settings the registry read.
bool definitionOf(const store::Settings &settings, amqp::Definition *definition,
                  std::string *problem);

// list's line of a broker definition; problem: why the registry found it
// damaged, or empty.
void printListLine(const std::string &name, const registry::Manager &manager,
                   const std::string &problem, bool isDefault, bool json);

} // namespace brokerqm

#endif
