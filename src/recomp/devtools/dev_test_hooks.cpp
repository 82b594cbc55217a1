// Test aids for scripted runs: patch switches, health log, scheduled hits and saves, and the hero's
// vacuum state preset. All run on the game thread inside game hooks.
#include "recomp/devtools/dev_test_hooks.h"

#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/log.h"
#include "recomp/patches/patch_guest.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace recomp {

namespace {

constexpr u32 kHeroWord = 0x803D48A0, kModeRequest = 0x804D80C4, kMapNo = 0x804D80C8;

// From TK_TEST_HIT as "next,interval,damage": "600,60,10" takes 10 health at frame 600 and then
// every 60 frames. An interval of 0 means a single hit.
struct Hit {
    bool on = false;
    u32 next = 0, interval = 0;
    s32 damage = 5;
};

struct State {
    bool started = false;
    Hit hit;
    bool healthLog = false;
    s32 lastHealth = -1, lastMax = -1;
    std::vector<u32> saves;
    u32 gameplayFrames = 0;
    // Filled at the first hero update and kept, apart from the variables start() reads.
    std::optional<TestStatePreset> preset;
    bool presetLogged = false;
};
State gState;

// Empty pieces are skipped, so "1,,3" gives 1 and 3. Text that is not a number becomes 0, as
// strtoul returns it.
std::vector<u32> numberList(const char* text) {
    std::vector<u32> out;
    if (!text) return out;
    const std::string s = text;
    size_t start = 0;
    while (start < s.size()) {
        const size_t comma = std::min(s.find(',', start), s.size());
        if (comma > start) out.push_back(static_cast<u32>(std::strtoul(s.substr(start, comma - start).c_str(), nullptr, 10)));
        start = comma + 1;
    }
    return out;
}

// Gives 0 when the release has no such address, or when the stored pointer does not have 0x1190
// bytes of MEM1 behind it.
u32 heroAddress() {
    const u32 at = VA(kHeroWord);
    const u32 hero = at ? rd32(at) : 0;
    return inMem1(hero) && mem1Range(hero, 0x1190) ? hero : 0;
}

void start() {
    State& s = gState;
    s.started = true;
    for (u32 id : numberList(std::getenv("TK_PATCHES"))) {
        setPatch(id, true);
        log("[test] TK_PATCHES: patch %u on", id);
    }
    if (const char* v = std::getenv("TK_TEST_HIT")) {
        s.hit.on = true;
        unsigned next = 0, interval = 0, damage = 5;
        // Fields missing from the text keep their defaults: "600" means one hit of 5 at frame 600.
        std::sscanf(v, "%u,%u,%u", &next, &interval, &damage);
        s.hit.next = next;
        s.hit.interval = interval;
        s.hit.damage = static_cast<s32>(damage);
    }
    s.healthLog = std::getenv("TK_HEALTH_LOG") != nullptr;
    s.saves = numberList(std::getenv("TK_TEST_SAVE"));
}

} // namespace

// An element replaces the whole preset and brings the vacuum with it, so in "fire+ice" the last
// one wins with element 4. "draftmaw" alone sets the vacuum and leaves the element at -1.
TestStatePreset parseTestState(const char* text) {
    TestStatePreset p;
    if (!text) return p;
    const std::string s = text;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t plus = std::min(s.find('+', start), s.size());
        const std::string piece = s.substr(start, plus - start);
        start = plus + 1;
        if (piece.empty()) continue;
        if (piece == "fire") p = {true, 2};
        else if (piece == "water") p = {true, 3};
        else if (piece == "ice") p = {true, 4};
        else if (piece == "draftmaw") p.vacuum = true;
        else log("[test] TK_TEST_STATE: unknown preset '%s'", piece.c_str());
    }
    return p;
}

void testHooksFrame(Ctx& c) {
    State& s = gState;
    if (!s.started) start();
    const u32 hero = heroAddress();
    const u32 frame = gxFrameCount();
    const u32 mapAt = VA(kMapNo);
    if (s.healthLog && hero) {
        const s32 health = static_cast<s16>(rd16(hero + 0xFC));
        const s32 max = static_cast<s16>(rd16(hero + 0xFFC));
        if (health != s.lastHealth || max != s.lastMax) {
            log("[test] Tamro health %d max %d at frame %u (map %u)", health, max, frame, mapAt ? rd32(mapAt) : 0);
            s.lastHealth = health;
            s.lastMax = max;
        }
    }
    // Compared with >= so that a hit falling due while there is no hero lands on the first frame
    // that has one.
    if (s.hit.on && hero && frame >= s.hit.next) {
        const s32 health = static_cast<s16>(rd16(hero + 0xFC));
        log("[test] TK_TEST_HIT: frame %u, Tamro health %d -> %d", frame, health, health - s.hit.damage);
        static const u32 change = guestSymbol("fn_800B9488");
        // The value passed on is held at 1 or above: health 3 with damage 5 asks for 1.
        const s32 now = std::max(health - s.hit.damage, 1);
        callGuestSaved(c, change, {hero, static_cast<u32>(now) & 0xFFFF, 0, 0});
        // Past the end of the counter the schedule stops rather than wrapping to an early frame.
        const u64 next = u64{frame} + s.hit.interval;
        // Counted from the frame of the actual hit, not the planned one: a hit due at 600 that
        // lands at 610 with interval 60 is followed by one at 670.
        s.hit.next = s.hit.interval == 0 || next > 0xFFFFFFFEull ? 0xFFFFFFFFu : static_cast<u32>(next);
        if (s.hit.interval == 0) s.hit.on = false;
    }
    if (!s.saves.empty()) {
        // Counts calls of this function, starting at 1, and only when TK_TEST_SAVE gave a list.
        s.gameplayFrames++;
        for (u32 at : s.saves) {
            if (at != s.gameplayFrames) continue;
            log("[test] TK_TEST_SAVE: requesting the save screen (gameplay frame %u)", s.gameplayFrames);
            if (const u32 req = VA(kModeRequest)) wr32(req, 5);
        }
    }
}

// Works at each hero update, so the preset is written again whenever the game has changed it. With
// "ice" that keeps 4 at 0x1184 and 100.0 at 0x1188.
void applyTestStatePresets(u32 hero) {
    State& s = gState;
    if (!s.preset) s.preset = parseTestState(std::getenv("TK_TEST_STATE"));
    const TestStatePreset& p = *s.preset;
    if (!inMem1(hero) || !mem1Range(hero, 0x1190)) return;
    if (!p.vacuum && p.element < 0) return;
    // The two bits are added with OR, so the other bits of the halfword keep their values.
    if (p.vacuum) wr16(hero + 0x792, rd16(hero + 0x792) | 0x000C);
    if (p.element >= 0) {
        wr32(hero + 0x1184, static_cast<u32>(p.element));
        wrf(hero + 0x1188, 100.0f);
    }
    if (!s.presetLogged) {
        s.presetLogged = true;
        log("[test] TK_TEST_STATE applied (draftmaw %d, element %d)", p.vacuum ? 1 : 0, p.element);
    }
}

namespace testing {
void resetTestHooks() { gState = State{}; }
} // namespace testing

} // namespace recomp
