// Boss test aids and the boss autopilot.
#include "recomp/patches/boss_aids.h"

#include "easel/input/pad.h"
#include "recomp/core/hle.h"
#include "recomp/patches/coop.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/silly_world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace recomp {

namespace {

// Both are passed through VA() before they are read. Slot 0 of the object table stands in for the
// first player when co-op names none.
constexpr u32 kMapNo = 0x804D80C8, kObjectTable = 0x803D48A0;
// The most lines one guest table or peek of the aids logs.
constexpr u32 kMaxAidLines = 1024;

// lastState starts at -1, which no real state equals because actorState returns 16-bit values. The
// first log pass therefore reports every listed actor once.
struct ListedActor {
    u32 actor;
    s32 lastState;
};

// What one driven pad carries from frame to frame. hold and spray are latches: the alignment
// needed to enter them is stricter than the alignment needed to stay, so small aiming errors don't
// make a trigger flutter.
struct PlayerDrive {
    int phase = 0;
    bool hold = false, spray = false;
    u32 fireCount = 0, misalign = 0;
};

// offset locates a second health word inside the actor's strategy data; 0 means there is none to
// lower.
struct SetHp {
    std::string name;
    s32 health = 0;
    u32 offset = 0;
};

// Everything the aids remember between frames. A map setup empties only the actor list; the parsed
// settings, drive latches and once-only flags carry over to the next map.
struct BossState {
    std::vector<ListedActor> actors;
    PlayerDrive drive[2];
    // A one-entry mailbox: bossDrive fills it while pads are read and sprayAssistDelivery empties
    // it where a guest context is at hand. Message 0 means empty, and a second player's entry
    // replaces the first.
    u32 assistTarget = 0, assistMessage = 0, assists = 0;
    // Guest address of the message record, allocated at the first delivery and then reused; 0
    // until then.
    u32 sprayRecord = 0;
    bool stabDone = false;
    std::optional<SetHp> setHp;
    u32 setHpLines = 0;
    u32 loggedFrames = 0;
    std::optional<s32> idleDistance;
    std::optional<BossConfig> custom;
} gBoss;

// Read once per process.
struct BossEnv {
    bool read = false;
    bool on = false;
    s32 log = 0, drive = 0, cy = 0, near = 250, vacNear = 400, minionNear = 60, pullTurn = 0, sprayAssist = 1;
    bool ff = false;
} gEnv;

// Fractions are cut toward zero, so "2.9" gives 2. The fallback applies only when the text yields
// no number; an explicit 0 is kept.
s32 envInt(const char* name, s32 fallback) {
    const std::optional<double> v = env::number(env::get(name));
    return v ? static_cast<s32>(*v) : fallback;
}

// Reads the environment on the first call and serves the stored values afterwards, so a later
// change to a variable has no effect until resetBossAids.
const BossEnv& bossEnv() {
    if (!gEnv.read) {
        gEnv.read = true;
        // One of these is enough to switch the aids on. The drive belongs here because it depends
        // on the actor list and on bossLog, which both do nothing while the aids are off. The
        // tuning variables alone switch nothing on.
        for (const char* name : {"TK_BOSS_LOG", "TK_BOSS_STAB", "TK_BOSS_SETHP", "TK_BOSS_PEEK", "TK_BOSS_DRIVE"})
            gEnv.on = gEnv.on || env::presence(env::get(name));
        gEnv.log = envInt("TK_BOSS_LOG", 0);
        gEnv.drive = envInt("TK_BOSS_DRIVE", 0);
        gEnv.ff = envInt("TK_BOSS_FF", 0) != 0;
        gEnv.cy = envInt("TK_BOSS_CY", 0);
        gEnv.near = envInt("TK_BOSS_NEAR", 250);
        gEnv.vacNear = envInt("TK_BOSS_VAC_NEAR", 400);
        gEnv.minionNear = envInt("TK_BOSS_MINION_NEAR", 60);
        gEnv.pullTurn = envInt("TK_BOSS_PULL_TURN", 0);
        gEnv.sprayAssist = envInt("TK_BOSS_SPRAY_ASSIST", 1);
    }
    return gEnv;
}

// The built-in plan for a map, or null. State sets are strings of hex digits, one per state: "34"
// means states 3 and 4, "C" means state 12. A fireHeight of 9999 in effect lifts the height limit
// on firing.
const BossConfig* builtInConfig(u32 map) {
    static const BossConfig rows[] = {
        [] {
            BossConfig c;
            c.map = 9, c.minion = "grakbom", c.minionCatchStates = "2", c.minionHeldStates = "3";
            c.boss = "grakhead", c.bossVacuumStates = "123", c.fireHeight = 9999;
            c.fireStates = "4", c.altTarget = "kposmeli";
            return c;
        }(),
        [] {
            BossConfig c;
            c.map = 10, c.minion = "babyball", c.minionCatchStates = "34", c.minionHeldStates = "5";
            c.boss = "bbaby", c.bossVacuumStates = "C", c.bossPullStates = "D", c.fireHeight = 300;
            return c;
        }(),
        [] {
            // The arena pairs are x and z of two points; a nonzero x in either one turns on the
            // arena positioning in bossDrive. The part fields take effect only while the boss is
            // in state 3.
            BossConfig c;
            c.map = 11, c.boss = "bosmeli", c.bossVacuumStates = "7", c.fireHeight = 9999;
            c.arenaA[0] = -2382, c.arenaA[1] = 5, c.arenaB[0] = 2307, c.arenaB[1] = 5;
            c.part = "bmosmeli", c.partStates = "123ABCD4", c.partBossStates = "3", c.partVacuumStates = "4";
            return c;
        }(),
        [] {
            BossConfig c;
            c.map = 13, c.minion = "bshadow", c.minionCatchStates = "1234", c.minionHeldStates = "5";
            c.boss = "bfire", c.bossVacuumStates = "5", c.bossPullStates = "7", c.fireHeight = 9999;
            return c;
        }(),
    };
    for (const BossConfig& c : rows)
        if (static_cast<u32>(c.map) == map) return &c;
    return nullptr;
}

std::string bodyTypeName(u32 body) { return actorTypeName(rd32(body + 0x3C)); }

float bodyX(u32 body) { return rdf(body + 0x44); }
float bodyY(u32 body) { return rdf(body + 0x48); }
float bodyZ(u32 body) { return rdf(body + 0x4C); }
// Read as signed 16 bits, so 0xFFFF counts as -1 and not as 65535.
s32 bodyHealth(u32 body) { return static_cast<s16>(rd16(body + 0xFC)); }

// Height is left out: the drive's distance limits concern the ground plane, and height is handled
// apart through fireHeight and the C-stick's rise.
float horizontal(u32 a, u32 b) { return std::hypot(bodyX(b) - bodyX(a), bodyZ(b) - bodyZ(a)); }

// Clamping comes before the narrowing, since 400 would otherwise wrap in an s8; here it becomes
// 127.
s8 clampStick(float v) { return static_cast<s8>(std::clamp(static_cast<int>(v), -127, 127)); }

// Hands the message bossDrive left to the guest function, with the message number in the record's
// first word. It runs guest code, so it needs the context that bossLog receives. The mailbox is
// cleared afterwards, so each entry is delivered once.
void sprayAssistDelivery(Ctx& c) {
    if (!gBoss.assistMessage) return;
    if (!gBoss.sprayRecord) gBoss.sprayRecord = hleAlloc(64, 8);
    wr32(gBoss.sprayRecord, gBoss.assistMessage);
    static const u32 message = guestSymbol("fn_800C0F08");
    const u32 r = callGuestSaved(c, message, {gBoss.assistTarget, gBoss.sprayRecord});
    // Logs deliveries 1, 31, 61 and so on, because spraying can refill the mailbox on every pad
    // read.
    if (gBoss.assists++ % 30 == 0)
        log("[bossdrive] spray assist: message %u to %08X (state %X) -> %u", gBoss.assistMessage, gBoss.assistTarget,
            actorState(gBoss.assistTarget), r);
    gBoss.assistTarget = gBoss.assistMessage = 0;
}

// The lines one table or peek may log, and only what lies in guest memory.
u32 boundedCount(const char* what, u32 at, u32 count, u32 stride) {
    // The smallest of three limits wins: 5000 rows of 28 bytes with 2800 bytes of memory left give
    // 100, and with ample memory 1024. Working in 64 bits keeps a limit from being cut before the
    // comparison.
    const u32 kept = static_cast<u32>(std::min<u64>({count, plausibleBytesFrom(at) / stride, kMaxAidLines}));
    if (kept != count) log("[boss] %s %08X: %u lines of %u (guest memory, at most %u)", what, at, kept, count, kMaxAidLines);
    return kept;
}

// Dumps the tables named as "address:rows,address:rows", the address in hex and the count in
// decimal. The done flag is set before parsing, so it happens once even if no entry parses.
void stateTables() {
    if (gBoss.stabDone) return;
    const char* v = env::get("TK_BOSS_STAB");
    if (!v) return;
    gBoss.stabDone = true;
    const std::string s = v;
    size_t start = 0;
    while (start <= s.size()) {
        // A missing comma counts as the end of the text. For "a:1,b:2" the pieces end at 3 and 7,
        // start becomes 4 and then 8, and 8 is past the size of 7, which ends the loop.
        const size_t comma = std::min(s.find(',', start), s.size());
        u32 a = 0, n = 0;
        if (std::sscanf(s.substr(start, comma - start).c_str(), "%x:%u", &a, &n) == 2) {
            n = boundedCount("TK_BOSS_STAB table", a, n, 28);
            for (u32 i = 0; i < n; i++) {
                // A row is 28 bytes: the state number in its first halfword, the init address at
                // 0xC and the behavior address at 0x18, its last word.
                const u32 row = a + 28 * i;
                log("[boss] table %08X state %X: init %08X behavior %08X", a, rd16(row), rd32(row + 0xC),
                    rd32(row + 0x18));
            }
        }
        start = comma + 1;
    }
}

// Runs every frame, so actors that join the list later are lowered too. Once a value is down, the
// strict comparison makes further passes do nothing: 500 with a setting of 10 becomes 10, and 10
// is not below 10.
void lowerHealth() {
    const char* v = env::get("TK_BOSS_SETHP");
    if (!v) return;
    if (!gBoss.setHp || gBoss.setHp->health < 0) {
        char name[32] = {};
        int health = 0;
        unsigned offset = 0;
        // The form is "name:health:offset" with the offset in hex. Without the offset it stays 0
        // and only the common health is touched.
        std::sscanf(v, "%31[^:]:%d:%x", name, &health, &offset);
        gBoss.setHp = SetHp{name, health, offset};
    }
    const SetHp& e = *gBoss.setHp;
    for (const ListedActor& a : gBoss.actors) {
        const u32 body = rd32(a.actor + 0x808);
        if (!inMem1(body) || bodyTypeName(body) != e.name) continue;
        const u32 strategy = rd32(a.actor + 0x800);
        const bool hasOwn = e.offset != 0 && inMem1(strategy);
        const s32 own = hasOwn ? static_cast<s32>(rd32(strategy + e.offset)) : 0;
        const s32 hp = bodyHealth(body);
        // The two counters are judged separately, so a strategy's own health is still lowered when
        // the body's is already low enough.
        const bool lowerBody = e.health < hp, lowerOwn = hasOwn && e.health < own;
        if (!lowerBody && !lowerOwn) continue;
        if (gBoss.setHpLines++ < 10)
            log("[boss] TK_BOSS_SETHP: %s %08X health %d (own %d) -> %d", e.name.c_str(), body, hp, own, e.health);
        // Health is only lowered: a body already below the value keeps its own.
        if (lowerBody) {
            // The body holds 16 bits, hence the mask, while the actor's word at 0x89C takes the
            // full value. Both are written together so that they agree.
            wr16(body + 0xFC, static_cast<u32>(e.health) & 0xFFFF);
            wr32(a.actor + 0x89C, static_cast<u32>(e.health));
        }
        if (lowerOwn) wr32(strategy + e.offset, static_cast<u32>(e.health));
    }
}

// The form is "address:count@frame". The frame must match the skip driver's counter exactly, so
// the words are logged at that moment only, each as hex and as a float.
void peek() {
    const char* v = env::get("TK_BOSS_PEEK");
    u32 a = 0, n = 0, frame = 0;
    if (!v || std::sscanf(v, "%x:%u@%u", &a, &n, &frame) != 3 || frame != skip::frameCounter()) return;
    n = boundedCount("TK_BOSS_PEEK", a, n, 4);
    for (u32 i = 0; i < n; i++) log("[boss] peek %08X: %08X %g", a + 4 * i, rd32(a + 4 * i), rdf(a + 4 * i));
}

void stateLog() {
    const s32 n = bossEnv().log;
    // Leaving on 0 also keeps the remainder below from dividing by zero.
    if (n == 0) return;
    // Counts the passes of this log, not the game's frames, so the f numbers here can differ from
    // those of the drive's lines.
    const u32 frame = ++gBoss.loggedFrames;
    for (ListedActor& a : gBoss.actors) {
        const u32 body = rd32(a.actor + 0x808);
        if (!inMem1(body)) continue;
        const s32 state = static_cast<s32>(actorState(a.actor));
        if (state == a.lastState) continue;
        const std::string name = bodyTypeName(body);
        const u32 strategy = rd32(a.actor + 0x800);
        // On an actor's first report, also shows the first eight words of its strategy data.
        if (a.lastState == -1 && inMem1(strategy))
            log("[boss] %s strategy %08X: %08X %08X %08X %08X %08X %08X %08X %08X", name.c_str(), strategy,
                rd32(strategy), rd32(strategy + 4), rd32(strategy + 8), rd32(strategy + 12), rd32(strategy + 16),
                rd32(strategy + 20), rd32(strategy + 24), rd32(strategy + 28));
        log("[boss] f%u %s %08X state %X -> %X hp %d pos %.0f,%.0f,%.0f 40 %08X", frame, name.c_str(), a.actor,
            static_cast<u32>(a.lastState), static_cast<u32>(state), bodyHealth(body), bodyX(body), bodyY(body),
            bodyZ(body), rd32(body + 0x40));
        a.lastState = state;
    }
    // State changes are logged on every pass, the full object list only on each n-th: 60 lists
    // passes 60, 120 and so on.
    if (frame % static_cast<u32>(n) != 0) return;
    std::string line;
    const u32 table = VA(kObjectTable);
    // Walks the game's own table instead of the noted actors, so objects that were never noted
    // appear too. Those with x below -30000 are left out.
    for (u32 i = 0; i < 128; i++) {
        const u32 o = rd32(table + 4 * i);
        if (!inMem1(o) || bodyX(o) < -30000) continue;
        char part[160];
        std::snprintf(part, sizeof part, " %s@%.0f,%.0f,%.0f/hp%d/%X", bodyTypeName(o).c_str(), bodyX(o), bodyY(o),
                      bodyZ(o), bodyHealth(o), rd32(o + 0x40));
        line += part;
    }
    log("[boss] f%u actors:%s", frame, line.c_str());
}

} // namespace

