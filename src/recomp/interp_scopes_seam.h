// What the game patches' HUD, 2D and model-draw hooks open for frame interpolation around the
// game's own drawing: locked sections, text groups, group owners and draw-identity tag scopes.
// Interpolation installs its functions (capture state and marks come from its GxCapture); until
// then no frame is captured and every call does nothing.
#pragma once

#include "recomp/ctx.h"

namespace recomp::interp {

struct TextScopeHooks {
    int (*textboxLockMode)() = nullptr;        // 0 off, 1 lock, 2 blend as one layout
    bool (*textboxJustChanged)() = nullptr;    // the text box content changed in the last two frames
    void (*beginLocked)() = nullptr;           // draws until endLocked are presented as captured
    void (*endLocked)() = nullptr;
    void (*beginTextGroup)(int id, bool flag) = nullptr;
    void (*reopenTextGroup)(int id) = nullptr;
    void (*endTextGroup)() = nullptr;
    void (*pushGroupOwner)(int id) = nullptr;
    void (*popGroupOwner)() = nullptr;
    void (*pushScope)(int kind, u32 object, u32 site, u32 extra) = nullptr;
    void (*popScope)() = nullptr;
};
void setTextScopeHooks(const TextScopeHooks& hooks);
const TextScopeHooks& textScopeHooks();

} // namespace recomp::interp
