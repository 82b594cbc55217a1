// Allocation tracking by call site behind the program's global operator new and delete.
#pragma once

#include <cstddef>
#include <cstdint>

namespace port {

// malloc (size 0 raised to 1), recorded when tracking is on; one atomic load when it is off.
void* trackedMalloc(size_t size);
void trackedFree(void* block);
void* trackedAlignedMalloc(size_t size, size_t alignment);
void trackedAlignedFree(void* block);

// Decides tracking from TK_MEM_TRACK at the first call; true when it is on.
bool memoryTrackingMode();
// Logs what tracking records; once, after the graphics layer has started.
void startMemoryTracking();

// Records a live block under the caller's call site (skips the recorder and the allocation function).
void recordAllocation(void* block, size_t size);
// Forgets a recorded block; unknown blocks are ignored.
void recordFree(void* block);
// The block table slot a block address hashes to.
uint32_t pointerSlot(const void* block);
// The call-site index of a stack (0 when the table is full).
uint32_t findCallSite(void* const* frames, int count, uint32_t hash);

// "[mem] tracked ..." and, from the second report on, the call sites that grew most.
void trackedAllocationReport();

namespace testing {
// Forgets the tracking decision, so the next allocation reads TK_MEM_TRACK again.
void resetTrackingDecision();
// Turns tracking on (allocating the tables) or off, whatever the environment said.
bool forceMemoryTracking(bool on);
// Empties both tables and forgets the baseline.
void clearTrackedTables();
// The recorded size and site of a block; false when it is not recorded.
bool trackedBlock(const void* block, uint64_t& size, uint32_t& site);
// Live entries, and the sums over all call sites of live bytes and live counts.
void trackedTotals(uint64_t& entries, int64_t& bytes, int64_t& count);
} // namespace testing

} // namespace port
