// MQOPEN, MQPUT and MQCLOSE as the MQI defines them, once for every kind of
// manager: each argument checked, the object handles kept, a message's
// defaults, ids and context filled and its output fields handed back; the
// provider (provider.h) is asked only what its kind decides.  A call that
// fails changes nothing and leaves why in the connection's last failure.
#ifndef BRENQUIL_MQIRULES_MQI_CALLS_H
#define BRENQUIL_MQIRULES_MQI_CALLS_H

#include "mqi/mqi.h"
#include "mqirules/provider.h"
#include "util/status.h"

#include <string>
#include <vector>

namespace mqirules {

struct OpenQueue {
    void *state = nullptr; // the provider's; null once closed
    std::string name;
    std::string owner;    // the manager that holds it
    bool ownName = false; // the provider's own name, which no MQI name field holds
};

// A connection through a provider, and what is open on it.
struct Connection {
    const BrenquilProvider *provider = nullptr;
    void *state = nullptr;
    std::string managerName; // the manager connected to
    // Object handle N is queues[N - 1]; handles are never given again.
    std::vector<OpenQueue> queues;
};

void openQueue(Connection &connection, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj,
               PMQLONG pCompCode, PMQLONG pReason, util::Status *failure);
void putMessage(Connection &connection, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
                MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason,
                util::Status *failure);
void closeQueue(Connection &connection, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode,
                PMQLONG pReason, util::Status *failure);
// Closes every queue still open, then ends the connection.
void disconnect(Connection &connection);

} // namespace mqirules

#endif
