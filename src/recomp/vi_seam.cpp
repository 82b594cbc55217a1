// The VI hooks of the runtime core.
#include "recomp/vi_seam.h"

#include "recomp/release.h"

#include <atomic>

namespace recomp {

namespace {
// Atomic, so a hook can be installed on one thread while another calls it.
std::atomic<ViRegisterReadFn> gViRead{nullptr};
std::atomic<RetraceCountFn> gRetrace{nullptr};
} // namespace

void setViRegisterReadHook(ViRegisterReadFn fn) { gViRead.store(fn); }
void setRetraceCountHook(RetraceCountFn fn) { gRetrace.store(fn); }

u32 viRegisterReadHooked(u32 addr, int size) {
    // Loaded once, so the null test and the call use the same pointer even if the hook is replaced
    // in between.
    ViRegisterReadFn fn = gViRead.load();
    return fn ? fn(addr, size) : 0;
}

std::optional<u32> viMessageObject() { return tryReleaseAddress(kViMessageObjectUs); }

u32 retraceCountHooked() {
    RetraceCountFn fn = gRetrace.load();
    // A 0 here does not tell a missing hook from a hook that returned 0.
    return fn ? fn() : 0;
}

} // namespace recomp
