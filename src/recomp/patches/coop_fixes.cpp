// Co-op frame work around the game scene's per-frame update (events, merged results, revive,
// cameras, room follow and the two-player test aids), and the ghost hand-over between the players
// with player 2's suction.
#include "recomp/patches/boss_aids.h"
#include "recomp/patches/coop_internal.h"
#include "recomp/core/hle.h"
#include "recomp/core/hook_chain.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/silly_world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace recomp {

namespace {

constexpr u32 kScene = 0x804CFF98, kGameScene = 0x8021DB68, kEventWord = 0x803D2D4C, kHudOff = 0x804D8088;
constexpr u32 kCameraTable = 0x803A4C80, kViewCount = 0x804CFF90;
constexpr u32 kSuctionState = 0x803D8B40;
// Bits 0x4000, 0x0800, 0x0080 and 0x0010 of the word at +0x40, set on player 2 for the length of
// an event.
constexpr u32 kAsideBits = 0x4890;
// The memory watch copies and compares guest words on the game thread: at most this many bytes.
constexpr u32 kMaxWatchBytes = 0x100000;

// ---- Frame work state ----
u32 gAsideBits = 0;     // which of the set-aside bits player 2 had before
// Whether each of player 2's three objects already had bit 0x4000 before the event; those keep it
// afterwards.
bool gAsideObject[3] = {};

// Settings are parsed once by readAids; the counters beside them space out the log lines.
struct TestAids {
    bool read = false;
    bool dump = false;
    u32 diffAddr = 0, diffLen = 0;
    struct SetHp {
        u32 frame, player, health;
    };
    std::vector<SetHp> setHp;
    // The first frame is included and the last excluded. A negative last frame keeps the ghost
    // test off.
    s64 ghostFirst = -1, ghostLast = -1;
    bool ghostTargetP1 = false, ghostHp0 = false;
    u32 diffCalls = 0, dumpCalls = 0, ghostPlacements = 0;
    std::vector<u32> diffCopy;
} gAids;

// ---- Hand-over and suction state ----
std::vector<u32> gKnownGhosts, gOtherActors;
// In order of insertion. A repeated pull updates the frame in place and does not move the entry.
std::vector<std::pair<u32, u32>> gPulled; // object, guest frame
// A depth rather than a flag, so that nested AsPlayer2 scopes end correctly: the inner one leaves
// the count above zero.
s32 gAsP2 = 0;
u32 gNozzle = 0; // player 2's nozzle record
u32 gFlashlightOwner = 0;
u32 gReassignLines = 0, gPulledLines = 0, gFlashlightCounts[2] = {};
u32 gMessageCounts[64] = {};
std::optional<bool> gMsgLog;

void readAids() {
    if (gAids.read) return;
    gAids.read = true;
    gAids.dump = env::flag(env::get("TK_COOP_DUMP"));
    if (const char* v = env::get("TK_COOP_DIFF")) {
        u32 addr = 0, len = 0;
        // Both numbers are hex. If the length is missing it stays 0 and nothing is watched.
        std::sscanf(v, "%x,%x", &addr, &len);
        // The smallest of the requested length, the bytes plausible from that address and the cap
        // of 1 MiB.
        const u32 kept = static_cast<u32>(std::min<u64>({len, plausibleBytesFrom(addr), kMaxWatchBytes}));
        if (len > 0 && kept == 0) log("[coop] TK_COOP_DIFF=%s: not in guest memory; nothing is watched", v);
        else if (kept != len) log("[coop] TK_COOP_DIFF=%s: watching %X bytes from %08X", v, kept, addr);
        gAids.diffAddr = addr;
        gAids.diffLen = kept;
    }
    if (const char* v = env::get("TK_COOP_SETHP")) {
        std::string s = v;
        size_t start = 0;
        // Without a further comma the piece ends at the end of the text and start moves one past
        // it, which ends the loop. "600:2:5,900:1:40" gives two entries; a piece without three
        // numbers is skipped.
        while (start <= s.size()) {
            const size_t comma = std::min(s.find(',', start), s.size());
            TestAids::SetHp e{};
            if (std::sscanf(s.substr(start, comma - start).c_str(), "%u:%u:%u", &e.frame, &e.player, &e.health) == 3)
                gAids.setHp.push_back(e);
            start = comma + 1;
        }
    }
    if (const char* v = env::get("TK_COOP_GHOST_TEST")) {
        long long a = 0, b = 0;
        if (std::sscanf(v, "%lld,%lld", &a, &b) == 2) {
            gAids.ghostFirst = a;
            gAids.ghostLast = b;
        }
    }
    const char* target = env::get("TK_COOP_GHOST_TARGET");
    gAids.ghostTargetP1 = target && target[0] == '1';
    gAids.ghostHp0 = env::flag(env::get("TK_COOP_GHOST_HP0"));
}

u32 typeOf(u32 body) { return rd32(body + 0x3C); }

// Linear search that keeps the order of first sight, so an actor that gets many messages is listed
// once.
void addUnique(std::vector<u32>& list, u32 actor) {
    if (std::find(list.begin(), list.end(), actor) == list.end()) list.push_back(actor);
}

// Runs the game's suction code as player 2 for the length of a scope.
struct AsPlayer2 {
    AsPlayer2() { ++gAsP2; }
    ~AsPlayer2() { --gAsP2; }
    // A copy would lower the count a second time when destroyed.
    AsPlayer2(const AsPlayer2&) = delete;
    AsPlayer2& operator=(const AsPlayer2&) = delete;
};

// Catches a player 2 found without health at the start of a frame, while coopReviveOnDown steps in
// when the health is being set. It works in one direction only, from player 1 to player 2.
void revive(Ctx& c, u32 p1, u32 p2) {
    if (static_cast<s16>(rd16(p2 + 0xFC)) >= 1) return;
    const s32 h = static_cast<s16>(rd16(p1 + 0xFC));
    // With 1 health there is nothing to share. From 51, player 1 keeps 26 and player 2 gets 25.
    if (h <= 1) return;
    wr16(p1 + 0xFC, static_cast<u32>(h - h / 2));
    static const u32 setHealth = guestSymbol("fn_800B9488");
    // Goes through the game's setter, which coopDamageLayer hooks. The value is at least 1 here,
    // so coopReviveOnDown leaves it alone.
    callGuestSaved(c, setHealth, {p2, static_cast<u32>(h / 2)});
    log("[coop] player 2 revived with %d health from player 1 (%d left)", h / 2, h - h / 2);
}

void memoryWatch() {
    if (gAids.diffLen == 0) return;
    // Samples on calls 0, 300, 600 and so on. Calls are counted only while a range is watched.
    if (gAids.diffCalls++ % 300 != 0) return;
    // Only whole words are compared; up to three bytes at the end of the range are ignored.
    const u32 n = gAids.diffLen / 4;
    std::vector<u32> now(n);
    for (u32 i = 0; i < n; i++) now[i] = rd32(gAids.diffAddr + 4 * i);
    // The first sample has nothing to compare with and is only stored.
    if (gAids.diffCopy.size() == n) {
        u32 lines = 0;
        for (u32 i = 0; i < n && lines < 40; i++) {
            if (gAids.diffCopy[i] == now[i]) continue;
            log("[coop] diff %08X: %08X -> %08X", gAids.diffAddr + 4 * i, gAids.diffCopy[i], now[i]);
            lines++;
        }
    }
    // The whole copy is replaced, so changes beyond the 40 logged lines are not reported at the
    // next sample either.
    gAids.diffCopy = std::move(now);
}

void dumpPlayers(Ctx& c) {
    if (!gAids.dump || gAids.dumpCalls++ % 300 != 0) return;
    const u32 p[2] = {coopLookupPlayer(c, 0), coopLookupPlayer(c, 1)};
    if (p[0]) {
        log("[coop] guest frame %u, %zu ghosts known, rooms %u/%u, views %u", skip::frameCounter(), gKnownGhosts.size(),
            viewRoom(0), viewRoom(1), rd32(VA(kViewCount)));
        for (u32 g : gKnownGhosts) {
            const u32 ai = rd32(g + 0x800), body = rd32(g + 0x808);
            // A listed ghost whose records no longer lie in MEM1 is skipped instead of being read
            // through.
            if (!inMem1(ai) || !inMem1(body)) continue;
            log("[coop]   ghost %08X ai %X pos %.0f,%.0f,%.0f hp %d alpha %u room %u", g, rd16(ai + 0x0E),
                rdf(body + 0x44), rdf(body + 0x48), rdf(body + 0x4C), static_cast<s16>(rd16(body + 0xFC)),
                rd8(body + 0xE3), rd8(body + 0xB4));
        }
    }
    for (int i = 0; i < 2; i++) {
        const u32 a = p[i];
        if (!a) continue;
        log("[coop] P%d %08X pos %.0f,%.0f,%.0f hp %d flags %04X mode %u elem %u 40 %08X 7D4 %08X 7D8 %08X 7E0 %08X "
            "7E4 %08X 7A4 %08X 7A8 %08X 7AC %08X",
            i + 1, a, rdf(a + 0x44), rdf(a + 0x48), rdf(a + 0x4C), static_cast<s16>(rd16(a + 0xFC)), rd16(a + 0x792),
            rd32(a + 0x1180), rd32(a + 0x1184), rd32(a + 0x40), rd32(a + 0x7D4), rd32(a + 0x7D8), rd32(a + 0x7E0),
            rd32(a + 0x7E4), rd32(a + 0x7A4), rd32(a + 0x7A8), rd32(a + 0x7AC));
    }
}

void setHealthAid(Ctx& c) {
    const u32 frame = skip::frameCounter();
    for (const TestAids::SetHp& e : gAids.setHp) {
        // Needs an exact match, so an entry has no effect if this code does not run on its frame.
        if (e.frame != frame) continue;
        // A player number other than 2 means player 1.
        const u32 player = coopLookupPlayer(c, e.player == 2 ? 1 : 0);
        if (!player) continue;
        log("[coop] TK_COOP_SETHP: player %u health %d -> %u", e.player, static_cast<s16>(rd16(player + 0xFC)),
            e.health);
        static const u32 setHealth = guestSymbol("fn_800B9488");
        callGuestSaved(c, setHealth, {player, e.health & 0xFFFF});
    }
}

// Repeats the placement on every frame of the window, so the ghost stays in front of the player
// even if the game moves it in between.
void ghostTest(Ctx& c) {
    if (gAids.ghostLast < 0) return;
    const s64 frame = skip::frameCounter();
    if (frame < gAids.ghostFirst || frame >= gAids.ghostLast || gKnownGhosts.empty()) return;
    u32 body = 0;
    for (u32 g : gKnownGhosts) {
        const u32 b = rd32(g + 0x808);
        // Takes the first known ghost whose byte at +0xE3, logged as alpha elsewhere, is not zero.
        if (isGhostBody(b) && rd8(b + 0xE3) != 0) {
            body = b;
            break;
        }
    }
    if (!body) return;
    const u32 player = coopLookupPlayer(c, gAids.ghostTargetP1 ? 0 : 1);
    if (!player) return;
    const float dx = rdf(player + 0xF48), dz = rdf(player + 0xF50);
    // 220 units along the facing and 100 up. With the player at (100, 0, 50) facing (0, 1), the
    // ghost goes to (100, 100, 270).
    wrf(body + 0x44, rdf(player + 0x44) + 220 * dx);
    wrf(body + 0x48, rdf(player + 0x48) + 100);
    wrf(body + 0x4C, rdf(player + 0x4C) + 220 * dz);
    if (gAids.ghostHp0) wr16(body + 0xFC, 0);
    if (gAids.ghostPlacements++ % 60 == 0)
        log("[coop] ghost test: ghost %08X in front of P2 (facing %.2f,%.2f)", body, dx, dz);
}

} // namespace

