// The two-player queries, answering "off" until the co-op patches install theirs.
#include "recomp/coop_seam.h"

#include <atomic>

namespace recomp {

namespace {
std::atomic<bool (*)()> gModeOn{nullptr};
std::atomic<bool (*)()> gActive{nullptr};
std::atomic<bool (*)()> gScanner{nullptr};
std::atomic<s32 (*)()> gShift{nullptr};
} // namespace

void setCoopQueries(const CoopQueries& q) {
    gModeOn.store(q.modeOn);
    gActive.store(q.active);
    gScanner.store(q.scannerViewActive);
    gShift.store(q.hudShiftX);
}

bool coopModeOn() {
    auto fn = gModeOn.load();
    return fn && fn();
}
bool coopActive() {
    auto fn = gActive.load();
    return fn && fn();
}
bool coopScannerViewActive() {
    auto fn = gScanner.load();
    return fn && fn();
}
s32 coopHudShiftX() {
    auto fn = gShift.load();
    return fn ? fn() : 0;
}

} // namespace recomp
