// The cutscene-skip and fast-forward driver, its START filter, the guest-time factor and the sound
// fade.
#include "recomp/patches/cutscene_skip.h"

#include "easel/input/pad.h"
#include "port/settings/settings.h"
#include "recomp/core/host_clock.h"
#include "recomp/core/patch_seam.h"
#include "recomp/log.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace recomp {

namespace {

// Guest addresses (US).
constexpr u32 kCurScene = 0x804CFF98;
constexpr u32 kOpeningScene = 0x8021DBD8;
constexpr u32 kGameScene = 0x8021DB68;
constexpr u32 kEventRecord = 0x803D2D40;
constexpr u32 kMenuOff = 0x804D8088;
constexpr u32 kEventMode = 0x804D80C4;
constexpr u32 kOpeningState = 0x804CFFAC;
constexpr u32 kMissionMode = 0x804D8C60;
constexpr u32 kActorTable = 0x803D48A0;

constexpr u32 kStart = 0x1000;
constexpr u32 kButtonA = 0x0100;
// Game frames without progress in a running skip before runDriver gives the event back to the
// player.
constexpr u32 kAbandonFrames = 1800;
// Host time between two frames handed on during fast-forward, 12 ms; retrace() reports the frame
// ends in between as skipped.
constexpr s64 kHandOffNs = 12'000'000;
constexpr double kFadeSeconds = 0.5;
constexpr double kDefaultSpeed = 32.0;
// A larger factor would shrink the retrace period towards a busy loop.
constexpr double kMaxSpeed = 100.0;

struct TestItem {
    u32 frame = 0;
    bool flag = false;
    u32 flagIndex = 0;
    float pos[3] = {};
};

// Read from the TK_ environment variables at first use; afterwards only testing::resetSkip() reads
// them again.
struct Switches {
    bool skipCutscenes = false;
    bool ff = false;
    u32 ffFrom = 0;
    double ffSpeed = kDefaultSpeed;
    // Skippable frame ends in a row before a skip is requested without START; 0 turns this off.
    u32 autoAfter = 0;
    s64 autoCount = -1; // -1 unlimited
    bool log = false;
    bool logVerbose = false;
    std::vector<TestItem> test;
};

// Values below 1 fall back to the default and are not raised to 1, so 0.5 gives 32, while 250 is
// cut to 100.
double speedFrom(const char* text) {
    const auto v = env::number(text);
    if (!v || *v < 1.0) return kDefaultSpeed;
    return std::min(*v, kMaxSpeed);
}

// An item that fits neither form is dropped without a message. "flag:300" exceeds 255, then fails
// the pos pattern as well, so it is skipped.
std::vector<TestItem> parseTestItems(const char* text) {
    std::vector<TestItem> items;
    for (const env::ScheduleItem& s : env::schedule(text, ';')) {
        TestItem t;
        t.frame = s.frame;
        unsigned flag = 0;
        if (std::sscanf(s.value.c_str(), "flag:%u", &flag) == 1 && flag <= 255) {
            t.flag = true;
            t.flagIndex = flag;
        } else if (std::sscanf(s.value.c_str(), "pos:%f,%f,%f", &t.pos[0], &t.pos[1], &t.pos[2]) != 3) {
            continue;
        }
        items.push_back(t);
    }
    return items;
}

Switches readSwitches() {
    Switches s;
    s.skipCutscenes = env::flag(env::get("TK_SKIP_CUTSCENES"));
    s.ff = env::flag(env::get("TK_FF"));
    // Capped before the cast, because converting a double beyond the u32 range is undefined.
    if (const auto from = env::number(env::get("TK_FF_FROM")); from && *from > 0)
        s.ffFrom = static_cast<u32>(std::min(*from, 4294967295.0));
    s.ffSpeed = speedFrom(env::get("TK_FF_SPEED"));
    // "120:2" requests a skip after 120 skippable frames, at most twice; "120" alone leaves
    // autoCount at -1. Text without leading digits parses as 0, which keeps the feature off.
    if (const char* a = env::get("TK_SKIP_AUTO")) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(a, &end, 10);
        s.autoAfter = static_cast<u32>(std::min(n, 0xFFFFFFFFul));
        if (*end == ':') s.autoCount = static_cast<s64>(std::strtoul(end + 1, nullptr, 10));
    }
    const char* log = env::get("TK_SKIP_LOG");
    s.log = env::flag(log);
    // s.log is tested first, so log[0] is read only when the flag is on.
    s.logVerbose = s.log && log[0] == '2';
    s.test = parseTestItems(env::get("TK_SKIP_TEST"));
    return s;
}

