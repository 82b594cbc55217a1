// Playing as the brother: his model file read once from the disc, checked table by table, given
// a sampler table that covers the hero model's samplers, copied into guest memory and prepared by
// the game's own model set-up; registry entries and player 2's model instance are pointed at it.
#include "recomp/patches/play_as_dorvo.h"

#include "port/settings/settings.h"
#include "recomp/archives/rarc.h"
#include "recomp/core/hle.h"
#include "recomp/patches/coop.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/unused2/early_tamro.h"
#include "recomp/unused2/restored.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

namespace recomp {

namespace {

// Puts the brother's model in place of the hero's, either in a registry entry (dorvoModelSwap) or
// in player 2's instance (dorvoPlayer2Frame). Both go through registerDorvoModel, which accepts
// only hero models and keeps one brother model per hero sampler count. The first build reads and
// checks the disc file; each build then extends a copy's sampler table, writes it to guest memory
// and runs the game's set-up. gDorvo carries the file, the built models and the cached switches
// between calls.
constexpr u32 kRegistry = 0x8034E46C, kRegistryEntries = 262, kEntrySize = 52;
constexpr u32 kModelType = 0x04B40000;

struct DorvoState {
    bool tried = false;
    std::vector<u8> file; // empty when loading failed
    std::map<u16, u32> built; // hero sampler count -> brother model (0: the build failed)
    // Tells dorvoPlayer2Frame that there is a model to take back once the option is off.
    bool givenToP2 = false;
    u32 swapLines = 0, p2Lines = 0;
    std::optional<bool> envPlay, envP2;
} gDorvo;
// Set by tests only, before the guest runs.
bool (*gHeroStandIn)(u32) = nullptr;

bool playAsDorvo() {
    // The environment is read once, the setting on every call. Either one turns the feature on; a
    // variable of "0" does not override the setting.
    if (!gDorvo.envPlay) gDorvo.envPlay = env::flag(env::get("TK_PLAY_AS_DORVO"));
    return *gDorvo.envPlay || port::settings().unused2.play_as_dorvo;
}

bool dorvoAsP2() {
    if (!gDorvo.envP2) gDorvo.envP2 = env::flag(env::get("TK_DORVO_P2"));
    return *gDorvo.envP2 || port::settings().unused2.dorvo_p2;
}

u32 be32(const std::vector<u8>& b, size_t at) {
    return static_cast<u32>(b[at]) << 24 | static_cast<u32>(b[at + 1]) << 16 | static_cast<u32>(b[at + 2]) << 8 | b[at + 3];
}
u16 be16(const std::vector<u8>& b, size_t at) { return static_cast<u16>(b[at] << 8 | b[at + 1]); }
void put16(std::vector<u8>& b, size_t at, u32 v) {
    b[at] = static_cast<u8>(v >> 8);
    b[at + 1] = static_cast<u8>(v);
}
void put32(std::vector<u8>& b, size_t at, u32 v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<u8>(v >> (24 - 8 * i));
}

void loadFile() {
    if (gDorvo.tried) return;
    // Set before the read, so a missing or damaged file is reported once and not read again.
    gDorvo.tried = true;
    const std::vector<u8> packed = rarc::readDiscFile("/model/bdorvo.szp");
    rarc::Archive archive;
    if (!rarc::parse(archive, rarc::decompress(packed))) {
        log("[dorvo] /model/bdorvo.szp: not a RARC archive");
        return;
    }
    const rarc::Entry* e = rarc::find(archive, "model/bdorvo.mdl");
    // The size test comes first because the header reads after it have no bounds check.
    if (!e || e->data.size() < 128 || be32(e->data, 0) != kModelType || be16(e->data, 8) != 65) {
        log("[dorvo] model/bdorvo.mdl missing or not a 65-joint model");
        return;
    }
    // buildDorvoModel indexes the tables without checks of its own and relies on this one having
    // passed.
    const std::string problem = dorvoModelFileProblem(e->data);
    if (!problem.empty()) {
        log("[dorvo] model/bdorvo.mdl is damaged (%s): playing as Dorvo is off", problem.c_str());
        return;
    }
    gDorvo.file = e->data;
    log("[dorvo] bdorvo.mdl read (%zu bytes)", gDorvo.file.size());
}

// Byte size of a texture's texels by its format code (RGB565 and CMPR; others hold none here).
u64 textureBytes(u32 code, u32 w, u32 h) {
    // Whole tiles of 32 bytes: 4 by 4 texels here, 8 by 8 for CMPR below. For 30 by 30, (240 + 24)
    // & ~31 is 256 bytes a row, times 8 rows, 2048 in all.
    if (code == 7) return u64((w * 8 + 24) & ~31u) * ((h + 3) >> 2);
    if (code == 10) return u64((w * 4 + 28) & ~31u) * ((h + 7) >> 3);
    return 0;
}

} // namespace

// Returns an empty string for a sound file, else the first problem found. The order matters: a
// table's extent is proved before its records are read, and those records then give the counts for
// the tables that follow.
std::string dorvoModelFileProblem(std::span<const uint8_t> bytes) {
    const std::vector<u8> f(bytes.begin(), bytes.end());
    const u64 size = f.size();
    if (size < 128) return "shorter than its header";
    char why[160];
    auto table = [&](u32 field, u64 count, u64 record, const char* name) -> bool {
        // 64-bit sums, so that a large offset in the file cannot wrap round to a small one.
        const u64 off = be32(f, field);
        if (off + count * record <= size) return true;
        std::snprintf(why, sizeof why, "%s at %llX, %llu x %llu bytes, past the end at %llX", name,
                      static_cast<unsigned long long>(off), static_cast<unsigned long long>(count),
                      static_cast<unsigned long long>(record), static_cast<unsigned long long>(size));
        return false;
    };
    auto fail = [&](const char* text, u32 a, u32 b) {
        std::snprintf(why, sizeof why, text, a, b);
        return std::string(why);
    };
    const u32 joints = be16(f, 8), envelopes = be16(f, 12), textures = be16(f, 32);
    const u32 samplers = be16(f, 36), materials = be16(f, 40), draws = be16(f, 42);
    if (!table(48, joints, 16, "joint tree") || !table(56, joints, 48, "rest matrices") ||
        !table(68, envelopes, 1, "envelope sizes") || !table(96, textures, 4, "texture table") ||
        !table(104, materials, 288, "materials") || !table(108, samplers, 8, "samplers") ||
        !table(116, draws, 4, "draw entries"))
        return why;
    u64 listed = 0;
    // The joint list has no count of its own; its length is the sum of the envelope sizes.
    for (u32 k = 0; k < envelopes; k++) listed += f[be32(f, 68) + k];
    if (!table(64, listed, 2, "envelope joint list")) return why;
    for (u32 t = 0; t < textures; t++) {
        const u64 header = be32(f, be32(f, 96) + 4 * t);
        if (header + 32 > size) return fail("texture %u's header at %X lies past the end", t, static_cast<u32>(header));
        const u64 texels = textureBytes(f[header], be16(f, header + 2), be16(f, header + 4));
        if (header + 32 + texels > size) return fail("texture %u's texels at %X run past the end", t, static_cast<u32>(header));
    }
    // References are checked along the chain: samplers name textures, materials name samplers,
    // draw entries name materials.
    for (u32 s = 0; s < samplers; s++)
        if (be16(f, be32(f, 108) + 8 * s) >= textures) return fail("sampler %u names texture %u", s, be16(f, be32(f, 108) + 8 * s));
    for (u32 m = 0; m < materials; m++) {
        const u32 at = be32(f, 104) + 288 * m;
        // At most 8 stages are looked at; the last one's sampler index ends at byte 260 of the
        // 288-byte record.
        const u32 stages = std::min<u32>(f[at + 7], 8);
        for (u32 k = 0; k < stages; k++)
            if (be16(f, at + 34 + 32 * k) >= samplers) return fail("material %u names sampler %u", m, be16(f, at + 34 + 32 * k));
    }
    u64 shapes = 0;
    for (u32 d = 0; d < draws; d++) {
        const u32 at = be32(f, 116) + 4 * d;
        if (be16(f, at) >= materials) return fail("draw entry %u names material %u", d, be16(f, at));
        // The header count for shapes is not used; the highest index named sets it. Draw entries
        // naming shapes 0, 2 and 5 need 6 records, 48 bytes.
        shapes = std::max<u64>(shapes, u64{be16(f, at + 2)} + 1);
    }
    if (!table(112, shapes, 8, "shapes")) return why;
    u64 groups = 0;
    for (u64 s = 0; s < shapes; s++) {
        const u32 at = be32(f, 112) + 8 * static_cast<u32>(s);
        groups = std::max<u64>(groups, u64{be16(f, at + 6)} + be16(f, at + 4));
    }
    if (!table(52, groups, 32, "matrix groups")) return why;
    return {};
}

bool isDorvoModel(u32 model) {
    // Failed builds are stored as 0, so a null model would otherwise match one of them.
    if (model == 0) return false;
    for (const auto& [key, built] : gDorvo.built)
        if (built == model) return true;
    return false;
}

u32 buildDorvoModel(Ctx& c, u16 count) {
    loadFile();
    if (gDorvo.file.empty()) return 0;
    std::vector<u8> copy = gDorvo.file;
    const u32 samplers = be16(copy, 36), materials = be16(copy, 40);
    const u32 mats = be32(copy, 104), samps = be32(copy, 108);
    // Material 4's first sampler stands for the main texture, so that material must exist and have
    // a stage; material 6 is read below for comparison.
    if (materials < 7 || copy[mats + 4 * 288 + 7] == 0) return 0;
    const u32 f = be16(copy, mats + 4 * 288 + 34);
    // The combined sampler count has to fit the header's 16-bit field.
    if (f >= samplers || u32{count} + samplers > 0xFFFF) return 0;
    const u32 six = mats + 6 * 288;
    if (copy[six + 7] == 0) log("[dorvo] materials 4/6 use different samplers (%d/%d); 4's is used", static_cast<int>(f), -1);
    else if (be16(copy, six + 34) != f)
        log("[dorvo] materials 4/6 use different samplers (%d/%d); 4's is used", static_cast<int>(f), be16(copy, six + 34));

    // Every hero sampler index shows the brother's main texture; his own follow behind.
    std::vector<u8> table;
    // With 20 hero samplers and 12 of his own, entries 0 to 19 repeat sampler f and 20 to 31 are
    // his.
    for (u32 i = 0; i < count; i++) table.insert(table.end(), copy.begin() + samps + 8 * f, copy.begin() + samps + 8 * f + 8);
    table.insert(table.end(), copy.begin() + samps, copy.begin() + samps + 8 * samplers);
    for (u32 m = 0; m < materials; m++) {
        const u32 at = mats + 288 * m;
        const u32 stages = std::min<u32>(copy[at + 7], 8);
        // His own samplers moved back by count, so each material index moves with them: 3 becomes
        // 23 for a count of 20. Without this his materials would all show the main texture.
        for (u32 k = 0; k < stages; k++) put16(copy, at + 34 + 32 * k, be16(copy, at + 34 + 32 * k) + count);
    }
    const u32 tableAt = static_cast<u32>(copy.size());
    // The longer table does not fit in the old place, so it goes at the end and the header is
    // pointed there; other offsets stay valid.
    copy.insert(copy.end(), table.begin(), table.end());
    put16(copy, 36, count + samplers);
    put32(copy, 108, tableAt);

    const u32 address = unused2::allocExtraGuestMemory(static_cast<u32>(copy.size()), 32);
    if (!address) return 0;
    for (size_t i = 0; i < copy.size(); i++) wr8(address + static_cast<u32>(i), copy[i]);
    static const u32 setUp = guestSymbol("fn_80061B40");
    // Runs after all bytes are in guest memory, and leaves the registers of the hook that led here
    // unchanged.
    callGuestSaved(c, setUp, {address});
    log("[dorvo] Dorvo model built at %08X for %u Tamro samplers (%zu samplers)", address, u32{count},
        static_cast<size_t>(count + samplers));
    return address;
}

u32 registerDorvoModel(Ctx& c, u32 model) {
    // A model that is not the hero's is refused without being recorded.
    if (!(gHeroStandIn ? gHeroStandIn(model) : earlyTamroSkeleton(model))) return 0;
    const u16 key = static_cast<u16>(rd16(model + 36));
    if (auto it = gDorvo.built.find(key); it != gDorvo.built.end()) return it->second;
    const u32 value = buildDorvoModel(c, key);
    // A result of 0 is kept as well, so a failed build is not repeated for that sampler count.
    gDorvo.built[key] = value;
    return value;
}

void dorvoModelSwap(Ctx& c, u32 entry) {
    if (!playAsDorvo()) return;
    static const u32 base = VA(kRegistry);
    // Accepts only the exact start of an entry: base + 104 is entry 2, base + 100 is refused.
    if (!base || entry < base || entry >= base + kRegistryEntries * kEntrySize || (entry - base) % kEntrySize != 0) return;
    const u32 brother = registerDorvoModel(c, rd32(entry + 8));
    if (!brother) return;
    wr32(entry + 8, brother);
    if (gDorvo.swapLines++ < 20) {
        const u32 name = rd32(entry);
        std::string text = "?";
        if (inMem1(name)) {
            text.clear();
            // Stops at 64 characters or the end of MEM1 in case the name has no terminator.
            for (u32 a = name; inMem1(a) && text.size() < 64; a++) {
                const char ch = static_cast<char>(rd8(a));
                if (!ch) break;
                text += ch;
            }
        }
        log("[dorvo] registry %s: Dorvo model %08X", text.c_str(), brother);
    }
}

void hookDorvoMorphs(Ctx& c) {
    // The game's function is skipped for instances showing the brother; all others run it as
    // usual.
    if (inMem1(c.r[3]) && isDorvoModel(rd32(c.r[3] + 4))) return;
    callOriginal(c, "fn_8005C760");
}

void dorvoPlayer2Frame(Ctx& c) {
    const bool give = dorvoAsP2() && coopState().modeOn;
    // Goes on only while there is a model to give or one to take back.
    if (!give && !gDorvo.givenToP2) return;
    if (!coopState().modeOn) return;
    const u32 actor = coopLookupPlayer(c, 1);
    if (!actor) return;
    const u32 instance = rd32(actor + 4);
    if (!inMem1(instance)) return;
    const u32 model = rd32(instance + 4);
    if (give) {
        // Already swapped, so later frames stop here.
        if (isDorvoModel(model)) return;
        const u32 brother = registerDorvoModel(c, model);
        if (!brother) return;
        wr32(instance + 4, brother);
        gDorvo.givenToP2 = true;
        if (gDorvo.p2Lines++ < 3) log("[dorvo] player 2 (%08X) is Dorvo", actor);
        return;
    }
    // The model comes back from the registry's first entry. While the hero himself is played as
    // the brother nothing is put back, and the flag stays set so that later frames try again.
    if (isDorvoModel(model) && !playAsDorvo()) {
        static const u32 base = VA(kRegistry);
        wr32(instance + 4, rd32(base + 8));
        gDorvo.givenToP2 = false;
    }
}

HLE_AS(hookDorvoMorphs, "fn_8005C760");

namespace testing {
// Also drops the cached environment switches and the file, so the next use reads them afresh.
void resetDorvo() { gDorvo = DorvoState{}; }
void setHeroModelTest(bool (*isHero)(u32)) { gHeroStandIn = isHero; }
} // namespace testing

} // namespace recomp
