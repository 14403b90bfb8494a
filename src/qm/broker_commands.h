// brenquil-qm's commands for broker definitions: the table's handlers for
// the amqp kind.  What needs the AMQP client goes through the plugin
// (broker_plugin.h); the rest reads and writes definitions alone.
#ifndef BRENQUIL_QM_BROKER_COMMANDS_H
#define BRENQUIL_QM_BROKER_COMMANDS_H

#include "amqp/definition.h"
#include "qm/commands.h"
#include "registry/registry.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace qm {

// The longest get --wait.
const long long MAX_WAIT_SECONDS = 86400;

// create --amqp, list NAME, alter; get (broker_get.cpp).
int runBrokerCreate(Invocation &invocation);
int runBrokerShow(Invocation &invocation);
int runBrokerAlter(Invocation &invocation);
int runBrokerGet(Invocation &invocation);

// A broker definition's values, from the settings the registry read.
bool brokerDefinitionOf(const store::Settings &settings, amqp::Definition *definition,
                        std::string *problem);
// The same of the manager the registry opened; reports and fails when its
// values are damaged.
bool loadBrokerDefinition(const registry::Manager &manager, amqp::Definition *definition,
                          int *status);

// list's line of a broker definition; problem: why the registry found it
// damaged, or empty.
void printBrokerListLine(const std::string &name, const registry::Manager &manager,
                         const std::string &problem, bool isDefault, bool json);

} // namespace qm

#endif
