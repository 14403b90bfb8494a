// The plugin's second table (qm_interface.h): what brenquil-qm's broker
// commands do with the client, behind the library that links it.
#include "amqp/client.h"
#include "amqp/definition.h"
#include "amqp/qm_interface.h"
#include "amqp/receive.h"
#include "mqirules/failure.h"

#include <string>

namespace {

// Fills *why with problem; returns the interface's -1.
int refused(const std::string &problem, BrenquilFailure *why)
{
    mqirules::toFailure(util::Status(util::Status::INVALID, problem), why);
    return -1;
}

int getFromBroker(const BrenquilSetting *settings, size_t settingCount,
                  const BrenquilGetRequest *request, const BrenquilGetSink *sink,
                  long long *delivered, BrenquilFailure *failure, MQLONG *reason)
{
    *delivered = 0;
    *reason = MQRC_NONE;
    amqp::Definition definition;
    std::string problem;
    util::Status failed;
    if (!amqp::readDefinition(settings, settingCount, &definition, &problem)) {
        failed = util::Status(util::Status::DAMAGED, "qmgr.conf is damaged: " + problem);
    } else {
        int received = amqp::receive(definition, *request, *sink, delivered, &failed);
        if (received != BRENQUIL_GET_FAILED)
            return received;
    }
    // The reason only where the failure has one: the words are said with it.
    mqirules::toFailure(failed, failure);
    *reason = failed.reason();
    return BRENQUIL_GET_FAILED;
}

int checkTrustFile(const char *path, BrenquilFailure *why)
{
    std::string problem;
    return amqp::isTrustFile(path, &problem) ? 0 : refused(problem, why);
}

int checkClientIdentity(const char *certificate, const char *key, BrenquilFailure *why)
{
    std::string problem;
    return amqp::isClientIdentity(certificate, key, &problem) ? 0 : refused(problem, why);
}

const BrenquilBrokerCommands BROKER_COMMANDS = {BRENQUIL_BROKER_COMMANDS_VERSION, getFromBroker,
                                                checkTrustFile, checkClientIdentity};

} // namespace

extern "C" __attribute__((visibility("default"))) const BrenquilBrokerCommands *
brenquil_broker_commands()
{
    return &BROKER_COMMANDS;
}
