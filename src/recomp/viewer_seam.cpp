// The EFB-copy tracking's hook of the runtime core.
#include "recomp/viewer_seam.h"

#include <atomic>

namespace recomp {

namespace {
std::atomic<void (*)(u32, s32)> gEfb{nullptr};
} // namespace

void efbCpuWrite(u32 addr, s32 length) {
    if (length == 0) return;
    if (auto fn = gEfb.load()) fn(addr, length);
}
void setEfbCpuWriteHook(void (*fn)(u32 addr, s32 length)) { gEfb.store(fn); }

} // namespace recomp
