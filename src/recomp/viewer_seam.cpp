// The viewer and EFB-copy hooks of the runtime core.
#include "recomp/viewer_seam.h"

#include <atomic>

namespace recomp {

namespace {
std::atomic<bool (*)()> gIsOpen{nullptr};
std::atomic<void (*)(u32, s32)> gEfb{nullptr};
std::atomic<void (*)(bool)> gSetOpen{nullptr};
std::atomic<void (*)(Ctx&)> gGuestFrame{nullptr};
std::atomic<void (*)()> gDrawUi{nullptr};
} // namespace

namespace viewer {
bool isOpen() {
    auto fn = gIsOpen.load();
    return fn && fn();
}
void setIsOpenHook(bool (*fn)()) { gIsOpen.store(fn); }
void setHooks(const Hooks& hooks) {
    gSetOpen.store(hooks.setOpen);
    gGuestFrame.store(hooks.guestFrame);
    gDrawUi.store(hooks.drawUi);
}
void setOpen(bool open) {
    if (auto fn = gSetOpen.load()) fn(open);
}
void guestFrame(Ctx& c) {
    if (auto fn = gGuestFrame.load()) fn(c);
}
void drawUi() {
    if (auto fn = gDrawUi.load()) fn();
}
} // namespace viewer

void efbCpuWrite(u32 addr, s32 length) {
    if (length == 0) return;
    if (auto fn = gEfb.load()) fn(addr, length);
}
void setEfbCpuWriteHook(void (*fn)(u32 addr, s32 length)) { gEfb.store(fn); }

} // namespace recomp