// Returned as a mutable reference so that resetSkip() can replace the contents in place.
Switches& switches() {
    static Switches s = readSwitches();
    return s;
}

// Guest thread only.
struct Driver {
    int state = 0;
    bool opening = false;
    // Set by filterPad or the automatic skip and cleared at the end of each runDriver, so a press
    // counts for one frame end and is never queued.
    bool requested = false;
    bool prevStart = false;
    bool startMasked = false;
    // Set when a skip gives up on a waiting event. It blocks a new skip until a snapshot shows no
    // event, otherwise the same event could be skipped again at once.
    bool abandoned = false;
    u32 shown = 0;
    u32 unskippable = 0;
    u32 noProgress = 0;
    s64 autoLeft = -1;
    SkipSnapshot prev;
    u32 startFrame = 0;
    s64 startTime = 0;
    // Frame count at which the snapshot after an event is logged; -1 matches no frame.
    s64 dumpDue = -1;
    // refSet tells whether refTime holds the start of the current 12 ms hand-off window in
    // retrace().
    bool refSet = false;
    s64 refTime = 0;
    int prevLoggedState = 0;
};
Driver gDriver;
u32 gFrameCounter = 0;
bool gAutoInit = false;

// Shared with the main, audio and retrace threads.
std::atomic<bool> gSkippingNow{false};
std::atomic<bool> gFastForward{false};
std::atomic<bool> gKeyHeld{false};
std::atomic<bool> gRequest{false};
// Host time at which fast-forward last ended. 0 means it has not ended yet, so writers store at
// least 1.
std::atomic<s64> gFastForwardEnd{0};
std::atomic<bool> gSuppressed{false};
std::atomic<s64> gStartupTime{0};

s64 now() { return hostClock().now(); }

const char* stateWord(int s) { return s == 1 ? "skipping" : s == 2 ? "suspended" : "off"; }

u32 eventFlagsAddress() {
    static const u32 record = VA(kEventRecord);
    return record ? record + 0x659 : 0;
}

void applyTestItems() {
    for (const TestItem& t : switches().test) {
        if (t.frame != gFrameCounter) continue;
        if (t.flag) {
            const u32 flags = eventFlagsAddress();
            if (!flags) continue;
            // Flags are packed eight to a byte, lowest bit first: flag 13 is bit 5 of byte 1.
            const u32 byte = flags + t.flagIndex / 8;
            wr8(byte, rd8(byte) | (1u << (t.flagIndex % 8)));
            log("[skip] test: flag %u on", t.flagIndex);
        } else if (const u32 hero = currentHero()) {
            for (int i = 0; i < 3; i++) wrf(hero + 0x44 + 4 * i, t.pos[i]);
            log("[skip] test: Tamro at (%.1f %.1f %.1f)", t.pos[0], t.pos[1], t.pos[2]);
        }
    }
}

void dumpSnapshot() {
    const u32 flags = eventFlagsAddress();
    std::string hex;
    char two[3];
    for (u32 i = 0; i < 32; i++) {
        std::snprintf(two, sizeof two, "%02X", flags ? rd8(flags + i) : 0u);
        hex += two;
    }
    const u32 hero = currentHero();
    const float x = hero ? rdf(hero + 0x44) : 0, y = hero ? rdf(hero + 0x48) : 0, z = hero ? rdf(hero + 0x4C) : 0;
    static const u32 menuOff = VA(kMenuOff);
    log("[skip] snapshot frame %u: flags %s tamro %08X pos (%.3f %.3f %.3f) flags40 %08X menuOff %u", gFrameCounter,
        hex.c_str(), hero, x, y, z, hero ? rd32(hero + 0x40) : 0u, menuOff ? rd32(menuOff) : 0u);
}