void coopResetActorLists() {
    gKnownGhosts.clear();
    gOtherActors.clear();
}

void coopResetPulled() { gPulled.clear(); }

const std::vector<u32>& coopKnownGhosts() { return gKnownGhosts; }

s32 coopAsPlayer2() { return gAsP2; }
u32 coopFlashlightHero() { return gFlashlightOwner; }

// ---- Frame work ----

bool coopEventRunning(u32 p1) {
    // The bit 0x10 is read from player 1 alone. coopSetAside sets the same bit on player 2, which
    // therefore cannot keep an event running.
    return rd32(VA(kScene)) == VA(kGameScene) && rd32(VA(kEventWord)) != 0 &&
           (rd32(VA(kHudOff)) != 0 || (rd32(p1 + 0x40) & 0x10) != 0);
}

// The step of 2 units is at right angles to player 1's facing (fx, fz): x changes by -2 fz and z
// by +2 fx. Facing (0, 1) puts player 2 at x - 2. The facing itself and the word at +0x88 are
// copied too.
void coopPlaceBeside(u32 p1, u32 p2) {
    wrf(p2 + 0x44, rdf(p1 + 0x44) - 2 * rdf(p1 + 0xF50));
    wrf(p2 + 0x48, rdf(p1 + 0x48));
    wrf(p2 + 0x4C, rdf(p1 + 0x4C) + 2 * rdf(p1 + 0xF48));
    wr32(p2 + 0x88, rd32(p1 + 0x88));
    for (u32 off : {0xF48u, 0xF4Cu, 0xF50u}) wr32(p2 + off, rd32(p1 + off));
}

