// Restored assets: the Gildframer portraits' own models, the heart and star doors, the beta sky and
// the beta map hero, each switched in where the game reads its tables or asks for a resource; and
// the nozzle state dump, a diagnostic of the hero's vacuum.
#include "recomp/unused2/restored_assets.h"

#include "port/settings/settings.h"
#include "recomp/core/guest_calls.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/core/hle.h"
#include "recomp/log.h"
#include "recomp/core/os.h"
#include "recomp/hle/hle_pad.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/archives/rarc.h"
#include "recomp/unused2/map_rebuild.h"
#include "recomp/world_lights/world_lights.h"

#include <array>
#include <cstring>
#include <string>

namespace recomp::unused2 {

namespace {

// These guest addresses are used only through VA, and the result is tested for 0 before anything
// is read from it.
constexpr u32 kPortraitTable = 0x8036E52C;
constexpr u32 kDoorRoot = 0x802FF218;
constexpr u32 kSkyDescriptor = 0x804D8380;
constexpr u32 kBetaSkyDescriptor = 0x80300B60;
constexpr u32 kActorTable = 0x803D48A0;
constexpr const char* kBetaSkyBmd = "/ulbrand/vrbox/vrball01.bmd";
constexpr const char* kBetaSkyBtk = "/ulbrand/vrbox/vrball01.btk";
constexpr const char* kGidemap = "/Ulbrand/map2/gidemap.szp";

// Each variable is read once; the setting at every use.
bool portraitsOn() {
    static const bool forced = env::flag(std::getenv("TK_UNUSED_PORTRAITS"));
    return forced || port::settings().enhancements.unused_portrait_models;
}
bool heartDoorOn() {
    static const bool forced = env::flag(std::getenv("TK_HEART_DOOR"));
    return forced || port::settings().enhancements.heart_door;
}
bool starDoorOn() {
    static const bool forced = env::flag(std::getenv("TK_STAR_DOOR"));
    return forced || port::settings().enhancements.star_door;
}
bool betaSkyOn() {
    static const bool forced = env::flag(std::getenv("TK_BETA_SKY"));
    return forced || port::settings().enhancements.beta_skybox;
}
bool betaMapTamroOn() {
    static const bool forced = env::flag(std::getenv("TK_BETA_MAP_TAMRO"));
    return forced || port::settings().enhancements.beta_map_tamro;
}

int gNozzleForced = -1; // tests: 0 or 1 in place of the variable
bool nozzleDumpOn() {
    static const bool on = env::flag(std::getenv("TK_NOZZLE_DUMP"));
    return gNozzleForced >= 0 ? gNozzleForced != 0 : on;
}

// Game thread state.
bool gPortraitWarned = false;
// Shared by the heart and star doors, so an unexpected value in one also silences the message for
// the other.
bool gDoorWarned = false;
// True only while the game's sky load runs with the beta descriptor; hookSkyLoad sets it and
// hookGetResource reads it.
bool gBetaSky = false;
// Guest copies of the beta model path (0) and animation path (1). An entry of 0 has not been made
// yet or found no room, and is tried again at the next lookup during a beta sky load.
u32 gBetaPaths[2] = {0, 0};
// An address of 0 means not loaded; attempted separates "not tried yet" from "tried and failed".
struct BetaMapTamro {
    bool attempted = false;
    u32 address = 0;
    u32 size = 0;
} gMapTamro;

// State kept between calls of nozzleStateDump. The three arrays cover the hero's 5120 bytes: base
// is the reference for the L comparison, previous holds the last call's bytes, and noisy marks
// bytes seen changing while L was up.
struct NozzleDump {
    std::string lastLine;
    u32 lastSignature = 0;
    bool haveSignature = false;
    u32 unchanged = 0;
    std::array<u8, 5120> base{}, previous{}, noisy{};
    u32 heldCalls = 0;
    bool started = false;
    bool lastL = false;
} gNozzle;

// An implausible pointer gives an empty string, which matches none of the resource names compared
// in this code. Cutting at 256 characters bounds the copy when the guest text is long.
std::string guestText(u32 addr) {
    if (!plausibleGuestPointer(addr)) return {};
    return std::string(guestString(addr).substr(0, 256));
}

// 0 (and a log line) when the HLE heap is full: the beta sky is optional.
u32 copyToGuest(const char* text) {
    // The extra byte carries the terminator, which the guest needs to find the end: the 27
    // characters of the beta model path take 28 bytes.
    const u32 n = static_cast<u32>(std::strlen(text)) + 1;
    const u32 at = hleTryAlloc(n, 4);
    if (!at) {
        log("[unused] beta skybox: the HLE heap is full, not redirecting");
        return 0;
    }
    std::memcpy(hostp(at), text, n);
    return at;
}

// Built once. When the table has no address the list stays empty and applying it does nothing.
const std::vector<ValuePatch>& portraitPatches() {
    static const std::vector<ValuePatch> list = [] {
        std::vector<ValuePatch> l;
        const u32 table = VA(kPortraitTable);
        if (!table) return l;
        // Covers 21 words, 24 bytes apart, at offsets 28 to 508 of the table. Each pairs 96 with a
        // value of its own: 100 for entry 0, then 289 for entry 1, 293 for entry 2, up to 365 for
        // entry 20.
        for (u32 i = 0; i <= 20; i++)
            l.push_back({table + 28 + 24 * i, 4, 96, i == 0 ? 100u : 289 + 4 * (i - 1)});
        return l;
    }();
    return list;
}

// The table is brought in line before the game's reader runs, on every call, so switching the
// setting either way takes effect at the next read.
void portraitReader(Ctx& c, const char* name) {
    applyValuePatches(portraitPatches(), portraitsOn(), "portrait table", gPortraitWarned);
    callOriginal(c, name);
}

} // namespace

// Moves each location to the value the option calls for, in both directions, so switching off
// restores the retail value. A location is written only when it holds one of its two known values;
// anything else is taken for other data and left alone.
void applyValuePatches(const std::vector<ValuePatch>& patches, bool on, const char* label, bool& warned) {
    for (const ValuePatch& p : patches) {
        // A size of 1 means a byte; any other size is handled as a 32-bit word.
        const u32 current = p.bytes == 1 ? rd8(p.address) : rd32(p.address);
        const u32 wanted = on ? p.unused : p.retail;
        if (current == wanted) continue;
        if (current == p.retail || current == p.unused) {
            if (p.bytes == 1) wr8(p.address, wanted);
            else wr32(p.address, wanted);
            continue;
        }
        // The flag belongs to the caller and outlives the call, so a hook that runs often logs
        // this once. The remaining patches are still applied.
        if (!warned) {
            warned = true;
            log("[unused] %s: unexpected value %X at %08X, not patching", label, current, p.address);
        }
    }
}

void hookPortraitReaderA(Ctx& c) { portraitReader(c, "fn_80121E14"); }
void hookPortraitReaderB(Ctx& c) { portraitReader(c, "fn_80124890"); }

void hookMapSetupDoors(Ctx& c) {
    static const u32 root = VA(kDoorRoot);
    if (root) {
        // Both pointers must be MEM1 addresses: a stale object must not steer the byte writes elsewhere.
        const u32 object = rd32(root + 8);
        // 28 bytes cover the word at offset 24 that is read next. A bad object gives 0 for doors,
        // which the range test below has to turn down.
        const u32 doors = mem1Range(object, 28) ? rd32(object + 24) : 0;
        // 1295 bytes reach just past the highest byte written, at offset 1294.
        if (mem1Range(doors, 1295)) {
            // The patch list is made afresh on each call because its address follows the live door
            // pointer.
            applyValuePatches({{doors + 1294, 1, 0x01, 0x07}}, heartDoorOn(), "heart door", gDoorWarned);
            applyValuePatches({{doors + 1266, 1, 0x01, 0x08}}, starDoorOn(), "star door", gDoorWarned);
        }
    }
    callOriginal(c, "fn_800122BC");
}

void hookSkyLoad(Ctx& c) {
    static const u32 descriptorAt = VA(kSkyDescriptor);
    static const u32 beta = VA(kBetaSkyDescriptor);
    const u32 descriptor = descriptorAt ? rd32(descriptorAt) : 0;
    // The option alone is not enough: the game must be loading the beta sky's descriptor, so other
    // skies keep their own resources.
    gBetaSky = betaSkyOn() && descriptorAt && beta && descriptor == beta;
    log("[unused] sky load: descriptor %08X%s", descriptor, gBetaSky ? " (beta)" : "");
    // Limits the redirect to lookups made during this load; a later request for the same names
    // goes the normal way.
    OnExit clear([] { gBetaSky = false; });
    callOriginal(c, "fn_8002F4DC");
}

// Tries the replacements in order: the beta sky's files, a colour variant's parameter file, then
// the beta map hero. When none applies, the game's lookup runs with its arguments untouched.
void hookGetResource(Ctx& c) {
    // Copied before the registers change: r4 may be replaced below and r3 receives the result, yet
    // the log at the end still needs the requested name.
    const std::string name = guestText(c.r[4]);
    bool redirected = false;
    if (gBetaSky) {
        if (!gBetaPaths[0]) gBetaPaths[0] = copyToGuest(kBetaSkyBmd);
        if (!gBetaPaths[1]) gBetaPaths[1] = copyToGuest(kBetaSkyBtk);
        const int which = name == "/vrball01.bmd" ? 0 : name == "/vrball01.btk" ? 1 : -1;
        if (which >= 0 && gBetaPaths[which]) {
            static const u32 archiveFn = guestSymbol("fn_80066FB4");
            const u32 archive = archiveFn ? callGuestSaved(c, archiveFn, {}) : 0;
            if (archive) {
                // The lookup takes the archive in r3 and the name in r4. Both are replaced
                // together, and only when archive and path copy exist; otherwise the request goes
                // on as it came.
                c.r[3] = archive;
                c.r[4] = gBetaPaths[which];
                redirected = true;
                log("[unused] beta skybox: %s -> %s", name.c_str(), which == 0 ? kBetaSkyBmd : kBetaSkyBtk);
            }
        }
    }
    if (!redirected) {
        if (const u32 swapped = swapParamFiles(name.c_str())) {
            c.r[4] = swapped;
        } else if (name == "/gide_tamro.bin" && betaMapTamroOn()) {
            loadBetaMapTamro();
            // The block is returned directly in r3 and the game's lookup is skipped. If loading
            // failed, control falls through and the game gets its own resource.
            if (gMapTamro.address) {
                c.r[3] = gMapTamro.address;
                return;
            }
        }
    }
    callOriginal(c, kResourceLookup);
    logWorldLightResource(name.c_str(), c.r[3]);
}

void hookGetResourceSize(Ctx& c) {
    // The beta hero lies in a block of the HLE heap and not in an archive the game has mounted, so
    // its size is answered here. Testing the address for 0 first keeps a null r4 from matching
    // before anything is loaded.
    if (gMapTamro.address && c.r[4] == gMapTamro.address) {
        c.r[3] = gMapTamro.size;
        return;
    }
    callOriginal(c, kResourceSize);
}

void loadBetaMapTamro() {
    if (gMapTamro.attempted) return;
    // Set before the work, so a missing file or a full heap is not tried again on every lookup.
    gMapTamro.attempted = true;
    const std::vector<u8> file = rarc::readDiscFile(kGidemap);
    const std::vector<u8> raw = rarc::decompress(file);
    // A view into raw, which therefore has to stay alive until the memcpy below.
    const std::span<const u8> bytes = findGidemapTamro(raw);
    if (bytes.empty()) {
        log("[unused] %s: gide_tamro.bin not found", kGidemap);
        return;
    }
    const u32 at = hleTryAlloc(static_cast<u32>(bytes.size()), 32);
    if (!at) {
        log("[unused] beta PKO-map Tamro: the HLE heap is full, not loading");
        return;
    }
    std::memcpy(hostp(at), bytes.data(), bytes.size());
    // Stored only after the bytes are in place; every failure above leaves it 0, which both
    // resource hooks read as "use the game's own".
    gMapTamro.address = at;
    gMapTamro.size = static_cast<u32>(bytes.size());
    log("[unused] beta PKO-map Tamro loaded (%u bytes)", gMapTamro.size);
}

std::span<const u8> findGidemapTamro(std::span<const u8> raw) {
    // Reads a big-endian word without a bounds check; each use relies on a size test made before
    // it.
    auto be = [&](u64 at) -> u32 {
        return u32{raw[at]} << 24 | u32{raw[at + 1]} << 16 | u32{raw[at + 2]} << 8 | raw[at + 3];
    };
    // 64 bytes cover every header word read below, the last of which ends at byte 56.
    if (raw.size() < 64 || std::memcmp(raw.data(), "RARC", 4) != 0) return {};
    // Offsets in the header count from byte 32. The sums are made in 64 bits, so a huge offset
    // fails the range tests instead of wrapping round to a small one.
    const u64 dataBase = u64{be(12)} + 32;
    const u64 count = be(40);
    const u64 table = u64{be(44)} + 32;
    const u64 strings = u64{be(52)} + 32;
    // Dividing the remaining space by the 20-byte entry size bounds the count without a
    // multiplication, so each entry read in the loop lies inside the data.
    if (table > raw.size() || count > (raw.size() - table) / 20 || strings > raw.size()) return {};
    for (u64 i = 0; i < count; i++) {
        const u64 e = table + 20 * i;
        const u32 typeName = be(e + 4);
        // The top byte holds the entry's type flags, and 0x02 marks a directory; the lower 24 bits
        // are the name's offset in the string table.
        if ((typeName >> 24) & 0x02) continue;
        const u64 nameAt = strings + (typeName & 0xFFFFFF);
        constexpr char kName[] = "gide_tamro.bin";
        // The 15 bytes compared include the terminator, so a longer name that merely starts with
        // this one does not match.
        if (nameAt + sizeof kName > raw.size() || std::memcmp(raw.data() + nameAt, kName, sizeof kName) != 0) continue;
        const u64 offset = dataBase + be(e + 8);
        const u64 size = be(e + 12);
        // The offset is tested first so that the subtraction cannot go below zero. A matching
        // entry with a bad range ends the search with an empty result.
        if (size == 0 || offset > raw.size() || size > raw.size() - offset) return {};
        return raw.subspan(offset, size);
    }
    return {};
}

void nozzleStateDump() {
    if (!nozzleDumpOn()) return;
    static const u32 slots = VA(kActorTable);
    if (!slots) return;
    const u32 hero = rd32(slots);
    // The whole 5120 bytes are checked once here, which covers the field reads and the snapshots
    // below.
    if (!inMem1(hero) || !mem1Range(hero, 5120)) return;
    NozzleDump& d = gNozzle;

    const u16 buttons = lastPadButtons();
    const u32 nozzle = rd32(hero + 1956);
    const int nozzleType = inMem1(nozzle) ? static_cast<int>(rd32(nozzle + 60)) : -1;
    char line[160];
    std::snprintf(line, sizeof line, "btn %04X mode %d element %d meter %.0f nozzle type %d", buttons,
                  static_cast<int>(rd32(hero + 4480)), static_cast<int>(rd32(hero + 4484)), rdf(hero + 4488), nozzleType);
    // Logged only when the text differs from the last one, so a steady state does not fill the
    // log.
    if (d.lastLine != line) {
        log("[nozzle] frame %u: %s", gxFrameCount(), line);
        d.lastLine = line;
    }
    // 0x0040 is the pad's L button.
    const bool held = (buttons & 0x0040) != 0;

    const u32 action = rd32(hero + 2020);
    // 824 bytes cover the last word read, at offset 820.
    if (inMem1(action) && mem1Range(action, 824)) {
        const u32 a = rd32(action + 784), b = rd32(action + 788), e = rd32(action + 820);
        // Packs the three numbers into one word for comparison: 2, 3 and 4 give 0x020304.
        const u32 signature = (a << 16) | (b << 8) | e;
        bool report = !d.haveSignature || signature != d.lastSignature;
        // A changed signature is reported at once and restarts the count. While it stays the same,
        // the next call reports and then every 30th after that.
        if (!report) report = d.unchanged++ % 30 == 0;
        else d.unchanged = 0;
        if (report) {
            std::string words;
            for (u32 i = 0; i < 20; i++) {
                char w[12];
                std::snprintf(w, sizeof w, " %08X", rd32(action + 4 * i));
                words += w;
            }
            log("[nozzle] action %u/%u/%u L=%d timers %.2f %.2f in:%s", a, b, e, held ? 1 : 0, rdf(hero + 4372),
                rdf(hero + 4364), words.c_str());
        }
        d.lastSignature = signature;
        d.haveSignature = true;
    }

    const u8* now = hostp(hero);
    if (held) {
        // Equality makes this fire once per press, on the 15th call with L held; the count starts
        // over when L is released.
        if (++d.heldCalls == 15) {
            std::string diff;
            for (u32 i = 0; i < 5120; i++) {
                // Bytes that also change without L are skipped, leaving those that the press may
                // explain. Each is written as offset:old>new, so 12:0>5 means byte 12 went from 0
                // to 5.
                if (d.noisy[i] || now[i] == d.base[i]) continue;
                diff += " " + std::to_string(i) + ":" + std::to_string(d.base[i]) + ">" + std::to_string(now[i]);
            }
            log("[nozzle] L-held diff:%s", diff.c_str());
        }
    } else if (!d.started || d.lastL) {
        // On the first call, or the first after a release, only the reference is taken. Comparing
        // with previous here would mark the changes caused by L itself as noise.
        std::memcpy(d.base.data(), now, 5120);
        d.heldCalls = 0;
    } else {
        // Marks add up over all calls with L up, so the longer the dump runs before a press, the
        // fewer unrelated bytes its diff shows.
        for (u32 i = 0; i < 5120; i++)
            if (now[i] != d.previous[i]) d.noisy[i] = 1;
        std::memcpy(d.base.data(), now, 5120);
        d.heldCalls = 0;
    }
    // Updated on every call, held or not, so the noise test compares neighbouring calls.
    std::memcpy(d.previous.data(), now, 5120);
    d.started = true;
    d.lastL = held;
}

// Each name here must be the one the hook passes to callOriginal, or the hook would run a
// different guest function from the one it replaced.
HLE_AS(hookPortraitReaderA, "fn_80121E14");
HLE_AS(hookPortraitReaderB, "fn_80124890");
HLE_AS(hookMapSetupDoors, "fn_800122BC");
HLE_AS(hookSkyLoad, "fn_8002F4DC");
HLE_AS(hookGetResource, kResourceLookup);
HLE_AS(hookGetResourceSize, kResourceSize);

namespace testing {
// Passing -1 hands the nozzle dump back to its environment variable; 0 or 1 forces it off or on.
// Guest blocks are forgotten, not freed, so the next use allocates again. Values held in function
// statics, such as the other variables and the portrait list, are not reset.
void resetRestoredAssets(int nozzleDump) {
    gNozzleForced = nozzleDump;
    gPortraitWarned = gDoorWarned = gBetaSky = false;
    gBetaPaths[0] = gBetaPaths[1] = 0;
    gMapTamro = BetaMapTamro{};
    gNozzle = NozzleDump{};
}
} // namespace testing

} // namespace recomp::unused2
