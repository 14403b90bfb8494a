// A kind of queue manager, as one row: everything the registry, the MQI
// dispatch and brenquil-qm need to know of it.  Each kind's own folder
// provides its row, and the list of kinds (kinds/kinds.cpp) names them
// all; the registry itself names no kind.
#ifndef BRENQUIL_REGISTRY_KIND_H
#define BRENQUIL_REGISTRY_KIND_H

#include "mqi/mqi.h"
#include "mqirules/provider.h"
#include "store/files.h"
#include "store/settings.h"
#include "util/status.h"

#include <vector>

namespace registry {

struct Manager;

struct Kind {
    const char *type; // what qmgr.conf's type= says
    // What people call one: "broker definition" as a message begins it,
    // "local queue manager" where the kinds are told apart, and many.
    const char *title;
    const char *noun;
    const char *plural;
    // Every key its qmgr.conf may hold, ending with a null.
    const char *const *(*keys)();
    store::KeyRule rule;
    // Refused when group or others may change its qmgr.conf (whoever can
    // change a broker definition can send its password elsewhere), and
    // never shared with a group.
    bool privateSettings;
    // The provider of its connections: built into the MQI library, or a
    // library beside it, named here and never by a config.
    const BrenquilProvider *builtIn;
    const char *providerFile;
    // Why this installation cannot serve it, or null: connections and the
    // commands that need the provider say so, the rest work.
    const char *unavailable;
    // What MQCONN gives for one whose qmgr.conf is damaged.
    MQLONG damagedReason;
    // Its settings' values, checked as the registry opens one: DAMAGED,
    // naming the key and the rule, for a value it cannot use.
    util::Status (*checkValues)(const Manager &manager);
    // What its folder holds besides qmgr.conf, made as it is created; null
    // for nothing.
    util::Status (*makeFolder)(int folderFd, const store::Access &access);
    // Whether a deletion may begin (force given or not); null for always.
    util::Status (*mayDelete)(const Manager &manager, bool force);
    // Once a deletion has begun, before the folder goes: *removed counts
    // the messages that go with it; null for nothing.
    void (*beforeRemoval)(const Manager &manager, long long *removed);
};

// Every kind, in the order of the list; the first is what a qmgr.conf
// without a type line is (every store wrote local managers so).
const std::vector<const Kind *> &allKinds();
// Null for a type no row has.
const Kind *findKind(const std::string &type);

} // namespace registry

#endif