// Must be called once on and once off in turn, as coopFrame does on a change of state. A second
// "on" would record the bits it had set itself as the old ones, and "off" would leave them set.
void coopSetAside(u32 p1, u32 p2, bool on) {
    if (coopBisect(0x010)) return;
    const u32 objects[3] = {rd32(p2 + 0x7A4), rd32(p2 + 0x7A8), rd32(p2 + 0x7AC)};
    if (on) {
        gAsideBits = rd32(p2 + 0x40) & kAsideBits;
        wr32(p2 + 0x40, rd32(p2 + 0x40) | kAsideBits);
        for (int i = 0; i < 3; i++) {
            gAsideObject[i] = inMem1(objects[i]) && (rd32(objects[i] + 0x40) & 0x4000) != 0;
            if (inMem1(objects[i])) wr32(objects[i] + 0x40, rd32(objects[i] + 0x40) | 0x4000);
        }
        return;
    }
    // Clears only what "on" added. If 0x0080 was set before the event, the bits cleared are
    // 0x4810.
    wr32(p2 + 0x40, rd32(p2 + 0x40) & ~(kAsideBits & ~gAsideBits));
    for (int i = 0; i < 3; i++)
        if (inMem1(objects[i]) && !gAsideObject[i]) wr32(objects[i] + 0x40, rd32(objects[i] + 0x40) & ~0x4000u);
    // Player 2 was held at player 1's exact position during the event, so the two are separated
    // again here.
    coopPlaceBeside(p1, p2);
}

