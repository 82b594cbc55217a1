// The two-player queries, answering "off" until the co-op patches install theirs.
#include "recomp/coop_seam.h"

#include <atomic>

namespace recomp {

namespace {
// Forwards each two-player question to an installed function and gives a neutral answer while
// there is none: false, 0 or no action. Each pointer is atomic and is loaded once per call, so the
// pointer tested is the pointer called.
std::atomic<bool (*)()> gModeOn{nullptr};
std::atomic<bool (*)()> gActive{nullptr};
std::atomic<bool (*)()> gScanner{nullptr};
std::atomic<s32 (*)()> gShift{nullptr};
std::atomic<bool (*)()> gMirrored{nullptr};
std::atomic<void (*)(Ctx&, u32)> gMirrorCopy{nullptr};
} // namespace

// The pointers are stored one by one, not as a group. A null member turns its query back to "off".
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

void setCoopMirrorHooks(const CoopMirrorHooks& h) {
    gMirrored.store(h.mirroredViews);
    gMirrorCopy.store(h.deferredMirroredCopy);
}

bool coopMirroredViews() {
    auto fn = gMirrored.load();
    return fn && fn();
}
void makeDeferredMirroredCopy(Ctx& c, u32 view) {
    if (auto fn = gMirrorCopy.load()) fn(c, view);
}

} // namespace recomp
