// The unused models in the running game: the model-setup hook that gives each registry swap its
// turn (early hero, brother, early Draftmaw and Murkvane), the loads of the early models and their
// keys, the key lift that raises the early Murkvane, and the green Moplies.
#include "recomp/unused2/unused_models.h"

#include "port/settings/settings.h"
#include "recomp/archives/rarc.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/log.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/play_as_dorvo.h"
#include "recomp/unused2/early_tamro.h"
#include "recomp/unused2/guest_text.h"

#include <cstring>
#include <optional>
#include <string>

namespace recomp::unused2 {

namespace {

// The model registry: entries of 52 bytes, so entry 3 lies 156 bytes in, at 0x8034E508.
// hookModelSetup() turns an entry's address back into this index, finds the record for it, has the
// early model loaded on first need and then points the entry's model and key words at the guest
// copies.
constexpr u32 kRegistry = 0x8034E46C, kEntrySize = 52;

// An empty optional means "not read yet", which differs from a variable that was read and is off.
struct Env {
    std::optional<bool> draftmaw, murkvane, green;
    std::optional<float> lift;
} gEnv;

bool envFlag(std::optional<bool>& cache, const char* name) {
    if (!cache) cache = env::flag(env::get(name));
    return *cache;
}

// The variable is cached at its first use, but the menu setting is read on every call, so toggling
// it works while the game runs. A variable that is on wins over the setting.
bool draftmawOn() { return envFlag(gEnv.draftmaw, "TK_EARLY_DRAFTMAW") || port::settings().enhancements.early_draftmaw; }
bool murkvaneOn() { return envFlag(gEnv.murkvane, "TK_EARLY_MURKVANE") || port::settings().enhancements.early_murkvane; }
bool greenOn() { return envFlag(gEnv.green, "TK_GREEN_MOPLY") || port::settings().enhancements.green_moply; }

float murkvaneLift() {
    if (!gEnv.lift) {
        const char* v = env::get("TK_EARLY_MURKVANE_LIFT");
        // Unset or empty gives 140. Text that is no number gives 0, and with 0 loadUnusedModel()
        // leaves the keys unlifted.
        gEnv.lift = v && *v ? static_cast<float>(env::number(v).value_or(0.0)) : 140.0f;
    }
    return *gEnv.lift;
}

std::vector<UnusedModel> builtInRecords() {
    return {
        {"early Draftmaw", 3, "/Game/game_usa.szp", "model/vbody.arc", "/model/vbody.szp", "model/vbody.mdl", {},
         &draftmawOn, nullptr, 0, false, 0, {}},
        {"early Murkvane", 130, "/model/bfire.szp", nullptr, "/model/shadow.szp", "model/shadow.mdl",
         {{"appear.key", "syutugen.key"},
          {"biribiri.key", "biribiri.key"},
          {"dappear.key", "kieru.key"},
          {"dwait.key", "wait.key"},
          {"nigeru.key", "kinko.key"},
          {"nigeru2.key", "kinko.key"},
          {"suikomi.key", "suikomi.key"},
          {"wait.key", "wait.key"}},
         &murkvaneOn, &murkvaneLift, 0, false, 0, {}},
    };
}
// Holds the guest addresses of what was loaded, so a model is read from disc once and used again
// at later setups.
std::vector<UnusedModel> gRecords = builtInRecords(); // game thread only

// Green Moply addresses (US).
constexpr u32 kMoplySelector = 0x8033BA38;
constexpr u32 kIconNames = 0x803054A8, kIconTextures = 0x803CE7D0;
constexpr u32 kActorTable = 0x803D48A0, kActorSlots = 128;
constexpr u32 kPatternRecords = 0x80389B68, kPatternChoice = 0x8033B590;
constexpr u32 kMoplyKind = 42;

// The name check runs once; Invalid then keeps the icon code off until the state is reset.
enum class IconTable { Unchecked, Valid, Invalid };
struct Green {
    std::optional<bool> setApplied; // unknown at start: the first frame applies
    bool actorsGreen = false;
    IconTable icons = IconTable::Unchecked;
    // The texture word the green one replaced; 0 means there is nothing to put back.
    u32 savedIcon = 0;
    bool selectorReported = false;
} gGreen;

// No bounds check here or in the helpers below: the caller must have checked that the bytes exist.
u32 be32(std::span<const u8> b, u64 at) {
    return static_cast<u32>(b[at]) << 24 | static_cast<u32>(b[at + 1]) << 16 | static_cast<u32>(b[at + 2]) << 8 | b[at + 3];
}
u16 be16(std::span<const u8> b, u64 at) { return static_cast<u16>(b[at] << 8 | b[at + 1]); }
void put32(std::vector<u8>& b, u64 at, u32 v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<u8>(v >> (24 - 8 * i));
}
float beFloat(std::span<const u8> b, u64 at) { return flt(be32(b, at)); }

// A folder's files, or null when the archive has no folder of that name.
const rarc::Node* keyFolder(const rarc::Archive& a) {
    // The node index comes from the file, so its range is checked before use. The result points
    // into the archive and lasts only as long as it does.
    const rarc::Entry* e = rarc::find(a, "key");
    if (!e || !e->isDirectory || e->node < 0 || static_cast<size_t>(e->node) >= a.nodes.size()) return nullptr;
    return &a.nodes[e->node];
}

bool readArchive(rarc::Archive& out, const char* path) {
    return rarc::parse(out, rarc::decompress(rarc::readDiscFile(path)));
}

} // namespace

// Adds amount to the second float of each key in one track of a joint. The new floats are appended
// and the track's start is redirected to them, so any other track using the old floats keeps its
// values. All checks come before the first write: on false the key is unchanged.
bool liftJoint(std::vector<u8>& key, u32 joint, float amount) {
    const u64 size = key.size();
    if (size < 32) return false;
    const u32 joints = be32(key, 0), values = be32(key, 20), starts = be32(key, 24), counts = be32(key, 28);
    // The start index counts whole floats from values, so an offset that is not a multiple of 4
    // could not express the appended position.
    if (joint >= joints || values % 4 != 0) return false;
    // Summed in 64 bits, because 32-bit offsets from the file could wrap round and pass the test.
    if (u64{starts} + u64{36} * joints > size || u64{counts} + u64{18} * joints > size || values > size) return false;
    const u64 countAt = u64{counts} + 18 * u64{joint} + 14, startAt = u64{starts} + 36 * u64{joint} + 28;
    const u32 c = be16(key, countAt), start = be32(key, startAt);
    // The top bit of the count selects four floats per key in place of three. Count 2 is 6 floats,
    // of which 1 and 4 are raised; 0x8002 is 8 floats, of which 1 and 5 are raised. A count of 0
    // or 1 needs room for a single float.
    const u32 m = (c & 0x8000) ? 4 : 3;
    const u32 n = c <= 1 ? 1 : (c & 0x7FFF) * m;
    const u64 first = u64{values} + 4 * u64{start};
    // With count 0 no stored float is read, so its start index is not checked.
    if (c != 0 && first + 4 * u64{n} > size) return false;

    // Padded to a multiple of 4 so the appended floats are aligned: 101 bytes become 104.
    key.resize((key.size() + 3) & ~size_t{3}, 0);
    const u64 end = key.size();
    key.resize(end + 4 * u64{n}, 0);
    // The track has no value of its own, so it becomes a constant one: amount alone, with the
    // count set to 1.
    if (c == 0) {
        put32(key, end, bits32(amount));
        key[countAt] = 0;
        key[countAt + 1] = 1;
    } else if (c == 1) {
        put32(key, end, bits32(beFloat(key, first) + amount));
    } else {
        for (u32 i = 0; i < n; i++) {
            const float v = beFloat(key, first + 4 * i);
            put32(key, end + 4 * i, bits32(i % m == 1 ? v + amount : v));
        }
    }
    // Counted in floats from values: with values at 256 and the new floats at 1024, the start is
    // 192.
    put32(key, startAt, static_cast<u32>((end - values) / 4));
    return true;
}

// Copies the bytes into guest memory and runs the game's own set-up function on the copy. Returns
// the copy's guest address, or 0 when the heap is full, which callers take as "keep the retail
// one". The block is not freed here, as the game's tables will point at it.
u32 loadIntoGuest(Ctx& c, std::span<const u8> bytes, const char* setUpFunction) {
    const u32 at = hleTryAlloc(static_cast<u32>(bytes.size()), 32);
    if (!at) {
        log("[unused] HLE guest heap full: %zu bytes for %s not placed", bytes.size(), setUpFunction);
        return 0;
    }
    std::memcpy(hostp(at), bytes.data(), bytes.size());
    callGuestSaved(c, guestSymbol(setUpFunction), {at, 0, 0, 0});
    return at;
}

bool loadUnusedModel(Ctx& c, UnusedModel& r) {
    if (r.attempted) return r.model != 0;
    // Set before any work, so a failed load is not repeated at every model setup; later calls
    // answer from r.model.
    r.attempted = true;
    rarc::Archive models;
    if (!readArchive(models, r.modelArchive)) {
        log("[unused] %s: %s is not a RARC archive", r.displayName, r.modelArchive);
        return false;
    }
    const rarc::Entry* file = rarc::find(models, r.modelFile);
    if (!file || file->isDirectory || file->data.size() <= 127) {
        log("[unused] %s: %s not found", r.displayName, r.modelFile);
        return false;
    }
    // Both must live until the key loop ends, because keys and retailKeys point into them.
    rarc::Archive source, nested;
    const rarc::Archive* keys = nullptr;
    if (readArchive(source, r.keySource)) {
        if (!r.nestedKeyArchive) keys = &source;
        else if (const rarc::Entry* inner = rarc::find(source, r.nestedKeyArchive);
                 inner && !inner->isDirectory && rarc::parse(nested, rarc::decompress(inner->data)))
            keys = &nested;
    }
    const rarc::Node* retailKeys = keys ? keyFolder(*keys) : nullptr;
    const rarc::Node* earlyKeys = keyFolder(models);
    if (!retailKeys || !earlyKeys) {
        log("[unused] %s: key directories not found", r.displayName);
        return false;
    }
    const float lift = r.liftAmount ? r.liftAmount() : 0.0f;
    // Gets one slot per retail key file, in the archive's order, because hookModelSetup() matches
    // slots to the game's table by position. A key without an early version still takes a slot,
    // holding 0.
    r.keySlots.clear();
    for (const rarc::Entry& retail : retailKeys->entries) {
        if (retail.isDirectory) continue;
        std::string wanted = retail.name;
        // With a rename list, a retail key that is not in it ends up with an empty name, matches
        // nothing and stays retail.
        if (!r.keyRenames.empty()) {
            wanted.clear();
            for (const auto& [from, to] : r.keyRenames)
                if (retail.name == from) wanted = to;
        }
        u32 slot = 0;
        for (const rarc::Entry& early : earlyKeys->entries) {
            if (early.isDirectory || wanted.empty() || early.name != wanted) continue;
            // A copy, because liftJoint() resizes it. When the lift fails, the unlifted key is
            // still loaded.
            std::vector<u8> bytes = early.data;
            if (r.liftAmount && lift != 0.0f && !liftJoint(bytes, r.liftedJoint, lift))
                log("[unused] %s: %s joint %u not lifted (unexpected key layout)", r.displayName, wanted.c_str(), r.liftedJoint);
            slot = loadIntoGuest(c, bytes, "fn_80061A24");
        }
        r.keySlots.push_back(slot);
        log("[unused] %s: key slot %zu %s -> %s", r.displayName, r.keySlots.size() - 1, retail.name.c_str(),
            slot ? wanted.c_str() : "(retail)");
    }
    // Loaded last: a non-zero model is what marks the record as usable, so the key slots must be
    // complete by then.
    r.model = loadIntoGuest(c, file->data, "fn_80061B40");
    if (!r.model) {
        log("[unused] %s: no guest memory for %s; the retail model stays", r.displayName, r.modelFile);
        return false;
    }
    log("[unused] %s: %s loaded (%zu bytes)", r.displayName, r.modelFile, file->data.size());
    if (r.liftAmount) log("[unused] %s: joint %u lifted by %.1f", r.displayName, r.liftedJoint, lift);
    return true;
}

void swapDorvoModel(Ctx& c, u32 entry) { dorvoModelSwap(c, entry); }

void hookModelSetup(Ctx& c) {
    // Read before the call, since r4 is an argument register that the called function may
    // overwrite.
    const u32 entry = c.r[4];
    callOriginal(c, "fn_80061C94");
    swapEarlyTamroModel(c, entry);
    swapDorvoModel(c, entry);
    static const u32 base = VA(kRegistry);
    // The order matters: entry < base is tested first, as the unsigned subtraction would wrap. The
    // remainder rejects addresses that are not the start of an entry.
    if (!base || entry < base || (entry - base) % kEntrySize != 0 || rd32(entry + 8) == 0) return;
    const u32 index = (entry - base) / kEntrySize;
    for (UnusedModel& r : gRecords) {
        // Loading comes last in the chain, so a model that is switched off or belongs to another
        // entry causes no disc read.
        if (index != r.entryIndex || !r.enabled() || !loadUnusedModel(c, r)) continue;
        wr32(entry + 8, r.model);
        const u32 count = rd32(entry + 12), slots = rd32(entry + 16);
        // Keys are matched by position, so they are swapped only when the game's count equals
        // ours. The model word above is replaced either way.
        if (slots != 0 && count == r.keySlots.size() && plausibleRange(slots, u64{4} * count)) {
            for (u32 i = 0; i < count; i++)
                if (r.keySlots[i] != 0 && rd32(slots + 4 * i) != 0) wr32(slots + 4 * i, r.keySlots[i]);
        } else {
            log("[unused] %s: %u key slots, expected %zu; keys left alone", r.displayName, count, r.keySlots.size());
        }
        log("[unused] %s in use", r.displayName);
    }
}

HLE_AS(hookModelSetup, "fn_80061C94");

// ---- Green Moplies ----

void chooseMoplyTextureSet() {
    static const u32 selector = VA(kMoplySelector);
    if (!selector) return;
    const u32 value = rd32(selector);
    const u32 want = greenOn() ? 1 : 0;
    // Only 0 and 1 are known sets. Any other value is kept, and reported once.
    if (value >= 2) {
        if (!gGreen.selectorReported) {
            gGreen.selectorReported = true;
            log("[unused] mushlopo texture set is %08X, left alone", value);
        }
        return;
    }
    if (value == want) return;
    wr32(selector, want);
    log("[unused] Moply texture set %u (%s)", want, want ? "green, mushlopo2" : "retail");
}

void greenMoplyIcon(bool on) {
    static const u32 names = VA(kIconNames);
    static const u32 textures = VA(kIconTextures);
    if (!names || !textures) return;
    if (gGreen.icons == IconTable::Unchecked) {
        // The offsets below are fixed, so the names at entries 16 and 15 are checked first to
        // confirm the table has the expected layout.
        const std::string green = guestText(rd32(names + 64)), retail = guestText(rd32(names + 60));
        if (green.find("mushlo_ri") == std::string::npos || retail.find("mushlo_icon") == std::string::npos) {
            log("[unused] dialogue icon table: unexpected names '%s' / '%s'", green.c_str(), retail.c_str());
            gGreen.icons = IconTable::Invalid;
        } else {
            gGreen.icons = IconTable::Valid;
        }
    }
    if (gGreen.icons != IconTable::Valid) return;
    const u32 greenWord = rd32(textures + 3080);
    // This test is repeated on every call, so the icon is swapped as soon as the green texture's
    // word is a valid address.
    if (!inMem1(greenWord)) return;
    const u32 shown = rd32(textures + 3104);
    if (on && shown != greenWord) {
        gGreen.savedIcon = shown;
        wr32(textures + 3104, greenWord);
        log("[unused] green Moply: dialogue icon mushlo_icon (green)");
    } else if (!on && gGreen.savedIcon != 0 && shown == greenWord) {
        wr32(textures + 3104, gGreen.savedIcon);
        gGreen.savedIcon = 0;
    }
}

void greenMoplyActor() {
    const bool on = greenOn();
    greenMoplyIcon(on);
    // An empty optional differs from both true and false, so the first call applies the set even
    // when the option is off.
    if (gGreen.setApplied != on) {
        gGreen.setApplied = on;
        chooseMoplyTextureSet();
    }
    // After switching off, passes continue until one has cleared the green pattern from the
    // actors; then this returns early.
    if (!on && !gGreen.actorsGreen) return;
    static const u32 choice = VA(kPatternChoice);
    static const u32 records = VA(kPatternRecords);
    static const u32 actors = VA(kActorTable);
    if (!choice || !records || !actors) return;
    const u32 record = records + 64 * rd32(choice + 1176);
    const u32 count = rd32(record + 32), list = rd32(record + 36);
    // The green pattern is the second entry of the list, so at least two are needed.
    if (count < 2 || !inMem1(list)) return;
    const u32 green = rd32(list + 4);
    for (u32 i = 0; i < kActorSlots; i++) {
        const u32 actor = rd32(actors + 4 * i);
        if (!inMem1(actor) || rd32(actor + 60) != kMoplyKind) continue;
        const u32 object = rd32(actor + 4);
        if (!inMem1(object)) continue;
        const u32 pattern = rd32(object + 164);
        if (on && pattern != green) {
            wr32(object + 164, green);
            log("[unused] green Moply: actor %08X texture pattern %08X -> %08X", actor, pattern, green);
        } else if (!on && pattern == green) {
            wr32(object + 164, 0);
        }
    }
    // Reached only after a full pass over the actors. An early return above leaves the flag as it
    // was, so an unfinished reset is tried again on the next call.
    gGreen.actorsGreen = on;
}

namespace testing {
void resetUnusedModels() {
    gRecords = builtInRecords();
    gEnv = Env{};
    gGreen = Green{};
}
// 0 is the early Draftmaw and 1 the early Murkvane; at() throws on any other index, and a negative
// one becomes a huge size_t and throws too.
UnusedModel& unusedModel(int index) { return gRecords.at(static_cast<size_t>(index)); }
} // namespace testing

} // namespace recomp::unused2
