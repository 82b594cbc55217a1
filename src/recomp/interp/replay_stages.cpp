// The replay's stages around the value loop: preparation, the draw map, projection sharing, and
// the light blocks and vertex arrays after it.
#include "recomp/interp/replay.h"
#include "recomp/interp/replay_state.h"
#include "recomp/interp/replay_switches.h"
#include "recomp/interp/shadow_blend.h"
#include "recomp/interp/tape_helpers.h"
#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/view_pair.h"

#include <cstring>
#include <limits>

namespace recomp::interp {

void writeValueWords(const TapeValue& v, const float* words, u32 n) {
    std::vector<u8>& out = replayScratch().out;
    if (u64{v.offset} + 4 * u64{n} > out.size()) return;
    for (u32 i = 0; i < n; i++) storeBeFloat(out.data() + v.offset + 4 * i, words[i]);
}

u32 readValueWords(const Tape& t, const TapeValue& v, float* out) {
    u32 n = std::min<u32>(v.words, 16);
    if (u64{v.offset} + 4 * u64{n} > t.bytes.size()) n = 0;
    for (u32 i = 0; i < n; i++) out[i] = tapeFloat(t.bytes, v.offset, i);
    return n;
}

void prepareBlend(const Tape& a, Tape& b, float alpha) {
    ReplayScratch& s = replayScratch();
    clearViewPairs();
    s.viewPartner = b.viewPartner;
    blendShadowCamera(&a, b, alpha);
    indexShadowProjections(a, shadowMapA());
    indexShadowProjections(b, shadowMapB());
    s.switched.clear();
    s.linear.clear();
    s.fast.clear();
    s.skin.clear();
    s.screw.clear();
    s.unpairedProjections.clear();
    s.blendedProjections.clear();
    s.linearFlag = false;
    // Filled by the instance stage; a present that follows a plan measures again where it needs it.
    s.spinWaiver.clear();
}

void mapDraws(const Tape& a, const Tape& b) {
    ReplayScratch& s = replayScratch();
    // Which draw of a each draw of b is, from its paired positions and vertices.
    s.drawMap.assign(b.drawKeys.size(), -1);
    for (u32 i = 0; i < b.values.size() && i < b.partner.size(); i++) {
        const TapeValue& v = b.values[i];
        const s32 p = b.partner[i];
        if ((v.kind != kPos && v.kind != kVerts) || p < 0 || static_cast<size_t>(p) >= a.values.size()) continue;
        if (v.draw >= s.drawMap.size()) continue;
        const s32 e = static_cast<s32>(a.values[p].draw);
        s32& d = s.drawMap[v.draw];
        d = d == -1 ? e : d == e ? d : -2;
    }
}

void shareProjections(const Tape& b) {
    ReplayScratch& s = replayScratch();
    for (u32 u : s.unpairedProjections) {
        const TapeValue& vu = b.values[u];
        for (u32 k : s.blendedProjections) {
            const TapeValue& vk = b.values[k];
            if (u64{vu.offset} + 28 > b.bytes.size() || u64{vk.offset} + 28 > b.bytes.size()) continue;
            if (std::memcmp(b.bytes.data() + vu.offset, b.bytes.data() + vk.offset, 28) != 0) continue;
            std::memmove(s.out.data() + vu.offset, s.out.data() + vk.offset, 24);
            replayStats().projectionsShared++;
            break;
        }
    }
}

void runLateStages(const Tape* a, Tape& b, float alpha, bool blending) {
    ReplayScratch& s = replayScratch();
    const ReplaySwitches& sw = replaySwitches();
    if (std::FILE* f = sw.xlLog)
        std::fprintf(f, "P %llu %.3f f%u a %llu lights %zu\n", static_cast<unsigned long long>(b.number), alpha,
                     b.displayCopyFrame, static_cast<unsigned long long>(a ? a->number : 0), b.lightKeys.size());
    if (blending && !b.lightBlocks.empty() && !(sw.noBlend & 0x80)) blendLightBlocks(*a, b, alpha);
    if (blending) {
        std::vector<std::shared_ptr<std::vector<u8>>> kept;
        blendVertexArrays(*a, b, alpha, kept);
        s.retainedArrays.push_back(std::move(kept));
        // The graphics layer reads the copies after the replay returns: keep the last 8 replays'.
        while (s.retainedArrays.size() > 8) s.retainedArrays.erase(s.retainedArrays.begin());
    }
    writeSkyLog(blending ? a : nullptr, b, alpha);
}

} // namespace recomp::interp
