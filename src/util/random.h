// Random names for temporaries and tombstones.
#ifndef BRENQUIL_UTIL_RANDOM_H
#define BRENQUIL_UTIL_RANDOM_H

#include "util/status.h"

#include <cstddef>
#include <string>

namespace util {

// 2 * bytes lower-case hex digits from the kernel's random source (at
// most 32 bytes); a failure when the kernel gives none, never a name
// that others could foresee.
Status randomHex(size_t bytes, std::string *hex);

} // namespace util

#endif
