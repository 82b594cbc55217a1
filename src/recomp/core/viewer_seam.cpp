// The model viewer's open switch and the EFB-copy tracking's hook of the runtime core.
#include "recomp/core/viewer_seam.h"

#include <atomic>

namespace recomp {

namespace {
std::atomic<void (*)(u32, s32)> gEfb{nullptr};
std::atomic<bool> gViewerOpen{false};
} // namespace

namespace viewer {
bool isOpen() { return gViewerOpen.load(); }
void setOpen(bool open) { gViewerOpen.store(open); }
} // namespace viewer

void efbCpuWrite(u32 addr, s32 length) {
    if (length == 0) return;
    if (auto fn = gEfb.load()) fn(addr, length);
}
void setEfbCpuWriteHook(void (*fn)(u32 addr, s32 length)) { gEfb.store(fn); }

} // namespace recomp
