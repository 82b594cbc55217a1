// The developer tools' warp queue as the game patches reach it.
#include "recomp/patches/warp_seam.h"

#include "recomp/patches/room_swap.h"

#include <atomic>

namespace recomp {

namespace {
std::atomic<void (*)(u32, u32)> gWarpQueue{nullptr};
} // namespace

void setWarpQueue(void (*queue)(u32, u32)) { gWarpQueue.store(queue); }

void requestWarp(u32 map, u32 appearPoint) {
    if (auto q = gWarpQueue.load()) q(map, appearPoint);
    else roomVisitWarpStarted();
}

} // namespace recomp
