// Spawn and particle tests on the game thread, and their menu sections on the main thread.
#include "recomp/devtools/dev_spawn.h"

#include "port/menu_widgets.h"
#include "recomp/core/guest_calls.h"
#include "recomp/log.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/unused2/restored.h"

#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace recomp {

namespace {

// Symbol-map names of the game functions used here.
constexpr const char* kHeroLookup = "fn_800E9750__Q24Mirl9EnManagerFl";
constexpr const char* kActorCreate = "fn_800E977C";
constexpr const char* kActorByIndex = "fn_80069130";
constexpr const char* kResourceLoad = "fn_800620F4";
constexpr const char* kEffectStart = "fn_80164F5C";
constexpr const char* kEffectArchive = "fn_80066FB4";
constexpr const char* kArchiveGetter = "getResource__Q24Mirl7ArchiveFUlPCc";
constexpr const char* kEmitterCreate = "fn_8015FE9C";

constexpr u32 kTypeTable = 0x8033B590, kResources = 0x8034E46C, kParticleManager = 0x803D990C;
constexpr u32 kArchiveTag = 0x4B485F45;
constexpr u32 kRawTypeLimit = 400;
// Counted in calls of devSpawnFrame, so at 30 game frames per second a model gets about ten
// seconds to load before the request is dropped.
constexpr u32 kSpawnGiveUp = 300;

// The row index is the number used by requestParticle and by TK_PARTICLE, so moving rows changes
// what an existing schedule starts. A row with an effectTable of 0 or more starts through the
// game's effect table; -1 makes startParticle build an emitter from the two named resources.
const ParticleRow kParticles[] = {
    {"kome_A.pcr", "rice.bti", 8, "rice (effect table 8, never started)"},
    {"kome_B.pcr", "rice.bti", 9, "rice (effect table 9, never started)"},
    {"ebi_A.pcr", "ebi.bti", 10, "shrimp (effect table 10, never started)"},
    {"ebi_B.pcr", "ebi.bti", 11, "shrimp (effect table 11, never started)"},
    {"elh_fire_a.pcr", "honoo1.bti", -1, "fire element, early (texture: honoo1)"},
    {"elh_fire_b.pcr", "hibana2.bti", -1, "fire element, early (texture: hibana2)"},
    {"elh_ice_a.pcr", "ice_smok.bti", -1, "ice element, early (texture: ice_smok)"},
    {"elh_ice_b.pcr", "icerock32.bti", -1, "ice element, early (texture: icerock32)"},
    {"element_test1a.pcr", "glow2_i.bti", -1, "element test (texture: glow2_i)"},
    {"element_test1b.pcr", "glow2_i.bti", -1, "element test (texture: glow2_i)"},
    {"element_test1c.pcr", "glow2_i.bti", -1, "element test (texture: glow2_i)"},
    {"candle_yure.pcr", "honoo1.bti", -1, "swaying candle flame (texture: honoo1)"},
    {"smlp.pcr", "hokori4.bti", -1, "smlp (texture: hokori4)"},
};

// TK_SPAWN names a row by its type, while the menu and requestSpawn use the row index. "69@600"
// therefore finds row 0. Types must stay unique here, because the schedule takes the first match.
const SpawnRecord kSpawns[] = {
    {69, "osmball", "Vesk ball"},
    {286, "grakosme", "Grakon with a Vesk"},
    {155, "car", "toy car"},
    {156, "plane", "toy plane"},
    {139, "okami1", "okami1 (purpose unknown)"},
    {166, "gun", "toy gun"},
    {165, "quenlance", "lance"},
    {163, "quenmask", "mask"},
    {164, "quenmask2", "mask, second texture set"},
    {162, "hcue", "billiard cue"},
    {167, "zenmai", "wind-up key"},
    {169, "okeito1", "okeito1 (purpose unknown)"},
    {223, "dkikai", "lab machine (dkikai)"},
    {219, "ice", "ice"},
    {216, "turara", "icicle"},
    {285, "obasoul1", "ghost soul (obasoul)"},
    {122, "takara1", "treasure (takara1)"},
    {124, "ibox01", "Item box 1"},
    {125, "ibox02", "Item box 2"},
    {126, "ibox03", "Item box 3"},
    {127, "ibox04", "Item box 4"},
    {128, "ibox05", "Item box 5"},
    {176, "ebone", "bone (ebone)"},
    {72, "ball1", "ball"},
    {73, "ball2", "ball, second texture set"},
    {50, "boy2", "twin boy, second texture set"},
    {75, "osmeli1", "Vesk (osmeli2 model)"},
    {178, "ddorvo2", "Dorvo in the painting (ddorvo model)"},
};

constexpr int kParticleRows = static_cast<int>(std::size(kParticles));
constexpr int kSpawnRows = static_cast<int>(std::size(kSpawns));

// A schedule entry: fires once, when the retrace clock reaches or passes its count (the clock
// steps by two per game frame at 30 frames per second, so an exact match could be skipped).
struct Entry {
    // For "3@600", value is 3 (a particle row or an actor type) and at is the retrace count 600.
    u32 value, at;
    bool done = false;
};

// Reads a comma-separated list of value@count pieces. "3@600,x,5@900" gives {3, 600} and {5, 900};
// a piece that does not yield both numbers is dropped without a message, and a null text gives an
// empty list.
std::vector<Entry> parseEntries(const char* text) {
    std::vector<Entry> out;
    if (!text) return out;
    const std::string s = text;
    size_t start = 0;
    while (start < s.size()) {
        // find returns npos after the last comma; the min turns that into the end of the text, so
        // the last piece is cut correctly and start then moves past the end, which stops the loop.
        const size_t comma = std::min(s.find(',', start), s.size());
        unsigned value = 0, at = 0;
        if (std::sscanf(s.substr(start, comma - start).c_str(), "%u@%u", &value, &at) == 2) out.push_back({value, at});
        start = comma + 1;
    }
    return out;
}

struct State {
    // The hand-over from the menu to the game thread: -1 means no request. Each slot holds one
    // row, so a second request made before the next game frame replaces the first.
    std::atomic<int> pendingParticle{-1}, pendingSpawn{-1};
    // Game thread only.
    bool read = false;
    std::vector<Entry> particles, spawns;
    // The kSpawns row whose model is still loading, or -1. It outlives the frame in which the
    // request was taken, and waitCount counts the failed checks made for it.
    int waitingRow = -1;
    u32 waitCount = 0;
    // A scheduled type without a row in kSpawns gets one later attempt: rawType is tried again
    // once the clock reaches rawRetry.
    bool rawRemembered = false;
    u32 rawType = 0, rawRetry = 0;
    // Guest address of a 32-byte block that startParticle fills before each start: the position at
    // offset 0 and a second vector at offset 16. It is reused, so its contents hold for one start.
    u32 placement = 0;
    bool placementTried = false;
    // Guest copies by text. The addresses are handed to game functions, so an entry stays for as
    // long as the state does.
    std::map<std::string, u32> strings;
};
State gState;

// Guards both status lines, which the game thread writes and the menu reads on the main thread.
std::mutex gStatusMu;
std::string gParticleStatus, gSpawnStatus;

// The attribute makes the compiler check the arguments against the format; it sits on a separate
// declaration because GCC does not accept it in this position on a definition.
void setStatus(std::string& line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The text is formatted into a local buffer first, so the lock covers just the assignment.
// Anything beyond 159 characters is cut.
void setStatus(std::string& line, const char* fmt, ...) {
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(gStatusMu);
    line = buf;
}

// Gives 0 unless the address lies in MEM1 with 0xF54 bytes behind it. That size reaches the end of
// the float at 0xF50, the furthest hero field startParticle and spawnActor read.
u32 heroActor(Ctx& c) {
    const u32 hero = callGuestSaved(c, guestSymbol(kHeroLookup), {0});
    return inMem1(hero) && mem1Range(hero, 0xF54) ? hero : 0;
}

// The fixed raw records for types the table does not hold: one for at once, one for the retry.
SpawnRecord gRaw[2] = {{0, "type", "test"}, {0, "type", "test"}};

// Only the type changes, so the status line shows the fixed name "type" and the log line carries
// the number.
void spawnRaw(Ctx& c, int which, u32 type) {
    gRaw[which].type = type;
    spawnActor(c, gRaw[which]);
}

// Runs from the first devSpawnFrame. The flag keeps later frames from parsing again, which would
// bring back entries that have already fired.
void readVariables() {
    State& s = gState;
    s.read = true;
    s.particles = parseEntries(std::getenv("TK_PARTICLE"));
    s.spawns = parseEntries(std::getenv("TK_SPAWN"));
}

} // namespace

const ParticleRow* particleTable(int& count) {
    count = kParticleRows;
    return kParticles;
}
const SpawnRecord* spawnTable(int& count) {
    count = kSpawnRows;
    return kSpawns;
}

// Rows outside the table are ignored here, so the game thread can use the stored row as an index.
void requestParticle(int row) {
    if (row >= 0 && row < kParticleRows) gState.pendingParticle.store(row);
}
void requestSpawn(int row) {
    if (row >= 0 && row < kSpawnRows) gState.pendingSpawn.store(row);
}

std::string particleStatus() {
    std::lock_guard<std::mutex> g(gStatusMu);
    return gParticleStatus;
}
std::string spawnStatus() {
    std::lock_guard<std::mutex> g(gStatusMu);
    return gSpawnStatus;
}

// Looks the text up first and copies it byte by byte, with its terminator, only on a miss. A
// failed allocation is not remembered, so the next call tries again. The map has no lock: call
// this on the game thread.
u32 guestString(const char* text) {
    auto it = gState.strings.find(text);
    if (it != gState.strings.end()) return it->second;
    const u32 n = static_cast<u32>(std::strlen(text));
    const u32 at = unused2::allocExtraGuestMemory(n + 1, 4);
    if (at) {
        for (u32 i = 0; i < n; i++) wr8(at + i, static_cast<u8>(text[i]));
        wr8(at + n, 0);
        gState.strings.emplace(text, at);
    }
    return at;
}

// Runs particles first, then spawns. Due schedule entries are put into the same pending slots the
// menu uses, so both take one path; if two entries for table rows fall due in one frame, the later
// one in the list wins. A spawn may then wait over several frames for its model.
void devSpawnFrame(Ctx& c) {
    State& s = gState;
    if (!s.read) readVariables();
    const u32 clock = skip::frameCounter();

    for (Entry& e : s.particles) {
        if (e.done || clock < e.at) continue;
        e.done = true;
        // The comparison is made unsigned, before the cast, so a huge number from the variable
        // cannot turn into a negative row.
        if (e.value < static_cast<u32>(kParticleRows)) s.pendingParticle.store(static_cast<int>(e.value));
    }
    // exchange takes the request and empties the slot in one step; with a separate load and store,
    // a click landing between them would be lost.
    const int particle = s.pendingParticle.exchange(-1);
    if (particle >= 0) startParticle(c, particle);

    for (Entry& e : s.spawns) {
        if (!e.done && clock >= e.at) {
            e.done = true;
            int row = -1;
            for (int i = 0; i < kSpawnRows && row < 0; i++)
                if (kSpawns[i].type == e.value) row = i;
            // Known types go through the pending slot and get the full wait for their model. Other
            // types below kRawTypeLimit are spawned directly or get one retry, and larger numbers
            // are ignored.
            if (row >= 0) {
                s.pendingSpawn.store(row);
            } else if (e.value < kRawTypeLimit) {
                // This check also starts the load when it is needed, which is what gives the later
                // retry a chance to succeed.
                if (isTypeLoaded(c, e.value)) {
                    spawnRaw(c, 0, e.value);
                } else {
                    s.rawRemembered = true;
                    s.rawType = e.value;
                    // The clock steps by two per game frame, so 30 counts are about 15 frames: a
                    // type first tried at 600 is tried again at 630.
                    s.rawRetry = clock + 30;
                }
            }
        }
        // The flag is cleared before the check, so a model that is still not loaded ends the
        // attempt instead of being tried once more.
        if (s.rawRemembered && clock >= s.rawRetry) {
            s.rawRemembered = false;
            if (isTypeLoaded(c, s.rawType)) spawnRaw(c, 1, s.rawType);
        }
    }

    // A new request takes the place of one still waiting for its model and starts with a fresh
    // count.
    const int fresh = s.pendingSpawn.exchange(-1);
    if (fresh >= 0) {
        s.waitingRow = fresh;
        s.waitCount = 0;
    }
    if (s.waitingRow < 0) return;
    const SpawnRecord& rec = kSpawns[s.waitingRow];
    if (isTypeLoaded(c, rec.type)) {
        s.waitingRow = -1;
        // The counter is raised before the comparison, so the request is given up on the 301st
        // failed check.
        spawnActor(c, rec);
    } else if (++s.waitCount > kSpawnGiveUp) {
        setStatus(gSpawnStatus, "%s: model did not load", rec.name);
        s.waitingRow = -1;
    }
}

// Does nothing without a valid hero or placement block. The request has been taken from its slot
// by then, so it is dropped and not repeated.
void startParticle(Ctx& c, int row) {
    if (row < 0 || row >= kParticleRows) return;
    const ParticleRow& p = kParticles[row];
    const u32 hero = heroActor(c);
    if (!hero) return;
    State& s = gState;
    // One allocation attempt is made and its result kept. After a failure, further starts return
    // early until the state is reset.
    if (!s.placementTried) {
        s.placementTried = true;
        s.placement = unused2::allocExtraGuestMemory(32, 8);
    }
    const u32 b = s.placement;
    if (!b) return;
    // Position plus facing times 150: with hero x at 1000 and a facing x of 0.5 the effect lands
    // at x 1075. The height is the hero's own plus 100.
    wrf(b, rdf(hero + 0x44) + rdf(hero + 0xF48) * 150.0f);
    wrf(b + 4, rdf(hero + 0x48) + 100.0f);
    wrf(b + 8, rdf(hero + 0x4C) + rdf(hero + 0xF50) * 150.0f);
    wrf(b + 16, 0.0f);
    wrf(b + 20, 1.0f);
    wrf(b + 24, 0.0f);
    if (p.effectTable >= 0) {
        // The two guest addresses point at the position and at the second vector (0, 1, 0) in the
        // placement block.
        callGuestSaved(c, guestSymbol(kEffectStart), {static_cast<u32>(p.effectTable), b, b + 16});
        setStatus(gParticleStatus, "%s started (effect %d)", p.effect, p.effectTable);
        log("[particles] %s: effect table %d", p.effect, p.effectTable);
        return;
    }
    const u32 archive = callGuestSaved(c, guestSymbol(kEffectArchive), {});
    const u32 getter = guestSymbol(kArchiveGetter);
    // The getter runs as guest code and needs guest addresses, hence the guestString copies of the
    // host's names.
    const u32 effect = callGuestSaved(c, getter, {archive, kArchiveTag, guestString(p.effect)});
    const u32 texture = callGuestSaved(c, getter, {archive, kArchiveTag, guestString(p.texture)});
    if (!inMem1(effect) || !inMem1(texture)) {
        setStatus(gParticleStatus, "%s: resource not found", p.effect);
        return;
    }
    const u32 emitter = callGuestSaved(c, guestSymbol(kEmitterCreate), {VA(kParticleManager), effect, texture, 0});
    // 0x238 is the end of the last float written below, at 0x22C + 8.
    if (inMem1(emitter) && mem1Range(emitter, 0x238)) {
        // Fills three vectors of three floats: the position at 0x214, the placement block's second
        // vector at 0x220 and zeros at 0x22C.
        for (u32 i = 0; i < 3; i++) {
            wrf(emitter + 0x214 + 4 * i, rdf(b + 4 * i));
            wrf(emitter + 0x220 + 4 * i, rdf(b + 16 + 4 * i));
            wrf(emitter + 0x22C + 4 * i, 0.0f);
        }
        wr32(emitter + 0xC4, 0);
        wr32(emitter + 0xC8, 0);
    }
    setStatus(gParticleStatus, "%s: emitter %08X", p.effect, emitter);
    log("[particles] %s + %s: emitter %08X", p.effect, p.texture, emitter);
}

// Type records are 28 bytes and begin with a resource index; resource records are 52 bytes. Type
// 69 is read at table + 1932, and if it holds index 3 the resource record is at + 156. A nonzero
// word at offset 8 counts as loaded. The call that starts a load still returns false, so callers
// have to ask again later.
bool isTypeLoaded(Ctx& c, u32 type) {
    const u32 types = VA(kTypeTable), resources = VA(kResources);
    if (!types || !resources || !mem1Range(types + 28 * type, 4)) return false;
    const u32 r = rd32(types + 28 * type);
    // Computed in 64 bits so that a garbage index cannot wrap around to an address that looks
    // valid. 0x81800000 is the end of the console's main memory.
    const u64 rec = resources + u64{52} * r;
    if (rec + 52 > 0x81800000ull) return false;
    const u32 at = static_cast<u32>(rec);
    if (rd32(at + 8) != 0) return true;
    // The load is requested only while the words at 8 and 48 are both zero, so asking each frame
    // does not repeat it once word 48 is set.
    if (rd32(at + 48) == 0) callGuestSaved(c, guestSymbol(kResourceLoad), {r});
    return false;
}

// Creates the actor, finds its address by index and then moves it. It does not check the model
// itself: callers ask isTypeLoaded first.
void spawnActor(Ctx& c, const SpawnRecord& rec) {
    const u32 hero = heroActor(c);
    if (!hero) return;
    // The result is an index, read as signed because a negative value means the actor was not
    // created.
    const s32 index = static_cast<s32>(callGuestSaved(c, guestSymbol(kActorCreate), {rec.type, 0xFFFFFFFFu}));
    if (index < 0) {
        setStatus(gSpawnStatus, "%s: the game could not create it", rec.name);
        log("[spawn] %s (type %u): create failed", rec.name, rec.type);
        return;
    }
    const u32 actor = callGuestSaved(c, guestSymbol(kActorByIndex), {static_cast<u32>(index)});
    if (!inMem1(actor) || !mem1Range(actor, 0xB8)) {
        setStatus(gSpawnStatus, "%s: created (index %d) but no actor", rec.name, index);
        return;
    }
    // 200 units along the hero's facing and 20 above: with hero x at 1000 and a facing x of -1,
    // the actor's x is 800.
    const float x = rdf(hero + 0x44) + rdf(hero + 0xF48) * 200.0f;
    const float y = rdf(hero + 0x48) + 20.0f;
    const float z = rdf(hero + 0x4C) + rdf(hero + 0xF50) * 200.0f;
    // The same position goes into the two vectors at 0x44 and 0x50, which lie back to back, so
    // they agree from the start.
    for (u32 base : {0x44u, 0x50u}) {
        wrf(actor + base, x);
        wrf(actor + base + 4, y);
        wrf(actor + base + 8, z);
    }
    wr32(actor + 0xB4, rd32(hero + 0xB4));
    setStatus(gSpawnStatus, "%s spawned (actor %08X)", rec.name, actor);
    log("[spawn] %s (type %u): actor %08X at %.0f,%.0f,%.0f", rec.name, rec.type, actor, x, y, z);
}

// ---- Menu sections ----

void particleTestPage(bool inGame) {
    port::openForMenuScript();
    if (!ImGui::TreeNode("Particle test (unused effects)")) return;
    port::dimText("Starts the effect 150 units in front of Tamro with the game's particle system.");
    // Outside gameplay the buttons stay visible but take no clicks. This must be matched by
    // EndDisabled on the way out.
    ImGui::BeginDisabled(!inGame);
    for (int i = 0; i < kParticleRows; i++) {
        char label[64];
        // ImGui shows the text before ## and uses the whole label as the button's identity, so the
        // row number keeps the buttons apart.
        std::snprintf(label, sizeof label, "%s##pt%d", kParticles[i].effect, i);
        if (port::smallButton(label)) requestParticle(i);
        ImGui::SameLine();
        port::dimText(kParticles[i].description);
    }
    ImGui::EndDisabled();
    const std::string status = particleStatus();
    if (!status.empty()) ImGui::TextUnformatted(status.c_str());
    ImGui::TreePop();
}

void spawnCharacterPage(bool inGame) {
    port::openForMenuScript();
    if (!ImGui::TreeNode("Spawn character (never placed in retail)")) return;
    port::dimText("Creates the character in front of Tamro with the game's own factory, without its map\ndata. Some "
                  "only make sense in their scripted scene. Debug feature: may misbehave.");
    if (!inGame) port::dimText("Available while playing.");
    ImGui::BeginDisabled(!inGame);
    // EndTable may be called only when BeginTable returned true, so it stays inside this block.
    if (ImGui::BeginTable("spawn", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) {
        for (int i = 0; i < kSpawnRows; i++) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            char label[32];
            std::snprintf(label, sizeof label, "Spawn##sp%d", i);
            if (port::smallButton(label)) requestSpawn(i);
            ImGui::TableNextColumn();
            ImGui::Text("%3u  %s", kSpawns[i].type, kSpawns[i].name);
            ImGui::TableNextColumn();
            port::dimText(kSpawns[i].label);
        }
        ImGui::EndTable();
    }
    ImGui::EndDisabled();
    const std::string status = spawnStatus();
    if (!status.empty()) ImGui::TextUnformatted(status.c_str());
    ImGui::TreePop();
}

namespace testing {
// Clears the flag that guards the variables, so the next devSpawnFrame reads them anew. Guest
// addresses are forgotten, not freed, and later calls allocate again. Most of these fields have no
// lock, so the game thread must not be running devSpawnFrame meanwhile.
void resetDevSpawn() {
    State& s = gState;
    s.pendingParticle.store(-1);
    s.pendingSpawn.store(-1);
    s.read = false;
    s.particles.clear();
    s.spawns.clear();
    s.waitingRow = -1;
    s.waitCount = 0;
    s.rawRemembered = false;
    s.rawType = s.rawRetry = 0;
    s.placement = 0;
    s.placementTried = false;
    s.strings.clear();
    std::lock_guard<std::mutex> g(gStatusMu);
    gParticleStatus.clear();
    gSpawnStatus.clear();
}
} // namespace testing

} // namespace recomp
