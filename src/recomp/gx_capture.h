// What the GX replacements tell frame interpolation about the game frame being captured: where
// values lie in the captured stream, the frame's GX call index, display copies and the vertex scan.
// Interpolation installs its side; until then no frame is ever captured and every call does nothing.
#pragma once

#include "recomp/ctx.h"

#include <string>

namespace recomp::interp {

// The tape offset while no frame is captured.
inline constexpr u32 kNoTapeOffset = 0xFFFFFFFF;

class GxCapture {
public:
    virtual ~GxCapture() = default;

    // Capture state.
    virtual bool isCapturing() { return false; }
    virtual bool captureInProgress() { return false; }
    virtual u32 captureGeneration() { return 0; }
    virtual void joinCapture() {}
    virtual void pauseCapture() {}
    virtual void resumeCapture() {}
    virtual u32 tapeOffset() { return kNoTapeOffset; }

    // Values of the captured frame (kind: 0 position, 1 normal, 2 texture, 3 projection, 4 light).
    virtual void recordMatrixLoad(u32 /*offset*/, u32 /*kind*/, u32 /*source*/, u32 /*id*/, u32 /*count*/,
                                  u32 /*skip*/) {}
    virtual void recordColorRegisters(u32 /*offset*/, u32 /*owner*/) {}
    virtual void setCategoryFlag(bool /*orthographic*/) {}
    virtual void setCaptureIndex(u32 /*matrixId*/) {}
    virtual void recordGroupViewport(u32 /*offset*/, float /*scale*/, float /*xOrigin*/) {}
    virtual void recordGroupScissor(u32 /*offset*/, float /*scale*/, float /*xShift*/) {}
    virtual void recordGxCall(u32 /*lr*/) {}
    virtual void markDisplayCopy(u32 /*offset*/, void* /*buffer*/, u32 /*frame*/) {}
    virtual void noteTextureCopy(u32 /*addr*/, u32 /*size*/) {}
    virtual void noteTextureLoad(u32 /*offset*/) {}
    virtual void resolveCopyTexture(u32 /*offset*/) {}

    // Draw identity and traces.
    virtual void tagGxCall(Ctx& /*ctx*/) {}
    virtual bool drawLogActive() { return false; }
    virtual void logDrawCaller(const std::string& /*caller*/) {}
    virtual bool tagLogActive() { return false; }
    virtual void mark(const char* /*text*/) {}
    // Where a bad stream position lies in a recently replayed tape (empty when it lies in none).
    virtual std::string describeFifoFault(u64 /*position*/) { return {}; }

    // Vertex scan and snapshots.
    virtual void scanBegin(u32 /*primitive*/, u32 /*format*/, u32 /*count*/, bool /*perspective*/) {}
    virtual void scanFifoWrite(u32 /*value*/, u32 /*size*/) {}
    virtual void scanDisplayList(u32 /*addr*/, const void* /*list*/, u32 /*size*/) {}
    virtual void snapshotDisplayList(const void* /*list*/, u32 /*size*/) {}
    virtual void snapshotArrays(u32 /*format*/, u32 /*count*/) {}
    virtual void appendSnapshotBytes(u32 /*value*/, u32 /*size*/) {}
    virtual void snapshotHeld() {}
    virtual void noteArrayUse() {}
    virtual void noteHeldOffset(u32 /*offset*/) {}
    virtual void closeHeldSpan() {}
    virtual void noteArray(u32 /*offset*/, u32 /*attr*/, u32 /*base*/, u32 /*stride*/) {}
    virtual void noteVtxDesc() {}
    virtual void vtxSnapFrameEnd() {}
};

// Installs interpolation's side (null: the built-in one that captures nothing). The object must
// outlive every GX call.
void setGxCapture(GxCapture* capture);
GxCapture& gxCapture();

// A host call whose colour-register writes become blendable values of the captured frame (owner: a
// light object's guest address, or 0).
template <typename Write>
void recordColours(u32 owner, Write write) {
    GxCapture& capture = gxCapture();
    const u32 offset = capture.tapeOffset();
    write();
    capture.recordColorRegisters(offset, owner);
}


} // namespace recomp::interp
