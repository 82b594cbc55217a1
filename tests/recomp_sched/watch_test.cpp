// The store watch: range, stride and mirror comparisons, host writes, the vertex-race check.
#include "recomp/core/guest_memory.h"
#include "recomp/core/gx_seam.h"
#include "recomp/core/sched.h"
#include "recomp/core/trace.h"
#include "recomp/core/watch.h"
#include "support/captured_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace schedtest {
namespace {

using namespace recomp;
using ::testing::HasSubstr;
using ::testing::Not;

// Here end is exclusive: 80001000 with length 100 must give 0x80001100, the first address not
// watched.
struct SpecCase {
    const char* text;
    WatchRange expected;
};

// Numbers are read as hex with or without 0x, so a length of 100 is 0x100 bytes. A missing length
// becomes 4 and a missing stride or phase 0, while a written length of 0 stays and gives an empty
// range. The uncached address C0000010 comes back as written; the parser does not fold mirrors.
TEST(Watch, ParsesAddressLengthStrideAndPhase) {
    const SpecCase cases[] = {
        {"80001000", {0x80001000, 0x80001004, 0, 0}},
        {"0x80001000,100", {0x80001000, 0x80001100, 0, 0}},
        {"80001000,100,10,4", {0x80001000, 0x80001100, 0x10, 4}},
        {"80001000,8,4", {0x80001000, 0x80001008, 4, 0}},
        {"c0000010,0", {0xC0000010, 0xC0000010, 0, 0}},
    };
    for (const SpecCase& k : cases) {
        WatchRange r = parseWatchSpec(k.text);
        EXPECT_EQ(r.start, k.expected.start) << k.text;
        EXPECT_EQ(r.end, k.expected.end) << k.text;
        EXPECT_EQ(r.stride, k.expected.stride) << k.text;
        EXPECT_EQ(r.phase, k.expected.phase) << k.text;
    }
}

// The fixture only sets up guest memory. It has no teardown, so the tests choose their own watch
// range, and those that change the environment or the hooks for later code undo that themselves.
class WatchStores : public ::testing::Test {
protected:
    void SetUp() override { g_mem = allocGuestMemory(); }
    // Takes a plain function pointer, so only lambdas without captures fit. Tests that need a
    // local value inside the store call captureStdout and capturedStdout directly.
    static std::string capture(void (*stores)()) {
        tktest::captureStdout();
        stores();
        return tktest::capturedStdout();
    }
};

TEST_F(WatchStores, OverlappingStoresAreReportedOnEveryMirror) {
    setenv("TK_WATCH", "80001000", 1);
    initWatch();
    ASSERT_TRUE(g_watchOn);
    // initWatch prints a line saying what it watches, so it has to run before the capture starts
    // for the exact comparison below to hold.
    std::string out = capture([] {
        wr16(0x80000FFF, 0xBEEF);      // overlaps the first byte
        wr32(0x80001004, 1);           // just past the end
        wr32(0xC0001000, 0x12345678);  // the uncached mirror
        wr8(0x80000FFF, 2);            // just before
    });
    // The line shows the address as the store gave it, not the watched one: 80000FFF for a
    // two-byte store whose second byte hits 80001000, and C0001000 for the mirror. Values are
    // padded to eight digits whatever the store's width.
    EXPECT_EQ(out, "[watch] store16 80000FFF = 0000BEEF in 00000000 (thread 00000000)\n"
                   "[watch] store32 C0001000 = 12345678 in 00000000 (thread 00000000)\n");
    EXPECT_EQ(rd32(0xC0001000), 0x12345678u); // the stores still land
    // The 2 comes from the unreported wr8, which ran after the wr16 over the same byte.
    EXPECT_EQ(rd8(0x80000FFF), 2u);
}

// The log says what a TK_WATCH value watches, a mistyped one included (it watches what its parse gives:
// letter O's for zeros stop the address at its first digit).
TEST_F(WatchStores, TheLogSaysWhatIsWatched) {
    // Guest memory is a window of 0x4000000 bytes from 80000000. "zz" parses to address 0, shown
    // as 80000000 with the default length of 4. 83FFF000 plus 2000 runs 0x1000 bytes past the end,
    // and that part is shown from 80000000. A length above the window's size is shown as the whole
    // window.
    const struct {
        const char* value;
        const char* said;
    } cases[] = {
        {"zz", "stores to 80000000..80000003 (every mirror)"},
        {"8OOO1000", "stores to 80000008..8000000B (every mirror)"},
        {"C0001000,100,10,4", "stores to 80001000..800010FF (every mirror), those at offset 4 of every 10 bytes"},
        {"83FFF000,2000", "stores to 83FFF000..83FFFFFF and 80000000..80000FFF (every mirror)"},
        {"80000000,8000000", "stores to 80000000..83FFFFFF (all of memory, every mirror)"},
        {"80001000,0", "nothing (a length of 0)"},
        {"80001000,100,10,10", "nothing (a phase of 10 at or past its stride of 10)"},
        {"80001000,100,10,1C", "nothing (a phase of 1C at or past its stride of 10)"},
        {"80001000,100,10,F", "stores to 80001000..800010FF (every mirror), those at offset F of every 10 bytes"},
    };
    // initWatch reads TK_WATCH again on every call, which is what lets one process go through all
    // the values.
    for (const auto& c : cases) {
        setenv("TK_WATCH", c.value, 1);
        tktest::captureStdout();
        initWatch();
        EXPECT_EQ(tktest::capturedStdout(),
                  std::string("[watch] TK_WATCH=\"") + c.value + "\" watches " + c.said + "\n");
    }
    // Otherwise a later initWatch in this process would still find the last case's value.
    unsetenv("TK_WATCH");
}

// A store is reported when its offset from the range's start, modulo the stride, hits the phase:
// of offsets 0 to 3C in steps of 4, those are 4, 14, 24 and 34.
TEST_F(WatchStores, StrideAndPhaseSelectOffsets) {
    setWatchRange(parseWatchSpec("80001000,100,10,4"));
    std::string out = capture([] {
        for (u32 off = 0; off < 0x40; off += 4) wr32(0x80001000 + off, off);
        wr32(0x80001104, 0); // in phase but outside the range
    });
    EXPECT_EQ(out, "[watch] store32 80001004 = 00000004 in 00000000 (thread 00000000)\n"
                   "[watch] store32 80001014 = 00000014 in 00000000 (thread 00000000)\n"
                   "[watch] store32 80001024 = 00000024 in 00000000 (thread 00000000)\n"
                   "[watch] store32 80001034 = 00000034 in 00000000 (thread 00000000)\n");
}

// A range is watched up to its last byte where it ends at the window's end, and so is the
// whole window; a range's part past the end watches the window's start, where its addresses land.
TEST_F(WatchStores, RangesUpToTheWindowsEndAreWatchedToTheirLastByte) {
    // With length FFF the exclusive end is 83FFFFFF, yet the store at 83FFFFFC still covers
    // watched bytes. In the last case the store spans 80000FFE to 80001001, across the range's
    // start, and an empty range must still report nothing.
    const struct {
        const char* spec;
        u32 store; // a 32-bit store
        bool reported;
    } cases[] = {
        {"83FFF000,1000", 0x83FFFFFC, true},
        {"83FFF000,1000", 0xC3FFF000, true},
        {"83FFF000,1000", 0x83FFEFFC, false},
        {"83FFF000,FFF", 0x83FFFFFC, true},
        {"83FFF000,FFF", 0x83FFEFFC, false},
        {"80000000,4000000", 0x80000000, true},
        {"80000000,4000000", 0x83FFFFFC, true},
        {"80000000,4000000", 0xC2000000, true},
        {"80001000,8000000", 0x80000000, true},
        {"83FFF000,2000", 0x80000FFC, true},
        {"83FFF000,2000", 0x80001000, false},
        {"80001000,0", 0x80000FFE, false},
    };
    for (const auto& c : cases) {
        setWatchRange(parseWatchSpec(c.spec));
        tktest::captureStdout();
        wr32(c.store, 7);
        const std::string out = tktest::capturedStdout();
        // Position 0 means the report is the very first output, so this also fails if some other
        // text comes before it.
        EXPECT_EQ(out.find("[watch] store32"), c.reported ? 0u : std::string::npos) << c.spec << " " << std::hex << c.store << ": " << out;
    }
    // The host write ends exactly at the window's end, 84000000, the same edge the stores above
    // test.
    setWatchRange(parseWatchSpec("83FFF000,1000"));
    EXPECT_EQ(capture([] { watchHostWrite(0x83FFFF00, 0x100, "DVD"); }), "[watch] DVD writes 83FFFF00+100\n");
}

// 803FF000+1001 has its last byte at 80400000, the first one watched. 80400020 is the range's
// exclusive end, so the ARAM write is silent.
TEST_F(WatchStores, HostWritesAreReportedWhenTheyOverlap) {
    setWatchRange(parseWatchSpec("80400000,20"));
    std::string out = capture([] {
        watchHostWrite(0x803FF000, 0x1001, "DVD");
        watchHostWrite(0x80400020, 0x100, "ARAM");
    });
    EXPECT_EQ(out, "[watch] DVD writes 803FF000+1001\n");
}

// Five calls are entered with a ring of 3. The newest, 80002005, is the function named in the
// store line; the three before it are listed and 80002001 has dropped out.
TEST_F(WatchStores, RingListsEarlierGuestCallsNewestFirst) {
    setenv("TK_WATCH_RING", "3", 1);
    g_traceOn = true;
    Ctx c;
    for (u32 fn = 0x80002001; fn <= 0x80002005; fn++) trace_enter(fn, c);
    setWatchRange(parseWatchSpec("80001000"));
    std::string out = capture([] { wr32(0x80001000, 9); });
    EXPECT_EQ(out, "[watch] store32 80001000 = 00000009 in 80002005 (thread 00000000)\n"
                   "[watch]   before: 80002004 80002003 80002002\n");
}

TEST_F(WatchStores, StoresFromInterruptHandlersSayWhere) {
    setWatchRange(parseWatchSpec("80001000"));
    // Nobody holds the guest CPU: the handler runs here, inside the interrupt drain.
    std::string out = capture([] { sched::postInterrupt([](Ctx&) { wr32(0x80001000, 5); }); });
    EXPECT_EQ(out, "[watch] store32 80001000 = 00000005 in 00000000 (thread 00000000, interrupt)\n");
}

bool raceOn() { return true; }
// Claims a live draw for the one address 0x80200000, so the store four bytes further on must stay
// silent.
bool raceAt(u32 addr, u32) { return addr == 0x80200000; }

TEST_F(WatchStores, VertexRaceCheckAloneLogsNoWatchLines) {
    unsetenv("TK_WATCH");
    interp::Hooks hooks;
    hooks.vtxRaceCheckOn = &raceOn;
    hooks.reportVtxRace = &raceAt;
    interp::setHooks(hooks);
    // Must follow setHooks: with TK_WATCH unset, the race check is what has to turn g_watchOn on.
    initWatch();
    ASSERT_TRUE(g_watchOn);
    std::string out = capture([] {
        wr32(0x80200000, 1);
        wr32(0x80200004, 1);
        // Without TK_WATCH there is no range at all, not one that starts at address 0.
        wr32(0x00000000, 1);
    });
    EXPECT_EQ(out, "[vtxrace] store32 80200000 while an unprocessed draw reads it live, in 00000000 (thread 00000000)\n");
    EXPECT_THAT(out, Not(HasSubstr("[watch]")));
    // Removes the two test hooks, which would otherwise stay installed for later tests in this
    // process.
    interp::setHooks({});
}

} // namespace
} // namespace schedtest