void finish(Driver& d) {
    const double seconds = static_cast<double>(now() - d.startTime) / 1e9;
    log("[skip] done: %u frames in %.2f s", gFrameCounter - d.startFrame, seconds);
}

// Runs once per frame end: takes a snapshot, decides whether the scene may be skipped, moves the
// skip state, then publishes the atomics that other threads read. The steps depend on this order,
// since the state change compares the new snapshot with d.prev, which is replaced only near the
// end.
void runDriver() {
    Driver& d = gDriver;
    const Switches& sw = switches();
    // The budget is copied once, on the first run, so the countdown in autoLeft is not refilled
    // later.
    if (!gAutoInit) {
        gAutoInit = true;
        d.autoLeft = sw.autoCount;
    }
    // Before the snapshot, so that a change made here is already seen in this frame's decision.
    applyTestItems();
    const SkipSnapshot snap = takeSkipSnapshot();
    static const u32 openingScene = VA(kOpeningScene);
    static const u32 gameScene = VA(kGameScene);
    const bool inOpening = openingScene != 0 && snap.scene == openingScene;
    const bool inGame = gameScene != 0 && snap.scene == gameScene;

    if (sw.log) {
        bool dump = false;
        if (d.prev.inEvent && !snap.inEvent) {
            // One snapshot is logged 60 frames after the event ends. The sum is 64-bit, so it
            // cannot wrap.
            d.dumpDue = static_cast<s64>(gFrameCounter) + 60;
            dump = sw.logVerbose && gFrameCounter % 30 == 0;
        } else {
            dump = static_cast<s64>(gFrameCounter) == d.dumpDue || (sw.logVerbose && gFrameCounter % 30 == 0);
        }
        if (dump) dumpSnapshot();
    }

    const bool enabled = sw.skipCutscenes || port::settings().enhancements.skip_cutscenes;
    if (!snap.inEvent) d.abandoned = false;
    // The opening can be skipped only in its state 2. In the game scene an event must be running
    // with either menuOff or tamroStop set.
    const bool sceneSkippable = inOpening ? snap.openingState == 2 : inGame && snap.inEvent && (snap.menuOff || snap.tamroStop);
    const bool skippable = enabled && sceneSkippable && !d.abandoned;

    // Counts consecutive skippable frames while no skip runs. The equality test below therefore
    // fires once per unbroken run, and a single unskippable frame starts the count again.
    d.shown = skippable && d.state == 0 ? d.shown + 1 : 0;
    if (sw.autoAfter > 0 && d.shown == sw.autoAfter && d.autoLeft != 0) {
        d.requested = true;
        if (d.autoLeft > 0) d.autoLeft--;
    }
    // In these states a running skip is suspended and a new one cannot start.
    const bool waits = snap.state == 7 || snap.mode == 5;

    if (d.state != 0) {
        int next = d.state;
        if (!enabled) {
            next = 0;
        } else if (d.opening) {
            if (!inOpening) next = 0;
        } else if (snap.inEvent) {
            // One or two unskippable frames in a row are tolerated; the third ends the skip.
            d.unskippable = skippable ? 0 : d.unskippable + 1;
            // No progress means the same event in the same state, with state 4 exempt. The count
            // grows only while skipping, so a suspension sets it back to 0.
            const bool stuck = snap.eventId == d.prev.eventId && snap.state == d.prev.state && snap.state != 4;
            d.noProgress = stuck && d.state == 1 ? d.noProgress + 1 : 0;
            if (d.unskippable < 3) {
                if (d.noProgress < kAbandonFrames) {
                    next = waits ? 2 : 1;
                } else {
                    next = 0;
                    d.abandoned = true;
                    log("[skip] the event is waiting for the player; skip abandoned");
                }
            } else {
                next = 0;
            }
        } else {
            next = 0;
        }
        d.state = next;
        if (next == 0) finish(d);
    } else if (skippable && d.requested && !waits) {
        d.state = 1;
        d.opening = inOpening;
        d.unskippable = 0;
        d.noProgress = 0;
        d.startFrame = gFrameCounter;
        d.startTime = now();
        log("[skip] skipping %s", d.opening ? "the opening" : "an event");
    }

    d.requested = false;
    // START is hidden from the game while it could start a skip or while one runs, but passes
    // through during a suspension. filterPad applies this at later pad reads.
    d.startMasked = skippable && d.state != 2;
    if (sw.log && (!(snap == d.prev) || d.state != d.prevLoggedState)) {
        const double since = static_cast<double>(now() - gStartupTime.load()) / 1e9;
        log("[skip] %.2fs frame %u scene %08X/%u event %d tag %u state %u menuOff %d tamroStop %d mode %u -> %s", since,
            gFrameCounter, snap.scene, snap.openingState, snap.inEvent ? 1 : 0, snap.tag, snap.state, snap.menuOff ? 1 : 0,
            snap.tamroStop ? 1 : 0, snap.mode, stateWord(d.state));
    }
    d.prevLoggedState = d.state;
    // Kept for the next comparison and for filterPad, which looks at the event state in it.
    d.prev = snap;
    gSkippingNow.store(d.state == 1);

    bool wanted;
    // A running skip or the held key wins over the rest. Otherwise TK_FF forces fast-forward from
    // ffFrom on, and before that frame, or without TK_FF, only a request from another feature
    // turns it on.
    if (d.state == 1 || gKeyHeld.load()) wanted = true;
    else if (sw.ff) wanted = gFrameCounter >= sw.ffFrom || gRequest.load();
    else wanted = gRequest.load();
    // exchange returns the previous value, so the end time is stamped only on the change from on
    // to off, and the sound fade starts once.
    if (gFastForward.exchange(wanted) && !wanted) gFastForwardEnd.store(std::max<s64>(now(), 1));
}

} // namespace

