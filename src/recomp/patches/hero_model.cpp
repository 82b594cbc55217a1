// Hero model analysis: whether a skinned model in guest memory is the hero's (by his cap texture),
// his brother's or the vacuum device he carries, and for the hero which joints form the head and
// which joint is the neck. Results are cached per model address.
#include "recomp/patches/hero_model.h"

#include "recomp/log.h"
#include "recomp/patches/outfit_recolour.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/play_as_dorvo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

namespace recomp {

namespace {

// The retail game's textures by the FNV-1a 64 of their texels: the hero's cap and the carried device.
constexpr u64 kCapHash = 0xDD6D1F66D5A8C4F6ull;
const std::vector<u64> kCarriedHashes = {0x234BB0F052809EBCull, 0x2FF2E4CE2C6D3ECAull, 0xA79FE99763FA2CAAull,
                                         0xCAB78D8155BD4C00ull, 0xF72720A9044CFF17ull};
// Working copies of the constants, so that tests can substitute hashes of their own textures.
u64 gCapHash = kCapHash;
std::vector<u64> gCarriedHashes = kCarriedHashes;

// Four words of the model header, plus the brother verdict, tell whether a cached result still
// belongs to the model at that address.
struct Entry {
    std::array<u32, 4> words{};
    bool brother = false;
    HeroModelInfo info;
};
std::unordered_map<u32, Entry> gCache;
u32 gLogged = 0;

// Sizes are rounded up to whole 32-byte tiles: 4x4 texels for code 7, 8x8 for code 10. A 128x128
// texture with code 10 takes 512 * 16 = 8192 bytes. Other codes give 0, which the caller skips.
u32 textureBytes(u32 header) {
    const u32 code = rd8(header), w = rd16(header + 2), h = rd16(header + 4);
    if (code == 7) return ((w * 8 + 24) & ~31u) * ((h + 3) >> 2);
    if (code == 10) return ((w * 4 + 28) & ~31u) * ((h + 7) >> 3);
    return 0;
}

float height(u32 rest, s32 joint) { return jointRestPosition(rest + 48 * static_cast<u32>(joint))[1]; }

// Fills out step by step and returns at the first thing that doesn't fit, so a partial result is
// normal: a model may be heroLike with no neck found.
void scan(u32 model, HeroModelInfo& out) {
    const u32 n = rd16(model + 8);
    if (rd32(model) != 0x04B40000 || (rd32(model + 72) & 0x80000000u) == 0 || n < 1 || n > 512) return;
    const u32 tree = rd32(model + 48), rest = rd32(model + 56), textures = rd32(model + 96);
    if (!plausibleGuestPointer(tree) || !plausibleGuestPointer(rest) || !plausibleGuestPointer(textures)) return;
    const bool brother = isDorvoModel(model);
    const u32 count = rd16(model + 32);

    if (!brother && count > 0) {
        // The carried device is looked for in the first two textures only, and the 16384-byte
        // limit bounds the hashing. A match ends the scan, leaving just the flag and the joint
        // count.
        for (u32 t = 0; t < std::min<u32>(count, 2); t++) {
            const u32 header = rd32(textures + 4 * t);
            if (!plausibleGuestPointer(header)) continue;
            const u32 bytes = textureBytes(header);
            if (bytes < 1 || bytes > 16384 || !plausibleRange(header + 32, bytes)) continue;
            const u64 hash = guestFnv1a64(header + 32, bytes);
            if (std::find(gCarriedHashes.begin(), gCarriedHashes.end(), hash) != gCarriedHashes.end()) {
                out.carried = true;
                out.jointCount = n;
                return;
            }
        }
    }
    s32 cap = -1;
    for (u32 t = 0; t < count && cap < 0; t++)
        if (isCapTexture(rd32(textures + 4 * t))) cap = static_cast<s32>(t);
    // The brother counts as heroLike even without the cap texture; other models need it.
    if (cap < 0 && !brother) return;
    out.heroLike = true;
    out.jointCount = n;

    // Parents from the joint tree, walked with a bounded stack.
    std::vector<s32> parent(n, -1);
    std::vector<std::pair<s64, s32>> stack{{0, -1}};
    // The limit of 4n steps ends the walk even if damaged links form a loop.
    for (u32 taken = 0; !stack.empty() && taken < 4 * n; taken++) {
        const auto [node, up] = stack.back();
        stack.pop_back();
        if (node < 0 || node >= static_cast<s64>(n)) continue;
        const u32 at = tree + 16 * static_cast<u32>(node);
        const u32 j = rd16(at);
        if (j >= n) continue;
        parent[j] = up;
        // Links are signed offsets from the current node, 0 meaning none. A sibling shares this
        // node's parent, while a child gets joint j. From node 3, a child offset of 1 leads to
        // node 4 and a sibling offset of 4 to node 7.
        if (const s16 sibling = static_cast<s16>(rd16(at + 4))) stack.emplace_back(node + sibling, up);
        if (const s16 child = static_cast<s16>(rd16(at + 2))) stack.emplace_back(node + child, static_cast<s32>(j));
    }

    std::vector<u8> flagged(n, 0);
    if (cap < 0) {
        // With no cap texture to follow, fixed joints of the 65-joint skeleton are used. With
        // another joint count nothing is flagged, and the scan ends without a neck.
        if (n == 65) flagged[56] = flagged[57] = flagged[58] = 1;
    } else {
        const u32 mats = rd32(model + 104), samps = rd32(model + 108), shapes = rd32(model + 112);
        const u32 draws = rd32(model + 116), groups = rd32(model + 52);
        const u32 m = rd16(model + 12), envList = rd32(model + 64), envSizes = rd32(model + 68);
        if (plausibleGuestPointer(mats) && plausibleGuestPointer(samps) && plausibleGuestPointer(shapes) &&
            plausibleGuestPointer(draws) && plausibleGuestPointer(groups)) {
            // Envelope starts, from the sizes.
            std::vector<u32> start(m + 1, 0);
            // Sizes 2, 1, 3 give starts 0, 2, 3, 6, so envelope k covers start[k] up to but not
            // including start[k + 1]. If the size table is not plausible, the starts stay 0 and
            // every envelope is empty.
            for (u32 k = 0; k < m && plausibleGuestPointer(envSizes); k++) start[k + 1] = start[k] + rd8(envSizes + k);
            const u32 drawCount = rd16(model + 42);
            for (u32 d = 0; d < drawCount; d++) {
                const u32 material = mats + 288 * rd16(draws + 4 * d);
                if (rd8(material + 7) == 0) continue;
                const u32 sampler = samps + 8 * rd16(material + 34);
                // Only draws whose material samples the cap texture matter; the joints that move
                // their vertices are the ones flagged.
                if (rd16(sampler) != static_cast<u32>(cap)) continue;
                const u32 shape = shapes + 8 * rd16(draws + 4 * d + 2);
                const u32 groupCount = rd16(shape + 4), first = rd16(shape + 6);
                for (u32 g = 0; g < groupCount; g++) {
                    const u32 group = groups + 32 * (first + g);
                    const u32 entries = std::min<u32>(rd16(group + 10), 10);
                    for (u32 e = 0; e < entries; e++) {
                        const u32 v = rd16(group + 12 + 2 * e);
                        // Values below n name a joint directly, and higher ones name envelope v -
                        // n, which blends several joints. With n = 65 and the sizes above, 66
                        // means envelope 1, the single entry at index 2.
                        if (v < n) {
                            flagged[v] = 1;
                        } else if (v - n < m && plausibleGuestPointer(envList)) {
                            for (u32 i = start[v - n]; i < start[v - n + 1]; i++) {
                                const u32 j = rd16(envList + 2 * i);
                                if (j < n) flagged[j] = 1;
                            }
                        }
                    }
                }
            }
        }
    }
    std::vector<s32> candidates;
    for (u32 j = 0; j < n; j++)
        if (flagged[j]) candidates.push_back(static_cast<s32>(j));
    if (candidates.empty()) return;

    // The path from a joint up to its root, the joint itself first. The size limit stops it if the
    // parents form a loop.
    auto chain = [&](s32 x) {
        std::vector<s32> c;
        while (x >= 0 && c.size() < n) {
            c.push_back(x);
            x = parent[x];
        }
        return c;
    };
    // Finds the lowest joint above all candidates, or a candidate itself. Entries drop off the
    // front until the front is also on the other path; what follows is then shared too. Paths
    // 5-4-2-0 and 7-4-2-0 leave 4 in front.
    std::vector<s32> common = chain(candidates.front());
    for (s32 x : candidates) {
        const std::vector<s32> cx = chain(x);
        while (!common.empty() && std::find(cx.begin(), cx.end(), common.front()) == cx.end()) common.erase(common.begin());
    }
    // Candidates under separate roots share no ancestor.
    if (common.empty()) return;
    out.headRoot = common.front();

    float top = -1e30f;
    for (s32 x : candidates) top = std::max(top, height(rest, x));
    const float base = height(rest, 0);
    // At least 1, so a flat or inverted rest pose can't bring the thresholds below to zero or
    // less.
    const float span = std::max(1.0f, top - base);
    for (s32 z = out.headRoot; z >= 0 && parent[z] >= 0; z = parent[z]) {
        const float hz = height(rest, z);
        // Going up from the head root, the neck is the first joint clearly above its parent and
        // clearly below the top. With base 0 and top 100 it must rise more than 2.5 and lie under
        // 88: a joint at 90 is passed over, but its parent at 84, itself above one at 78, is
        // taken.
        if (hz - height(rest, parent[z]) > 0.025f * span && hz < top - 0.12f * span) {
            out.neck = z;
            break;
        }
    }
    // headJoints stays empty here, which is why its users compare an index with its size first.
    if (out.neck < 0) return;
    out.headJoints.assign(n, 0);
    for (u32 j = 0; j < n; j++) {
        s32 x = static_cast<s32>(j);
        // A joint belongs to the head if the neck is on its way up to the root, the neck itself
        // included. Cap joints always qualify, because the neck is the head root or one of its
        // ancestors.
        for (u32 steps = 0; x >= 0 && steps < n; steps++, x = parent[x]) {
            if (x == out.neck) {
                out.headJoints[j] = 1;
                break;
            }
        }
    }
}

// Set by tests only, before the guest runs.
const HeroModelInfo& (*gStandIn)(u32) = nullptr;

} // namespace

bool isCapTexture(u32 header) {
    // The cheap header checks come first, so 8192 bytes are hashed only for a texture of the right
    // code and size.
    return plausibleGuestPointer(header) && rd8(header) == 10 && rd16(header + 2) == 128 && rd16(header + 4) == 128 &&
           plausibleRange(header + 32, 8192) && guestFnv1a64(header + 32, 8192) == gCapHash;
}

// The matrix takes model space to joint space, so the joint sits where R·x + t = 0. With R the
// identity and t = (0, -50, 0), that is (0, 50, 0). A full inverse also copes with scale in R,
// which a transpose would not.
std::array<float, 3> jointRestPosition(u32 m) {
    double r[3][3], t[3];
    for (int i = 0; i < 3; i++) {
        for (int k = 0; k < 3; k++) r[i][k] = rdf(m + 16 * i + 4 * k);
        t[i] = rdf(m + 16 * i + 12);
    }
    const double det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                       r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                       r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
    // A matrix that can't be inverted yields the origin instead of a division by almost zero.
    if (std::fabs(det) < 1e-12) return {0, 0, 0};
    // Inverse by cofactors; the position is -R^-1 t.
    double inv[3][3];
    inv[0][0] = (r[1][1] * r[2][2] - r[1][2] * r[2][1]) / det;
    inv[0][1] = (r[0][2] * r[2][1] - r[0][1] * r[2][2]) / det;
    inv[0][2] = (r[0][1] * r[1][2] - r[0][2] * r[1][1]) / det;
    inv[1][0] = (r[1][2] * r[2][0] - r[1][0] * r[2][2]) / det;
    inv[1][1] = (r[0][0] * r[2][2] - r[0][2] * r[2][0]) / det;
    inv[1][2] = (r[0][2] * r[1][0] - r[0][0] * r[1][2]) / det;
    inv[2][0] = (r[1][0] * r[2][1] - r[1][1] * r[2][0]) / det;
    inv[2][1] = (r[0][1] * r[2][0] - r[0][0] * r[2][1]) / det;
    inv[2][2] = (r[0][0] * r[1][1] - r[0][1] * r[1][0]) / det;
    std::array<float, 3> p;
    for (int i = 0; i < 3; i++) p[i] = static_cast<float>(-(inv[i][0] * t[0] + inv[i][1] * t[1] + inv[i][2] * t[2]));
    return p;
}

const HeroModelInfo& analyseHeroModel(u32 model) { return gStandIn ? gStandIn(model) : analyseHeroModelNow(model); }

const HeroModelInfo& analyseHeroModelNow(u32 model) {
    const std::array<u32, 4> words = {rd32(model), rd32(model + 8), rd32(model + 48), rd32(model + 96)};
    const bool brother = isDorvoModel(model);
    // Both must match, because the brother verdict steers the scan and may differ although the
    // header words are the same.
    if (auto it = gCache.find(model); it != gCache.end() && it->second.words == words && it->second.brother == brother)
        return it->second.info;
    // Clearing invalidates references returned earlier, so callers must finish with one result
    // before asking for another model.
    if (gCache.size() > 512) gCache.clear();
    Entry& e = gCache[model];
    // A stale entry is overwritten completely before the scan, which only adds to what it finds.
    e = Entry{words, brother, HeroModelInfo{}};
    scan(model, e.info);
    // At most 24 lines are logged, so models loaded over and over don't flood the log.
    if (e.info.heroLike && gLogged < 24) {
        gLogged++;
        size_t head = 0;
        for (u8 b : e.info.headJoints) head += b;
        log("[silly] Tamro model %08X: %u joints, neck joint %d, %zu head joints", model, e.info.jointCount, e.info.neck,
            head);
    }
    return e.info;
}

namespace testing {
void setHeroModelStandIn(const HeroModelInfo& (*analyse)(u32)) { gStandIn = analyse; }
void resetHeroModelAnalysis() {
    gCache.clear();
    gLogged = 0;
}
// Results already cached keep the verdict from the old hashes until resetHeroModelAnalysis is
// called.
void setHeroTextureHashes(u64 cap, std::vector<u64> carried) {
    gCapHash = cap;
    gCarriedHashes = std::move(carried);
}
void resetHeroTextureHashes() { setHeroTextureHashes(kCapHash, kCarriedHashes); }
} // namespace testing

} // namespace recomp
