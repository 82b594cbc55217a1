// What the runtime core needs of the VI replacements: register reads and the retrace count.
// The VI side installs its functions at start-up; until then reads give 0.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

using ViRegisterReadFn = u32 (*)(u32 addr, int size);
using RetraceCountFn = u32 (*)();

// Installs the VI register read (hardware registers 0xCC002000..0xCC002FFF).
void setViRegisterReadHook(ViRegisterReadFn fn);
// Installs the source of the retrace count shown by the scheduler dump.
void setRetraceCountHook(RetraceCountFn fn);

// A VI register read through the installed hook; 0 without one.
u32 viRegisterReadHooked(u32 addr, int size);
// The retrace count through the installed hook; 0 without one.
u32 retraceCountHooked();

} // namespace recomp
