// HUD and widescreen fitting of draws: which mode (plain, scaled, zoom) each draw is sent with, the
// host projection and scissor written for it, and the held-draw test that tells full-screen 2D
// pictures from HUD pieces by their vertices.
#include "recomp/gx/gx_hle.h"
#include "recomp/gx/gx_capture.h"

#include "recomp/log.h"
#include "recomp/release.h"

#include "easel/gx/api/gx_api.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace recomp {

// Decides how each draw is fitted to a widescreen picture and writes the host projection and
// scissor to match. Draws sent straight away get their mode from the viewport and projection kind,
// while draws held back in full are classified by where their transformed vertices land. Both
// paths end in applyHudMode, which compares the wanted state with what was last sent and rewrites
// only what differs. The shared HudState carries the unmodified projection, viewport and scissor
// along with that last-sent state, so every fit starts from the original values and never builds
// on an earlier fit.
bool gxWsTraceSwitch();

namespace {

HudState gHud;
std::deque<u32> gCopyDestinations; // newest last, at most 64
u32 gGameWord = 0;
bool gGameWordSet = false;

// The defaulted equality covers the count too, so a frame that only repeats a line a different
// number of times still counts as changed.
struct WsEntry {
    std::string text;
    u32 count;
    bool operator==(const WsEntry&) const = default;
};
std::vector<WsEntry> gWsCurrent, gWsPrevious;
u32 gWsFrame = 0;

const char* modeWord(HudMode m) { return m == kHudScaled ? "scaled" : m == kHudZoom ? "zoom" : "plain"; }

// Looks the address up once. A failed lookup is remembered as 0, which turns the check in
// chooseHudMode off instead of retrying on every draw.
u32 gameWordAddress() {
    if (!gGameWordSet) {
        gGameWordSet = true;
        auto a = tryReleaseAddress(0x804D8080);
        gGameWord = a ? *a : 0;
    }
    return gGameWord;
}

} // namespace

HudState& hudState() { return gHud; }

namespace testing {
// Marks the game word as already set to 0, so no release lookup runs after a reset.
void resetGxHud() {
    gHud = HudState{};
    gCopyDestinations.clear();
    gGameWordSet = true;
    gGameWord = 0;
    gWsCurrent.clear();
    gWsPrevious.clear();
    gWsFrame = 0;
}
} // namespace testing

void setHudGameWordAddress(u32 addr) {
    gGameWordSet = true;
    gGameWord = addr;
}

// Scales x about the centre 320, then shifts it so the anchored edge stays put. With a factor of
// 0.75 and no offset, x = 0 maps to 0 for anchor -1, to 80 for anchor 0 and to 160 for anchor 1.
// The offset is added before scaling, as in rewriteProjection, so scissor and vertices move
// together.
float hudRemapX(float x, s32 anchor, s32 offset) {
    const float k = widescreenFactor();
    return (x + static_cast<float>(offset) - 320.0f) * k + 320.0f + (1.0f - k) * static_cast<float>(anchor) * 320.0f;
}

// Allows one unit of slack at each edge of the 640-wide plane.
bool viewportFullWidth() { return gHud.vpLeft <= 1.0f && gHud.vpLeft + gHud.vpWidth >= 639.0f; }

// Anchor 2 means the side is still to be decided from the vertices. Only a held draw can do that,
// so here it falls back to the centre.
s32 edgeAnchorOrCentre() {
    const s32 a = currentEdgeAnchor();
    return a == 2 ? 0 : a;
}

// While a held draw is classified or replayed, the anchor and offset saved with it apply, since
// the current ones may have changed since it began.
s32 hudAnchor() { return gxReplayingHeld() ? gxClassifiedHeldDraw().anchor : edgeAnchorOrCentre(); }
s32 hudOffset() { return gxReplayingHeld() ? gxClassifiedHeldDraw().hudOffset : hudAnchorTop(); }

HudMode chooseHudMode() {
    const bool ortho = gHud.projectionKind == 1;
    if (!viewportFullWidth()) {
        if (ortho) return kHudPlain;
        return isCoopHalfViewport(gHud.vpLeft, gHud.vpWidth) ? kHudScaled : kHudPlain;
    }
    // A nonzero game word forces plain for full-width views of either projection kind. An address
    // of 0 or absent guest memory skips the test.
    if (const u32 word = gameWordAddress(); word && g_mem && rd32(word) != 0) return kHudPlain;
    if (ortho) return widescreenFactor() < 0.9999f ? kHudScaled : kHudPlain;
    return projectionWidened() ? kHudScaled : kHudPlain;
}

