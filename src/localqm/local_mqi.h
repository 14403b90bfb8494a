// The local queue manager's provider: the MQI calls served by the store.
#ifndef BRENQUIL_LOCALQM_LOCAL_MQI_H
#define BRENQUIL_LOCALQM_LOCAL_MQI_H

#include "mqirules/provider.h"

namespace localqm {
extern const BrenquilProvider LOCAL_PROVIDER;
}

#endif
