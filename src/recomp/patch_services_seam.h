// What the game patches ask of subsystems built apart from them: the enhanced-lighting draw class
// and the restored content's extra guest memory. Their owners install functions; until then the
// draw class is 0, extra guest memory comes from the restored content's region and a hero model is
// one with the early hero model's skeleton.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

struct PatchServices {
    u8 (*drawClass)() = nullptr;                          // 1 while the ghost layer is drawn
    u32 (*extraGuestMemory)(u32 size, u32 align) = nullptr; // zero-filled, never freed; 0 when full
    bool (*isTamroModel)(u32 model) = nullptr;            // the hero's 65-joint model in guest memory
};
void setPatchServices(const PatchServices& services);

u8 currentDrawClass();
// Zero-filled guest memory kept for the process; 0 when none is left.
u32 extraGuestMemory(u32 size, u32 align);
// Whether the model data at that address is the hero's model (its skeleton is the early model's).
bool isTamroModel(u32 model);

} // namespace recomp
