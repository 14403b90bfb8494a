#include "qm/broker_plugin.h"

#include "amqp/amqp_kind.h"
#include "dispatch/provider_library.h"
#include "mqirules/reasons.h"

#include <dlfcn.h>
#include <string>

namespace qm {

util::Status brokerCommands(const BrenquilBrokerCommands **commands)
{
    static const BrenquilBrokerCommands *loaded = nullptr;
    if (loaded != nullptr) {
        *commands = loaded;
        return util::Status();
    }
    const registry::Kind &kind = amqp::AMQP_KIND;
    void *library = nullptr;
    util::Status opened = mqidispatch::providerLibrary(kind, &library);
    if (opened != util::Status::OK)
        return opened;
    auto entry = reinterpret_cast<BrenquilBrokerCommandsEntry>(
        dlsym(library, BRENQUIL_BROKER_COMMANDS_ENTRY));
    const BrenquilBrokerCommands *table = entry != nullptr ? entry() : nullptr;
    if (table == nullptr || table->version != BRENQUIL_BROKER_COMMANDS_VERSION) {
        std::string what = table == nullptr
                               ? std::string("exports no ") + BRENQUIL_BROKER_COMMANDS_ENTRY
                               : "is of broker commands version " + std::to_string(table->version) +
                                     ", not " + std::to_string(BRENQUIL_BROKER_COMMANDS_VERSION);
        return util::Status(util::Status::UNSUPPORTED,
                            std::string("the provider library ") + kind.providerFile + " " + what)
            .withReason(MQRC_Q_MGR_NOT_AVAILABLE);
    }
    loaded = table;
    *commands = table;
    return util::Status();
}

} // namespace qm
