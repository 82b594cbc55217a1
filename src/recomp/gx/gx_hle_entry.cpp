// The GX replacements' entry layer: the 105 registered stubs, the common call prologue and the
// ring of recent GX call sites that the malformed-command report reads.
#include "recomp/gx/gx_hle.h"

#include "recomp/enhanced_lighting/enhanced_lighting.h"

#include "recomp/core/frame_gate.h"
#include "recomp/core/gx_seam.h"
#include "recomp/core/hle.h"
#include "recomp/core/sched.h"
#include "recomp/gx/gx_capture.h"
#include "recomp/log.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/outfit_recolour.h"
#include "recomp/patches/silly_world.h"
#include "recomp/patches/widescreen.h"

#include "easel/gx/easel_gx.h"

#include <atomic>
#include <cstdlib>

namespace recomp {

// Implementations, one per replaced function (X(name, prologue)).
#define TK_GX_FUNCTIONS(X)                                                                                        \
    X(Init, 1) X(Flush, 1) X(DrawDone, 1) X(SetDrawDone, 1) X(WaitDrawDone, 1) X(PixModeSync, 1) X(SetMisc, 1)    \
    X(InvalidateVtxCache, 1) X(InvalidateTexAll, 1) X(ClearVtxDesc, 1) X(SetVtxDesc, 1) X(SetVtxDescv, 1)         \
    X(GetVtxDesc, 1) X(SetVtxAttrFmt, 1) X(SetVtxAttrFmtv, 1) X(SetArray, 1) X(Begin, 1) X(CallDisplayList, 1)    \
    X(BeginDisplayList, 1) X(EndDisplayList, 1) X(DrawSphere1, 1) X(DrawCube, 1) X(DrawCylinder, 1)               \
    X(SetNumTexGens, 1) X(SetTexCoordGen2, 1) X(SetProjection, 1) X(LoadPosMtxImm, 1) X(LoadNrmMtxImm, 1)         \
    X(LoadNrmMtxImm3x3, 1) X(LoadTexMtxImm, 1) X(SetCurrentMtx, 1) X(SetViewport, 1) X(SetViewportJitter, 1)      \
    X(SetScissor, 1) X(SetClipMode, 1) X(SetCullMode, 1) X(SetCoPlanar, 1) X(SetLineWidth, 1) X(SetPointSize, 1)  \
    X(EnableTexOffsets, 1) X(SetNumChans, 1) X(SetChanCtrl, 1) X(SetChanMatColor, 1) X(SetChanAmbColor, 1)        \
    X(InitLightPos, 0) X(InitLightDir, 0) X(InitSpecularDir, 0) X(InitLightColor, 0) X(InitLightSpot, 0)          \
    X(InitLightDistAttn, 0) X(InitLightAttn, 0) X(LoadLightObjImm, 1) X(InitTexObj, 0) X(InitTexObjCI, 0)         \
    X(InitTexObjLOD, 0) X(LoadTexObj, 1) X(GetTexBufferSize, 0) X(InitTexCacheRegion, 0) X(InitTlutObj, 0)        \
    X(LoadTlut, 1) X(SetNumTevStages, 1) X(SetTevOp, 1) X(SetTevOrder, 1) X(SetTevColorIn, 1)                     \
    X(SetTevAlphaIn, 1) X(SetTevColorOp, 1) X(SetTevAlphaOp, 1) X(SetTevColor, 1) X(SetTevColorS10, 1)            \
    X(SetTevKColor, 1) X(SetTevKColorSel, 1) X(SetTevKAlphaSel, 1) X(SetTevSwapMode, 1)                           \
    X(SetTevSwapModeTable, 1) X(SetAlphaCompare, 1) X(SetZTexture, 1) X(SetNumIndStages, 1)                       \
    X(SetIndTexOrder, 1) X(SetIndTexCoordScale, 1) X(SetIndTexMtx, 1) X(SetTevDirect, 1) X(SetTevIndWarp, 1)      \
    X(SetTevIndirect, 1) X(SetColorUpdate, 1) X(SetAlphaUpdate, 1) X(SetZMode, 1) X(SetPixelFmt, 1)               \
    X(SetDither, 1) X(SetZCompLoc, 1) X(SetBlendMode, 1) X(SetDstAlpha, 1) X(SetFog, 1) X(SetFogRangeAdj, 1)      \
    X(InitFogAdjTable, 0) X(SetCopyClear, 1) X(SetDispCopySrc, 1) X(SetDispCopyDst, 1) X(SetDispCopyYScale, 1)    \
    X(SetDispCopyGamma, 1) X(SetCopyClamp, 1) X(SetCopyFilter, 1) X(CopyDisp, 1) X(SetTexCopySrc, 1)              \
    X(SetTexCopyDst, 1) X(CopyTex, 1)

bool gxOtherOpenDrawThread(u32* thread);
void gxDeferralCheck();
void gxSuspendDeferral();

// Each list entry needs a function of this form somewhere in the program: CallDisplayList expects
// gxCallDisplayList(Ctx&). A name added to the list without one fails at link time.
#define TK_GX_DECLARE(name, prologue) void gx##name(Ctx& c);
TK_GX_FUNCTIONS(TK_GX_DECLARE)
#undef TK_GX_DECLARE

#define TK_GX_STUB(name, prologue)                                                                                \
    void hle_GX##name(Ctx& c) {                                                                                   \
        frame::guestGate();                                                                                       \
        if (prologue) gxCallPrologue(c);                                                                          \
        gx##name(c);                                                                                              \
    }
