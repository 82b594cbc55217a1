// Counts the allocations and frees made through operator new and delete on the calling thread, for checks
// that a path allocates nothing. A program that uses this gets its global operator new and delete from it.
#pragma once

#include <cstdint>

namespace tktest {

// Calls of operator new and delete (of a non-null pointer) on this thread so far.
uint64_t threadAllocations();

} // namespace tktest
