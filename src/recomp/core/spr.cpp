// Special-purpose registers that translated code does not keep in Ctx: one
// array shared by every guest context, read back as written.
#include "recomp/ctx.h"

namespace recomp {

namespace {
u32 s_spr[1024];
}

u32 Ctx::mfspr(u32 spr) { return s_spr[spr & 0x3FF]; }
void Ctx::mtspr(u32 spr, u32 value) { s_spr[spr & 0x3FF] = value; }

} // namespace recomp