// Runs every frame, so each part must be harmless when repeated: ghosts and treasure are moved out
// of player 2's fields, while record bits are made equal on both sides.
void coopMergeResults(u32 p1, u32 p2) {
    // Captured ghosts: what fits in player 1's 64 slots moves, the rest waits with player 2.
    const u32 m = rd32(p2 + 0x11EC);
    u32 k = rd32(p1 + 0x11EC);
    // A count of 0 leaves nothing to do, and one above 64 does not fit the slots and is left
    // untouched.
    if (m >= 1 && m <= 64) {
        // The test for 63 keeps 64 - k from wrapping around as an unsigned number. With 62 ghosts
        // held and 5 arriving, 2 move and 3 stay.
        const u32 moved = k <= 63 ? std::min(m, 64 - k) : 0;
        for (u32 i = 0; i < moved; i++) wr32(p1 + 0x11F0 + 4 * (k + i), rd32(p2 + 0x11F0 + 4 * i));
        // Closes the gap at the front of player 2's list. Going upwards is required, because each
        // slot is read before it is overwritten.
        for (u32 i = moved; i < m; i++) wr32(p2 + 0x11F0 + 4 * (i - moved), rd32(p2 + 0x11F0 + 4 * i));
        k += moved;
        wr32(p1 + 0x11EC, k);
        wr32(p2 + 0x11EC, m - moved);
        if (moved > 0) {
            log("[coop] player 2's %u captured ghost(s) added to player 1's (%u)", moved, k);
            if (moved < m) log("[coop] player 1's captured ghosts are full: %u stay with player 2", m - moved);
        }
    }
    // Twelve signed counters. Each positive one is added to player 1's and zeroed, so the next
    // frame does not add it again; zero and negative values are left.
    for (u32 off = 0x12F4; off <= 0x1320; off += 4) {
        const s32 v = static_cast<s32>(rd32(p2 + off));
        if (v <= 0) continue;
        const s32 now = static_cast<s32>(rd32(p1 + off)) + v;
        wr32(p1 + off, static_cast<u32>(now));
        wr32(p2 + off, 0);
        log("[coop] player 2's treasure +%X (%d) added to player 1's (%d)", off, v, now);
    }
    const u32 r1 = rd32(p1 + 0x79C), r2 = rd32(p2 + 0x79C);
    // Both players may point to the same record, in which case there is nothing to merge.
    if (inMem1(r1) && inMem1(r2) && r1 != r2) {
        for (u32 off = 0xD4; off <= 0x167; off++) {
            const u32 b1 = rd8(r1 + off), b2 = rd8(r2 + off);
            if (b1 == b2) continue;
            // The union goes to both sides, so the bytes are equal next frame and are skipped. 05
            // and 03 both become 07, and only the bit 02 is logged as new to player 1.
            wr8(r1 + off, b1 | b2);
            wr8(r2 + off, b1 | b2);
            if (b2 & ~b1) log("[coop] player 2's record bits %02X at +%X added to player 1's", b2 & ~b1, off);
        }
    }
    const u32 g1 = rd32(p1 + 0x7D4), g2 = rd32(p2 + 0x7D4);
    if (inMem1(g1) && inMem1(g2) && g1 != g2) {
        const u32 w1 = rd32(g1 + 0x1AC), w2 = rd32(g2 + 0x1AC);
        // Same scheme as the record bits, for one word of type bits: union on both sides, logged
        // only when player 1 gains something.
        if (w1 != w2) {
            wr32(g1 + 0x1AC, w1 | w2);
            wr32(g2 + 0x1AC, w1 | w2);
            if (w2 & ~w1) log("[coop] player 2's captured ghost types %08X added to player 1's (%08X)", w2, w1 | w2);
        }
    }
}

