// The texture-wrap analysis: a scrolling texture's translation jumps back by whole periods between
// tapes; each paired texture matrix gets its per-row scroll step and a mode that tells the replay
// to blend it with the jump removed or to show it as captured.
#include "recomp/interp/tape_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace recomp::interp {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The handle is opened on the first call and kept, as opening again would truncate the log. It
// stays null when logging is off.
std::FILE* texWrapLog() {
    static std::FILE* f = openTexWrapLog();
    return f;
}

// One analysed value's findings.
struct Wrap {
    // Raw change of each row's translation, newer minus older.
    float d[3] = {0, 0, 0};
    // Scroll step the older tape recorded for the partner value; stays NaN without that history.
    float prev[3] = {kNaN, kNaN, kNaN};
    // Whole periods taken out of d, per row.
    float shift[3] = {0, 0, 0};
    // Largest magnitude among all words of both matrices.
    float big = 0;
    // Set once a row's translation moves by more than half a period.
    bool wrapped = false;
    bool hasPrev = false;
    u8 mode = 0;
};

// Needs the log open and j a valid index into a, which the caller has checked.
void logValue(const Tape& a, const Tape& b, u32 i, s32 j, const Wrap& w) {
    std::FILE* f = texWrapLog();
    const TapeValue& v = b.values[i];
    std::fprintf(f,
                 "%llu f%u site %08X key %016llX cat %u n %u sky %d big %.2f d %.3f %.3f %.3f prev %.4f %.4f %.4f shift "
                 "%.0f %.0f %.0f mode %d\n",
                 static_cast<unsigned long long>(b.number), b.gameFrame, v.site, static_cast<unsigned long long>(v.key),
                 v.scopeKind, v.words, v.sky ? 1 : 0, w.big, w.d[0], w.d[1], w.d[2], w.prev[0], w.prev[1], w.prev[2],
                 w.shift[0], w.shift[1], w.shift[2], w.mode);
    if (!std::getenv("TK_TEXWRAP_VALUES")) return;
    const TapeValue& u = a.values[static_cast<size_t>(j)];
    std::fprintf(f, "  a #%d:", j);
    for (u32 k = 0; k < u.words; k++) std::fprintf(f, " %.3f", tapeFloat(a.bytes, u.offset, k));
    std::fprintf(f, "\n  b #%u:", i);
    for (u32 k = 0; k < v.words; k++) std::fprintf(f, " %.3f", tapeFloat(b.bytes, v.offset, k));
    std::fprintf(f, "\n");
}

} // namespace

void analyzeTexWrap(const Tape& a, Tape& b) {
    std::vector<u32> candidates;
    for (size_t i = 0; i < b.values.size() && i < b.partner.size(); i++)
        if (b.partner[i] >= 0) candidates.push_back(static_cast<u32>(i));
    analyzeTexWrap(a, b, candidates);
}

void analyzeTexWrap(const Tape& a, Tape& b, const std::vector<u32>& candidates) {
    const size_t n = b.values.size();
    // Filled as plain floats: a fill of three-float elements is far slower for a tape of many values.
    b.texStep.resize(n);
    b.texShift.assign(n, {});
    b.texWrapMode.assign(n, 0);
    // NaN means "no step known". Values skipped below keep it, so the next tape's analysis finds
    // no history for them.
    if (n) std::fill_n(b.texStep[0].data(), 3 * n, kNaN);
    const bool aValid = a.texStep.size() == a.values.size();
    for (const u32 i : candidates) {
        if (i >= n || i >= b.partner.size()) continue;
        const s32 j = b.partner[i];
        const TapeValue& v = b.values[i];
        // Eight words are two rows and twelve are three. The partner is read with the newer
        // value's word count, so it must have at least as many words.
        if (j < 0 || v.kind != kTex || v.category != kPlain || (v.words != 8 && v.words != 12) || v.slot < 30) continue;
        const TapeValue& u = a.values[static_cast<size_t>(j)];
        const u32 rows = v.words / 4u;
        Wrap w;
        bool finite = true, turned = false;
        for (u32 k = 0; k < v.words && finite; k++) {
            const float x = tapeFloat(a.bytes, u.offset, k), y = tapeFloat(b.bytes, v.offset, k);
            if (!std::isfinite(x) || !std::isfinite(y)) {
                finite = false;
                break;
            }
            w.big = std::fmax(w.big, std::fmax(std::fabs(x), std::fabs(y)));
            // If a word outside the translation column changes by over 2% (of at least 1), the
            // texture was turned or scaled, and its translation change is no plain scroll.
            if (k % 4 != 3) {
                if (std::fabs(x - y) > 0.02f * std::fmax(1.0f, std::fmax(std::fabs(x), std::fabs(y)))) turned = true;
            } else {
                w.d[k / 4] = y - x;
                if (std::fabs(w.d[k / 4]) > 0.5f) w.wrapped = true;
            }
        }
        if (!finite || turned) continue;
        if (aValid) {
            bool all = true;
            for (u32 r = 0; r < rows; r++) all = all && std::isfinite(a.texStep[static_cast<size_t>(j)][r]);
            if (all) {
                w.hasPrev = true;
                for (u32 r = 0; r < rows; r++) w.prev[r] = a.texStep[static_cast<size_t>(j)][r];
            }
        }
        if (w.hasPrev) {
            bool erratic = false;
            for (u32 r = 0; r < rows; r++) {
                // Whatever exceeds the previous step should be whole periods. With a previous step
                // of 0.1 and a translation going from 0.95 to 0.05, d is -0.9 and whole is -1; the
                // remaining 0.1 matches, so shift becomes -1 and the stored step 0.1.
                const float whole = std::round(w.d[r] - w.prev[r]);
                if (whole == 0.0f) continue;
                if (std::fabs(whole) <= 16.0f && std::fabs(w.d[r] - whole - w.prev[r]) <= 0.25f * std::fabs(w.prev[r]) + 0.05f)
                    w.shift[r] = whole;
                else
                    erratic = true;
            }
            // One row that fits no whole-period jump puts the entire matrix in mode 2. Its step
            // stays NaN, so the next tape starts without history.
            w.mode = erratic ? 2 : 1;
        } else if (w.wrapped && w.big > 4.0f && !v.sky) {
            // Without history, a jump in a matrix with large entries cannot be told from real
            // motion.
            w.mode = 2;
        }
        b.texWrapMode[i] = w.mode;
        for (u32 r = 0; r < rows; r++) {
            b.texShift[i][r] = w.shift[r];
            if (w.mode == 0) {
                // Mode 0 leaves texShift at zero but may fold the step to the nearest period: a d
                // of -0.9 is stored as 0.1, which gives the next tape usable history.
                b.texStep[i][r] = w.wrapped && (w.big <= 4.0f || v.sky) ? w.d[r] - std::round(w.d[r]) : w.d[r];
            } else if (w.mode == 1) {
                b.texStep[i][r] = w.d[r] - w.shift[r];
            }
        }
        if (texWrapLog() && w.wrapped) logValue(a, b, i, j, w);
    }
    if (std::FILE* f = texWrapLog()) std::fflush(f);
}

} // namespace recomp::interp
