#include "amqp/amqp_kind.h"

#include "amqp/definition.h"
#include "registry/registry.h"

namespace amqp {

namespace {

util::Status checkValues(const registry::Manager &manager)
{
    std::vector<BrenquilSetting> view = manager.settings.view();
    Definition definition;
    std::string problem;
    if (readDefinition(view.data(), view.size(), &definition, &problem))
        return util::Status();
    return util::Status(util::Status::DAMAGED, problem);
}

} // namespace

// The one place that says whether this installation has the AMQP side:
// where Qpid Proton was not there to build it, definitions are still read
// and listed, and the rest says why it cannot be had.
const registry::Kind AMQP_KIND = {
    "amqp",
    "broker definition",
    "broker definition",
    "broker definitions",
    definitionKeys,
    store::KeyRule::STRICT,
    true,
    nullptr,
    "libbrenquil-amqp.so.1",
#ifdef BRENQUIL_NO_AMQP
    "this installation was built without AMQP 1.0 support (Qpid Proton)",
#else
    nullptr,
#endif
    MQRC_CHANNEL_CONFIG_ERROR,
    checkValues,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace amqp
