// The host memory that stream commands may point into: the guest window and the host's own arenas.
#pragma once

#include <cstdint>

namespace easel::gx {

/// Registers [base, base + size) (at most 32 ranges). Any thread; normally at start-up.
void register_host_range(const void* base, uint64_t size);
/// Forgets the range that starts at base.
void unregister_host_range(const void* base);
/// Forgets every range.
void clear_host_ranges();
/// True when [address, address + size) lies inside one registered range (size 0 counts as 1).
bool host_range_contains(uint64_t address, uint64_t size);
/// Bytes readable from address to the end of the range that holds it; 0 when none does.
uint64_t host_range_readable(uint64_t address);

} // namespace easel::gx