TK_GX_FUNCTIONS(TK_GX_STUB)
#undef TK_GX_STUB

namespace {

// The counter keeps rising and is masked to a slot, so the newest call overwrites the oldest. The
// mask works only while kGxCallSiteRing is a power of two.
struct CallSiteRing {
    GxCallSite sites[kGxCallSiteRing] = {};
    std::atomic<u32> counter{0};
};
CallSiteRing gRing;

s32 gViewerMode = 0;
u32 gLeftOpenReports = 0;
// Copies of the hook tables. An empty entry is valid: the forwarding functions below test each one
// before calling it.
GxWidescreenHooks gWs;
GxOptionHooks gOptions;

// Both flags are read at start-up and by rereadGxSwitches. Only the presence of the variable
// counts, so even "0" turns the trace on.
bool gWsTraceOn = false;
bool gCopyLogOn = false;

// The pipe's stores reach the replacements through the runtime's sink.
void pipeSink(const u8* bytes, u32 count) {
    // Puts the bytes together in big-endian order, as the guest stores them: 12 34 becomes 0x1234.
    // The value holds four bytes, so a longer store would push its first bytes out.
    u32 v = 0;
    for (u32 i = 0; i < count; i++) v = (v << 8) | bytes[i];
    gxPipeStore(v, count);
}

// Each expansion has a block of its own and with it a separate static token, whose address serves
// as the unique key for registerHle. The registered name is the list entry with "GX" in front.
void gxHleInit() {
#define TK_GX_REGISTER(name, prologue)                                                                            \
    {                                                                                                             \
        static const char token = 0;                                                                              \
        registerHle(&token, "GX" #name, &hle_GX##name);                                                           \
    }
    TK_GX_FUNCTIONS(TK_GX_REGISTER)
#undef TK_GX_REGISTER
    gWsTraceOn = std::getenv("TK_WS_TRACE") != nullptr;
    gCopyLogOn = std::getenv("TK_COPY_LOG") != nullptr;
    setGxStreamSink(&pipeSink);
    setGxHooks({&gxFrameEndHook, &gxHandlersReturned, &gxThreadEndDraws});
}

// Runs the registration during static initialisation, before main. The comma expression only
// supplies a value for the constant.
[[maybe_unused]] const bool gInit = (gxHleInit(), true);

} // namespace

namespace {
// Starts at 1 so that users who remember 0, such as parsedAt in injectFifoCorruption, count as out
// of date on their first look.
std::atomic<u32> gSwitchGeneration{1};
} // namespace

// Asks the environment once per generation and otherwise returns after a single comparison. A
// variable changed while the program runs is therefore not noticed until rereadGxSwitches raises
// the generation.
void GxEnvSwitch::refresh() {
    const u32 g = gSwitchGeneration.load(std::memory_order_relaxed);
    if (generation == g) return;
    generation = g;
    const char* v = std::getenv(name);
    set = v != nullptr;
    // The value is never null, so absent and empty variables both read as "". The set flag tells
    // them apart.
    value = v ? v : "";
}

namespace testing {
void rereadGxSwitches() {
    gSwitchGeneration.fetch_add(1);
    gWsTraceOn = std::getenv("TK_WS_TRACE") != nullptr;
    gCopyLogOn = std::getenv("TK_COPY_LOG") != nullptr;
}
} // namespace testing

namespace testing {
// Puts the whole replacement layer back to its starting state between tests. Dropping the hooks
// and the capture first means that the resets after them no longer reach objects belonging to the
// finished test.
void resetGxReplacements() {
    rereadGxSwitches();
    gWs = {};
    gOptions = {};
    interp::setGxCapture(nullptr);
    gViewerMode = 0;
    gLeftOpenReports = 0;
    // Zeroed positions mark the slots as unfilled, which keeps calls of an earlier test out of
    // malformedLocator's text.
    for (GxCallSite& s : gRing.sites) s = {};
    gRing.counter = 0;
    resetGxPipe();
    resetGxHud();
    resetGxShadows();
    resetGxPixel();
    resetGxDiag();
    resetGuestObjectTables();
    resetGxDisplayLists();
}
} // namespace testing

bool gxWsTraceSwitch() { return gWsTraceOn; }
bool gxCopyLogSwitch() { return gCopyLogOn; }

// Cheap enough for each call: it returns at once while the registered pointer equals g_mem. If
// guest memory is allocated again at another address, the host is told about the new block.
void gxRegisterGuestMemory() {
    static std::atomic<u8*> registered{nullptr};
    if (!g_mem || registered.load(std::memory_order_acquire) == g_mem) return;
    registered.store(g_mem, std::memory_order_release);
    easel_gx_register_memory(g_mem, kHostMemSize);
}

void gxJoinCapture() {
    // GX work of a thread other than the drawing one must land in the frame's tape too. A record aside
    // of this thread's ends first, on the recorder it was begun on, not on the capture's.
    interp::GxCapture& capture = interp::gxCapture();
    // With no capture frame open there is no tape to join, and deferral goes on undisturbed.
    if (!capture.frameOpen()) return;
    gxSuspendDeferral();
    capture.joinCapture();
}

// Common preparation before anything is written to the host stream. Joining the capture comes
// first, so that the end of an open draw is written with the thread already on the frame's
// recorder.
void gxHostWritePrologue() {
    gxJoinCapture();
    // Only the thread that opened a draw may end it; another thread's calls leave it open.
    if (gxDrawOpenHere()) {
        closeOpenDraw();
    }
    gxDeferralCheck();
}

// The order matters: guest memory is made known before work that may refer to it, and the call
// site is recorded after the thread's open draw has ended, so the stored position is where this
// call's own bytes begin.
void gxCallPrologue(Ctx& ctx) {
    gxRegisterGuestMemory();
    gxHostWritePrologue();
    u32 other = 0;
    // Only reported, and at most 8 times: the draw belongs to the other thread and is not ended
    // from here.
    if (gxOtherOpenDrawThread(&other)) {
        if (gLeftOpenReports < 8) {
            gLeftOpenReports++;
            log("[gx] GX call (lr %08X) from guest thread %08X while thread %08X has a draw open; left open", ctx.lr,
                sched::currentThreadAddress(), other);
        }
    }
    recordGxCallSite(ctx.lr);
    interp::gxCapture().tagGxCall(ctx);
}

// While capturing, the site goes to the capture alone, because positions in the tape differ from
// those in the live stream. malformedLocator looks in the same two places.
void recordGxCallSite(u32 lr) {
    interp::GxCapture& capture = interp::gxCapture();
    if (capture.isCapturing()) {
        capture.recordGxCall(lr);
        return;
    }
    // The atomic increment gives threads that call at once different slots. The counter may
    // overflow without harm, as 2^32 is a multiple of the ring's power-of-two size.
    const u32 slot = gRing.counter.fetch_add(1, std::memory_order_relaxed) & (kGxCallSiteRing - 1);
    GxCallSite& s = gRing.sites[slot];
    s.position = easel_gx_stream_position();
    s.lr = lr;
    s.frame = gxFrameCount();
}

// The caller must provide room for kGxCallSiteRing entries. They come in slot order, not in call
// order, and unfilled ones have position 0.
u32 gxCallSites(GxCallSite* out) {
    for (u32 i = 0; i < kGxCallSiteRing; i++) out[i] = gRing.sites[i];
    return kGxCallSiteRing;
}

void setGxViewerMode(s32 flag) { gViewerMode = flag; }
s32 gxViewerMode() { return gViewerMode; }

// Replaces the whole table, so a hook left empty here goes back to the ws:: function of the same
// purpose even if an earlier table had set it.
void setGxWidescreenHooks(const GxWidescreenHooks& hooks) { gWs = hooks; }
float widescreenFactor() { return gWs.widescreenFactor ? gWs.widescreenFactor() : ws::factor(); }
bool projectionWidened() { return gWs.projectionWidened ? gWs.projectionWidened() : ws::projectionWidened(); }
float horizontalFovScale(float m11) {
    return gWs.horizontalFovScale ? gWs.horizontalFovScale(m11) : ws::horizontalFovScale(m11);
}
int wsBackgroundsMode() { return gWs.wsBackgroundsMode ? gWs.wsBackgroundsMode() : ws::backgroundsMode(); }
s32 hudAnchorTop() { return gWs.hudAnchorTop ? gWs.hudAnchorTop() : ws::hudAnchorTop(); }
s32 currentEdgeAnchor() { return gWs.currentEdgeAnchor ? gWs.currentEdgeAnchor() : ws::currentEdgeAnchor(); }
bool inEdgeAnchoredScope() { return gWs.inEdgeAnchoredScope ? gWs.inEdgeAnchoredScope() : ws::inEdgeAnchoredScope(); }
bool inFullWidthScope() { return gWs.inFullWidthScope ? gWs.inFullWidthScope() : ws::inFullWidthScope(); }
bool isCoopHalfViewport(float left, float width) {
    return gWs.isCoopHalfViewport ? gWs.isCoopHalfViewport(left, width) : ws::isCoopHalfViewport(left, width);
}
bool hudPassFlag() { return gWs.hudPassFlag ? gWs.hudPassFlag() : ws::hudPassFlag(); }
void setGxOptionHooks(const GxOptionHooks& hooks) { gOptions = hooks; }
const void* recolourTexture(u32 image, u32 width, u32 height, u32 format) {
    return gOptions.recolourTexture ? gOptions.recolourTexture(image, width, height, format)
                                    : outfit::recolourTexture(image, width, height, format);
}
void ghostTintLight(u8* rgba) {
    if (gOptions.ghostTintLight) gOptions.ghostTintLight(rgba);
    else silly::ghostTintLight(rgba);
}
void noteGhostDraw(u32 object, u32 alpha) {
    if (gOptions.noteGhostDraw) gOptions.noteGhostDraw(object, alpha);
    else noteGhostLightAlpha(object, alpha);
}
// There is no built-in fallback: without a hook the copy is not passed on, and neither is one with
// a zero width or height.
void efbCopyToRam(u32 addr, u32 width, u32 height, u32 format) {
    if (gOptions.efbCopyToRam && width != 0 && height != 0) gOptions.efbCopyToRam(addr, width, height, format);
}
void efbFrameEnd(u32 frame) {
    if (gOptions.efbFrameEnd) gOptions.efbFrameEnd(frame);
}
void* captureBufferFor(u32 frame) { return gOptions.captureBufferFor ? gOptions.captureBufferFor(frame) : nullptr; }

namespace interp {
namespace {
// Stands in while no capture is set, so gxCapture can always return a reference and its callers
// need no null test.
GxCapture gNoCapture;
std::atomic<GxCapture*> gCapture{&gNoCapture};
} // namespace
// Only the pointer is kept, so the caller still owns the capture and must set another or null
// before destroying it. The release store pairs with the acquire load in gxCapture, so a thread
// that sees the new pointer also sees the finished object.
void setGxCapture(GxCapture* capture) { gCapture.store(capture ? capture : &gNoCapture, std::memory_order_release); }
GxCapture& gxCapture() { return *gCapture.load(std::memory_order_acquire); }
} // namespace interp

// A suppressed frame still records display lists in full: the game may call the list in a later,
// visible frame, and a list recorded with gaps would stay wrong there.
bool gxSkipOutput() {
    const bool suppressed = gWs.skipOutput ? gWs.skipOutput() : frameOutputSuppressed();
    return suppressed && !gxRecordingDisplayList();
}

} // namespace recomp