// Reads one big-endian component and applies its fixed-point fraction. For example, bytes 01 80 as
// type 3 with frac 8 give 384 / 256 = 1.5. Floats ignore frac.
float decodeComponent(const u8* p, u32 type, u32 frac) {
    const float scale = std::ldexp(1.0f, -static_cast<int>(frac));
    switch (type) {
    case 0: return static_cast<float>(p[0]) * scale;
    case 1: return static_cast<float>(static_cast<s8>(p[0])) * scale;
    case 2: return static_cast<float>(static_cast<u16>((p[0] << 8) | p[1])) * scale;
    case 3: return static_cast<float>(static_cast<s16>((p[0] << 8) | p[1])) * scale;
    default: return flt((u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]);
    }
}

// Transforms each vertex to clip-space x and tests whether the draw reaches both edges. On false,
// heldDecoded tells the two cases apart: still unset means the vertices could not be read, set
// means the draw is merely narrower and its extent is usable.
bool heldDrawSpansWidth(const HeldDraw& held) {
    HudState& h = gHud;
    if (held.format >= 8 || held.count == 0 || held.bytes.size() % held.count != 0) return false;
    const u32 stride = static_cast<u32>(held.bytes.size() / held.count);
    u32 sum = 0, posStart = 0;
    for (u32 a = 0; a <= 20; a++) {
        const s32 s = gxAttrSize(held.format, a);
        if (s < 0) return false;
        if (a == 9) posStart = sum;
        sum += static_cast<u32>(s);
    }
    // The summed attribute sizes must match the real stride, otherwise posStart could point into
    // another attribute.
    if (sum != stride || gxVtxDescOf(9) == 0) return false;
    u8 cnt = 0, type = 0, frac = 0;
    gxVtxAttrFmtOf(held.format, 9, &cnt, &type, &frac);
    const u32 comps = cnt == 1 ? 3 : 2;
    const u32 cs = static_cast<u32>(gxCompSize(type));
    float minX = 1e30f, maxX = -1e30f;
    for (u32 v = 0; v < held.count; v++) {
        const u8* vert = held.bytes.data() + v * stride;
        // The matrix index comes from the vertex when it carries one, else from the current
        // setting. Valid ids are multiples of 3 from 0 to 27, because each matrix takes three
        // rows.
        const u32 id = gxVtxDescOf(0) == 1 ? vert[0] : static_cast<u32>(h.currentMtx);
        if (id > 29 || id % 3 != 0 || !h.posMtxLoaded[id / 3]) return false;
        u8 pos[12] = {};
        const u8 desc = gxVtxDescOf(9);
        if (desc == 1) {
            std::memcpy(pos, vert + posStart, comps * cs);
        } else {
            const u32 index = desc == 2 ? vert[posStart] : (u32(vert[posStart]) << 8) | vert[posStart + 1];
            if (h.posArrayBase == 0) return false;
            const u32 addr = h.posArrayBase + index * h.posArrayStride;
            for (u32 i = 0; i < comps * cs; i++) pos[i] = static_cast<u8>(rd8(addr + i));
        }
        float p[3] = {0, 0, 0};
        for (u32 i = 0; i < comps; i++) p[i] = decodeComponent(pos + i * cs, type, frac);
        const float* m = h.posMtx[id / 3];
        const float wx = m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3];
        const float wy = m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7];
        const float wz = m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11];
        const float* P = h.projection;
        // No divide by w is needed, as draws are held for this test only under an orthographic
        // projection.
        const float cx = P[0] * wx + P[1] * wy + P[2] * wz + P[3];
        minX = std::min(minX, cx);
        maxX = std::max(maxX, cx);
    }
    h.heldMinX = minX;
    h.heldMaxX = maxX;
    h.heldDecoded = true;
    // The 0.02 margin accepts pictures that stop just short of the edges at -1 and 1.
    return maxX >= 0.98f && minX <= -0.98f;
}

// Images written by a copy do not count, so a full-screen draw using only those is treated like a
// fill.
bool samplesPicture() {
    const TevShadow& t = tevShadow();
    const u32 n = std::min<u32>(t.stages, 16);
    for (u32 s = 0; s < n; s++) {
        const u32 map = t.map[s];
        if (map > 7) continue;
        const u32 image = boundImage(map);
        if (image != 0 && !isCopyDestination(image)) return true;
    }
    return false;
}