// Event handling, merging and revival come before the game's own frame, so the scene already works
// with their results. Camera, room follow and test aids come after it and use what it left behind.
void coopFrame(Ctx& c) {
    CoopState& s = coopState();
    // Forgetting the event here, before the comparison below, avoids a coopSetAside "off" that
    // would apply bits saved on the previous map.
    if (s.resetPending) {
        s.resetPending = false;
        s.eventActive = false;
    }
    if (s.modeOn) {
        s.players[0] = coopLookupPlayer(c, 0);
        s.players[1] = coopLookupPlayer(c, 1);
    }
    u32 p1 = 0, p2 = 0;
    if (coopImprovementsOn()) {
        p1 = coopLookupPlayer(c, 0);
        p2 = coopLookupPlayer(c, 1);
        const bool both = p1 && p2;
        // Needs both players. If one disappears during an event, the event counts as ended, but
        // coopSetAside is not called because it would read a null actor.
        const bool running = both && !coopBisect(0x001) && coopEventRunning(p1);
        if (running != s.eventActive) {
            if (both) coopSetAside(p1, p2, running);
            log("[coop] event %s: player 2 %s (guest frame %u)", running ? "took control" : "ended",
                running ? "set aside" : "back with player 1", skip::frameCounter());
            s.eventActive = running;
        }
        // Player 2 is moved along to player 1's position on every frame of the event.
        if (running && !coopBisect(0x020))
            for (u32 off : {0x44u, 0x48u, 0x4Cu}) wr32(p2 + off, rd32(p1 + off));
        if (both) {
            if (!coopBisect(0x040)) coopMergeResults(p1, p2);
            coopReassignActors(c);
            // Not during an event: player 2 is set aside then and is revived once it has ended.
            if (!running) revive(c, p1, p2);
            // Player 2 takes player 1's flags but keeps its own bit 0. With 0012 and 0005 the
            // result is 0013.
            wr16(p2 + 0x792, (rd16(p1 + 0x792) & ~1u) | (rd16(p2 + 0x792) & 1u));
        }
    }
    callOriginal(c, "fn_800112F8");
    // Outside the mode check, so the boss aids also work in one-player mode.
    bossLog(c);
    if (!s.modeOn) return;
    readAids();
    memoryWatch();
    dumpPlayers(c);
    if (coopImprovementsOn()) {
        // Player 2 gets camera 1 when the view is split and shares camera 0 otherwise.
        if (p2 && !coopBisect(0x004)) wr32(p2 + 0x798, rd32(VA(kCameraTable) + (rd32(VA(kViewCount)) > 1 ? 4 : 0)));
        const u32 room0 = viewRoom(0), room1 = viewRoom(1);
        // Follows only on the frame in which player 1's room changes. Player 2 may walk into
        // another room alone without being pulled back, and lastRoom at -1 prevents a jump on the
        // first frame of a map.
        if (p1 && p2 && !s.eventActive && !coopBisect(0x002) && room0 != room1 &&
            static_cast<s32>(room0) != s.lastRoom && s.lastRoom != -1) {
            coopPlaceBeside(p1, p2);
            log("[coop] player 1 entered room %u: player 2 (room %u) follows", room0, room1);
        }
        // Updated during events too, so a room change made in one does not trigger a follow after
        // it ends.
        s.lastRoom = static_cast<s32>(room0);
    }
    setHealthAid(c);
    ghostTest(c);
}

