// The game patches' parts that the guest core calls, as the patches install them.
#include "recomp/core/patch_seam.h"

#include <atomic>

namespace recomp {

namespace {
std::atomic<void (*)()> gHiddenStep{nullptr};
std::atomic<bool (*)()> gSkipFrameEnd{nullptr};
std::atomic<double (*)()> gTimeFactor{nullptr};
} // namespace

void installHiddenFlagStep(void (*step)()) { gHiddenStep.store(step); }

void updateHiddenFlag() {
    if (auto step = gHiddenStep.load()) step();
}

void installSkipSeam(const SkipSeam& seam) {
    gSkipFrameEnd.store(seam.frameEnd);
    gTimeFactor.store(seam.timeFactor);
}

bool skipFrameEnd() {
    auto f = gSkipFrameEnd.load();
    return f && f();
}

double guestTimeFactor() {
    auto f = gTimeFactor.load();
    return f ? f() : 1.0;
}

} // namespace recomp
