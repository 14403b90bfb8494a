// Every kind of queue manager this MQI library knows, one row each from
// the kind's own folder: the only place that names them all.  A new kind
// is its folder (its row and provider) and a line here.
#include "amqp/amqp_kind.h"
#include "localqm/local_kind.h"
#include "registry/kind.h"

namespace registry {

const std::vector<const Kind *> &allKinds()
{
    static const std::vector<const Kind *> kinds = {&localqm::LOCAL_KIND, &amqp::AMQP_KIND};
    return kinds;
}

} // namespace registry
