// Random names for temporaries and tombstones.
#ifndef BRENQUIL_UTIL_RANDOM_H
#define BRENQUIL_UTIL_RANDOM_H

#include <cstddef>
#include <string>

namespace util {

// 2 * bytes lower-case hex digits from the kernel's random source (at
// most 32 bytes).
std::string randomHex(size_t bytes);

} // namespace util

#endif
