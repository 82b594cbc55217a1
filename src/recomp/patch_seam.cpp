// The second-quest flag's step as the frame end reaches it.
#include "recomp/patch_seam.h"

#include <atomic>

namespace recomp {

namespace {
std::atomic<void (*)()> gHiddenStep{nullptr};
} // namespace

void installHiddenFlagStep(void (*step)()) { gHiddenStep.store(step); }

void updateHiddenFlag() {
    if (auto step = gHiddenStep.load()) step();
}

} // namespace recomp
