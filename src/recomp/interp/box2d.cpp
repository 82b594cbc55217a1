// 2D box interpolation of screen-space quads.
#include "recomp/interp/box2d.h"

#include "recomp/interp/replay.h"
#include "recomp/interp/replay_state.h"
#include "recomp/interp/replay_switches.h"
#include "recomp/interp/vertex_components.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace recomp::interp {

namespace {
// Blends one quad between tape a (alpha 0) and tape b (alpha 1) and writes the result into the
// replay's output bytes at b's offsets. blendBox2D first checks formats and byte ranges, then
// decodes both vertex sets into two Box values. It decides from their sizes and movement whether
// blending is allowed, and writes positions only in a final pass, so a refusal leaves the output
// untouched. The centre movement it stores per tape is what the following pair reads as the
// previous move.
struct Box {
    float minX = 1e30f, minY = 1e30f, maxX = -1e30f, maxY = -1e30f;
    void add(float x, float y) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
    float w() const { return maxX - minX; }
    float h() const { return maxY - minY; }
};
} // namespace

bool blendBox2D(const Tape& a, const TapeValue& va, u32 indexA, const Tape& b, const TapeValue& vb, u32 indexB,
                float alpha) {
    if (replaySwitches().boxesOff || !(vb.posFormat & 0x100) || va.posFormat != vb.posFormat) return false;
    if (vb.words < 3 || vb.words != va.words || vb.texSize == 0 || vb.texSize != va.texSize) return false;
    if (va.texOffset != vb.texOffset || va.fallbackKey != vb.fallbackKey) return false;
    // posFormat packs the component type in bits 0 to 2 and the fraction bits in bits 3 to 7. For
    // 0x143 the type is 3 and frac is 8, so a component takes 2 bytes, and a src of 6 bytes gives
    // n = 3.
    const int type = vb.posFormat & 7, frac = (vb.posFormat >> 3) & 31;
    const u32 size = type == 4 ? 4 : type >= 2 ? 2 : 1;
    const u32 n = vb.src / size;
    if (n < 2) return false;
    const u32 used = std::min(n, 3u);
    std::vector<u8>& out = replayScratch().out;
    // Here words is the vertex count, role the distance between vertices and fallbackKey the
    // position's offset inside a vertex. With offset 100, 4 vertices, 20 bytes apart, and 12
    // position bytes at offset 0, the last position ends at 100 + 60 + 12 = 172. The sums are
    // 64-bit so that large offsets cannot wrap past the checks.
    const u64 lastA = va.offset + u64(va.words - 1u) * va.role + va.fallbackKey + used * size;
    const u64 lastB = vb.offset + u64(vb.words - 1u) * vb.role + vb.fallbackKey + used * size;
    const u64 texEnd = u64{vb.texOffset} + vb.texSize;
    if (lastA > a.bytes.size() || lastB > b.bytes.size() || lastB > out.size() ||
        va.offset + u64(va.words - 1u) * va.role + texEnd > a.bytes.size() ||
        vb.offset + u64(vb.words - 1u) * vb.role + texEnd > b.bytes.size())
        return false;
    // Counts a quad that was comparable but is not blended; the plain false returns leave the
    // statistic alone.
    auto captured = [] {
        replayStats().boxesCaptured++;
        return false;
    };
    Box boxA, boxB;
    float largest = 0;
    float ca[3];
    for (u32 i = 0; i < vb.words; i++) {
        const u8* pa = a.bytes.data() + va.offset + u64{i} * va.role;
        const u8* pb = b.bytes.data() + vb.offset + u64{i} * vb.role;
        if (std::memcmp(pa + va.texOffset, pb + vb.texOffset, vb.texSize) != 0) return captured();
        float cb[3];
        for (u32 c = 0; c < used; c++) {
            ca[c] = decodeComponent(pa + va.fallbackKey + c * size, type, frac);
            cb[c] = decodeComponent(pb + vb.fallbackKey + c * size, type, frac);
            if (!std::isfinite(ca[c]) || !std::isfinite(cb[c])) return false;
            largest = std::max(largest, std::fabs(ca[c] - cb[c]));
        }
        boxA.add(ca[0], ca[1]);
        boxB.add(cb[0], cb[1]);
    }
    // A 100 by 20 box passes because its longer side counts; a 40 by 40 one does not. largest
    // covers every decoded component of each vertex, including the third when there is one.
    if (std::max(boxA.w(), boxA.h()) < 48 || std::max(boxB.w(), boxB.h()) < 48 || largest > 96) return captured();
    const float mx = ((boxB.minX + boxB.maxX) - (boxA.minX + boxA.maxX)) / 2;
    const float my = ((boxB.minY + boxB.maxY) - (boxA.minY + boxA.maxY)) / 2;
    // Stored before the direction test, so a move refused now still gives the next pair a
    // direction to compare with.
    if (float* own = replayArrays(b).groupMean) {
        own[3 * indexB] = mx;
        own[3 * indexB + 1] = my;
    }
    const bool resized = std::fabs(boxB.w() - boxA.w()) > 0.5f || std::fabs(boxB.h() - boxA.h()) > 0.5f;
    if (!resized) {
        // A pure move blends only while it keeps the direction of the previous frame's move.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float* older = replayArrays(a).groupMean;
        const float px = older ? older[3 * indexA] : nan, py = older ? older[3 * indexA + 1] : nan;
        const float lp = std::sqrt(px * px + py * py), lm = std::sqrt(mx * mx + my * my);
        // Asks for less than 60 degrees between the moves. After (4, 0), a move of (3, 3) passes
        // with 12 > 8.5, while (0, 5) gives 0 and fails. A missing history is NaN and fails
        // isfinite, and a zero move fails the strict comparison.
        if (!(std::isfinite(lp) && lp > 0.5f && px * mx + py * my > 0.5f * lp * lm)) return captured();
    }
    Box shown;
    for (u32 i = 0; i < vb.words; i++) {
        const u8* pa = a.bytes.data() + va.offset + u64{i} * va.role + va.fallbackKey;
        const u64 at = vb.offset + u64{i} * vb.role + vb.fallbackKey;
        float v[3];
        for (u32 c = 0; c < used; c++) {
            const float x = decodeComponent(pa + c * size, type, frac);
            const float y = decodeComponent(b.bytes.data() + at + c * size, type, frac);
            v[c] = x + (y - x) * alpha;
            encodeComponent(out.data() + at + c * size, type, frac, v[c]);
        }
        shown.add(v[0], v[1]);
    }
    if (std::FILE* f = replaySwitches().boxLog)
        std::fprintf(f, "%llu %.3f %016llX a %.1f %.1f %.1f %.1f b %.1f %.1f %.1f %.1f shown %.1f %.1f %.1f %.1f site %08X f%u\n",
                     static_cast<unsigned long long>(b.number), alpha, static_cast<unsigned long long>(vb.key), boxA.minX,
                     boxA.minY, boxA.maxX, boxA.maxY, boxB.minX, boxB.minY, boxB.maxX, boxB.maxY, shown.minX, shown.minY,
                     shown.maxX, shown.maxY, vb.site, b.gameFrame);
    replayStats().boxesBlended++;
    return true;
}

} // namespace recomp::interp