// Only the fields of the current scene are read; the others keep their defaults, so stale memory
// of another scene cannot show up as a change. An address without a translation also leaves its
// field at the default.
SkipSnapshot takeSkipSnapshot() {
    SkipSnapshot s;
    static const u32 curScene = VA(kCurScene);
    static const u32 openingScene = VA(kOpeningScene);
    static const u32 gameScene = VA(kGameScene);
    static const u32 record = VA(kEventRecord);
    static const u32 menuOff = VA(kMenuOff);
    static const u32 mode = VA(kEventMode);
    static const u32 openingState = VA(kOpeningState);
    if (!curScene) return s;
    s.scene = rd32(curScene);
    if (gameScene != 0 && s.scene == gameScene) {
        if (record) {
            s.tag = rd32(record + 0x04);
            s.state = rd32(record + 0x1C);
            s.eventId = rd32(record + 0x0C);
            s.inEvent = s.eventId != 0;
        }
        s.menuOff = menuOff != 0 && rd32(menuOff) != 0;
        if (const u32 hero = currentHero()) s.tamroStop = (rd32(hero + 0x40) & 0x10) != 0;
        s.mode = mode ? rd32(mode) : 0;
    } else if (openingScene != 0 && s.scene == openingScene) {
        s.openingState = openingState ? rd32(openingState) : 0;
    }
    return s;
}

// Follows mission, then +8, then the actor index at +0xE08 into the actor table. Each pointer is
// checked before it is read through, and an index above 1023 counts as no hero.
u32 currentHero() {
    static const u32 mission = VA(kMissionMode);
    static const u32 actors = VA(kActorTable);
    if (!mission || !actors) return 0;
    const u32 p = rd32(mission);
    if (!inMem1(p)) return 0;
    const u32 q = rd32(p + 8);
    if (!inMem1(q)) return 0;
    const u32 i = rd32(q + 0xE08);
    if (i > 1023) return 0;
    const u32 hero = rd32(actors + 4 * i);
    return inMem1(hero) ? hero : 0;
}

