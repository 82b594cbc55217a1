// Model and animation bytes read or patched on the host without game code: the rest-pose key
// animation, the "bmd" joint-scale repair and the material test of texture and colour animations.
#include "recomp/viewer/viewer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace recomp::viewer {
namespace {

u32 be16(std::span<const u8> b, u64 at) { return at + 2 <= b.size() ? u32(b[at] << 8 | b[at + 1]) : 0; }
u32 be32(std::span<const u8> b, u64 at) {
    return at + 4 <= b.size() ? u32(b[at]) << 24 | u32(b[at + 1]) << 16 | u32(b[at + 2]) << 8 | b[at + 3] : 0;
}

} // namespace

Bytes makeRestPoseAnimation(u32 joints) {
    Bytes b(std::max<u32>(160, joints * 36 + 96), 0);
    b[2] = static_cast<u8>(joints >> 8);
    b[3] = static_cast<u8>(joints);
    b[7] = 1;
    for (size_t at : {12u, 16u, 20u, 24u, 28u}) b[at + 3] = 32;
    return b;
}

void fixJointScales(Bytes& b) {
    auto be32at = [&](size_t at) { return be32(b, at); };
    size_t at = 32;
    while (at + 16 <= b.size()) {
        const u64 size = be32at(at + 4);
        if (size < 8 || at + size > b.size()) return;
        if (std::memcmp(b.data() + at, "JNT1", 4) == 0) {
            const u32 count = u32(b[at + 8]) << 8 | b[at + 9];
            const u64 table = at + u64(be32at(at + 12));
            for (u32 j = 0; j < count; ++j) {
                const u64 e = table + 64ull * j;
                if (e + 16 > b.size()) break;
                for (u64 off : {4u, 8u, 12u}) {
                    const float v = flt(be32at(e + off));
                    if (std::fabs(v) < 0.001f) {
                        const u32 one = bits32(1.0f);
                        for (int k = 0; k < 4; ++k) b[e + off + k] = static_cast<u8>(one >> (24 - 8 * k));
                    }
                }
            }
            return;
        }
        at += size;
    }
}

bool fitsMaterials(AnimKind kind, std::span<const u8> anim, std::span<const u8> model) {
    if (model.size() < 128 || anim.size() < 12) return false;
    const u64 entries = be16(anim, 4), frames = be16(anim, 6);
    const u64 stride = kind == AnimKind::Txp ? 12 : 32;
    if (frames == 0 || anim.size() < 12 + entries * stride) return false;
    const u32 textures = be16(model, 36), materials = be16(model, 40);
    const u64 table = be32(model, 104);
    std::vector<u64> frameTables;
    for (u64 i = 0; i < entries; ++i) {
        const u64 e = 12 + i * stride;
        const u32 material = be16(anim, e + 2);
        if (material >= materials) return false;
        const u64 rec = table + u64(material) * 288;
        if (rec + 288 > model.size()) return false;
        if (kind != AnimKind::Txp) continue;
        if (be16(anim, e + 4) >= model[rec + 7]) return false;
        const u64 ft = be32(anim, e + 8);
        if (ft < 12 + entries * 12 || ft + frames * 2 > anim.size()) return false;
        frameTables.push_back(ft);
    }
    // Every frame table's texture indices must name a texture. Entries may each point at their own
    // (overlapping) table of up to 65535 frames, so rather than reading entries x frames values, the
    // tables are visited in order of their start and the first bad index at or after each start is
    // found by one forward scan per byte parity.
    std::sort(frameTables.begin(), frameTables.end(), [](u64 a, u64 b) { return a % 2 != b % 2 ? a % 2 < b % 2 : a < b; });
    u64 bad = 0; // the first position at or after the last start whose index is no texture (or the end)
    int parity = -1;
    for (const u64 ft : frameTables) {
        if (static_cast<int>(ft % 2) != parity || bad < ft) {
            parity = static_cast<int>(ft % 2);
            bad = ft;
            while (bad + 2 <= anim.size() && be16(anim, bad) < textures) bad += 2;
        }
        if (bad < ft + frames * 2) return false;
    }
    return true;
}

} // namespace recomp::viewer
