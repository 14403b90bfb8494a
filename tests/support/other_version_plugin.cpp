// A library in the AMQP plugin's place whose broker commands table is of
// another version, and which has no provider: both are refused, saying so.
#include "amqp/qm_interface.h"

extern "C" __attribute__((visibility("default"))) const BrenquilBrokerCommands *
brenquil_broker_commands()
{
    static const BrenquilBrokerCommands other = {BRENQUIL_BROKER_COMMANDS_VERSION + 1, nullptr,
                                                 nullptr, nullptr};
    return &other;
}
