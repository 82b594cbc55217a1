// The game-patch hooks the runtime core calls: the patches' own functions unless a test installed others.
#include "recomp/patch_seam.h"

#include "recomp/cutscene_skip.h"

#include <atomic>

namespace recomp {

namespace {
// Each one atomic: the retrace and timer threads read the factor while patches install.
std::atomic<bool (*)()> gSkip{nullptr};
std::atomic<void (*)()> gHidden{nullptr};
std::atomic<double (*)()> gFactor{nullptr};
// The second-quest flag's own step, which installs itself (the runtime core links without it in the
// race-test programs).
std::atomic<void (*)()> gHiddenOwn{nullptr};
} // namespace

void installHiddenFlagStep(void (*step)()) { gHiddenOwn.store(step); }

void setPatchHooks(const PatchHooks& hooks) {
    gSkip.store(hooks.skipRetrace);
    gHidden.store(hooks.updateHiddenFlag);
    gFactor.store(hooks.fastForwardFactor);
}

bool skipRetrace() {
    auto fn = gSkip.load();
    return fn ? fn() : skip::retrace();
}

void updateHiddenFlag() {
    if (auto fn = gHidden.load())
        fn();
    else if (auto own = gHiddenOwn.load())
        own();
}

double fastForwardFactor() {
    auto fn = gFactor.load();
    return fn ? fn() : skip::fastForwardFactor();
}

} // namespace recomp
