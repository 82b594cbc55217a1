// Jerk records of the judder log: paired positions and vertex blocks that move unevenly over three
// consecutive tapes.
#include "recomp/interp/analysis.h"

#include "recomp/interp/capture_switches.h"
#include "recomp/interp/identity.h"
#include "recomp/interp/tape_helpers.h"

#include <algorithm>
#include <cmath>

namespace recomp::interp {

namespace {

// Finds values that jump there and back across tapes a, b and c, oldest first, and logs them.
// measureJerk walks the newest tape, twoBack follows the partner links through b to a, and motion
// turns the three points into a jerk and two step lengths. Positions are compared in world space,
// vertex blocks by their centroid. The running counts sit in one static JerkTotals, which
// measureJerk adds to and the judge's summary takes and resets.
struct Motion {
    float jerk, step1, step2;
};

Motion motion(const float a[3], const float b[3], const float c[3]) {
    float j = 0, s1 = 0, s2 = 0;
    for (int i = 0; i < 3; i++) {
        // The second difference is zero for even motion: 0, 10, 20 along one axis gives 0, while
        // 0, 40, 0 gives -80 with steps of 40 and 40.
        const float d = a[i] - 2 * b[i] + c[i];
        j += d * d;
        s1 += (b[i] - a[i]) * (b[i] - a[i]);
        s2 += (c[i] - b[i]) * (c[i] - b[i]);
    }
    return {std::sqrt(j), std::sqrt(s1), std::sqrt(s2)};
}

// The index of value i of c in a, through b; -1 when it has no partner on either step.
s32 twoBack(const Tape& b, const Tape& c, size_t i, s32* inB) {
    const s32 j = i < c.partner.size() ? c.partner[i] : -1;
    if (j < 0 || b.partner.empty()) return -1;
    *inB = j;
    return b.partner[static_cast<size_t>(j)];
}

bool centroid(const Tape& t, const TapeValue& v, float out[3]) {
    float sum[3] = {0, 0, 0};
    for (u32 i = 0; i < v.words; i++)
        for (u32 k = 0; k < 3; k++) sum[k] += vertexFloat(t.bytes, v, i, k);
    // An empty block divides by 1, so its centroid is the origin instead of NaN.
    const float n = v.words == 0 ? 1.0f : static_cast<float>(v.words);
    for (int k = 0; k < 3; k++) out[k] = sum[k] / n;
    // One test on the sum catches a NaN or an infinity in any coordinate.
    return std::isfinite(out[0] + out[1] + out[2]);
}

} // namespace

JerkTotals& jerkTotals() {
    static JerkTotals t;
    return t;
}

void measureJerk(const Tape& a, const Tape& b, const Tape& c) {
    JerkTotals& totals = jerkTotals();
    const unsigned long long number = c.number;
    u32 written = 0, blocksWritten = 0;
    for (size_t i = 0; i < c.values.size(); i++) {
        const TapeValue& v = c.values[i];
        s32 j = -1;
        const s32 k = twoBack(b, c, i, &j);
        if (k < 0) continue;
        const TapeValue& vb = b.values[static_cast<size_t>(j)];
        const TapeValue& va = a.values[static_cast<size_t>(k)];
        if (v.kind == kPos) {
            if (v.category != kPlain || v.scopeKind == kScopeNone || v.scopeKind == kScopeWorld) continue;
            if (v.draw < c.drawPass.size() && c.drawPass[v.draw] != 0) continue;
            float pa[3], pb[3], pc[3];
            if (!a.valueWorldPoint(va, pa) || !b.valueWorldPoint(vb, pb) || !c.valueWorldPoint(v, pc)) continue;
            totals.positionsExamined++;
            // A nonzero src that stays the same over all three tapes counts as examined but is not
            // tested for jerk.
            if (v.src != 0 && v.src == vb.src && v.src == va.src) continue;
            const Motion m = motion(pa, pb, pc);
            // The jerk can be at most the sum of both steps, so 1.5 times the larger one means a
            // near reversal. A start from rest, 0, 0, 40, has jerk 40 against a limit of 60 and
            // passes.
            if (m.jerk > 30.0f && m.jerk > 1.5f * std::max(m.step1, m.step2)) {
                totals.positionsJerking++;
                // The limit of 20 lines holds per call and for the log alone; the totals still
                // count the rest.
                if (written++ < 20)
                    judderLog("P %llu %s jerk %.1f steps %.1f %.1f key %016llX site %08X world %.0f %.0f %.0f\n", number,
                              scopeKindName(v.scopeKind), m.jerk, m.step1, m.step2, static_cast<unsigned long long>(v.key),
                              v.site, pc[0], pc[1], pc[2]);
            }
        } else if (v.kind == kVerts && v.category != kHud) {
            float pa[3], pb[3], pc[3];
            if (!centroid(a, va, pa) || !centroid(b, vb, pb) || !centroid(c, v, pc)) continue;
            totals.blocksExamined++;
            const Motion m = motion(pa, pb, pc);
            if (m.jerk > 20.0f && m.jerk > 1.5f * std::max(m.step1, m.step2)) {
                totals.blocksJerking++;
                if (blocksWritten++ < 20)
                    judderLog("P %llu verts %s jerk %.1f steps %.1f %.1f key %016llX site %08X n %u at %.0f %.0f %.0f\n",
                              number, scopeKindName(v.scopeKind), m.jerk, m.step1, m.step2,
                              static_cast<unsigned long long>(v.key), v.site, v.words, pc[0], pc[1], pc[2]);
            }
        }
    }
}

} // namespace recomp::interp
