// Transform, viewport and scissor replacements: matrix and projection loads with the shadows the HUD
// fitting reads, viewports moved with edge-anchored HUD scopes on wide displays, and the scissor.
#include "recomp/gx/gx_hle.h"

#include "recomp/gx/gx_capture.h"

#include "recomp/log.h"

#include "easel/gx/api/gx_api.h"

#include <cstdio>
#include <cstring>

namespace recomp {

namespace {

// Forwards the game's matrix, viewport and scissor calls to the host while keeping copies of what
// was set. Arguments come from guest registers and big-endian memory, go into the shadows that the
// HUD code reads, and are then sent, with the tape offset recorded for interpolation. Viewports
// pass through a placement step that may scale and shift them on wide displays. Its follow
// decision stays in the shared HUD state and also steers the scissor, so the order in which the
// game sets the two matters.
TexGenShadow gTexGen;

void readFloats(u32 addr, float* out, u32 count) {
    for (u32 i = 0; i < count; i++) out[i] = flt(rd32(addr + 4 * i));
}

// Floating-point arguments start at f1 in the PowerPC calling convention, so i counts from the
// first one.
float farg(const Ctx& c, int i) { return static_cast<float>(c.f[1 + i]); }

// A matrix load as a blendable value of the captured frame (kind: 0 position, 1 normal, 2 texture).
template <typename Load>
void loadMatrix(const Ctx& c, u32 kind, u32 count, Load load) {
    // The offset has to be read before load runs, as the load itself advances the captured stream;
    // afterwards it would point past the matrix.
    const u32 offset = projectionTapeOffset();
    load();
    interp::gxCapture().recordMatrixLoad(offset, kind, c.r[3], c.r[4], count, 0);
}

// Tells interpolation how a viewport written at offset was placed, so a replay moves it with its group.
void recordViewport(u32 offset) {
    const HudState& h = hudState();
    if (h.vpFollow) {
        // The origin comes to 320 * (1 - k) * (anchor + 1). With k at 0.75, anchor -1 gives 0 and
        // keeps x = 0 in place, anchor 0 gives 80 and keeps the centre, and anchor 1 gives 160 and
        // keeps x = 640, since 640 * 0.75 + 160 = 640.
        const float k = widescreenFactor();
        interp::gxCapture().recordGroupViewport(offset, k,
                                                (1.0f - k) * static_cast<float>(h.followAnchor) * 320.0f +
                                                    320.0f * (1.0f - k));
    } else {
        interp::gxCapture().recordGroupViewport(offset, 1.0f, 0.0f);
    }
}

// Shared by GXSetViewport and GXSetViewportJitter: the follow decision and the sent x and width.
void placeViewport(const Ctx& c, float& sentX, float& sentW) {
    HudState& h = hudState();
    const float x = farg(c, 0), y = farg(c, 1), w = farg(c, 2), ht = farg(c, 3);
    h.classified = false;
    h.vpLeft = x;
    h.vpWidth = w;
    const bool full = viewportFullWidth();
    if (full) {
        // A full-width viewport never follows an anchor, even inside an edge-anchored scope, so
        // the placement left by an earlier viewport is cleared.
        h.vpFollow = false;
        h.followAnchor = 0;
        h.followOffset = 0;
    } else {
        h.vpFollow = inEdgeAnchoredScope();
        h.followAnchor = h.vpFollow ? edgeAnchorOrCentre() : 0;
        h.followOffset = h.vpFollow ? hudAnchorTop() : 0;
    }
    HudState::PassViewport& p = h.hudPassViewport;
    if (hudPassFlag()) {
        // During the HUD pass each viewport is remembered with its placement. Outside the pass, a
        // viewport with exactly the same rectangle takes over that placement, so both land on the
        // same spot of a wide screen. The floats are compared for equality on purpose: only a
        // repeat of the same values counts.
        p = {h.vpFollow, x, y, w, ht, h.followAnchor, h.followOffset};
    } else if (!h.vpFollow && p.follow && !full && widescreenFactor() < 0.9999f && x == p.x && y == p.y &&
               w == p.width && ht == p.height) {
        h.vpFollow = true;
        h.followAnchor = p.anchor;
        h.followOffset = p.offset;
    }
    if (hudTraceActive())
        log("[hud] f%u viewport %.1f %.1f %.1f %.1f%s %s", gxFrameCount(), x, y, w, ht, h.vpFollow ? " follow" : "",
            describeCaller(c).c_str());
    if (h.vpFollow) {
        // Only x and the width change. The callers send y, height and depth range as the game gave
        // them.
        sentX = hudRemapX(x, h.followAnchor, h.followOffset);
        sentW = widescreenFactor() * w;
    } else {
        sentX = x;
        sentW = w;
    }
}

} // namespace

TexGenShadow& texGenShadow() { return gTexGen; }

void resetTevShadows();
namespace testing {
void resetGxShadows() {
    gTexGen = TexGenShadow{};
    resetTevShadows();
}
} // namespace testing

void gxSetNumTexGens(Ctx& c) {
    gTexGen.count = static_cast<u8>(c.r[3]);
    GXSetNumTexGens(static_cast<u8>(c.r[3]));
}

void gxSetTexCoordGen2(Ctx& c) {
    if (c.r[3] <= 7) gTexGen.matrix[c.r[3]] = static_cast<u8>(c.r[6]);
    GXSetTexCoordGen2(c.r[3], c.r[4], c.r[5], c.r[6], c.r[7] != 0, c.r[8]);
}

void gxSetProjection(Ctx& c) {
    HudState& h = hudState();
    readFloats(c.r[3], h.projection, 16);
    h.projectionKind = static_cast<s32>(c.r[4]);
    h.classified = false;
    h.projectionKnown = true;
    // The host projection is not set directly here. The shadow must be complete before
    // projectionWidened and rewriteProjection run, and without widening the projection is
    // rewritten as plain.
    h.projectionDirty = true;
    wsTrace("projection %s from %08X", c.r[4] ? "ortho" : "persp", c.lr);
    if (!projectionWidened()) rewriteProjection(kHudPlain);
}

void gxLoadPosMtxImm(Ctx& c) {
    float m[3][4];
    readFloats(c.r[3], &m[0][0], 12);
    const u32 id = c.r[4];
    // Position matrices take three rows each, so ids 0, 3 up to 27 map to shadows 0 to 9. Any
    // other id is still loaded but leaves no shadow, which keeps the index inside the arrays.
    if (id < 30 && id % 3 == 0) {
        HudState& h = hudState();
        std::memcpy(h.posMtx[id / 3], m, sizeof m);
        h.posMtxLoaded[id / 3] = true;
    }
    loadMatrix(c, 0, 12, [&] { GXLoadPosMtxImm(m, id); });
}

void gxLoadNrmMtxImm(Ctx& c) {
    float m[3][4];
    readFloats(c.r[3], &m[0][0], 12);
    // Twelve floats are read, but a normal matrix load sends only the 3x3 part, so nine values are
    // recorded.
    loadMatrix(c, 1, 9, [&] { GXLoadNrmMtxImm(m, c.r[4]); });
}

void gxLoadNrmMtxImm3x3(Ctx& c) {
    float m9[9];
    readFloats(c.r[3], m9, 9);
    // The host call takes a 3x4 matrix, so the nine packed floats are spread over its rows and the
    // fourth column stays zero: m9[5] goes to m[1][2].
    float m[3][4] = {};
    for (int r = 0; r < 3; r++)
        for (int k = 0; k < 3; k++) m[r][k] = m9[r * 3 + k];
    loadMatrix(c, 1, 9, [&] { GXLoadNrmMtxImm(m, c.r[4]); });
}

void gxLoadTexMtxImm(Ctx& c) {
    const u32 id = c.r[4], type = c.r[5];
    if (type == 1) {
        float m[2][4];
        readFloats(c.r[3], &m[0][0], 8);
        // Only 2x4 matrices are shadowed, for ids 30 to 57 in steps of three: id 57 is shadow 9.
        // The range test comes first, because id - 30 would wrap round for smaller ids.
        if (id >= 30 && id <= 57 && (id - 30) % 3 == 0) std::memcpy(gTexGen.texMtx[(id - 30) / 3], m, sizeof m);
        loadMatrix(c, 2, 8, [&] { GXLoadTexMtxImm(m, id, 1); });
    } else {
        float m[3][4];
        readFloats(c.r[3], &m[0][0], 12);
        loadMatrix(c, 2, 12, [&] { GXLoadTexMtxImm(m, id, type); });
    }
}

void gxSetCurrentMtx(Ctx& c) {
    hudState().currentMtx = static_cast<s32>(c.r[3]);
    interp::gxCapture().setCaptureIndex(c.r[3]);
    GXSetCurrentMtx(c.r[3]);
}

void gxSetViewport(Ctx& c) {
    float x, w;
    placeViewport(c, x, w);
    interp::GxCapture& capture = interp::gxCapture();
    const u32 offset = capture.tapeOffset();
    if (capture.tagLogActive()) {
        char text[160];
        std::snprintf(text, sizeof text, "viewport %.1f %.1f %.1f %.1f (sent x %.1f w %.1f) lr %08X", c.f[1], c.f[2],
                      c.f[3], c.f[4], static_cast<double>(x), static_cast<double>(w), c.lr);
        capture.mark(text);
    }
    GXSetViewport(x, farg(c, 1), w, farg(c, 3), farg(c, 4), farg(c, 5));
    recordViewport(offset);
}

void gxSetViewportJitter(Ctx& c) {
    gxAuditLog("GXSetViewportJitter field=%u", c.r[3]);
    float x, w;
    placeViewport(c, x, w);
    const u32 offset = interp::gxCapture().tapeOffset();
    GXSetViewportJitter(x, farg(c, 1), w, farg(c, 3), farg(c, 4), farg(c, 5), c.r[3]);
    // The placement is recorded from the HUD state that placeViewport has just set, so no other
    // viewport may be placed in between.
    recordViewport(offset);
}

void gxSetScissor(Ctx& c) {
    if (hudTraceActive())
        log("[hud] f%u scissor %u %u %u %u %s", gxFrameCount(), c.r[3], c.r[4], c.r[5], c.r[6],
            describeCaller(c).c_str());
    HudState& h = hudState();
    h.scLeft = c.r[3];
    h.scTop = c.r[4];
    h.scWidth = c.r[5];
    h.scHeight = c.r[6];
    interp::GxCapture& capture = interp::gxCapture();
    if (capture.tagLogActive()) {
        char text[120];
        std::snprintf(text, sizeof text, "scissor %u %u %u %u lr %08X", c.r[3], c.r[4], c.r[5], c.r[6], c.lr);
        capture.mark(text);
    }
    // Uses the follow decision of the latest viewport. A scissor set before its viewport is
    // therefore placed by the previous one.
    applyHudScissor(h.vpFollow);
}

void gxSetClipMode(Ctx& c) { GXSetClipMode(c.r[3]); }
void gxSetCullMode(Ctx& c) { GXSetCullMode(c.r[3]); }
void gxSetCoPlanar(Ctx& c) {
    gxAuditLog("GXSetCoPlanar %u", c.r[3]);
    GXSetCoPlanar(c.r[3] != 0);
}
void gxSetLineWidth(Ctx& c) {
    gxAuditLog("GXSetLineWidth %u off=%u", c.r[3], c.r[4]);
    GXSetLineWidth(static_cast<u8>(c.r[3]), c.r[4]);
}
void gxSetPointSize(Ctx& c) {
    gxAuditLog("GXSetPointSize %u off=%u", c.r[3], c.r[4]);
    GXSetPointSize(static_cast<u8>(c.r[3]), c.r[4]);
}
// Guest booleans arrive as whole registers, so any nonzero value counts as true.
void gxEnableTexOffsets(Ctx& c) { GXEnableTexOffsets(c.r[3], c.r[4] != 0, c.r[5] != 0); }

} // namespace recomp
