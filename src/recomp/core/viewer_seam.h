// Kept for the ThreadSanitizer test programs: they link the runtime core without the viewer or frame dumps.
// What the runtime core and the developer tools ask of the model viewer and the EFB-copy tracking:
// whether the viewer is open, opening and closing it, its step inside the game's frame and its
// window (the last two are the viewer's own, src/recomp/viewer/), and CPU reads of guest memory that
// EFB copies may lie in, whose owner installs the function.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

namespace viewer {
// True while the model viewer is open.
bool isOpen();
// Opens or closes it; models, camera and options stay as they are.
void setOpen(bool open);
// Game thread, inside the end-of-frame hook.
void guestFrame(Ctx& c);
// Main thread, each display frame inside the menu's ImGui frame.
void drawUi();
} // namespace viewer

// The CPU is about to read length bytes at addr (DCInvalidateRange); 0 does nothing.
void efbCpuWrite(u32 addr, s32 length);
void setEfbCpuWriteHook(void (*fn)(u32 addr, s32 length));

} // namespace recomp