bool bossAidsOn() { return bossEnv().on; }

// Empties the list whether or not logging is on. The walks follow the stored addresses, so entries
// from the previous map must not survive into the new one.
void bossMapSetupLog() {
    gBoss.actors.clear();
    if (envInt("TK_BOSS_LOG", 0) != 0)
        log("[boss] map setup: map %u (guest frame %u)", rd32(VA(kMapNo)), skip::frameCounter());
}

// Repeated notes of an actor are ignored, which keeps its lastState. The body is not checked here;
// each walk looks it up again and skips the actor while it has none.
void bossNoteActor(u32 actor) {
    if (!bossAidsOn() || !inMem1(actor)) return;
    for (const ListedActor& a : gBoss.actors)
        if (a.actor == actor) return;
    gBoss.actors.push_back({actor, -1});
}

// Returns 0xFFFF when the actor or its strategy data lies outside guest memory. Callers use that
// value as "no state".
u32 actorState(u32 actor) {
    const u32 strategy = inMem1(actor) ? rd32(actor + 0x800) : 0;
    return inMem1(strategy) ? rd16(strategy + 0x0E) : 0xFFFF;
}

// An actor counts as hooked while the word at 0x14 of its strategy data points into guest memory.
bool actorHooked(u32 actor) {
    const u32 strategy = inMem1(actor) ? rd32(actor + 0x800) : 0;
    return inMem1(strategy) && inMem1(rd32(strategy + 0x14));
}

