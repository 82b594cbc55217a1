// The GX and interpolation hooks the runtime core calls, with nothing installed by default.
#include "recomp/core/gx_seam.h"

#include "recomp/core/frame_gate.h"

#include <atomic>

namespace recomp {

namespace {
std::atomic<GxStreamSink> gSink{nullptr};
GxHooks gGx;
interp::Hooks gInterp;
} // namespace

void setGxStreamSink(GxStreamSink sink) { gSink.store(sink); }

void gatherPipeWrite(u32 value, u32 size) {
    if (size != 1 && size != 2 && size != 4) fatal("gather pipe write of %u bytes", size);
    // GX work is only issued while the main thread lets the game run a frame.
    frame::guestGate();
    u8 bytes[4];
    for (u32 i = 0; i < size; i++) bytes[i] = static_cast<u8>(value >> (8 * (size - 1 - i)));
    if (GxStreamSink sink = gSink.load()) sink(bytes, size);
}

void setGxHooks(const GxHooks& hooks) { gGx = hooks; }
void gxFrameEnd() {
    if (gGx.frameEnd) gGx.frameEnd();
}
void gxInterruptsEnd() {
    if (gGx.interruptsEnd) gGx.interruptsEnd();
}
void gxThreadEnds() {
    if (gGx.threadEnds) gGx.threadEnds();
}

namespace interp {
void setHooks(const Hooks& hooks) { gInterp = hooks; }
Hooks hooks() { return gInterp; }
bool presenterInstalled() { return gInterp.present != nullptr; }
bool vtxRaceCheckOn() { return gInterp.vtxRaceCheckOn && gInterp.vtxRaceCheckOn(); }
bool reportVtxRace(u32 addr, u32 size) { return gInterp.reportVtxRace && gInterp.reportVtxRace(addr, size); }
void beginFrameCapture() {
    if (gInterp.beginFrameCapture) gInterp.beginFrameCapture();
}
void endFrameCapture(u32 retraceCount) {
    if (gInterp.endFrameCapture) gInterp.endFrameCapture(retraceCount);
}
void runPresent(bool lockstep) {
    if (gInterp.present) gInterp.present(lockstep);
}
void runResetTapes() {
    if (gInterp.resetTapes) gInterp.resetTapes();
}
} // namespace interp

} // namespace recomp