// ---- Hand-over and suction ----

bool isGhostBody(u32 body) { return inMem1(body) && isGhostType(typeOf(body)); }

// The score is the cosine, in the horizontal plane, of the angle between the aim and the direction
// to the body: 1 is straight ahead, 0 is sideways. Facing (0, 1) with the body at an offset of
// (300, 400) gives 400 / 500 = 0.8. An absent player or a body out of range gives -1.
float coopAimScore(Ctx& c, s32 index, u32 body, float range) {
    const u32 player = coopLookupPlayer(c, static_cast<u32>(index));
    if (!player || !inMem1(rd32(player + 0x8B4))) return -1;
    const float dx = rdf(body + 0x44) - rdf(player + 0x44), dz = rdf(body + 0x4C) - rdf(player + 0x4C);
    const float d = std::sqrt(dx * dx + dz * dz);
    if (d > range) return -1;
    // So close that the direction means little; the body counts as fully aimed at, and a division
    // by almost zero is avoided.
    if (d < 1) return 1;
    const float fx = rdf(player + 0xF48), fz = rdf(player + 0xF50);
    const float f = std::sqrt(fx * fx + fz * fz);
    const float a = f > 0.001f ? (fx * dx + fz * dz) / (f * d) : -1;
    const u32 nozzle = rd32(player + 0xF0C);
    // Without a nozzle vector the body's facing alone decides; with one, the better of the two
    // angles counts.
    if (!inMem1(nozzle)) return a;
    const float nx = rdf(nozzle), nz = rdf(nozzle + 8);
    const float n = std::sqrt(nx * nx + nz * nz);
    const float b = n > 0.001f ? (nx * dx + nz * dz) / (d * n) : -1;
    return std::max(a, b);
}

s32 coopBestAimer(Ctx& c, u32 body, float range, float threshold) {
    const float s1 = coopAimScore(c, 0, body, range), s2 = coopAimScore(c, 1, body, range);
    // Player 2 must be strictly better, so a tie goes to player 1. With a threshold of 0.7, scores
    // of 0.75 and 0.9 give player 2, 0.9 and 0.9 give player 1, and 0.5 and 0.6 give -1.
    if (s2 > std::max(s1, threshold)) return 1;
    if (s1 > threshold) return 0;
    return -1;
}

void coopOnActorMessage(Ctx& c) {
    const u32 actor = c.r[3];
    // An unreadable record becomes a number that matches no message. It also exceeds 63, so the
    // log below never reads through the bad pointer.
    const u32 msg = inMem1(c.r[4]) ? rd32(c.r[4]) : 0xFFFFFFFFu;
    if (coopImprovementsOn() && !coopBisect(0x080) && inMem1(actor)) {
        const u32 body = rd32(actor + 0x808);
        if (msg == 9 && inMem1(body)) {
            // The threshold of -1 accepts almost any direction within 1500 units; the better aim
            // simply wins.
            const s32 best = coopBestAimer(c, body, 1500, -1);
            const u32 old = rd32(actor + 0x950);
            // The word at +0x950 is a player index. Values above 1 are left as they are.
            if (best >= 0 && old <= 1 && old != static_cast<u32>(best)) {
                log("[coop] %08X (type %u) hooked by player %d's Draftmaw (was dealing with player %u)", actor,
                    typeOf(body), best + 1, old + 1);
                wr32(actor + 0x950, static_cast<u32>(best));
            }
        }
        if (inMem1(body) && !isGhostBody(body) && msg != 3 && msg != 4 && typeOf(body) > 10)
            addUnique(gOtherActors, actor);
    }
    if (msg == 3) {
        // Removed here and, because of the else, not added again by the same message.
        std::erase(gKnownGhosts, actor);
        log("[coop] ghost %08X captured (lr %08X)", actor, c.lr);
    } else if (inMem1(actor) && isGhostBody(rd32(actor + 0x808))) {
        addUnique(gKnownGhosts, actor);
    }
    if (!gMsgLog) gMsgLog = env::flag(env::get("TK_COOP_MSGLOG"));
    if (!*gMsgLog) return;
    if (msg == 2 && gFlashlightOwner) {
        const int p = gFlashlightOwner == coopState().players[1] && gFlashlightOwner ? 1 : 0;
        const u32 n = ++gFlashlightCounts[p];
        // Logs the 1st, 31st, 61st hit and so on, counted separately for each player.
        if (n % 30 == 1) log("[coop] flashlight of P%d lights %08X (x%u)", p + 1, actor, n);
    }
    // The count table has 64 entries; this check must stay before the index.
    if (msg > 63) return;
    if (gMessageCounts[msg]++ < 6) {
        const u32 r = c.r[4];
        log("[coop] msg %u to %08X from lr %08X ev %08X %08X %08X %08X %08X %08X", msg, actor, c.lr, rd32(r + 4),
            rd32(r + 8), rd32(r + 12), rd32(r + 16), rd32(r + 20), rd32(r + 24));
    }
}

