// What only observes a replay: the self-check at alpha 1 and the sky and spray logs.
#include "recomp/interp/be_fields.h"
#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/replay.h"
#include "recomp/interp/replay_state.h"
#include "recomp/interp/replay_switches.h"
#include "recomp/interp/shadow_blend.h"
#include "recomp/interp/tape_helpers.h"
#include "recomp/interp/values.h"
#include "recomp/interp/view_pair.h"
#include "recomp/log.h"

#include <cmath>

namespace recomp::interp {

namespace {
// Compares and prints values of the newer tape b, its older tape a and the replay's output copy,
// matched through b.partner, which gives a value's index in a or a negative number. The self-check
// rebuilds matrices at alpha 1, where the blend should land on b's own words, and keeps two counts
// for lastSelfCheck. It replaces the scratch's view partners and the shadow blend, so a blend at
// another alpha needs prepareBlend after it. The two log writers read the output copy, so they
// must run once the values are in it.
u32 gPresentCounter = 0;
u32 gSelfCheckDiffering = 0, gSelfCheckRebuilt = 0;
} // namespace

// The number is only kept here for the "P" line of writeSprayLog, so it has to be set before that
// call.
void setPresentCounter(u32 n) { gPresentCounter = n; }
// Gives the counts of the latest runSelfCheck, or zeros when none has run.
void lastSelfCheck(u32* differing, u32* rebuilt) {
    *differing = gSelfCheckDiffering;
    *rebuilt = gSelfCheckRebuilt;
}

void runSelfCheck(const Tape& a, Tape& b) {
    ReplayScratch& s = replayScratch();
    // The same preparation as prepareBlend but at alpha 1: the shadow camera and both projection
    // maps must be ready before blendShadowProjection is called in the loop.
    clearViewPairs();
    s.viewPartner = b.viewPartner;
    blendShadowCamera(&a, b, 1.0f);
    indexShadowProjections(a, shadowMapA());
    indexShadowProjections(b, shadowMapB());
    u32 rebuiltCount = 0, differing = 0;
    for (u32 i = 0; i < b.values.size() && i < b.partner.size(); i++) {
        const TapeValue& v = b.values[i];
        const s32 pi = b.partner[i];
        // Vertices and colours are not matrices, and more than 16 words would not fit the three
        // buffers below.
        if (pi < 0 || static_cast<size_t>(pi) >= a.values.size() || v.kind == kVerts || v.kind == kColor || v.words > 16)
            continue;
        const TapeValue& p = a.values[pi];
        float wa[16], wb[16], rebuilt[16];
        const u32 n = readValueWords(b, v, wb);
        readValueWords(a, p, wa);
        // Projected textures are rebuilt from the shadow camera blend, the other matrices from
        // their pair of views. A value that its blend declines counts neither as rebuilt nor as
        // differing.
        const bool ok = v.category == kProjectedTexture
                            ? blendShadowProjection(p.slot, p.draw, b, v, wb, 1.0f, rebuilt)
                            : blendMatrixPair(&a, p.view, wa, b, v, wb, 1.0f, rebuilt);
        if (!ok) continue;
        rebuiltCount++;
        float err = 0;
        // The added 1 makes the error absolute near zero and relative for large words: a recorded
        // 0 tolerates 0.005, a recorded 999 tolerates 5.
        for (u32 k = 0; k < n; k++) err = std::max(err, std::fabs(rebuilt[k] - wb[k]) / (std::fabs(wb[k]) + 1));
        if (!(err > 0.005f)) continue;
        // Every differing value is counted, but only the first six get a line in the log.
        if (differing++ >= 6) continue;
        char line[600];
        int len = std::snprintf(line, sizeof line, "[interp]   self-check kind %u role %u slot %u err %.4f:", v.kind,
                                v.category, v.slot, err);
        // snprintf returns the length it wanted, so a pair that is cut short pushes len to 600 or
        // beyond and ends the loop before the remaining size could go negative.
        for (u32 k = 0; k < n && len < 560; k++)
            len += std::snprintf(line + len, sizeof line - len, " %.2f/%.2f", rebuilt[k], wb[k]);
        log("%s", line);
    }
    gSelfCheckDiffering = differing;
    gSelfCheckRebuilt = rebuiltCount;
    log("[interp]   self-check: %u of %u rebuilt values differ at alpha 1", differing, rebuiltCount);
}

void writeSkyLog(const Tape* a, const Tape& b, float alpha) {
    const ReplaySwitches& sw = replaySwitches();
    std::FILE* f = sw.skyLog;
    // Both ends of the frame range are included.
    if (!f || b.gameFrame < sw.skyFirst || b.gameFrame > sw.skyLast) return;
    const ReplayScratch& s = replayScratch();
    std::fprintf(f, "P f%u seq %llu alpha %.3f a %d\n", b.gameFrame, static_cast<unsigned long long>(b.number), alpha,
                 a ? 1 : 0);
    // The "V" line needs a partner for b's main view. The test for a negative partner must come
    // before the cast to u16, which would turn -1 into 65535.
    if (a && b.mainView < s.viewPartner.size() && s.viewPartner[b.mainView] >= 0) {
        if (const ViewPair* p = viewPair(a, static_cast<u16>(s.viewPartner[b.mainView]), b, b.mainView, alpha)) {
            std::fprintf(f, "V");
            for (int i = 0; i < 12; i++) std::fprintf(f, " %.4f", p->blended[i]);
            std::fprintf(f, "\n");
        }
    }
    for (u32 i = 0; i < b.values.size(); i++) {
        const TapeValue& v = b.values[i];
        if (!v.sky) continue;
        // Without an older tape the index is forced to -1, so the "a" columns below are left out
        // even if b still holds partners.
        const s32 pi = a && i < b.partner.size() ? b.partner[i] : -1;
        std::fprintf(f, "S %u kind %u slot %u site %08X view %u cat %u j %d n %u", i, v.kind, v.slot, v.site, v.view,
                     v.scopeKind, pi, v.words);
        // The sum is made in 64 bits so that a large offset cannot wrap past the test. The copy
        // has b's layout, so the same offset serves for both.
        if (v.kind == kColor && u64{v.offset} + 4 <= b.bytes.size()) {
            const u8* r = b.bytes.data() + v.offset;
            const u8* o = s.out.data() + v.offset;
            std::fprintf(f, " b %02X%02X%02X%02X out %02X%02X%02X%02X", r[0], r[1], r[2], r[3], o[0], o[1], o[2], o[3]);
            if (pi >= 0 && a && u64{a->values[pi].offset} + 4 <= a->bytes.size()) {
                const u8* q = a->bytes.data() + a->values[pi].offset;
                std::fprintf(f, " a %02X%02X%02X%02X", q[0], q[1], q[2], q[3]);
            }
        } else if (v.kind != kVerts && v.words <= 16 && u64{v.offset} + 4u * v.words <= b.bytes.size()) {
            std::fprintf(f, " b");
            for (u32 k = 0; k < v.words; k++) std::fprintf(f, " %.4f", tapeFloat(b.bytes, v.offset, k));
            std::fprintf(f, " out");
            for (u32 k = 0; k < v.words; k++) std::fprintf(f, " %.4f", loadBeFloat(s.out.data() + v.offset + 4 * k));
            if (pi >= 0 && a) {
                std::fprintf(f, " a");
                for (u32 k = 0; k < v.words; k++) std::fprintf(f, " %.4f", tapeFloat(a->bytes, a->values[pi].offset, k));
            }
        }
        std::fprintf(f, "\n");
    }
    // Flushed at each replay, so the lines already written outlast an abrupt end of the program.
    std::fflush(f);
}

void writeSprayLog(const Tape* a, const Tape& b, float alpha, bool blending) {
    std::FILE* f = replaySwitches().sprayLog;
    if (!f) return;
    const ReplayScratch& s = replayScratch();
    // Without blending the copy stands for b itself, so alpha is printed as 1.
    std::fprintf(f, "P %u %llu %.4f %d\n", gPresentCounter, static_cast<unsigned long long>(b.number),
                 blending ? alpha : 1.0f, blending ? 1 : 0);
    for (u32 i = 0; i < b.values.size(); i++) {
        const TapeValue& v = b.values[i];
        // Values without a key cannot be followed from one present to the next, and only draws of
        // pass 0 are logged.
        if (v.key == 0 || v.draw >= b.drawPass.size() || b.drawPass[v.draw] != 0) continue;
        const bool matrix = v.kind == kPos && v.words == 12 && v.scopeFlagC;
        const bool particle = v.kind == kVerts && v.words == 1 && v.category == kPlain && v.scopeKind == 4;
        if (!matrix && !particle) continue;
        const bool partnered = i < b.partner.size() && b.partner[i] >= 0;
        // While blending, a value without a partner gets 'n' if its anchor is negative and 's'
        // otherwise: partner -1 with anchor 7 gives 's'. Everything else is 'b'.
        const char status = !blending || partnered ? 'b' : v.anchor < 0 ? 'n' : 's';
        if (particle) {
            // For these particles fallbackKey serves as the byte distance from the value's offset
            // to its position, three big-endian floats.
            const u64 at = v.offset + u64{v.fallbackKey};
            if (at + 12 > s.out.size()) continue;
            // The three zeros give 'p' rows the same nine columns as 'd' rows.
            std::fprintf(f, "%c %c %016llX %.2f %.2f %.2f %.2f %.2f %.2f\n", 'p', status, static_cast<unsigned long long>(v.key),
                         loadBeFloat(s.out.data() + at), loadBeFloat(s.out.data() + at + 4),
                         loadBeFloat(s.out.data() + at + 8), 0.0f, 0.0f, 0.0f);
            continue;
        }
        if (v.view >= b.views.size() || u64{v.offset} + 48 > s.out.size()) continue;
        Mtx34 inverse;
        const ViewPair* p = nullptr;
        if (blending && v.view < s.viewPartner.size() && s.viewPartner[v.view] >= 0)
            p = viewPair(a, static_cast<u16>(s.viewPartner[v.view]), b, v.view, alpha);
        // The written matrix includes the view, so it must be undone with the view it was written
        // under: the blended one for a valid pair without a cut, else b's recorded one. A view
        // that cannot be inverted drops the row.
        if (p && p->valid && !p->cut) inverse = p->inverseBlended;
        else if (!invertMtx(b.views[v.view].m, inverse)) continue;
        float written[12], world[12], centre[3] = {0, 0, 0}, at[3];
        for (int k = 0; k < 12; k++) written[k] = loadBeFloat(s.out.data() + v.offset + 4 * k);
        mulMtx(inverse, written, world);
        // A draw without a finite centre keeps the origin, and its position then equals the matrix
        // translation in the last three columns.
        if (v.draw < b.drawCenters.size() && std::isfinite(b.drawCenters[v.draw][0]))
            std::copy(b.drawCenters[v.draw].begin(), b.drawCenters[v.draw].end(), centre);
        transformPoint(world, centre, at);
        std::fprintf(f, "%c %c %016llX %.2f %.2f %.2f %.2f %.2f %.2f\n", 'd', status, static_cast<unsigned long long>(v.key),
                     at[0], at[1], at[2], world[3], world[7], world[11]);
    }
    std::fflush(f);
}

} // namespace recomp::interp
