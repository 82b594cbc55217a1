// The frame capture's side of the GX replacements' capture interface, installed at start-up.
#include "recomp/core/gx_seam.h"
#include "recomp/gx/gx_capture.h"
#include "recomp/tags/tag_hooks.h"

#include "recomp/interp/capture.h"
#include "recomp/interp/identity.h"
#include "recomp/interp/live_snapshots.h"
#include "recomp/interp/markers.h"
#include "recomp/interp/texture_snapshots.h"
#include "recomp/interp/values.h"
#include "recomp/interp/vertex_scan.h"

namespace recomp::interp {

namespace {

// Connects the GX replacements and the frame gate to the capture functions. FrameCapture
// implements the GxCapture interface by forwarding to free functions in the interp namespace and
// holds no state, so what a call changes lives in the capture itself. A constant initialised at
// start-up registers the single instance and fills in the hooks that begin and end a frame. GX
// calls then arrive through the interface, while frame starts and ends go straight to
// startFrameCapture and finishFrameCapture.
class FrameCapture final : public GxCapture {
public:
    // The interp:: prefix is needed here and in the overrides below: inside the class an
    // unqualified name finds the member first, and a call with the same arguments would recurse
    // without end.
    bool isCapturing() override { return interp::isCapturing(); }
    bool frameOpen() override { return interp::frameOpen(); }
    void joinCapture() override { interp::joinCapture(); }
    void pauseCapture() override { interp::pauseCapture(); }
    void resumeCapture() override { interp::resumeCapture(); }
    u32 tapeOffset() override { return interp::tapeOffset(); }
    void recordMatrixLoad(u32 offset, u32 kind, u32 src, u32 slot, u32 words, u32 skip) override {
        interp::recordMatrixLoad(offset, kind, src, slot, words, skip);
    }
    void recordColorRegisters(u32 offset, u32 lightObject) override { interp::recordColorRegisters(offset, lightObject); }
    void setCategoryFlag(bool hud) override { interp::setCategoryFlag(hud); }
    void setCaptureIndex(u32 matrixId) override { interp::setCaptureIndex(matrixId); }
    void recordGroupViewport(u32 offset, float scaleX, float offsetX) override {
        interp::recordGroupViewport(offset, scaleX, offsetX);
    }
    void recordGroupScissor(u32 offset, float scaleX, float offsetX) override {
        interp::recordGroupScissor(offset, scaleX, offsetX);
    }
    // The value received as lr is stored as the mark's site, which describeFifoFault later turns
    // into text with describeGuestAddress.
    void recordGxCall(u32 lr) override { interp::recordGxCall(lr); }
    void markDisplayCopy(u32 offset, u64 expected, u32 count) override { interp::markDisplayCopy(offset, expected, count); }
    void noteTextureCopy(u32 addr, u32 size) override { interp::noteTextureCopy(addr, size); }
    void noteTextureLoad(u32 offset) override { interp::noteTextureLoad(offset); }
    void noteTlutLoad(u32 offset) override { interp::noteTlutLoad(offset); }
    void tagGxCall(Ctx& ctx) override { interp::tagGxCall(ctx); }
    bool drawLogActive() override { return interp::drawLogActive(); }
    void logDrawCaller(const std::string& caller) override { interp::logDrawCaller(caller); }
    bool tagLogActive() override { return interp::tagLogActive(); }
    void mark(const char* text) override { interp::mark(text); }
    std::string describeFifoFault(u64 position) override { return interp::describeFifoFault(position); }
    void scanBegin(u32 primitive, u32 format, u32 count, bool perspective) override {
        // The interface passes the primitive as u32 but the scan takes a byte, so only the low 8
        // bits get through.
        interp::scanBegin(static_cast<u8>(primitive), format, count, perspective);
    }
    void scanFifoWrite(u32 value, u32 size) override { interp::scanFifoWrite(value, static_cast<s32>(size)); }
    void scanDisplayList(u32 addr, const void* list, u32 size) override {
        interp::scanDisplayList(addr, static_cast<const u8*>(list), size);
    }
    void snapshotDisplayList(const void* list, u32 size) override {
        interp::snapshotDisplayList(static_cast<const u8*>(list), size);
    }
    void prepareDrawArrays(u32 format, u32 count) override { interp::prepareDrawArrays(format, count); }
    void appendSnapshotBytes(u32 value, u32 size) override { interp::appendSnapshotBytes(value, static_cast<s32>(size)); }
    void snapshotDrawArrays() override { interp::snapshotDrawArrays(); }
    void noteArrayUse() override { interp::noteArrayUse(); }
    void noteHeldOffset(u32 offset) override { interp::noteHeldOffset(offset); }
    void closeHeldSpan() override { interp::closeHeldSpan(); }
    void noteArray(u32 offset, u32 attr, u32 base, u32 stride) override { interp::noteArray(offset, attr, base, stride); }
    void noteInvalidateVtxCache() override { interp::noteInvalidateVtxCache(); }
    void vtxSnapFrameEnd() override { interp::vtxSnapFrameEnd(); }
};

} // namespace

// The frame capture's side of the GX replacements (tests of the replacements install others).
GxCapture& frameCapture() {
    // Created on first use, so it exists whenever start-up code asks for it, and never deleted, so
    // the registered pointer stays valid while the process shuts down.
    static FrameCapture* c = new FrameCapture;
    return *c;
}

namespace {
// The GX replacements' side, and the frame gate's and the store watch's calls.
[[maybe_unused]] const bool gInstalled = [] {
    setGxCapture(&frameCapture());
    // Starts from a copy of the current hooks and changes four entries, so hooks set elsewhere
    // survive the setHooks call. A freshly constructed Hooks would discard them.
    Hooks h = hooks();
    h.beginFrameCapture = &startFrameCapture;
    h.endFrameCapture = &finishFrameCapture;
    h.vtxRaceCheckOn = &raceCheckOn;
    h.reportVtxRace = &findVtxRace;
    setHooks(h);
    return true;
}();
} // namespace

} // namespace recomp::interp
