// The host replacements of the game's GX calls: shared state and the functions the replacement
// files call of one another. Every replacement reads its arguments from the guest context.
#pragma once

#include "recomp/ctx.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace recomp {

// ---- Environment switches ----------------------------------------------------------------------

// A TK_ variable read once, on first use (tests may make every switch read again).
struct GxEnvSwitch {
    explicit constexpr GxEnvSwitch(const char* n) : name(n) {}
    const char* name;
    u32 generation = 0; // the read generation of the cached value, 0 before the first read
    bool set = false;
    std::string value;
    void refresh();
    bool isSet() { return refresh(), set; }
    bool firstIsOne() { return refresh(), set && !value.empty() && value[0] == '1'; }
    int asInt() { return refresh(), set ? std::atoi(value.c_str()) : 0; }
    const char* text() { return refresh(), set ? value.c_str() : nullptr; }
};
namespace testing {
// Every GX switch reads its variable again on its next use.
void rereadGxSwitches();
// Puts the replacements' shadows, tables, hooks and counters back to start-up (this thread's draw too).
void resetGxReplacements();
void resetGxPipe();
void resetGxHud();
void resetGxShadows();
void resetGxPixel();
void resetGxDiag();
void resetGuestObjectTables();
void resetGxDisplayLists();
} // namespace testing

// ---- Entry layer -------------------------------------------------------------------------------

// Common prologue of the GX stubs: closes the calling thread's open draw and records the call site.
void gxCallPrologue(Ctx& ctx);
// Before host code writes GX commands of its own between the game's GX calls: this thread's open
// draw ends first (the game's GXEnd writes nothing), so the commands follow its vertices.
void gxHostWritePrologue();
// Joins the frame capture when this thread has not joined the current one.
void gxJoinCapture();
void recordGxCallSite(u32 lr);
void setGxViewerMode(s32 flag);
s32 gxViewerMode();

// One record of the GX call-site ring.
struct GxCallSite {
    u64 position; // stream position at the call; 0 marks an empty record
    u32 lr;
    u32 frame;
};
inline constexpr u32 kGxCallSiteRing = 1024;
// Copies the ring (any order) into out; returns the records' count (always the ring size).
u32 gxCallSites(GxCallSite* out);

// Registers the guest memory window with the stream's pointer checks (once, once g_mem exists).
void gxRegisterGuestMemory();
// Host pointer of a guest address (null for 0).
inline const void* gxHostPtr(u32 addr) { return addr ? hostp(addr) : nullptr; }

// ---- Widescreen and game-option queries (the widescreen patches answer; tests may override) ------

struct GxWidescreenHooks {
    float (*widescreenFactor)() = nullptr;         // 1 at 4:3
    bool (*projectionWidened)() = nullptr;
    float (*horizontalFovScale)(float m11) = nullptr;
    int (*wsBackgroundsMode)() = nullptr;          // 0 pillarbox, 1 stretch, 2 zoom
    s32 (*hudAnchorTop)() = nullptr;
    s32 (*currentEdgeAnchor)() = nullptr;          // -1, 0, 1, 2 automatic
    bool (*inEdgeAnchoredScope)() = nullptr;
    bool (*inFullWidthScope)() = nullptr;
    bool (*isCoopHalfViewport)(float left, float width) = nullptr;
    bool (*hudPassFlag)() = nullptr;
    bool (*skipOutput)() = nullptr;                // the cutscene fast-forward suppresses output
};
void setGxWidescreenHooks(const GxWidescreenHooks& hooks);
float widescreenFactor();
bool projectionWidened();
float horizontalFovScale(float m11);
int wsBackgroundsMode();
s32 hudAnchorTop();
s32 currentEdgeAnchor();
bool inEdgeAnchoredScope();
bool inFullWidthScope();
bool isCoopHalfViewport(float left, float width);
bool hudPassFlag();

// ---- Cosmetic options, ghost lights and developer tools (their owners install them; the outfit
// recolouring and the ghost tint answer by default) -----------------------------------------------

