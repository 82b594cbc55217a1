// What the runtime core and the developer tools ask of the model viewer and the EFB-copy tracking:
// whether the viewer is open, opening and closing it, its step inside the game's frame and its
// windows, and CPU reads of guest memory that EFB copies may lie in. Their owners install the
// functions; until then the viewer is closed, cannot open and the notices go nowhere.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

namespace viewer {
// True while the model viewer is open.
bool isOpen();
void setIsOpenHook(bool (*fn)());

struct Hooks {
    void (*setOpen)(bool open) = nullptr;
    void (*guestFrame)(Ctx& c) = nullptr; // game thread, inside the end-of-frame hook
    void (*drawUi)() = nullptr;           // main thread, each display frame
};
void setHooks(const Hooks& hooks);
void setOpen(bool open);
void guestFrame(Ctx& c);
void drawUi();
} // namespace viewer

// The CPU is about to read length bytes at addr (DCInvalidateRange); 0 does nothing.
void efbCpuWrite(u32 addr, s32 length);
void setEfbCpuWriteHook(void (*fn)(u32 addr, s32 length));

} // namespace recomp