// A digit covers only 0 to 15, so larger states, including the 0xFFFF of a missing strategy, match
// no set. An empty set matches nothing.
bool stateInSet(u32 state, const std::string& set) {
    for (char ch : set) {
        u32 digit = 0;
        if (ch >= '0' && ch <= '9') digit = static_cast<u32>(ch - '0');
        else if (ch >= 'A' && ch <= 'F') digit = static_cast<u32>(ch - 'A' + 10);
        else if (ch >= 'a' && ch <= 'f') digit = static_cast<u32>(ch - 'a' + 10);
        if (digit == state) return true;
    }
    return false;
}

// A null states pointer accepts every state, while an empty set accepts none. Callers test the
// result's actor or body for 0 to see whether anything was found; at equal distance the actor
// noted first wins.
NearestActor bossNearestActor(u32 player, const std::string& type, const std::string* states) {
    NearestActor best;
    if (type.empty()) return best;
    for (const ListedActor& a : gBoss.actors) {
        const u32 body = rd32(a.actor + 0x808);
        if (!inMem1(body) || bodyTypeName(body) != type) continue;
        if (states && !stateInSet(actorState(a.actor), *states)) continue;
        const float d = horizontal(player, body);
        if (d < best.distance) best = {a.actor, body, d};
    }
    return best;
}