struct GxOptionHooks {
    // Recoloured texels of an outfit texture (null: draw the guest's own).
    const void* (*recolourTexture)(u32 image, u32 width, u32 height, u32 format) = nullptr;
    // Tints the material colour R, G, B, A in place while a ghost with a shuffled colour is drawn.
    void (*ghostTintLight)(u8* rgba) = nullptr;
    // The drawn ghost's object and its destination alpha, for the ghost lights.
    void (*noteGhostDraw)(u32 object, u32 alpha) = nullptr;
    // A texture copy into guest memory, for the EFB-copy tracking.
    void (*efbCopyToRam)(u32 addr, u32 width, u32 height, u32 format) = nullptr;
    void (*efbFrameEnd)(u32 frame) = nullptr;
    // The 640 x 480 RGBA8 host buffer that is to receive this game frame's EFB (null: none wanted).
    void* (*captureBufferFor)(u32 frame) = nullptr;
};
void setGxOptionHooks(const GxOptionHooks& hooks);
const void* recolourTexture(u32 image, u32 width, u32 height, u32 format);
void ghostTintLight(u8* rgba);
void noteGhostDraw(u32 object, u32 alpha);
void efbCopyToRam(u32 addr, u32 width, u32 height, u32 format);
void efbFrameEnd(u32 frame);
void* captureBufferFor(u32 frame);

// ---- Write-gather pipe and open draws ----------------------------------------------------------

bool gxSkipOutput();
void forwardPipeWrite(u32 value, s32 size);
// The pipe store path (installed as the runtime's gather-pipe sink).
void gxPipeStore(u32 value, u32 size);
void closeOpenDraw();
// Before a cut of the stream the open draws are written to (a frame capture's end, start or pause):
// streamed draws are taken out of it and held, so each reaches one side of the cut whole.
void gxHoldOpenDraws();
// The interrupt handlers returned: a draw of theirs still open is held aside for a later handler to
// finish (it ends at the interrupt context's next GX call or the frame's end).
void gxHandlersReturned();
// At a game frame's end: the handlers' held draw ends (dropped when short), and what the calling thread
// set aside reaches its stream in this frame.
void gxFrameEndDraws();
// The calling guest thread ends (exits, is cancelled, returns): its open draw ends (dropped when short,
// with a warning naming the thread), and what it set aside reaches its stream.
void gxThreadEndDraws();
// The calling guest thread has a draw open.
bool gxDrawOpenHere();
bool gxReplayingHeld();
void setGxRecordingDisplayList(bool on);
bool gxRecordingDisplayList();

// The vertex layout the stream holds for the next draw (the host API's, unless a display list or raw
// pipe bytes may have loaded another): how an attribute is sent (0 while unknown), its count, type and
// fraction in a format (false while unknown), its bytes in a vertex (-1 while unknown), and the bytes
// of a whole vertex (0 while unknown).
u8 gxVtxDescOf(u32 attr);
bool gxVtxAttrFmtOf(u32 format, u32 attr, u8* count, u8* type, u8* frac);
s32 gxAttrSize(u32 format, u32 attr);
u32 gxVertexSize(u32 format);
s32 gxCompSize(u32 type);
s32 gxVtxDescSlot(u32 attr);

// The held draw being classified (valid while gxReplayingHeld).
struct HeldDraw {
    u32 primitive = 0;
    u32 format = 0;
    u16 count = 0;
    s32 anchor = 0;
    s32 hudOffset = 0;
    std::string description;
    std::vector<u8> bytes;
    std::vector<u32> stores; // offset | (size - 1) << 30
};
const HeldDraw& gxClassifiedHeldDraw();

// ---- HUD and widescreen classification ---------------------------------------------------------

enum HudMode : s32 { kHudPlain = 1, kHudScaled = 2, kHudZoom = 3 };

struct HudState {
    float posMtx[10][12] = {};
    bool posMtxLoaded[10] = {};
    s32 currentMtx = 0;
    float projection[16] = {};
    s32 projectionKind = 0; // 1 orthographic
    bool projectionKnown = false;
    bool projectionDirty = false;
    float vpLeft = 0.0f;
    float vpWidth = 640.0f;
    bool vpFollow = false;
    s32 followAnchor = 0;
    s32 followOffset = 0;
    struct PassViewport {
        bool follow = false;
        float x = 0, y = 0, width = 0, height = 0;
        s32 anchor = 0, offset = 0;
    } hudPassViewport;
    u32 scLeft = 0, scTop = 0, scWidth = 640, scHeight = 480;
    bool classified = false;
    // Written by the classification.
    s32 lastMode = 0;
    s32 lastAnchor = 0;
    s32 lastOffset = 0;
    bool scissorAdjusted = false;
    s32 scissorAnchor = 0;
    s32 scissorOffset = 0;
    u32 posArrayBase = 0;
    u32 posArrayStride = 0;
    bool heldDecoded = false;
    float heldMinX = 0.0f;
    float heldMaxX = 0.0f;
};
HudState& hudState();

