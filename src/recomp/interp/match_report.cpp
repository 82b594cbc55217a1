// The three-tape match report of the present test path: the middle tape's position matrices judged
// against the tapes before and after it (partners, uneven motion, billboards).
#include "recomp/interp/analysis.h"

#include "recomp/interp/tape_helpers.h"
#include "recomp/log.h"

#include <algorithm>
#include <cmath>

namespace recomp::interp {

void matchReport(const Tape& prev, const Tape& mid, const Tape& next) {
    if (mid.previous != &prev || next.previous != &mid) return;
    // Turns next.partner around: if entry 7 of next has partner 3, nextIndex[3] becomes 7. Values
    // without a successor keep -1.
    std::vector<s32> nextIndex(mid.values.size(), -1);
    for (size_t i = 0; i < next.partner.size(); i++) {
        const s32 p = next.partner[i];
        if (p >= 0 && static_cast<size_t>(p) < nextIndex.size()) nextIndex[static_cast<size_t>(p)] = static_cast<s32>(i);
    }
    u32 positions = 0, notPrev = 0, notNext = 0, jerky = 0, billboards = 0, tracked = 0, jerkyBillboards = 0;
    u32 kinds[7] = {}, pairedVerts = 0;
    for (size_t a = 0; a < mid.values.size(); a++) {
        const TapeValue& v = mid.values[a];
        if (v.kind <= kColor) kinds[v.kind]++;
        if (v.kind == kVerts && a < mid.partner.size() && mid.partner[a] >= 0) pairedVerts++;
        if (v.kind != kPos || v.category == kHud) continue;
        positions++;
        float m[12];
        for (u32 k = 0; k < 12; k++) m[k] = tapeFloat(mid.bytes, v.offset, k);
        // Sums the off-diagonal terms of the 3x3 part; near zero means the matrix only scales and
        // moves, which counts as a billboard.
        const float off = std::fabs(m[1]) + std::fabs(m[2]) + std::fabs(m[4]) + std::fabs(m[6]) + std::fabs(m[8]) +
                          std::fabs(m[9]);
        const bool billboard = off < 0.001f;
        if (billboard) billboards++;
        const s32 t = a < mid.partner.size() ? mid.partner[a] : -1;
        const s32 u = nextIndex[a];
        if (t < 0) notPrev++;
        if (u < 0) notNext++;
        if (t < 0 || u < 0) continue;
        const TapeValue& vp = prev.values[static_cast<size_t>(t)];
        const TapeValue& vn = next.values[static_cast<size_t>(u)];
        float p[12], n[12];
        for (u32 k = 0; k < 12; k++) {
            p[k] = tapeFloat(prev.bytes, vp.offset, k);
            n[k] = tapeFloat(next.bytes, vn.offset, k);
        }
        float step = 0, jerk = 0, rot = 0;
        for (int r = 0; r < 3; r++) {
            const int k = 4 * r + 3;
            step = std::max({step, std::fabs(p[k] - m[k]), std::fabs(n[k] - m[k])});
            // The second difference is 0 for steady motion: 10, 12, 14 gives 0, while 10, 20, 10
            // gives 20 with a step of 10.
            jerk = std::max(jerk, std::fabs(p[k] - 2 * m[k] + n[k]));
            for (int c = 0; c < 3; c++) rot = std::max(rot, std::fabs(p[4 * r + c] - 2 * m[4 * r + c] + n[4 * r + c]));
        }
        if (billboard) {
            tracked++;
            // The counter rises for each jerky billboard, but only the first six are logged. The
            // increment must stay behind the && or steady ones would count too.
            if (jerk > 0.5f * step + 3.0f && jerkyBillboards++ < 6)
                log("[interp]   billboard bundle %u: (%.1f %.1f %.1f s%.2f) (%.1f %.1f %.1f s%.2f) (%.1f %.1f %.1f s%.2f)",
                    v.draw, p[3], p[7], p[11], p[0], m[3], m[7], m[11], m[0], n[3], n[7], n[11], n[0]);
        }
        // Half the step plus 5 is tolerated, so a step of 10 allows a jerk of 10. Billboards are
        // tested here as well and can appear in both counts.
        if ((jerk > 0.5f * step + 5.0f || rot > 0.2f) && jerky++ < 4)
            log("[interp]   jerk %.1f (step %.1f, rot %.3f) src %08X slot %u", jerk, step, rot, v.src, v.slot);
    }
    log("[interp] match f%u: %u pos matrices, %u not in previous, %u not in next, %u jerky; cut %d; nrm %u tex %u proj %u "
        "light %u verts %u (%u paired); billboards %u, %u tracked over 3 frames, %u jerky",
        mid.displayCopyFrame, positions, notPrev, notNext, jerky, mid.cut ? 1 : 0, kinds[kNrm], kinds[kTex], kinds[kProj],
        kinds[kLight], kinds[kVerts], pairedVerts, billboards, tracked, jerkyBillboards);
}

} // namespace recomp::interp
