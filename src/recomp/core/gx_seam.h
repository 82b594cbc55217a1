// Kept for the ThreadSanitizer test programs: they link the runtime core without GX or interpolation.
// What the runtime core calls of the GX emulation and of frame interpolation. The graphics side
// plugs in by installing a stream sink and hooks; until then the calls do nothing.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

// Receives the bytes of guest stores to the write-gather pipe, in stream order.
using GxStreamSink = void (*)(const u8* bytes, u32 count);
// Installs the receiver of the GX command stream (null: bytes are dropped).
void setGxStreamSink(GxStreamSink sink);

// A guest store of size 1, 2 or 4 into the write-gather pipe: the low size bytes of value,
// most significant first, are appended to the GX command stream.
void gatherPipeWrite(u32 value, u32 size);

// The per-frame hook of the GX replacements; may be null.
struct GxHooks {
    void (*frameEnd)() = nullptr; // diagnostics at each game frame end
    void (*interruptsEnd)() = nullptr; // the interrupt handlers drained so far have returned
    void (*threadEnds)() = nullptr; // the calling guest thread ends, holding the guest CPU
};
void setGxHooks(const GxHooks& hooks);
void gxFrameEnd();
void gxInterruptsEnd();
void gxThreadEnds();

namespace interp {

// The frame-capture side of interpolation; each may be null.
struct Hooks {
    bool (*vtxRaceCheckOn)() = nullptr;
    bool (*reportVtxRace)(u32 addr, u32 size) = nullptr;
    void (*beginFrameCapture)() = nullptr;
    void (*endFrameCapture)(u32 retraceCount) = nullptr;
    void (*present)(bool lockstep) = nullptr;
    void (*resetTapes)() = nullptr;
};
void setHooks(const Hooks& hooks);
// The hooks installed now (to install some and keep the others).
Hooks hooks();
// A presenter is installed (interpolated presentation needs one).
bool presenterInstalled();

// The vertex-race check (TK_VTX_RACE) is on.
bool vtxRaceCheckOn();
// The store overlaps vertex data that an unprocessed draw still reads (the hook logs its line).
bool reportVtxRace(u32 addr, u32 size);
void beginFrameCapture();
void endFrameCapture(u32 retraceCount);
// The installed presenter's present and its end of interpolated presentation.
void runPresent(bool lockstep);
void runResetTapes();

} // namespace interp
} // namespace recomp