// The second way an actor changes player: not by a message but by aim, checked each frame for all
// listed actors within 800 units.
void coopReassignActors(Ctx& c) {
    if (coopBisect(0x080)) return;
    for (const std::vector<u32>* list : {&gOtherActors, &gKnownGhosts}) {
        for (u32 actor : *list) {
            const u32 body = rd32(actor + 0x808), p = rd32(actor + 0x950);
            // The present player keeps the actor while its score is above 0.7, even if the other
            // aims better. With 0.8 against 0.95 nothing changes, which stops the actor from
            // switching back and forth when both point at it.
            if (!inMem1(body) || p > 1 || coopAimScore(c, static_cast<s32>(p), body, 800) > 0.7f) continue;
            const s32 best = coopBestAimer(c, body, 800, 0.7f);
            if (best < 0 || static_cast<u32>(best) == p) continue;
            wr32(actor + 0x950, static_cast<u32>(best));
            if (gReassignLines++ < 200)
                log("[coop] %08X (type %u) now deals with player %d, whose Draftmaw points at it", actor, typeOf(body),
                    best + 1);
        }
    }
}

// True up to and including the tenth guest frame after the last noted pull.
bool coopRecentlyPulled(u32 object) {
    for (const auto& [o, frame] : gPulled)
        if (o == object) return skip::frameCounter() - frame <= 10;
    return false;
}

void coopNotePulled(u32 object) {
    for (auto& [o, frame] : gPulled) {
        if (o == object) {
            frame = skip::frameCounter();
            return;
        }
    }
    // Drops the entry inserted first, which bounds the list at 65 entries.
    if (gPulled.size() > 64) gPulled.erase(gPulled.begin());
    gPulled.emplace_back(object, skip::frameCounter());
    if (gPulledLines++ < 20) {
        const u32 type = inMem1(object) ? typeOf(rd32(object + 0x808)) : 0;
        log("[coop] player 2's Draftmaw pulls %08X (type %u)", object, type);
    }
}

void coopFlashlightOwner(Ctx& c) {
    const u32 owner = inMem1(c.r[4]) ? rd32(c.r[4] + 4) : 0;
    // The previous owner is put back on exit, so a nested call does not clear the outer one's
    // hero.
    const u32 previous = gFlashlightOwner;
    gFlashlightOwner = owner;
    OnExit restore([previous] { gFlashlightOwner = previous; });
    callOriginal(c, "fn_800850B4");
}

void coopNozzleRecord(Ctx& c) {
    // The game's own update runs first for player 1; the second call below then fills player 2's
    // record.
    callOriginal(c, "fn_80145534");
    if (!coopImprovementsOn() || coopBisect(0x100) || !coopLookupPlayer(c, 1)) return;
    // Allocated once, on first need, and started as a copy of 96 bytes of the game's suction state
    // so that no field is left undefined.
    if (!gNozzle) {
        gNozzle = hleAlloc(96, 8);
        for (u32 i = 0; i < 96; i += 4) wr32(gNozzle + i, rd32(VA(kSuctionState) + i));
    }
    // While this lives, coopPlayerIndexAsP2 and coopViewIndexAsP2 turn index 0 into 1, which makes
    // the guest call work on player 2.
    AsPlayer2 asP2;
    callGuestSaved(c, VA(0x8012BF4C), {gNozzle}, {rdf(c.r[2] - 0x51F0)});
}