// Turns a world direction into stick values relative to the camera: Y is the part along the
// camera's view, X the part across it. With no camera the view is taken as (0, -1), so a target at
// +x gives stickX 127 and stickY 0 at full speed. A target closer than 0.001 leaves the stick as
// it was.
void stickToward(u32 player, float dx, float dz, float speed, s8& stickX, s8& stickY) {
    float cx = 0, cz = -1;
    const u32 cam = rd32(player + 0x798);
    if (inMem1(cam)) {
        const float x = rdf(cam + 0x8C) - rdf(cam + 0x98), z = rdf(cam + 0x94) - rdf(cam + 0xA0);
        const float len = std::hypot(x, z);
        if (len <= 0.001f) cx = cz = -1;
        else cx = x / len, cz = z / len;
    }
    const float len = std::hypot(dx, dz);
    if (len < 0.001f) return;
    const float ux = dx / len, uz = dz / len;
    stickY = clampStick(127 * speed * (cx * ux + cz * uz));
    stickX = clampStick(127 * speed * (cx * uz - cz * ux));
}

// Fields that are absent keep their defaults. An empty field must be written "-", because sscanf
// stops at two adjacent colons. "9:grakbom:2:3:grakhead:123:-:300" fills eight fields, with no
// pull states and a fire height of 300.
BossConfig parseBossConfig(const char* text) {
    BossConfig c;
    if (!text) return c;
    unsigned map = 0;
    char f[10][32] = {};
    float fire = 9999;
    const int n = std::sscanf(text, "%u:%31[^:]:%31[^:]:%31[^:]:%31[^:]:%31[^:]:%31[^:]:%f:%31[^:]:%31[^:]:%31[^:]", &map,
                              f[0], f[1], f[2], f[3], f[4], f[5], &fire, f[6], f[7], f[8]);
    auto field = [](const char* s) { return std::string(s) == "-" ? std::string() : std::string(s); };
    std::string* texts[] = {&c.minion, &c.minionCatchStates, &c.minionHeldStates, &c.boss, &c.bossVacuumStates,
                            &c.bossPullStates};
    if (n >= 1) c.map = static_cast<s32>(map);
    for (int i = 0; i < 6 && n >= 2 + i; i++) *texts[i] = field(f[i]);
    if (n >= 8) c.fireHeight = fire;
    if (n >= 9) c.fireStates = field(f[6]);
    if (n >= 10) c.altTarget = field(f[7]);
    if (n >= 11) c.faceStates = field(f[8]);
    return c;
}

