// The replay's stages around the value loop; this first form replays the newer tape unblended.
#include "recomp/interp/replay_state.h"

namespace recomp::interp {

void runSelfCheck(const Tape&, Tape&) {}
void prepareBlend(const Tape&, Tape&, float) {}
void runInstanceGroups(const Tape&, Tape&, float) {}
void runValueLoop(const Tape&, Tape&, float) {}
void writeGroupLogXV(const Tape&) {}
void shareProjections(const Tape&) {}
void runLateStages(const Tape*, Tape&, float, bool) {}
void writeSprayLog(const Tape*, const Tape&, float, bool) {}
void replayTextGroups(const Tape*, Tape&, float) {}
void setPresentCounter(u32) {}
void lastSelfCheck(u32* differing, u32* rebuilt) { *differing = *rebuilt = 0; }

} // namespace recomp::interp