void coopSuctionTest(Ctx& c) {
    const u32 object = c.r[4];
    const u32 body = inMem1(object) ? rd32(object + 0x808) : 0;
    bool asP2 = false;
    // If the code already runs as player 2, the choice has been made and is not repeated.
    if (coopImprovementsOn() && !coopBisect(0x100) && inMem1(body) && gAsP2 == 0 && coopLookupPlayer(c, 1)) {
        const float s1 = coopAimScore(c, 0, body, 800), s2 = coopAimScore(c, 1, body, 800);
        // Player 2 takes the object by aiming above 0.7 and better than player 1. A recent pull is
        // also kept with a weaker aim: scores of 0.5 and 0.4 with a pull three frames ago still go
        // to player 2, as long as player 1 is not above 0.7.
        asP2 = (s2 > 0.7f && s2 > s1) || (s1 <= 0.7f && coopRecentlyPulled(object) && s2 > 0);
    }
    {
        GuestWordGuard swapped;
        // The word at +0xE0 points to player 2's record for this one call; the guard restores it
        // for player 1.
        if (gNozzle && (gAsP2 > 0 || asP2)) swapped.set(VA(kSuctionState) + 0xE0, gNozzle);
        // Optional, because the scope is raised only when this call decided for player 2 itself.
        std::optional<AsPlayer2> raised;
        if (asP2) raised.emplace();
        callOriginal(c, "fn_80143174");
    }
    // A successful test renews the note, so the ten-frame window keeps moving while the pull
    // lasts.
    if ((asP2 || gAsP2 > 0) && (c.r[3] & 0xFF) != 0) coopNotePulled(object);
}

void coopPulledObject(Ctx& c) {
    const u32 object = inMem1(c.r[3]) ? rd32(c.r[3] + 4) : 0;
    // No aim is measured here: the note left by coopSuctionTest decides whose pull it is.
    if (coopImprovementsOn() && !coopBisect(0x100) && object && coopRecentlyPulled(object)) {
        AsPlayer2 asP2;
        callOriginal(c, "fn_800C60B0");
        return;
    }
    callOriginal(c, "fn_800C60B0");
}

void coopPlayerIndexAsP2(Ctx& c) {
    // Only index 0 is redirected; code that asks for another player by number still gets that one.
    if (gAsP2 > 0 && c.r[3] == 0) c.r[3] = 1;
    callOriginal(c, "fn_800AC164");
}

void coopViewIndexAsP2(Ctx& c) {
    // Left at 0 with a single view, as both players then share it.
    if (gAsP2 > 0 && c.r[4] == 0 && rd32(VA(kViewCount)) > 1) c.r[4] = 1;
    callOriginal(c, "fn_8001CEAC");
}

// The actor-message hook's co-op and boss steps, before the game handles the message.
void coopMessageLayer(Ctx& c, const HookCall& call) {
    // Runs before the game handles the message, so the game already sees the player chosen at
    // +0x950.
    if (coopState().modeOn) coopOnActorMessage(c);
    bossNoteActor(c.r[3]);
    call.next(c);
}

// Called by resetCoop. Emptying gAids and gMsgLog makes the variables be read again, and a zero
// gNozzle makes the next use allocate and fill a new record.
void resetCoopFixes() {
    gAsideBits = 0;
    for (bool& b : gAsideObject) b = false;
    gAids = TestAids{};
    gKnownGhosts.clear();
    gOtherActors.clear();
    gPulled.clear();
    gAsP2 = 0;
    gNozzle = 0;
    gFlashlightOwner = 0;
    gReassignLines = gPulledLines = 0;
    gFlashlightCounts[0] = gFlashlightCounts[1] = 0;
    std::memset(gMessageCounts, 0, sizeof gMessageCounts);
    gMsgLog.reset();
}

HLE_AS(coopFrame, "fn_800112F8");
HLE_AS(coopFlashlightOwner, "fn_800850B4");
HLE_AS(coopNozzleRecord, "fn_80145534");
HLE_AS(coopSuctionTest, "fn_80143174");
HLE_AS(coopPulledObject, "fn_800C60B0");
HLE_AS(coopPlayerIndexAsP2, "fn_800AC164");
HLE_AS(coopViewIndexAsP2, "fn_8001CEAC");
HOOK_LAYER(coopMessageLayer, "fn_800C0F08", kLayerCoopFirst);

} // namespace recomp
