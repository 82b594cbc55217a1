// The restored vacuum nozzles: the air nozzle while blowing air and the water nozzle while
// spraying water, re-typed after the game's mode selector has run.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

bool nozzlesOn();
// The model of a nozzle type is loaded; starts its load when neither loaded nor loading.
bool nozzleModelReady(Ctx& c, u32 type);
u32 nozzleTypeRecord(u32 type);
void hookNozzleMode(Ctx& c);

namespace testing {
void resetNozzles();
} // namespace testing

} // namespace recomp
