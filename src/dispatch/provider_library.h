// The library of a kind's provider (registry::Kind::providerFile), as the
// dispatch loads it for MQCONN: for brenquil-qm too, whose broker commands
// reach the AMQP client through a second table of the same library
// (amqp/qm_interface.h), so that both say alike why it cannot be had.
#ifndef BRENQUIL_DISPATCH_PROVIDER_LIBRARY_H
#define BRENQUIL_DISPATCH_PROVIDER_LIBRARY_H

#include "registry/kind.h"
#include "util/status.h"

namespace mqidispatch {

// Loaded once and kept; UNSUPPORTED with 2059 MQRC_Q_MGR_NOT_AVAILABLE
// where the kind is not built, or the library cannot be loaded (every
// place tried, with dlerror()'s words).
util::Status providerLibrary(const registry::Kind &kind, void **library);

} // namespace mqidispatch

#endif