bool isCopyDestination(u32 image) {
    return std::find(gCopyDestinations.begin(), gCopyDestinations.end(), image) != gCopyDestinations.end();
}

// An image already listed keeps its place. With 64 entries present, a new one pushes out the
// earliest noted.
void noteCopyDestination(u32 image) {
    if (isCopyDestination(image)) return;
    if (gCopyDestinations.size() == 64) gCopyDestinations.pop_front();
    gCopyDestinations.push_back(image);
}

// Settles held.anchor as well as the mode, so it must run before the replay reads the anchor
// through hudAnchor.
HudMode classifyHeldDraw(HeldDraw& held) {
    // Cleared first so that an early return cannot leave an earlier draw's extent looking valid.
    gHud.heldDecoded = false;
    if (inFullWidthScope()) return kHudScaled;
    if (heldDrawSpansWidth(held)) {
        if (held.anchor == 2) held.anchor = 0;
        const bool picture = samplesPicture();
        wsTrace("full-screen 2D, %s", picture ? "picture" : "fill/copy");
        if (!picture) return kHudPlain;
        switch (wsBackgroundsMode()) {
        case 1: return kHudPlain;
        case 2: return kHudZoom;
        default: return kHudScaled;
        }
    }
    if (held.anchor != 2) return kHudScaled;
    if (gHud.heldDecoded) {
        // The sign of the sum gives the side of the midpoint: an extent of -0.9 to -0.5 sums to
        // -1.4 and goes left. A sum of exactly 0 goes right.
        held.anchor = gHud.heldMinX + gHud.heldMaxX < 0.0f ? -1 : 1;
    } else {
        held.anchor = 0;
    }
    return kHudScaled;
}

void applyHudMode(HudMode mode, const char* name) {
    HudState& h = gHud;
    const bool ortho = h.projectionKind == 1;
    wsTrace("%s %s vp(%.0f,+%.0f) -> %s", name, ortho ? "ortho" : "persp", h.vpLeft, h.vpWidth, modeWord(mode));
    if (h.projectionKnown) {
        // Anchor and offset matter only to orthographic draws, and the anchor only when scaled, so
        // other changes of them cause no rewrite.
        if (h.projectionDirty || mode != h.lastMode || (ortho && mode == kHudScaled && hudAnchor() != h.lastAnchor) ||
            (ortho && hudOffset() != h.lastOffset))
            rewriteProjection(mode);
    }
    bool adjust;
    s32 anchor, offset;
    if (h.vpFollow) {
        adjust = true;
        anchor = h.followAnchor;
        offset = h.followOffset;
    } else {
        anchor = hudAnchor();
        offset = hudOffset();
        // A scissor covering the full width is left alone, since remapping it would cut the
        // picture down to the scaled area.
        adjust = ortho && (mode == kHudScaled || offset != 0) && (h.scLeft != 0 || h.scWidth < 640);
    }
    if (adjust == h.scissorAdjusted && (!adjust || (anchor == h.scissorAnchor && offset == h.scissorOffset))) return;
    applyHudScissor(adjust);
}

u32 projectionTapeOffset() {
    interp::GxCapture& capture = interp::gxCapture();
    capture.setCategoryFlag(gHud.projectionKind == 1);
    return capture.tapeOffset();
}

// Works on a copy of the stored projection, so repeated calls do not compound the scaling.
void rewriteProjection(HudMode mode) {
    HudState& h = gHud;
    const bool ortho = h.projectionKind == 1;
    float m[16];
    std::memcpy(m, h.projection, sizeof m);
    const float k = widescreenFactor();
    const s32 o = ortho ? hudOffset() : 0;
    s32 a = 0;
    // Moves the draw by whole plane units. It must precede the scaling below so that the offset
    // shrinks with the rest.
    if (ortho && o != 0) m[3] += static_cast<float>(o) * m[0];
    if (mode == kHudScaled && !ortho) {
        const float e = horizontalFovScale(m[5]);
        for (int i = 0; i < 4; i++) {
            m[i] *= k * e;
            m[4 + i] *= e;
        }
    } else if (mode == kHudScaled) {
        a = hudAnchor();
        m[0] *= k;
        m[1] *= k;
        m[2] *= k;
        // The clip-space form of hudRemapX: with factor 0.75 and anchor -1, x = -1 stays at -1 and
        // x = 1 moves to 0.5.
        m[3] = k * m[3] + (1.0f - k) * static_cast<float>(a);
    } else if (mode == kHudZoom) {
        // Zoom keeps the full width and stretches the height instead, by 1.333 for a factor of
        // 0.75, so the top and bottom run off the screen.
        for (int i = 0; i < 4; i++) m[4 + i] /= k;
    }
    float rows[4][4];
    std::memcpy(rows, m, sizeof rows);
    // Taken before the projection is sent, so the recorded offset marks where the load starts.
    const u32 offset = projectionTapeOffset();
    GXSetProjection(rows, static_cast<u32>(h.projectionKind));
    interp::gxCapture().recordMatrixLoad(offset, 3, 0, 0, 6, 0);
    h.lastMode = mode;
    h.lastAnchor = (ortho && mode == kHudScaled) ? a : 0;
    h.lastOffset = o;
    h.projectionDirty = false;
}

