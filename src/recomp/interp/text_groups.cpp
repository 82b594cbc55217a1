// Text-group blending: each moved panel blends as a rectangle and its letters, matrices,
// projections, scissors and viewports follow it; scrolled text slides and new letters fade in.
#include "recomp/interp/text_groups.h"

#include "recomp/interp/be_fields.h"
#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/replay_state.h"
#include "recomp/interp/replay_switches.h"
#include "recomp/interp/values.h"
#include "recomp/interp/vertex_components.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace recomp::interp {

namespace {

// Maps a layout coordinate x to sx * x + ox, and y likewise. The defaults are the identity, so an
// inactive block can be applied without harm.
struct BlockTransform {
    float sx = 1, ox = 0, sy = 1, oy = 0;
    u8 active = 0;
};

struct Rect {
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
};

// Scratch indexed by block number and refilled for each group. It is shared by every call, so two
// replays must not run here at once.
struct Working {
    std::vector<BlockTransform> transforms;
    std::vector<Rect> rects;
};
Working& working() {
    static Working* w = new Working;
    return *w;
}

// Finds the scale and offset that carry the newer block's rectangle onto the blended one. A block
// from 100 to 200 shown from 100 to 150 gives sx 0.5 and ox 50, and its right edge lands on 0.5 *
// 200 + 50 = 150.
void setTransform(BlockTransform& t, const Rect& blended, const TextBlock& b) {
    const float bw = b.maxX - b.minX, bh = b.maxY - b.minY;
    // A block no more than half a unit wide or high is only moved, which avoids dividing by almost
    // zero.
    t.sx = bw > 0.5f ? (blended.maxX - blended.minX) / bw : 1.0f;
    t.sy = bh > 0.5f ? (blended.maxY - blended.minY) / bh : 1.0f;
    t.ox = blended.minX - t.sx * b.minX;
    t.oy = blended.minY - t.sy * b.minY;
}

// Two inactive blocks count as equal whatever their numbers; the tolerances absorb rounding
// between panels that move together.
bool transformsDiffer(const BlockTransform& x, const BlockTransform& y) {
    if (x.active != y.active) return true;
    if (!x.active) return false;
    return std::fabs(x.sx - y.sx) >= 1e-5f || std::fabs(x.sy - y.sy) >= 1e-5f || std::fabs(x.ox - y.ox) >= 0.001f ||
           std::fabs(x.oy - y.oy) >= 0.001f;
}

// Register values are stored as three bytes, highest first.
u32 load24(const u8* p) { return u32{p[0]} << 16 | u32{p[1]} << 8 | p[2]; }
void store24(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 16);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v);
}
// A scissor field: 0 below the lowest coordinate, 2047 from the highest up.
u32 scissorField(long v, long bias, long lowest, long highest) {
    // The limits keep the result inside its 11-bit field. With bias 342, -341 becomes 1, anything
    // lower 0, 1705 becomes 2047 and anything higher stays there.
    if (v < lowest) return 0;
    if (v >= highest) return 2047;
    return static_cast<u32>(v + bias);
}

} // namespace

TextStats& textStats() {
    static TextStats s;
    return s;
}