HudMode chooseHudMode();
HudMode classifyHeldDraw(HeldDraw& held);
void applyHudMode(HudMode mode, const char* name);
// Tells interpolation whether the stored projection is orthographic; the tape offset.
u32 projectionTapeOffset();
void rewriteProjection(HudMode mode);
void applyHudScissor(bool adjust);
float hudRemapX(float x, s32 anchor, s32 offset);
bool viewportFullWidth();
s32 edgeAnchorOrCentre();
s32 hudAnchor();
s32 hudOffset();
float decodeComponent(const u8* p, u32 type, u32 frac);
bool heldDrawSpansWidth(const HeldDraw& held);
bool samplesPicture();
bool isCopyDestination(u32 image);
void noteCopyDestination(u32 image);
void wsTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void wsTraceFrameEnd();
bool hudTraceActive();
std::string describeTexture(u32 image);
// The game word that makes every draw sent at once plain (0: none).
void setHudGameWordAddress(u32 addr);

// ---- Diagnostics -------------------------------------------------------------------------------

u32 gxFrameCount();
void gxAdvanceFrameCount();
void gxFrameEndHook();
void applyAccuracySettings();
s32 smoothBandingSetting();
// For the settings menu's rendering page: the enhanced renderer is on; an option that is always 0.
bool enhancedSettingFwd();
s32 gxStubZero();
void injectFifoCorruption();
void installFifoErrorReport();
std::string malformedLocator(u64 position);
void describeDrawState(Ctx& ctx, const char* name);
void traceIndirectStages();
std::string describeCaller(const Ctx& ctx);
void gxAuditLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void gxObjectPoolStats(u32* tex, u32* texFree, u32* tlut, u32* tlutFree);

// The display copy as the game last set it.
struct DisplayCopyFilter {
    bool antiAlias = false;
    u8 coefficients[7] = {0, 0, 21, 22, 21, 0, 0};
    u8 gammaCode = 0;     // 0 gamma 1.0, 1 gamma 1.7, 2 gamma 2.2
    u16 efbHeight = 480;  // the display copy's source height in EFB lines
};
const DisplayCopyFilter& displayCopyFilter();
// Hands a complete set of weights, gamma and height to the CRT filter's display-copy pass.
void publishDisplayCopyFilter(const DisplayCopyFilter& filter);

// A parsed TK_FIFO_CORRUPT entry.
struct FifoCorruption {
    u32 frame;
    std::string kind;
};
std::vector<FifoCorruption> parseFifoCorruption(const char* text);
// Writes one injection of the kind into the current stream.
void writeFifoCorruption(u32 frame, const std::string& kind);

// The accuracy mask from the settings (before TK_ACCURACY and the A/B phases).
u32 accuracyMaskFromSettings();
// The TK_ACCURACY_AB off phase switches the display-copy filter off at run time (the settings record
// keeps its value).
bool accuracyDisplayCopyFilterOff();
bool effectiveDisplayCopyFilter();
void applyTexgenBeyond();
void traceDisplayListFrameEnd();
// The guest range lies in guest memory (the 16 KiB locked cache for its addresses).
bool gxGuestRangeOk(u32 addr, u32 size);
// XFB lines of a display copy with the vertical scale from an EFB of efbHeight lines.
u32 xfbLines(float scale, u32 efbHeight);
namespace testing {
void setAccuracyClock(s64 (*fn)());
void resetAccuracyAb();
} // namespace testing

// ---- Shadows shared between the replacement files ----------------------------------------------

struct TexGenShadow {
    u8 count = 0;
    u8 matrix[8] = {};
    float texMtx[10][8] = {};
};
TexGenShadow& texGenShadow();

struct IndirectShadow {
    u8 stages = 0;
    u32 tevInd[16] = {};
    u8 orderCoord[4] = {};
    u8 orderMap[4] = {};
    u8 scaleS[4] = {};
    u8 scaleT[4] = {};
    float mtx[3][6] = {};
    s8 mtxExp[3] = {};
};
IndirectShadow& indirectShadow();

struct TevShadow {
    u8 stages = 1;
    u8 coord[16] = {};
    u8 map[16] = {};
    u8 color[16] = {};
};
TevShadow& tevShadow();

// The guest image address bound to each of the eight texture maps (0: none).
u32 boundImage(u32 map);

} // namespace recomp