// The assist goes first and needs no logging. Health is lowered before the state log, so the log
// shows the values after the change.
void bossLog(Ctx& c) {
    if (!bossAidsOn()) return;
    sprayAssistDelivery(c);
    stateTables();
    lowerHealth();
    peek();
    stateLog();
}

// The setting is a bit mask: 1 drives the first pad, 2 the second, 3 both.
void bossDriveInput(PADStatus* pads) {
    const s32 drive = bossEnv().drive;
    if (drive & 1) bossDrive(pads, 0);
    if (drive & 2) bossDrive(pads, 1);
}

// Picks a plan for the map, then a phase and target, then overwrites the pad to suit. Phases: 0
// idle, 1 catch a minion, 2 aim it at the boss, 3 vacuum, 4 pull, 5 spray, 6 face the boss. The
// phase is worked out anew on each call; only the latches in PlayerDrive carry over.
void bossDrive(PADStatus* pads, u32 i) {
    const BossEnv& e = bossEnv();
    u32 player = coopPlayerActor(i);
    if (!player) {
        // Only the first player has a fallback. Without a second player the second pad stays
        // untouched.
        if (i != 0) return;
        player = rd32(VA(kObjectTable));
    }
    if (!inMem1(player)) return;
    PADStatus& pad = pads[i];
    // An error of 0 makes the pad count as connected, so the drive works without a controller.
    pad.err = 0;

    const u32 map = rd32(VA(kMapNo));
    const BossConfig* cfg = builtInConfig(map);
    if (cfg && !cfg->faceStates.empty() && bossNearestActor(player, cfg->boss, nullptr).distance > 3000) cfg = nullptr;
    if (!gBoss.custom) gBoss.custom = parseBossConfig(env::get("TK_BOSS_CFG"));
    // A configuration from the environment wins over the built-in one for its map and can also
    // supply a map that has none.
    if (gBoss.custom->map >= 0 && static_cast<u32>(gBoss.custom->map) == map) cfg = &*gBoss.custom;
    if (!cfg) {
        if (e.ff) requestFastForward(false);
        return;
    }
    const NearestActor boss = bossNearestActor(player, cfg->boss, nullptr);
    const u32 bossState = boss.actor ? actorState(boss.actor) : 0xFFFF;
    // In this mode the drive presses nothing: it only asks for fast-forward while a boss with a
    // readable state is present and withdraws the request otherwise.
    if (e.ff) {
        requestFastForward(bossState != 0xFFFF && boss.body != 0);
        return;
    }

    // The phase and its target.
    int phase = 0;
    NearestActor target;
    bool partTarget = false;
    bool chosen = false;
    // The choices run in order of priority, and chosen blocks the later ones: parts, then pulling
    // or vacuuming the boss, facing it, firing a held minion, catching one, idling.
    if (boss.body && !cfg->part.empty() && stateInSet(bossState, cfg->partBossStates)) {
        // A part already hooked by this player comes before any nearer one, so the pull is not
        // abandoned. The word at 0x950 is compared with the player's index, which leaves the other
        // player's catch alone.
        for (const ListedActor& a : gBoss.actors) {
            const u32 body = rd32(a.actor + 0x808);
            if (!inMem1(body) || bodyTypeName(body) != cfg->part || !actorHooked(a.actor) ||
                rd32(a.actor + 0x950) != i)
                continue;
            target = {a.actor, body, horizontal(player, body)};
            phase = 4;
            break;
        }
        if (!target.actor) {
            target = bossNearestActor(player, cfg->part, &cfg->partStates);
            // On map 11 a part in state 4 is vacuumed (phase 3), while one in state A is sprayed
            // first (phase 5).
            if (target.actor)
                phase = cfg->partVacuumStates.empty() || stateInSet(actorState(target.actor), cfg->partVacuumStates) ? 3 : 5;
        }
        chosen = partTarget = target.actor != 0;
    }
    if (!chosen) {
        // An alternative target replaces the boss here altogether: on map 9 the vacuum states are
        // compared with the state of kposmeli, not of grakhead.
        const NearestActor t = cfg->altTarget.empty() ? boss : bossNearestActor(player, cfg->altTarget, nullptr);
        if (t.actor) {
            const u32 st = actorState(t.actor);
            if (stateInSet(st, cfg->bossPullStates) || actorHooked(t.actor)) phase = 4, chosen = true;
            else if (stateInSet(st, cfg->bossVacuumStates)) phase = 3, chosen = true;
            if (chosen) target = t;
        }
    }
    if (!chosen && boss.body && !cfg->faceStates.empty() && stateInSet(bossState, cfg->faceStates))
        phase = 6, target = boss, chosen = true;
    if (!chosen && boss.body) {
        const NearestActor held = bossNearestActor(player, cfg->minion, &cfg->minionHeldStates);
        // The held minion only decides the phase; the target to aim at is the boss.
        if (held.actor && rd32(held.actor + 0x950) == i) phase = 2, target = boss, chosen = true;
    }
    if (!chosen) {
        const NearestActor minion = bossNearestActor(player, cfg->minion, &cfg->minionCatchStates);
        if (minion.actor) phase = 1, target = minion, chosen = true;
    }
    if (!chosen) phase = 0, target = {};

    PlayerDrive& d = gBoss.drive[i];
    const u32 frame = skip::frameCounter();
    if (phase != d.phase) {
        log("[bossdrive] f%u P%d phase %d -> %d (boss state %X hp %d)", frame, i + 1, d.phase, phase, bossState,
            boss.body ? bodyHealth(boss.body) : 0);
        d.phase = phase;
        // Phases 2 to 4 begin with R held, so going from a catch to aiming, or from vacuuming to
        // pulling, does not let go in between. Phase 1 begins released and must approach first.
        d.hold = phase == 2 || phase == 3 || phase == 4;
        d.spray = false;
    }
    auto toward = [&](float dx, float dz, float speed) { stickToward(player, dx, dz, speed, pad.stickX, pad.stickY); };
    if (phase == 0) {
        if (boss.body) {
            if (!gBoss.idleDistance) gBoss.idleDistance = envInt("TK_BOSS_IDLE_DIST", map == 9 ? 1400 : 0);
            const s32 idle = *gBoss.idleDistance;
            // With the map 9 default of 1400 the player backs away when closer than 1300. A
            // distance of 0 turns this off.
            if (idle > 0 && horizontal(player, boss.body) < static_cast<float>(idle - 100))
                toward(bodyX(player) - bodyX(boss.body), bodyZ(player) - bodyZ(boss.body), 1);
        }
        return;
    }
    if (!target.body) return;

    const float dx = bodyX(target.body) - bodyX(player), dz = bodyZ(target.body) - bodyZ(player);
    // At least 1, because the aim values below divide by it.
    const float dist = std::max(std::hypot(dx, dz), 1.0f);
    const u32 nozzle = rd32(player + 0xF0C);
    float ax = rdf(player + 0xF48), az = rdf(player + 0xF50);
    // While aiming with R held, the nozzle's direction replaces the player's. Its horizontal part
    // is scaled back to length 1 so that dot is a cosine again; a part target keeps using the
    // player's direction.
    if (inMem1(nozzle) && (phase == 2 || (d.hold && !partTarget))) {
        ax = rdf(nozzle);
        az = rdf(nozzle + 8);
        const float len = std::hypot(ax, az);
        if (len > 0.001f) ax /= len, az /= len;
    }
    const float nozzleY = inMem1(nozzle) ? rdf(nozzle + 4) : 0;
    const float dot = (ax * dx + az * dz) / dist;
    // The sine of the angle to the target times 400: 0.1 gives 40, and full deflection is reached
    // at about 0.32, or 18 degrees.
    const s8 turn = clampStick((ax * dz - az * dx) / dist * 400);
    // The slope to a point 100 below the target's height, less the nozzle's present slope. A
    // target 300 higher at distance 1000 with a level nozzle gives (0.2 - 0) * 500 = 100.
    const float rise = std::clamp(((bodyY(target.body) - bodyY(player) - 100) / dist - nozzleY) * 500, -127.0f, 127.0f);
    const bool onBossBody = target.body == boss.body;

    switch (phase) {
    case 2: {
        pad.cStickX = turn;
        pad.cStickY = static_cast<s8>(e.cy);
        if ((cfg->fireStates.empty() || stateInSet(bossState, cfg->fireStates)) && dot > 0.995f &&
            bodyY(target.body) - bodyY(player) < cfg->fireHeight) {
            // Firing means letting go of R, after three aligned frames in a row within about 6
            // degrees. One bad frame restarts the count.
            if (++d.fireCount >= 3) {
                d.hold = false;
                log("[bossdrive] f%u P%d fire at the boss (d %.0f, boss y %.0f, nozzle %.2f,%.2f,%.2f)", frame, i + 1,
                    dist, bodyY(target.body), ax, nozzleY, az);
            }
        } else {
            d.fireCount = 0;
        }
        break;
    }
    case 4:
        pad.cStickX = e.pullTurn ? turn : 0;
        pad.cStickY = 100;
        // Walks away from the target while holding R, so the player pulls against it.
        toward(-dx, -dz, 1);
        d.hold = true;
        break;
    case 5:
        if (dist > 450) {
            d.spray = false;
            toward(dx, dz, 1);
        } else if (d.spray && dot < 0.3f) {
            d.spray = false;
        } else if (!d.spray && dot < 0.95f) {
            toward(dx, dz, 0.6f);
        } else {
            d.spray = true;
        }
        if (d.spray) {
            pad.cStickX = turn;
            pad.buttons |= 0x0040;
            pad.triggerL = 255;
            const u32 elem = rd32(player + 0x1184);
            if (e.sprayAssist && elem >= 2 && elem <= 4 && dist < 450 && dot > 0.8f) {
                gBoss.assistTarget = target.actor;
                // The message numbers do not follow the element's order: 2 sends 13, 3 sends 15
                // and 4 sends 14. Delivery waits for the next bossLog.
                gBoss.assistMessage = elem == 2 ? 13 : elem == 3 ? 15 : 14;
            }
            pad.cStickY = static_cast<s8>(rise);
            if (dist < 200) toward(-dx, -dz, 0.5f);
        }
        // R is released here, so it is never held together with the spray's L.
        d.hold = false;
        break;
    case 6:
        d.hold = false;
        if (dist > 450) toward(dx, dz, 1);
        else if (dot < 0.97f) toward(dx, dz, 0.6f);
        break;
    default: { // 1 and 3: approach, then hold R on the target
        // Walks to within 400, then turns slowly until aligned. R goes down in the same call that
        // sets hold, but C-stick aiming starts with the next one.
        if (!d.hold) {
            if (dist > 400) toward(dx, dz, 1);
            else if (dot < 0.95f) toward(dx, dz, 0.6f);
            else d.hold = true;
            break;
        }
        pad.cStickX = turn;
        pad.cStickY = phase == 3 ? 100 : static_cast<s8>(e.cy);
        if (phase == 3 && !onBossBody && inMem1(nozzle)) pad.cStickY = static_cast<s8>(rise);
        const s32 near = phase == 3 && onBossBody ? e.vacNear : partTarget ? e.minionNear : e.near;
        // Keeps the distance within 60 either side of near: with 400 it advances beyond 460,
        // retreats below 340 and leaves the stick alone in between.
        if (dist > static_cast<float>(near + 60)) toward(dx, dz, 0.5f);
        else if (dist < static_cast<float>(near - 60)) toward(-dx, -dz, 0.5f);
        const bool arena = cfg->arenaA[0] != 0 || cfg->arenaB[0] != 0;
        if (phase == 3 && onBossBody && arena) {
            const float bx = bodyX(boss.body), bz = bodyZ(boss.body);
            // Takes the arena point nearer the boss and stands 350 beyond it on the line from the
            // boss. With the boss at (0, 5) on map 11 that is point B, and the goal is (2657, 5).
            // This overrides the distance keeping above.
            const float* p = std::hypot(cfg->arenaA[0] - bx, cfg->arenaA[1] - bz) <=
                                     std::hypot(cfg->arenaB[0] - bx, cfg->arenaB[1] - bz)
                                 ? cfg->arenaA
                                 : cfg->arenaB;
            const float ox = p[0] - bx, oz = p[1] - bz, ol = std::max(std::hypot(ox, oz), 0.001f);
            const float gx = p[0] + 350 * ox / ol, gz = p[1] + 350 * oz / ol;
            if (std::hypot(gx - bodyX(player), gz - bodyZ(player)) > 60) toward(gx - bodyX(player), gz - bodyZ(player), 1);
            else pad.stickX = pad.stickY = 0;
        }
        // Not applied with an arena, where the goal may lie far from the boss.
        if (dist > 900 && !arena) d.hold = false;
        d.misalign = dot < 0.9f ? d.misalign + 1 : 0;
        // Letting go sends the next call back to the approach. A catch tolerates 20 misaligned
        // frames in a row; parts and arena fights release at once when the target is far off to
        // the side.
        if ((dot < 0.3f && (partTarget || arena)) || (phase == 1 && d.misalign > 20)) {
            d.hold = false;
            d.misalign = 0;
        }
        break;
    }
    }
    // Comes after the switch, so a release decided there takes effect in this frame. The button
    // bit and the analog value are set together.
    if (d.hold) {
        pad.buttons |= 0x0020;
        pad.triggerR = 255;
    }
    if (frame % 15 == 0)
        log("[bossdrive] f%u P%d phase %d at %.0f,%.0f target %s at %.0f,%.0f,%.0f d %.0f stick %d,%d c %d,%d hold %d L %d "
            "dot %.2f boss %X hp %d vac %08X elem %u %.0f mode %u",
            frame, i + 1, phase, bodyX(player), bodyZ(player), bodyTypeName(target.body).c_str(), bodyX(target.body),
            bodyY(target.body), bodyZ(target.body), dist, pad.stickX, pad.stickY, pad.cStickX, pad.cStickY, d.hold,
            d.spray, dot, bossState, boss.body ? bodyHealth(boss.body) : 0, rd32(player + 0x8B4), rd32(player + 0x1184),
            rdf(player + 0x1188), rd32(player + 0x1180));
}

namespace testing {
// Makes the next use read the environment again and allocate a new spray record. The built-in
// plans and the looked-up message function are static locals and stay.
void resetBossAids() {
    gBoss = BossState{};
    gEnv = BossEnv{};
}
} // namespace testing

} // namespace recomp
