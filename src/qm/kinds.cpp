// brenquil-qm's part of each kind's row: what it runs for each command
// that kind serves.  The kinds themselves, and what the MQI library knows
// of them, are the registry's (kinds/kinds.cpp).
#include "amqp/amqp_kind.h"
#include "amqp/definition.h"
#include "localqm/local_kind.h"
#include "qm/broker_commands.h"
#include "qm/qm.h"

namespace qm {

const std::vector<KindCommands> &kindCommands()
{
    static const std::vector<KindCommands> rows = {
        {&localqm::LOCAL_KIND,
         {{"create", runCreate},
          {"delete", runDelete},
          {"default", runDefault},
          {"start", runStart},
          {"stop", runStop},
          {"define", runDefine},
          {"alter", runAlter},
          {"list", runListQueues},
          {"depth", runDepth},
          {"put", runPut},
          {"browse", runBrowse},
          {"get", runGet},
          {"clear", runClear}},
         printLocalListLine,
         false},
        {&amqp::AMQP_KIND,
         {{"create", runBrokerCreate, true},
          {"delete", runDelete},
          {"default", runDefault},
          {"list", runBrokerShow},
          {"alter", runBrokerAlter},
          {"put", runPut, true},
          {"get", runBrokerGet, true}},
         printBrokerListLine,
         true,
         // A broker's queues have its own names: put and get reach them
         // in MQOD's object string.
         amqp::isValidBrokerQueueName,
         amqp::BROKER_QUEUE_NAME_RULE},
    };
    return rows;
}

} // namespace qm
