// The early hero model: read once from the disc, recognised by its skeleton, and copied once per
// distinct retail hero model with the retail samplers first, so the game's own materials keep
// working while the early materials draw the early textures.
#include "recomp/unused2/early_tamro.h"

#include "port/settings/settings.h"
#include "recomp/archives/rarc.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/guest_window.h"
#include "recomp/log.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/play_as_dorvo.h"
#include "recomp/unused2/guest_text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

namespace recomp {

namespace {

// Swaps the model pointer in a registry entry for a patched copy of a model file from the disc.
// swapEarlyTamroModel checks the entry, earlyTamroReplacement compares the model's skeleton with
// the file and looks up a copy by content key, and buildEarlyTamroModel makes the copy on a miss.
// Building merges the retail textures and samplers into the early file, appends new tables, places
// the result in a fixed guest region and runs the game's set-up on it. The file, the copy map and
// the region's fill mark live in gEarly, which has no lock and must stay on the game thread. Guest
// ranges are checked before their bytes are compared or copied.
constexpr u32 kModelFormat = 0x04B40000;
constexpr u32 kHeroJoints = 65;
constexpr u32 kRegistry = 0x8034E46C, kRegistryBytes = 13624, kEntrySize = 52;
// The upper bound equals kEarlyCopyEnd, so addresses in the early-copy region also pass
// modelAddress.
constexpr u32 kModelLow = 0x80000000, kModelEnd = 0x81FF0000; // where a set-up model may lie
constexpr u32 kMaterialSize = 288;
constexpr u32 kLoggedSwaps = 40;

// Failures are remembered as well as successes: tried stays set after a bad load, and a 0 in
// copies stops the same build from being attempted again.
struct EarlyState {
    bool tried = false;
    std::vector<u8> file; // empty when loading failed
    u32 next = kEarlyCopyStart;
    std::unordered_map<u64, u32> copies; // model key -> copy (0: the build failed)
    u32 swapsLogged = 0;
    std::optional<bool> env;
} gEarly; // game thread only

// Model data is big-endian both in the file and in guest memory. These readers do no bounds check,
// so the caller must have proved that the bytes exist.
u32 be32(std::span<const u8> b, u64 at) {
    return static_cast<u32>(b[at]) << 24 | static_cast<u32>(b[at + 1]) << 16 | static_cast<u32>(b[at + 2]) << 8 | b[at + 3];
}
u16 be16(std::span<const u8> b, u64 at) { return static_cast<u16>(b[at] << 8 | b[at + 1]); }
void put16(std::vector<u8>& b, size_t at, u32 v) {
    b[at] = static_cast<u8>(v >> 8);
    b[at + 1] = static_cast<u8>(v);
}
void put32(std::vector<u8>& b, size_t at, u32 v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<u8>(v >> (24 - 8 * i));
}
// Grows the buffer with zeros to the next multiple of 32: 33 bytes become 64, while 64 stay 64.
void pad32(std::vector<u8>& b) { b.resize((b.size() + 31) & ~size_t{31}, 0); }

bool modelAddress(u32 a) { return a >= kModelLow && a < kModelEnd; }

// Each byte is xored in before the multiplication, so the hash depends on byte order, and
// successive add calls act like one long input.
struct Fnv {
    u64 h = 0x14650FB0739D0383ull;
    void add(const u8* p, size_t n) {
        for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
    }
};

// A retail texture in guest memory: its header address and texel size, or nothing when the header
// or its texels lie outside guest memory.
struct GuestTexture {
    u32 header = 0;
    u32 format = 0, width = 0, height = 0, size = 0;
};
// The header is checked first because the texel size comes from it; only then can the full span of
// 32 header bytes plus texels be checked. A format without a known size gives size 0 and still
// returns a texture.
std::optional<GuestTexture> guestTexture(u32 table, u32 index) {
    if (!guestRangeInWindow(table + 4 * index, 4)) return std::nullopt;
    GuestTexture t;
    t.header = rd32(table + 4 * index);
    if (!guestRangeInWindow(t.header, 32)) return std::nullopt;
    t.format = rd8(t.header);
    t.width = rd16(t.header + 2);
    t.height = rd16(t.header + 4);
    t.size = modelTextureSize(t.format, t.width, t.height);
    if (!guestRangeInWindow(t.header, u64{32} + t.size)) return std::nullopt;
    return t;
}

} // namespace

// Sizes are counted in whole tiles, so partial tiles at the edges are rounded up. A 30x30 texture
// of format 6 has 8x8 tiles of 4x4 texels at 32 bytes each, 2048 bytes; format 9 takes 64 bytes
// per tile instead.
u32 modelTextureSize(u32 format, u32 width, u32 height) {
    const u64 w8 = (u64{width} + 7) / 8, w4 = (u64{width} + 3) / 4;
    const u64 h8 = (u64{height} + 7) / 8, h4 = (u64{height} + 3) / 4;
    switch (format) {
    case 3:
    case 10: return static_cast<u32>(32 * w8 * h8);
    case 4:
    case 5: return static_cast<u32>(32 * w8 * h4);
    case 6:
    case 7:
    case 8: return static_cast<u32>(32 * w4 * h4);
    case 9: return static_cast<u32>(64 * w4 * h4);
    default: return 0;
    }
}

std::string earlyModelFileProblem(std::span<const uint8_t> f) {
    const u64 size = f.size();
    // The header fields read below all lie within these 128 bytes.
    if (size < 128) return "shorter than its header";
    char why[160];
    // Tests one table whose offset is stored at the given header field. The sum is done in 64
    // bits, so a huge 32-bit offset cannot wrap around and appear to fit.
    auto table = [&](u32 field, u64 count, u64 record, const char* name) {
        const u64 off = be32(f, field);
        if (off + count * record <= size) return true;
        std::snprintf(why, sizeof why, "%s at %llX (%llu x %llu bytes) runs past the end at %llX", name,
                      static_cast<unsigned long long>(off), static_cast<unsigned long long>(count),
                      static_cast<unsigned long long>(record), static_cast<unsigned long long>(size));
        return false;
    };
    const u32 joints = be16(f, 8), textures = be16(f, 32), samplers = be16(f, 36), materials = be16(f, 40);
    // The chain stops at the first table that does not fit, so why holds the message for that one.
    // The texture table must pass here before the loop below reads offsets from it.
    if (!table(48, joints, 16, "joint table") || !table(56, joints, 48, "joint matrices") ||
        !table(96, textures, 4, "texture table") || !table(104, materials, kMaterialSize, "materials") ||
        !table(108, samplers, 8, "sampler table"))
        return why;
    for (u32 t = 0; t < textures; t++) {
        const u64 header = be32(f, be32(f, 96) + u64{4} * t);
        // The first half guards the second: format, width and height are read from the texture
        // header only once its 32 bytes are known to be inside the file.
        const bool fits = header + 32 <= size &&
                          header + 32 + modelTextureSize(f[header], be16(f, header + 2), be16(f, header + 4)) <= size;
        if (!fits) {
            std::snprintf(why, sizeof why, "texture %u at %llX runs past the end", t, static_cast<unsigned long long>(header));
            return why;
        }
    }
    // The game's own set-up reads the remaining tables (shapes, draws, envelopes).
    return dorvoModelFileProblem(f);
}

// The variable is cached at first use, but the setting is read on each call and can change while
// the game runs. The variable can only force the swap on; a false value leaves the decision to the
// setting.
bool earlyTamroOn() {
    if (!gEarly.env) gEarly.env = env::flag(env::get("TK_EARLY_TAMRO"));
    return *gEarly.env || port::settings().enhancements.early_tamro;
}

void loadEarlyTamroModel() {
    if (gEarly.tried) return;
    // Set before any work, so a missing or damaged file is read and logged once and not again for
    // each model.
    gEarly.tried = true;
    rarc::Archive archive;
    if (!rarc::parse(archive, rarc::decompress(rarc::readDiscFile("/model/tamre.szp")))) {
        log("[early tamro] /model/tamre.szp: not a RARC archive");
        return;
    }
    const rarc::Entry* e = rarc::find(archive, "model/tamre.mdl");
    // The size test comes before the two header reads, which need those bytes to exist.
    if (!e || e->isDirectory || e->data.size() < 128 || be32(e->data, 0) != kModelFormat || be16(e->data, 8) != kHeroJoints) {
        log("[early tamro] /model/tamre.szp: model/tamre.mdl missing or unexpected");
        return;
    }
    if (const std::string problem = earlyModelFileProblem(e->data); !problem.empty()) {
        log("[early tamro] /model/tamre.szp: model/tamre.mdl is damaged (%s)", problem.c_str());
        return;
    }
    gEarly.file = e->data;
    log("[early tamro] early model read (%zu bytes)", gEarly.file.size());
}

// Cheap tests come first: header fields, then the joint count, then the tables themselves. With 65
// joints the final comparison covers 1040 bytes of one table and 3120 of the other. Guest memory
// and file can be compared raw because both hold big-endian bytes.
bool earlyTamroSkeleton(u32 model) {
    loadEarlyTamroModel();
    const std::vector<u8>& f = gEarly.file;
    if (f.empty() || !modelAddress(model) || !guestRangeInWindow(model, 128)) return false;
    // The tables are followed below as guest addresses, so the word at 72 must have its top bit
    // set, as an address has and a small file offset does not.
    if (rd32(model) != kModelFormat || (rd32(model + 72) & 0x80000000u) == 0) return false;
    const u32 joints = be16(f, 8);
    if (rd16(model + 8) != joints || rd16(model + 12) != be16(f, 12)) return false;
    const u32 first = rd32(model + 48), second = rd32(model + 56);
    if (!modelAddress(first) || !modelAddress(second)) return false;
    if (!guestRangeInWindow(first, u64{16} * joints) || !guestRangeInWindow(second, u64{48} * joints)) return false;
    return std::memcmp(hostp(first), f.data() + be32(f, 48), 16 * joints) == 0 &&
           std::memcmp(hostp(second), f.data() + be32(f, 56), 48 * joints) == 0;
}

// Hashes texture headers, texels and the sampler table, then mixes the two counts into the top 32
// bits. Addresses are not hashed, so the same model loaded elsewhere gets the same key and reuses
// its copy. Textures or samplers that cannot be read are left out of the hash.
u64 tamroModelKey(u32 model) {
    const u32 textures = rd16(model + 32), samplers = rd16(model + 36);
    const u32 table = rd32(model + 96), sampler = rd32(model + 108);
    Fnv fnv;
    for (u32 t = 0; t < textures; t++)
        if (const auto tex = guestTexture(table, t)) fnv.add(hostp(tex->header), 32 + tex->size);
    if (guestRangeInWindow(sampler, u64{8} * samplers)) fnv.add(hostp(sampler), 8 * samplers);
    return (u64{textures} << 48) ^ (u64{samplers} << 32) ^ fnv.h;
}

// Works on a host-side buffer until the copy is complete; the region's fill mark moves only after
// all checks have passed, so a refused model uses no guest space. The caller must have checked the
// model's header, as earlyTamroSkeleton does.
u32 buildEarlyTamroModel(Ctx& c, u32 model) {
    loadEarlyTamroModel();
    const std::vector<u8>& early = gEarly.file;
    if (early.empty()) return 0;
    const u32 targetTextures = rd16(model + 32), targetSamplers = rd16(model + 36);
    const u32 targetTable = rd32(model + 96), targetSampler = rd32(model + 108);
    std::vector<GuestTexture> target;
    for (u32 t = 0; t < targetTextures; t++) {
        const auto tex = guestTexture(targetTable, t);
        if (!tex) {
            log("[early tamro] model %08X: texture %u lies outside guest memory; not swapped", model, t);
            return 0;
        }
        target.push_back(*tex);
    }
    if (!guestRangeInWindow(targetSampler, u64{8} * targetSamplers)) {
        log("[early tamro] model %08X: sampler table %08X lies outside guest memory; not swapped", model, targetSampler);
        return 0;
    }

    std::vector<u8> copy = early;
    pad32(copy);
    const u32 earlyTextures = be16(early, 32), earlySamplers = be16(early, 36), materials = be16(early, 40);
    const u32 earlyTable = be32(early, 96), earlySampler = be32(early, 108), materialAt = be32(early, 104);
    // The early textures keep their positions at the front of the list, so texture indices in
    // early samplers stay valid without rewriting. Retail textures are added after them.
    std::vector<u32> textureList;
    for (u32 t = 0; t < earlyTextures; t++) textureList.push_back(be32(early, earlyTable + 4 * t));

    // Maps a retail texture index to its index in the copy's list. An entry left at 0 points to
    // the first early texture.
    std::vector<u32> maps(targetTextures, 0);
    for (u32 t = 0; t < targetTextures; t++) {
        const GuestTexture& tex = target[t];
        if (tex.size == 0) {
            log("[early tamro] target texture %u (palette format %u) not matched; uses texture 0", t, tex.format);
            continue;
        }
        const u8* texels = hostp(tex.header + 32);
        bool found = false;
        for (u32 e = 0; e < earlyTextures && !found; e++) {
            const u32 h = textureList[e];
            // Equal format and dimensions mean equal size, so the early texels compared here lie
            // within the range checked at load.
            if (early[h] == tex.format && be16(early, h + 2) == tex.width && be16(early, h + 4) == tex.height &&
                std::memcmp(early.data() + h + 32, texels, tex.size) == 0) {
                maps[t] = e;
                found = true;
            }
        }
        if (found) continue;
        // Padding before the append puts the texture header on a 32-byte boundary of the copy, and
        // its texels, 32 bytes further on, as well.
        pad32(copy);
        textureList.push_back(static_cast<u32>(copy.size()));
        const u8* from = hostp(tex.header);
        copy.insert(copy.end(), from, from + 32 + tex.size);
        maps[t] = static_cast<u32>(textureList.size() - 1);
        log("[early tamro] target texture %u (%ux%u fmt %u) not in the early model: copied as %d", t, tex.width,
            tex.height, tex.format, static_cast<int>(maps[t]));
    }

    // The retail samplers first and in their order, so the game's sampler indices still hold.
    std::vector<std::array<u8, 8>> samplerList;
    for (u32 s = 0; s < targetSamplers; s++) {
        std::array<u8, 8> entry;
        std::memcpy(entry.data(), hostp(targetSampler + 8 * s), 8);
        // The first two bytes of a sampler are its texture index, and the other six are kept. If
        // retail sampler 2 names texture 3 and maps[3] is 7, it stays sampler 2 but now names
        // texture 7. An index beyond the retail textures becomes 0.
        const u32 index = static_cast<u32>(entry[0] << 8 | entry[1]);
        const u32 mapped = index < targetTextures ? maps[index] : 0;
        entry[0] = static_cast<u8>(mapped >> 8);
        entry[1] = static_cast<u8>(mapped);
        samplerList.push_back(entry);
    }

    u32 repointed = 0;
    for (u32 m = 0; m < materials; m++) {
        const u32 at = materialAt + kMaterialSize * m;
        // The cap of 8 keeps the writes inside the record: the last stage's index is at 34 + 32 *
        // 7 = 258, within 288 bytes.
        const u32 stages = std::min<u32>(copy[at + 7], 8);
        for (u32 k = 0; k < stages; k++) {
            const u32 u = be16(copy, at + 34 + 32 * k);
            if (u >= earlySamplers) continue; // not a sampler of the early model: left as it is
            std::array<u8, 8> wanted;
            std::memcpy(wanted.data(), early.data() + earlySampler + 8 * u, 8);
            // Early sampler numbers no longer hold, because retail samplers now come first. Each
            // early sampler is looked up by all its 8 bytes and appended if absent, so stages
            // using the same sampler share one entry.
            auto it = std::find(samplerList.begin(), samplerList.end(), wanted);
            // Must be computed before push_back, which may invalidate the iterator. When nothing
            // matched, it equals the old list length, which is the position the new entry takes.
            const u32 index = static_cast<u32>(it - samplerList.begin());
            if (it == samplerList.end()) samplerList.push_back(wanted);
            if (index != u) repointed++;
            put16(copy, at + 34 + 32 * k, index);
        }
    }
    // Both counts are stored in 16-bit header fields.
    if (textureList.size() > 0xFFFF || samplerList.size() > 0xFFFF) {
        log("[early tamro] model %08X: too many textures or samplers for a copy; not swapped", model);
        return 0;
    }

    pad32(copy);
    // The new tables go at the end, since they can outgrow the originals, and the header is then
    // pointed at them. The old tables remain in the copy unused. Offsets count from the start of
    // the copy, as in the file.
    const u32 tableAt = static_cast<u32>(copy.size());
    for (u32 offset : textureList) {
        copy.resize(copy.size() + 4);
        put32(copy, copy.size() - 4, offset);
    }
    pad32(copy);
    const u32 samplerAt = static_cast<u32>(copy.size());
    for (const auto& s : samplerList) copy.insert(copy.end(), s.begin(), s.end());
    pad32(copy);
    put16(copy, 32, static_cast<u32>(textureList.size()));
    put32(copy, 96, tableAt);
    put16(copy, 36, static_cast<u32>(samplerList.size()));
    put32(copy, 108, samplerAt);

    // Rounds the start up to 32 in 64-bit arithmetic: a mark of 0x81F00004 gives 0x81F00020.
    const u64 start = (u64{gEarly.next} + 31) & ~u64{31};
    if (start + copy.size() > kEarlyCopyEnd) {
        log("[early tamro] no room for another early model copy");
        return 0;
    }
    const u32 address = static_cast<u32>(start);
    // Moved before the set-up call, so the new address already counts as an early copy in
    // earlyTamroReplacement's range test while that call runs.
    gEarly.next = static_cast<u32>(start + copy.size());
    std::memcpy(hostp(address), copy.data(), copy.size());
    static const u32 setUp = guestSymbol("fn_80061B40");
    callGuestSaved(c, setUp, {address, 0, 0, 0});
    log("[early tamro] early model built at %08X (%zu bytes): %zu textures, %zu samplers (target %u/%u), %u material "
        "stages re-pointed",
        address, copy.size(), textureList.size(), samplerList.size(), targetTextures, targetSamplers, repointed);
    return address;
}

u32 earlyTamroReplacement(Ctx& c, u32 model, const std::string& name) {
    // A copy set up again is the early model already: building from it would stack copies.
    if (model >= kEarlyCopyStart && model < gEarly.next) return 0;
    if (!earlyTamroSkeleton(model)) return 0;
    const u64 key = tamroModelKey(model);
    auto it = gEarly.copies.find(key);
    // A failed build is stored as 0, so models with this key keep their retail form without
    // another attempt or log line.
    if (it == gEarly.copies.end()) it = gEarly.copies.emplace(key, buildEarlyTamroModel(c, model)).first;
    if (it->second == 0) return 0;
    if (gEarly.swapsLogged < kLoggedSwaps) {
        gEarly.swapsLogged++;
        log("[early tamro] %s %08X -> early model %08X", name.c_str(), model, it->second);
    }
    return it->second;
}

void swapEarlyTamroModel(Ctx& c, u32 entry) {
    if (!earlyTamroOn()) return;
    static const u32 base = VA(kRegistry);
    // The entry must start a 52-byte record: base + 104 is entry 2, while base + 60 is refused.
    // The registry size is exactly 262 records.
    if (!base || entry < base || entry >= base + kRegistryBytes || (entry - base) % kEntrySize != 0) return;
    const u32 name = rd32(entry);
    // The word at 0 is the name's address, used for the log only, and the word at 8 is the model
    // pointer that gets replaced. A name outside main memory is logged as "model".
    const u32 replacement = earlyTamroReplacement(c, rd32(entry + 8), inMem1(name) ? unused2::guestText(name) : "model");
    if (replacement) wr32(entry + 8, replacement);
}

namespace testing {
void resetEarlyTamro(u32 next) {
    gEarly = EarlyState{};
    gEarly.next = next;
}
u32 earlyCopyNext() { return gEarly.next; }
} // namespace testing

} // namespace recomp