// Edits the replay's output bytes in place, at the same offsets as in b.bytes, so out must already
// hold b's commands. For each group it works out panel motions, patches the matrices, projections,
// scissors and viewports they reach, then adjusts the letters. Without an older tape nothing
// changes.
void replayTextGroups(const Tape* a, Tape& b, float alpha) {
    if (!a || b.textGroups.empty()) return;
    auto cache = std::static_pointer_cast<TextCache>(b.textGroupCache);
    if (!cache) cache = buildTextCache(*a, b);
    // Only the colour fade uses the clamped value, since a byte cannot leave its range. Positions
    // use alpha as given and may run past either end.
    const float clampAlpha = std::clamp(std::isnan(alpha) ? 1.0f : alpha, 0.0f, 1.0f);
    ReplayScratch& s = replayScratch();
    std::vector<u8>& out = s.out;
    Working& w = working();
    const ReplaySwitches& sw = replaySwitches();
    TextStats& stats = textStats();
    for (size_t t = 0; t < cache->groups.size() && t < b.textGroups.size(); t++) {
        const GroupPair& gp = cache->groups[t];
        const TextGroup& group = b.textGroups[t];
        const u16 groupNumber = static_cast<u16>(t + 1);
        stats.groupsReplayed++;
        // Every panel starts unmoved.
        w.transforms.assign(gp.newerBlocks.size(), BlockTransform{});
        w.rects.assign(gp.newerBlocks.size(), Rect{});
        // Panels that moved plausibly blend as rectangles.
        u32 panels = 0;
        // Block 0 is left out and keeps the identity, so letters assigned to it follow no panel.
        for (size_t i = 1; i < gp.newerBlocks.size(); i++) {
            const s32 k = i < gp.blockMap.size() ? gp.blockMap[i] : -1;
            if (k < 0) continue;
            const TextBlock& B = gp.newerBlocks[i];
            const TextBlock& A = gp.olderBlocks[k];
            const float dx = ((B.minX + B.maxX) - (A.minX + A.maxX)) / 2, dy = ((B.minY + B.maxY) - (A.minY + A.maxY)) / 2;
            // The centre's motion is kept at the panel's first letter, even if the panel is not
            // blended below, so the replay of the next pair can compare directions with it.
            if (b.groupMean && B.firstGlyph < gp.newerGlyphs.size()) {
                const u32 v = gp.newerGlyphs[B.firstGlyph].value;
                b.groupMean[3 * v] = dx;
                b.groupMean[3 * v + 1] = dy;
            }
            // Largest movement of any of the four edges.
            const float d = std::max({std::fabs(A.minX - B.minX), std::fabs(A.maxX - B.maxX), std::fabs(A.minY - B.minY),
                                      std::fabs(A.maxY - B.maxY), 0.0f});
            const bool sameSize = std::fabs((B.maxX - B.minX) - (A.maxX - A.minX)) <= 0.5f &&
                                  std::fabs((B.maxY - B.minY) - (A.maxY - A.minY)) <= 0.5f;
            bool blend;
            // A jump of 32 to 160 units at unchanged size may be a different panel, so it must
            // continue the earlier motion.
            if (sameSize && d > 32 && d <= 160) {
                const float nan = std::numeric_limits<float>::quiet_NaN();
                float px = nan, py = nan;
                if (a->groupMean && A.firstGlyph < gp.olderGlyphs.size()) {
                    const u32 v = gp.olderGlyphs[A.firstGlyph].value;
                    px = a->groupMean[3 * v];
                    py = a->groupMean[3 * v + 1];
                }
                const float lp = std::sqrt(px * px + py * py), lm = std::sqrt(dx * dx + dy * dy);
                // Accepts directions less than 60 degrees apart: after (40, 0), a move of (45, 5)
                // gives 1800 against about 906 and passes. Missing history is NaN, which fails the
                // first test.
                blend = lp > 0.5f && std::isfinite(lp) && px * dx + py * dy > 0.5f * lp * lm;
            } else {
                blend = d > 0.01f && d <= 160;
            }
            if (!blend) continue;
            Rect& r = w.rects[i];
            // Starts at the older rectangle for alpha 0 and reaches the newer one at 1. The
            // transform is then taken from the newer rectangle, as the output holds the newer
            // frame's geometry: edges at 100 and 120 at alpha 0.5 give 110, an offset of -10 when
            // the size is unchanged.
            r.minX = A.minX + (B.minX - A.minX) * alpha;
            r.minY = A.minY + (B.minY - A.minY) * alpha;
            r.maxX = A.maxX + (B.maxX - A.maxX) * alpha;
            r.maxY = A.maxY + (B.maxY - A.maxY) * alpha;
            w.transforms[i].active = 1;
            setTransform(w.transforms[i], r, B);
            panels++;
        }
        // Matrices and projections a panel may move: private to this group and one motion.
        std::map<s32, s32> mUse, jUse;
        // Each map goes from a value index to the block that uses it, or to -2 when blocks with
        // different motions share that value.
        for (const TextGlyph& g : gp.newerGlyphs) {
            const TapeValue& v = b.values[g.value];
            for (auto [map, key] : {std::pair{&mUse, v.posMatrixValue}, {&jUse, v.projectionValue}}) {
                auto [it, fresh] = map->try_emplace(key, static_cast<s32>(g.block));
                // Once an entry is -2 it stays so, and the test for a non-negative entry also
                // keeps -2 from being used as an index.
                if (!fresh && it->second >= 0 && transformsDiffer(w.transforms[it->second], w.transforms[g.block]))
                    it->second = -2;
            }
        }
        for (auto [map, users] : {std::pair{&mUse, &cache->matrixUsers}, {&jUse, &cache->projectionUsers}})
            for (auto& [key, entry] : *map) {
                // A value another group draws with must not be patched, or that group would move
                // too.
                auto it = users->find(key);
                if (it != users->end() && (it->second.size() > 1 || it->second[0] != groupNumber)) entry = -2;
            }
        // Picks where a letter's panel motion is applied: 0 patches its position matrix, 1 its
        // projection, 2 its vertices. The matrix is tried first, and it has to have been loaded
        // inside this group.
        auto route = [&](s32 m, s32 p) {
            if (m >= static_cast<s32>(group.first) && static_cast<size_t>(m) < b.values.size()) {
                const TapeValue& mv = b.values[m];
                auto it = mUse.find(m);
                if (mv.textGroup == groupNumber && mv.kind == kPos && mv.words == 12 && it != mUse.end() && it->second >= 0)
                    return 0;
            }
            if (p >= 0 && static_cast<size_t>(p) < b.values.size()) {
                const TapeValue& pv = b.values[p];
                auto it = jUse.find(p);
                // The word after the six projection values holds the type, and its last byte is 1
                // for an orthographic projection. The size test before it keeps that read inside
                // the tape.
                if (pv.kind == kProj && pv.words == 6 && u64{pv.offset} + 28 <= b.bytes.size() &&
                    b.bytes[pv.offset + 27] == 1 && it != jUse.end() && it->second >= 0)
                    return 1;
            }
            return 2;
        };
        // Panels of integer vertices drawn directly move by whole units.
        for (size_t i = 1; i < gp.newerBlocks.size(); i++) {
            if (!w.transforms[i].active) continue;
            bool whole = false;
            for (const TextGlyph& g : gp.newerGlyphs) {
                // Integer positions without fraction bits cannot hold a partial unit. Rounding
                // each vertex by itself would make letters shift against one another, so the whole
                // rectangle is rounded instead.
                const TapeValue& v = b.values[g.value];
                if (g.block == i && route(v.posMatrixValue, v.projectionValue) == 2 && ((v.posFormat >> 3) & 31) == 0 &&
                    (v.posFormat & 7) != 4)
                    whole = true;
            }
            if (!whole) continue;
            Rect& r = w.rects[i];
            r = {std::round(r.minX), std::round(r.minY), std::round(r.maxX), std::round(r.maxY)};
            // The transform has to be derived again, or the letters would still use the unrounded
            // rectangle.
            setTransform(w.transforms[i], r, gp.newerBlocks[i]);
        }
        stats.panelsBlended += panels;
        std::FILE* log = sw.textboxLog;
        std::string regionLines, glyphLines;
        if (panels != 0) {
            // Matrices and orthographic projections of moved panels, each once.
            std::set<s32> patched;
            for (const TextGlyph& g : gp.newerGlyphs) {
                const TapeValue& v = b.values[g.value];
                const BlockTransform& tr = w.transforms[g.block];
                if (!tr.active) continue;
                const int rt = route(v.posMatrixValue, v.projectionValue);
                const s32 target = rt == 0 ? v.posMatrixValue : rt == 1 ? v.projectionValue : -1;
                // Many letters share one matrix or projection, so the set lets the first of them
                // patch it and skips the rest.
                if (target < 0 || !patched.insert(target).second) continue;
                const TapeValue& m = b.values[target];
                // Reads come from the captured bytes and writes go to out, so the patch replaces
                // any earlier blend of this value instead of adding to it.
                auto in = [&](u32 i) { return loadBeFloat(b.bytes.data() + m.offset + 4 * i); };
                auto put = [&](u32 i, float x) { storeBeFloat(out.data() + m.offset + 4 * i, x); };
                if (rt == 0) {
                    for (u32 i = 0; i < 4; i++) put(i, in(i) * tr.sx);
                    // Overwrites the translation the loop just wrote, adding the offset after
                    // scaling: 100 with sx 0.5 and ox 50 gives 100.
                    put(3, in(3) * tr.sx + tr.ox);
                    for (u32 i = 4; i < 8; i++) put(i, in(i) * tr.sy);
                    put(7, in(7) * tr.sy + tr.oy);
                } else {
                    // The projection computes p0 * x + p1, so putting sx * x + ox in place of x
                    // scales p0 and adds p0 * ox to p1. With p0 0.01, p1 -1 and ox 10, the new p1
                    // is -0.9. Y works the same way with p2 and p3.
                    const float p0 = in(0), p1 = in(1), p2 = in(2), p3 = in(3);
                    put(0, tr.sx * p0);
                    put(1, p0 * tr.ox + p1);
                    put(2, tr.sy * p2);
                    put(3, p2 * tr.oy + p3);
                }
            }
            // Scissors and viewports that clip a moved panel follow it.
            for (const GroupRegion& reg : b.groupRegions) {
                if (reg.group != static_cast<s16>(groupNumber)) continue;
                // Takes the block of the last listed letter that lies before the command in the
                // tape. With none, block 0 is inactive and the region is left alone.
                u32 panel = 0;
                for (const TextGlyph& g : gp.newerGlyphs)
                    if (b.values[g.value].offset < reg.offset) panel = g.block;
                const BlockTransform& tr = w.transforms[panel];
                if (!tr.active) continue;
                // The region's x already went through the widescreen scale and offset, so the
                // panel's offset is carried into that space. With scaleX 0.75, offsetX 80, sx 1
                // and ox 8, ex is 6.
                const float ex = reg.scaleX * tr.ox + (1 - tr.sx) * reg.offsetX;
                char line[160];
                if (reg.scissor) {
                    // Two five-byte register commands, with their 24-bit values at bytes 2 and 7.
                    if (u64{reg.offset} + 10 > b.bytes.size()) continue;
                    const u32 tlB = load24(b.bytes.data() + reg.offset + 2), brB = load24(b.bytes.data() + reg.offset + 7);
                    // The height is this difference plus one, so a captured scissor of 470 lines
                    // or more is not moved with a panel.
                    if (static_cast<int>(brB & 0x7FF) - static_cast<int>(tlB & 0x7FF) >= 469) continue;
                    const u32 tl = load24(out.data() + reg.offset + 2), br = load24(out.data() + reg.offset + 7);
                    // Vertical positions sit in the low 11 bits and horizontal ones from bit 12.
                    // The second corner is stored inclusive, and its smaller bias turns it into an
                    // exclusive edge: fields 342 and 821 give 0 and 480.
                    const long top = static_cast<long>(tl & 0x7FF) - 342, left = static_cast<long>((tl >> 12) & 0x7FF) - 342;
                    const long bottom = static_cast<long>(br & 0x7FF) - 341, right = static_cast<long>((br >> 12) & 0x7FF) - 341;
                    const long nt = std::lroundf(top * tr.sy + tr.oy), nb = std::lroundf(bottom * tr.sy + tr.oy);
                    const long nl = std::lroundf(left * tr.sx + ex), nr = std::lroundf(right * tr.sx + ex);
                    store24(out.data() + reg.offset + 2,
                            scissorField(nl, 342, -341, 1706) << 12 | scissorField(nt, 342, -341, 1706));
                    store24(out.data() + reg.offset + 7,
                            scissorField(nr, 341, -340, 1707) << 12 | scissorField(nb, 341, -340, 1707));
                    std::snprintf(line, sizeof line, "  V scissor %ld %ld %ld %ld -> %ld %ld %ld %ld\n", left, top, right,
                                  bottom, nl, nt, nr, nb);
                } else {
                    // A five-byte header and six floats make up the 29 bytes.
                    if (u64{reg.offset} + 29 > b.bytes.size()) continue;
                    // The float at byte 9 is the vertical scale, half the height. Viewports of 478
                    // lines or more stay put, and so does one whose scale is NaN.
                    if (!(std::fabs(loadBeFloat(b.bytes.data() + reg.offset + 9)) < 239)) continue;
                    u8* p = out.data() + reg.offset + 5;
                    // The depth scale at p + 8 and the depth origin at p + 20 are passed over and
                    // keep their bytes.
                    const float xs = loadBeFloat(p), ys = loadBeFloat(p + 4), xo = loadBeFloat(p + 12), yo = loadBeFloat(p + 16);
                    const float nxo = ex + ((xo - 340) * tr.sx + 340), nyo = (yo - 340) * tr.sy + 340 + tr.oy;
                    storeBeFloat(p, tr.sx * xs);
                    storeBeFloat(p + 4, ys * tr.sy);
                    storeBeFloat(p + 12, nxo);
                    storeBeFloat(p + 16, nyo);
                    std::snprintf(line, sizeof line, "  V viewport origin %.2f %.2f -> %.2f %.2f\n", xo, yo, nxo, nyo);
                }
                if (log && sw.textboxBlocks) regionLines += line;
            }
        }
        // Letters and pieces.
        u32 matched = 0, fresh = 0, faded = 0, own = 0;
        bool scrolled = false;
        for (size_t gi = 0; gi < gp.newerGlyphs.size(); gi++) {
            const TextGlyph& g = gp.newerGlyphs[gi];
            const TapeValue& v = b.values[g.value];
            // Either list may be shorter than the value table; a missing entry counts as a letter
            // without a partner and of kind 0.
            const s32 q = g.value < b.textGroupIndex.size() ? b.textGroupIndex[g.value] : -1;
            const u8 kind = g.value < b.textGroupFlags.size() ? b.textGroupFlags[g.value] : 0;
            float shift[2];
            layoutShift(b, g.value, shift);
            float h[2] = {0, 0};
            bool isOwn = false;
            if (q < 0 || static_cast<size_t>(q) >= a->values.size()) {
                if (!g.box) {
                    fresh++;
                    // A new letter slides in with its line: at alpha 0 it sits a full shift back,
                    // at 1 in its place. A shift of 12 at alpha 0.25 gives -9.
                    h[0] = shift[0] * (alpha - 1);
                    h[1] = shift[1] * (alpha - 1);
                    // Only four-byte colours are faded, as their last byte is the alpha, and only
                    // pieces under 48 units in both directions.
                    if (group.groupFlag == 0 && v.colorSize == 4 && std::max(g.maxX - g.minX, g.maxY - g.minY) < 48) {
                        for (u32 i = 0; i < v.words; i++) {
                            const u64 at = v.offset + u64{i} * v.role + v.colorOffset + 3;
                            // Starts from the alpha already in out, so the letter ends at that
                            // opacity and not at full.
                            if (at < out.size()) out[at] = lerpByte(0, out[at], clampAlpha);
                        }
                        faded++;
                    }
                }
            } else {
                const TapeValue& older = a->values[q];
                // Equal vertex counts are needed because vertices are paired by number. Such a
                // letter blends by itself, and h stays zero.
                if (kind == kTextUnique && older.words == v.words) {
                    for (u32 i = 0; i < v.words; i++) {
                        float pa[2], pb[2], p[2];
                        readTapePosition(a->bytes.data(), older, i, pa);
                        readTapePosition(b.bytes.data(), v, i, pb);
                        p[0] = pa[0] + (pb[0] - pa[0]) * alpha;
                        p[1] = pa[1] + (pb[1] - pa[1]) * alpha;
                        writeOutputPosition(v, i, p);
                    }
                    isOwn = true;
                    own++;
                } else if (kind == kTextScrolled) {
                    h[0] = shift[0] * (alpha - 1);
                    h[1] = shift[1] * (alpha - 1);
                    scrolled = true;
                }
                matched++;
                blendVertexColours(*a, older, b, v, alpha);
            }
            const int rt = route(v.posMatrixValue, v.projectionValue);
            const BlockTransform& tr = w.transforms[g.block];
            const float* m = g.matrix;
            // Determinant of the 2x2 part of the letter's matrix; near zero the matrix has no
            // usable inverse.
            const float det = m[0] * m[4] - m[1] * m[3];
            float x[2] = {0, 0};
            bool adjust = true;
            if (h[0] != 0 || h[1] != 0) {
                if (std::fabs(det) >= 1e-8f) {
                    // The shift is measured after the letter's matrix, so it goes back through the
                    // inverse before being added to vertices. With a matrix that scales by 2, a
                    // shift of 10 becomes 5 in vertex units.
                    x[0] = (m[4] * h[0] - m[1] * h[1]) / det;
                    x[1] = (-m[3] * h[0] + m[0] * h[1]) / det;
                }
            } else if (!(rt == 2 && tr.active)) {
                // With no shift and no panel motion to apply here, the vertices are not rewritten
                // and keep their exact bytes.
                adjust = false;
            }
            if (adjust)
                for (u32 i = 0; i < v.words; i++) {
                    float p[2];
                    // Read from out, so a letter blended by itself above continues from its
                    // blended position.
                    readOutputPosition(v, i, p);
                    if (!isOwn) {
                        p[0] += x[0];
                        p[1] += x[1];
                    }
                    if (rt == 2 && tr.active && std::fabs(det) >= 1e-8f) {
                        // Takes the vertex through its matrix, applies the panel's transform, then
                        // returns through the inverse. With scale 2, translation 100 and a panel
                        // offset of 10, vertex 5 lands on 110, moves to 120 and comes back as 10.
                        const float sx = m[0] * p[0] + m[1] * p[1] + m[2], sy = m[3] * p[0] + m[4] * p[1] + m[5];
                        const float tx = tr.sx * sx + tr.ox - m[2], ty = tr.sy * sy + tr.oy - m[5];
                        p[0] = (m[4] * tx - m[1] * ty) / det;
                        p[1] = (-m[3] * tx + m[0] * ty) / det;
                    }
                    writeOutputPosition(v, i, p);
                }
            if (log && sw.textboxBlocks) {
                float p0[2] = {0, 0};
                if (v.words > 0) readOutputPosition(v, 0, p0);
                float sx = m[0] * p0[0] + m[1] * p0[1] + m[2], sy = m[3] * p0[0] + m[4] * p0[1] + m[5];
                // On routes 0 and 1 the vertices in out do not contain the panel motion, so it is
                // added here for the logged position.
                if (rt != 2 && tr.active) {
                    sx = tr.sx * sx + tr.ox;
                    sy = tr.sy * sy + tr.oy;
                }
                const u64 alphaAt = v.offset + v.colorOffset + 3;
                const int alOut = v.colorSize == 4 && alphaAt < out.size() ? out[alphaAt] : -1;
                const int alB = v.colorSize == 4 && alphaAt < b.bytes.size() ? b.bytes[alphaAt] : -1;
                char line[400];
                std::snprintf(line, sizeof line,
                              "  B %zu %s%s k%u m %d p %u b %.2f %.2f %.2f %.2f shown %.2f %.2f layout %.2f %.2f al %d mtx %d site %08X i %u alb %d route %d\n",
                              gi, g.box ? "box" : "glyph", isOwn ? " own" : "", kind, q, g.block, g.minX, g.minY, g.maxX,
                              g.maxY, p0[0], p0[1], sx, sy, alOut, v.posMatrixValue, v.site, g.value, alB, rt);
                glyphLines += line;
            }
        }
        // Counts the group once, however many of its letters scrolled.
        if (scrolled) stats.groupsScrolled++;
        stats.lettersFaded += faded;
        if (log) {
            // Region and letter lines were collected during the work so that they come out
            // together ahead of the group's summary.
            std::fputs(regionLines.c_str(), log);
            std::fputs(glyphLines.c_str(), log);
            std::fprintf(log, "P %llu %.3f f%u gf %u g %08X%s blocks %zu matched %u new %u faded %u own %u panels %zu",
                         static_cast<unsigned long long>(b.number), alpha, b.gameFrame, b.displayCopyFrame,
                         static_cast<u32>(group.id), gp.partner < 0 ? " (new)" : "", gp.newerGlyphs.size(), matched, fresh,
                         faded, own, gp.newerBlocks.size());
            for (size_t i = 1; i < gp.newerBlocks.size(); i++) {
                const TextBlock& B = gp.newerBlocks[i];
                const BlockTransform& tr = w.transforms[i];
                std::fprintf(log, " | box %.2f %.2f %.2f %.2f shown %.2f %.2f %.2f %.2f a %d", B.minX, B.minY, B.maxX, B.maxY,
                             tr.sx * B.minX + tr.ox, tr.sy * B.minY + tr.oy, tr.sx * B.maxX + tr.ox, tr.sy * B.maxY + tr.oy,
                             i < gp.blockMap.size() ? gp.blockMap[i] : -1);
            }
            std::fprintf(log, "\n");
            std::fflush(log);
        }
    }
}

} // namespace recomp::interp
