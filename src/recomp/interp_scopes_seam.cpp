// The interpolation scopes the patches open, empty until interpolation installs them.
#include "recomp/interp_scopes_seam.h"

namespace recomp::interp {

namespace {
// Installed before the guest starts; guest threads read it without a lock.
TextScopeHooks gHooks;
} // namespace

void setTextScopeHooks(const TextScopeHooks& hooks) { gHooks = hooks; }
const TextScopeHooks& textScopeHooks() { return gHooks; }

} // namespace recomp::interp