void applyHudScissor(bool adjust) {
    HudState& h = gHud;
    h.scissorAnchor = 0;
    interp::GxCapture& capture = interp::gxCapture();
    const u32 tape = capture.tapeOffset();
    if (!adjust) {
        GXSetScissor(h.scLeft, h.scTop, h.scWidth, h.scHeight);
        capture.recordGroupScissor(tape, 1.0f, 0.0f);
    } else {
        const s32 anchor = h.vpFollow ? h.followAnchor : hudAnchor();
        const s32 offset = h.vpFollow ? h.followOffset : hudOffset();
        h.scissorAnchor = anchor;
        h.scissorOffset = offset;
        // Both edges stay on the 640-wide plane, so the width never goes negative or wraps.
        const float x0 = std::clamp(hudRemapX(static_cast<float>(h.scLeft), anchor, offset), 0.0f, 640.0f);
        const float x1 = std::clamp(hudRemapX(static_cast<float>(h.scLeft + h.scWidth), anchor, offset), x0, 640.0f);
        // The left edge rounds down and the right edge up, so partly covered columns stay visible.
        const u32 left = static_cast<u32>(std::max(std::floor(x0), 0.0f));
        const s32 right = static_cast<s32>(std::ceil(x1));
        GXSetScissor(left, h.scTop, right > static_cast<s32>(left) ? static_cast<u32>(right) - left : 0, h.scHeight);
        // Records the remap as a scale and a shift. The shift is where x = 0 lands, for example
        // 160 for factor 0.75 and anchor 1.
        capture.recordGroupScissor(tape, widescreenFactor(), hudRemapX(0.0f, anchor, 0));
    }
    h.scissorAdjusted = adjust;
}

// Longer messages are cut to 159 characters. Only consecutive equal lines are merged, which keeps
// the order of draws readable.
void wsTrace(const char* fmt, ...) {
    if (!gxWsTraceSwitch()) return;
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (!gWsCurrent.empty() && gWsCurrent.back().text == text) {
        gWsCurrent.back().count++;
    } else {
        gWsCurrent.push_back({text, 1});
    }
}

void wsTraceFrameEnd() {
    if (!gxWsTraceSwitch()) return;
    if (gWsCurrent != gWsPrevious) {
        std::string body;
        for (const WsEntry& e : gWsCurrent) {
            body += "\n  " + e.text;
            if (e.count > 1) body += " x" + std::to_string(e.count);
        }
        log("[ws] frame %u (factor %.3f):%s", gWsFrame, widescreenFactor(), body.c_str());
    }
    gWsFrame++;
    // Swapping and then clearing hands the old storage to the next frame.
    gWsPrevious.swap(gWsCurrent);
    gWsCurrent.clear();
}

bool hudTraceActive() {
    struct Window {
        // These defaults match no frame, so the trace stays off without a usable setting.
        u32 first = 0xFFFFFFFF, last = 0, every = 1;
    };
    static const Window w = [] {
        Window r;
        if (const char* v = std::getenv("TK_HUD_TRACE")) {
            u32 a = 0xFFFFFFFF, b = 0, c = 1;
            const int n = std::sscanf(v, "%u,%u,%u", &a, &b, &c);
            // At least a first and last frame are required. "100,200,10" selects frames 100, 110
            // and so on up to 200. A step of 0 becomes 1, which keeps the modulo below valid.
            if (n >= 2) {
                r.first = a;
                r.last = b;
                r.every = n == 3 && c != 0 ? c : 1;
            }
        }
        return r;
    }();
    const u32 n = gxFrameCount();
    return w.first <= n && n <= w.last && (n - w.first) % w.every == 0;
}

} // namespace recomp
