// Forced lightning strikes: the constant that the room update compares its random draw against is
// made hugely negative for one update, and a room without a thunder field may be given one.
#include "recomp/devtools/lightning_test.h"

#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/log.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"

#include <cstdio>
#include <optional>

namespace recomp {

namespace {

// Carries the replaced word from the before-call to the after-call; saved is meaningful only while
// pending is set.
struct State {
    std::optional<LightningSchedule> schedule;
    u32 counter = 0;
    bool pending = false;
    u32 saved = 0;
    u32 address = 0;
    bool addressKnown = false;
};
State gL;

const LightningSchedule& schedule() {
    // Parsed on first use and kept until resetLightning clears it.
    if (!gL.schedule) gL.schedule = readLightningTest(env::get("TK_LIGHTNING"));
    return *gL.schedule;
}

u32 constant() {
    if (!gL.addressKnown) {
        gL.address = VA(0x804D9B30);
        gL.addressKnown = true;
    }
    return gL.address;
}

} // namespace

LightningSchedule readLightningTest(const char* text) {
    LightningSchedule s;
    if (!text) return s;
    long a = -1, b = 0, c = 0;
    const int n = std::sscanf(text, "%ld,%ld,%ld", &a, &b, &c);
    // Fields that sscanf did not convert keep their defaults: "10" strikes once, at call 10, and
    // text without a leading number leaves start at -1, which is off.
    if (n >= 1) s.start = static_cast<s32>(a);
    if (n >= 2) s.period = static_cast<s32>(b);
    if (n >= 3) s.value = static_cast<s32>(c);
    return s;
}

bool lightningBeforeRoomUpdate() {
    const LightningSchedule& s = schedule();
    // Calls count from 0.
    const u32 n = gL.counter++;
    if (s.start < 0) return false;
    const u32 start = static_cast<u32>(s.start);
    // "10,5" strikes at calls 10, 15, 20 and so on. Testing n > start first keeps the unsigned
    // subtraction from wrapping, and period >= 1 avoids a modulo by zero.
    const bool strike = n == start || (s.period >= 1 && n > start && (n - start) % static_cast<u32>(s.period) == 0);
    const u32 a = constant();
    if (!strike || !a) return false;
    gL.saved = rd32(a);
    // The bits of single-precision negative infinity.
    wr32(a, 0xFF800000u);
    gL.pending = true;
    log("[lightning] forcing a strike at room-update call %ld", static_cast<long>(n));
    return true;
}

void lightningAfterRoomUpdate(bool struck) {
    // Without a strike nothing was saved, so a write here would put a stale word into guest
    // memory.
    if (!struck) return;
    gL.pending = false;
    wr32(constant(), gL.saved);
}

void lightningTest(Ctx& c) {
    callOriginal(c, "fn_8002D7C8");
    // Only a zero result is replaced, and only during a striking update, so a room's own nonzero
    // value stays.
    if (gL.pending && c.r[3] == 0 && schedule().value > 0) c.r[3] = static_cast<u32>(schedule().value);
}

namespace testing {
void resetLightning() { gL = State{}; }
} // namespace testing

HLE_AS(lightningTest, "fn_8002D7C8");

} // namespace recomp
