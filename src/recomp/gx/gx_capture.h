// What the GX replacements tell frame interpolation about the game frame being captured: where
// values lie in the captured stream, the frame's GX call index, display copies, the vertex scan and
// the live vertex snapshots. The frame capture installs its side at start-up; the built-in one
// (which tests of the replacements keep) captures nothing and every call does nothing.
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
    // A capture is open, paused or not.
    virtual bool frameOpen() { return false; }
    // Joins the calling thread to the open capture when it has not joined it yet.
    virtual void joinCapture() {}
    virtual void pauseCapture() {}
    virtual void resumeCapture() {}
    virtual u32 tapeOffset() { return kNoTapeOffset; }

    // Values of the captured frame (kind: 0 position, 1 normal, 2 texture, 3 projection, 4 light).
    virtual void recordMatrixLoad(u32 /*offset*/, u32 /*kind*/, u32 /*source*/, u32 /*slot*/, u32 /*words*/,
                                  u32 /*skip*/) {}
    virtual void recordColorRegisters(u32 /*offset*/, u32 /*lightObject*/) {}
    virtual void setCategoryFlag(bool /*hud*/) {}
    virtual void setCaptureIndex(u32 /*matrixId*/) {}
    virtual void recordGroupViewport(u32 /*offset*/, float /*scaleX*/, float /*offsetX*/) {}
    virtual void recordGroupScissor(u32 /*offset*/, float /*scaleX*/, float /*offsetX*/) {}
    virtual void recordGxCall(u32 /*lr*/) {}
    // The display copy's 8-byte destination value is expected at offset.
    virtual void markDisplayCopy(u32 /*offset*/, u64 /*expected*/, u32 /*count*/) {}
    virtual void noteTextureCopy(u32 /*addr*/, u32 /*size*/) {}
    virtual void noteTextureLoad(u32 /*offset*/) {}
    virtual void noteTlutLoad(u32 /*offset*/) {}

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
    virtual void prepareDrawArrays(u32 /*format*/, u32 /*count*/) {}
    virtual void appendSnapshotBytes(u32 /*value*/, u32 /*size*/) {}
    virtual void snapshotDrawArrays() {}
    virtual void noteArrayUse() {}
    virtual void noteHeldOffset(u32 /*offset*/) {}
    virtual void closeHeldSpan() {}
    virtual void noteArray(u32 /*offset*/, u32 /*attr*/, u32 /*base*/, u32 /*stride*/) {}
    virtual void noteInvalidateVtxCache() {}
    virtual void vtxSnapFrameEnd() {}
};

// Installs interpolation's side (null: the built-in one that captures nothing). The object must
// outlive every GX call.
void setGxCapture(GxCapture* capture);
GxCapture& gxCapture();
// The frame capture's side (installed at start-up).
GxCapture& frameCapture();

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