// Reads the plain driver state, so it belongs on the guest thread; other threads use
// skippingNow().
int skipState() { return gDriver.state; }
void requestFastForward(bool on) { gRequest.store(on); }
bool fastForwardRequested() { return gRequest.load(); }
bool frameOutputSuppressed() { return gSuppressed.load(std::memory_order_relaxed); }
bool fastForwardActive() { return gFastForward.load(); }
void setFastForwardKeyHeld(bool held) { gKeyHeld.store(held); }

bool fastForwardKeyRule(bool tabDown, bool settingOn, bool menuTakesInput, bool wantsKeyboard) {
    return tabDown && settingOn && !menuTakesInput && !wantsKeyboard;
}

namespace skip {

// With fast-forward on and frame ends at 0, 5, 10 and 13 ms, the first three return true and the
// fourth is handed on. The frame end after that opens a new window.
bool retrace() {
    if (gStartupTime.load() == 0) gStartupTime.store(std::max<s64>(now(), 1));
    // Counted before the driver runs, so the first run after start-up sees frame 1.
    gFrameCounter++;
    runDriver();
    Driver& d = gDriver;
    if (gFastForward.load()) {
        const s64 t = now();
        if (!d.refSet) {
            d.refSet = true;
            d.refTime = t;
            gSuppressed.store(true);
            return true;
        }
        if (t - d.refTime < kHandOffNs) {
            gSuppressed.store(true);
            return true;
        }
    }
    // Reached when a frame is handed on or fast-forward is off; either way the next fast-forward
    // frame end sets a new reference time.
    d.refSet = false;
    gSuppressed.store(false);
    return false;
}

u32 frameCounter() { return gFrameCounter; }

// Only the first pad is handled. The press is detected before START is masked, since masking first
// would hide it from the driver too.
void filterPad(PADStatus* s, int count) {
    if (count < 1) return;
    Driver& d = gDriver;
    PADStatus& p = s[0];
    const bool pressed = p.err == 0 && (p.buttons & kStart) != 0;
    if (pressed && !d.prevStart) d.requested = true;
    d.prevStart = pressed;
    if (d.startMasked) p.buttons &= static_cast<u16>(~kStart);
    if (d.state == 1) {
        // The game gets no player input during a skip. In event state 3 button A is held for four
        // of every eight frames, so the game sees repeated presses and not one long hold.
        p = PADStatus{};
        if (!d.opening && d.prev.state == 3 && (gFrameCounter & 4) != 0) p.buttons = kButtonA;
    }
}

double fastForwardFactor() { return gFastForward.load() ? switches().ffSpeed : 1.0; }

// Silent during fast-forward, then a linear return over half a second: 0.1 s after the end gives
// 0.2.
double audioFade() {
    if (gFastForward.load()) return 0.0;
    const s64 end = gFastForwardEnd.load();
    if (end == 0) return 1.0;
    const double since = static_cast<double>(now() - end) / 1e9;
    return std::clamp(since / kFadeSeconds, 0.0, 1.0);
}

} // namespace skip

namespace {
// The frame end and the guest clocks reach the driver through the core's seam.
[[maybe_unused]] const bool kSkipSeamInstalled = [] {
    // Runs during static initialization, so no explicit setup call is needed.
    installSkipSeam({&skip::retrace, &skip::fastForwardFactor});
    return true;
}();
} // namespace

namespace testing {
void setSkipFrameCounter(u32 frames) { gFrameCounter = frames; }
void resetSkip() {
    switches() = readSwitches();
    gDriver = Driver{};
    gFrameCounter = 0;
    // Makes the next run copy the automatic skip budget from the switches just read again.
    gAutoInit = false;
    gSkippingNow.store(false);
    gFastForward.store(false);
    gKeyHeld.store(false);
    gRequest.store(false);
    gFastForwardEnd.store(0);
    gSuppressed.store(false);
    gStartupTime.store(0);
}
} // namespace testing

bool skippingNow() { return gSkippingNow.load(); }

} // namespace recomp
