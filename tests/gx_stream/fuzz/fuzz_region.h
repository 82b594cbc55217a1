// The registered memory of the GX fuzzers: a fixed address so that inputs can point into it, followed
// by an inaccessible page so that any read past it crashes.
#pragma once

#include <cstdint>

namespace gxfuzz {

inline constexpr uint64_t kRegionAddress = 0x200000000000ull;
inline constexpr uint64_t kRegionSize = 64 * 1024;

} // namespace gxfuzz
