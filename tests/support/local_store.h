// The local store by root path, for tests that set it up or look inside.
#ifndef BRENQUIL_TESTS_LOCAL_STORE_H
#define BRENQUIL_TESTS_LOCAL_STORE_H

#include "localqm/layout.h"
#include "localqm/local_kind.h"
#include "localqm/queue.h"

#include <string>

util::Status createManagerAt(const std::string &root, const localqm::ManagerConfig &config,
                             bool makeDefault = false);
util::Status defineQueueAt(const std::string &root, const std::string &manager,
                           const localqm::QueueConfig &config);
util::Status openManagerAt(const std::string &root, const std::string &manager,
                           registry::Manager *opened);
util::Status openQueueAt(const std::string &root, const std::string &manager,
                         const std::string &queue, localqm::Queue *opened);
std::string messagePath(const std::string &queueFolder, const std::string &name);
// The name of priority 0's message of that arrival in msg/, as the store
// names it.
std::string arrival(unsigned long long number);
// A message file of md and data, as a put without extras writes it.
std::string messageFileOf(const MQMD &md, const std::string &data);

#endif
