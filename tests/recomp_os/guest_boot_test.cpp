// Guest boot: DOL loading with its header checks, the initial registers, and a whole boot of the
// test module through bootGuest on each release (boot block, arena, constructors, main).
#include "os_env.h"

#include "recomp/core/frame_gate.h"
#include "recomp/core/guest_boot.h"
#include "recomp/core/os.h"
#include "recomp/core/sched.h"

#include "port/install_state.h"
#include "support/captured_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace ostest {
namespace {

using namespace recomp;
using namespace osguest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A DOL image built section by section.
struct DolBuilder {
    // The image starts as an all-zero header, so a section slot that is never filled has size 0,
    // and the first appended section begins at file offset kDolHeaderSize.
    std::vector<u8> bytes = std::vector<u8>(kDolHeaderSize, 0);

    // Stores v most significant byte first whatever the host's byte order: 0x80200000 becomes the
    // bytes 80 20 00 00.
    void put(u32 at, u32 v) {
        if (bytes.size() < at + 4) bytes.resize(at + 4);
        for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<u8>(v >> (24 - 8 * i));
    }
    // Section i (0..6 text, 7..17 data) with its bytes appended to the file.
    void section(int i, u32 address, const std::vector<u8>& data) {
        // Taken before the insert, when the file's size is still the offset at which the new data
        // will begin. Sections follow each other without padding.
        u32 offset = static_cast<u32>(bytes.size());
        bytes.insert(bytes.end(), data.begin(), data.end());
        header(i, offset, address, static_cast<u32>(data.size()));
    }
    // The header holds three parallel tables of 18 words (18 * 4 = 0x48): file offsets, addresses,
    // sizes. Data section 0 is index 7, so its words lie at 0x1C, 0x64 and 0xAC. Only the header
    // changes here, so a test can describe data the file doesn't hold or replace what section()
    // wrote.
    void header(int i, u32 offset, u32 address, u32 size) {
        put(0x00 + 4 * i, offset);
        put(0x48 + 4 * i, address);
        put(0x90 + 4 * i, size);
    }
    void bss(u32 address, u32 size) {
        put(0xD8, address);
        put(0xDC, size);
    }
};

// The step of 7 is odd, so values repeat only after 256 bytes and a copy shifted by less than that
// fails the comparison. Seed 1 gives 1, 8, 15 and so on.
std::vector<u8> pattern(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<u8>(seed + i * 7);
    return v;
}

// PowerPC instruction words: lis sets r to hi << 16, then ori fills in the low half. ori
// zero-extends its operand, so a low half such as 0x8000 leaves the upper half alone. lis(2,
// 0x8050) encodes as 0x3C408050.
u32 lis(u32 r, u32 hi) { return (15u << 26) | (r << 21) | (hi & 0xFFFF); }
u32 ori(u32 r, u32 lo) { return (24u << 26) | (r << 21) | (r << 16) | (lo & 0xFFFF); }

// __init_registers: r1 = stackTop, r2 = 0x80500000 | 0x8000, r13 = 0x80520000 | 0x1234.
void writeInitRegisters(u32 stack) {
    const u32 words[] = {lis(1, stack >> 16), ori(1, stack), lis(2, 0x8050), ori(2, 0x8000),
                         lis(13, 0x8052), ori(13, 0x1234)};
    for (u32 i = 0; i < 6; i++) wr32(kInitRegisters + 4 * i, words[i]);
}

class Boot : public ::testing::Test {
protected:
    void SetUp() override { setUpGuest(); }
};

TEST_F(Boot, LoadDolClearsBssFirstAndSkipsEmptySections) {
    // The 0xEE fill extends beyond the 0x800 bytes of BSS, so the checks can tell cleared bytes
    // from untouched ones.
    std::memset(hostp(0x80200000), 0xEE, 0x1000);
    DolBuilder d;
    // Occupies 80200100 to 8020013F; its bytes survive only if the BSS is cleared before sections
    // are copied.
    d.section(0, 0x80200100, pattern(0x40, 1)); // text 0 inside the BSS
    d.section(7, 0x80201000, pattern(0x20, 2)); // data 0 outside it
    d.header(1, 0x20, 0x80202000, 0);           // empty: skipped despite offset and address
    std::memset(hostp(0x80202000), 0x5A, 16);
    d.bss(0x80200000, 0x800);
    std::string error;
    ASSERT_TRUE(loadDol(d.bytes, error)) << error;
    EXPECT_EQ(0, std::memcmp(hostp(0x80200100), pattern(0x40, 1).data(), 0x40)); // kept its bytes
    EXPECT_EQ(0, std::memcmp(hostp(0x80201000), pattern(0x20, 2).data(), 0x20));
    EXPECT_EQ(*hostp(0x80200000), 0u);
    // The bytes just before and just after text 0 belong to the BSS and must be zero.
    EXPECT_EQ(*hostp(0x802000FF), 0u);
    EXPECT_EQ(*hostp(0x80200140), 0u);
    EXPECT_EQ(*hostp(0x802007FF), 0u);
    EXPECT_EQ(*hostp(0x80200800), 0xEEu); // past the BSS
    EXPECT_EQ(*hostp(0x80202000), 0x5Au);
}

TEST_F(Boot, LoadDolRefusesABadHeaderWithoutWritingAnything) {
    struct Case {
        const char* name;
        std::function<void(DolBuilder&)> damage;
        const char* message;
    };
    // Messages are matched as substrings and count data sections from index 7, so section 8 is
    // "data 1". In the wrapping case 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, which would pass a
    // plain end-of-file comparison.
    const Case cases[] = {
        {"section past the end of the file", [](DolBuilder& d) { d.header(2, 0x100, 0x80210000, 0x1000); },
         "text 2: offset 00000100 size 00001000 runs past the end of the file"},
        {"offset wraps 32 bits", [](DolBuilder& d) { d.header(8, 0xFFFFFFF0, 0x80210000, 0x20); },
         "data 1: offset FFFFFFF0"},
        {"section past the guest window", [](DolBuilder& d) {
             // The data really is in the file, so only the address can be refused: 83FFFF00 +
             // 0x200 ends at 84000100.
             d.section(10, 0x83FFFF00, pattern(0x200, 3));
         }, "data 3: address 83FFFF00 size 00000200 lies outside guest memory"},
        {"BSS past the guest window", [](DolBuilder& d) { d.bss(0x83FFF000, 0x2000); },
         "BSS at 83FFF000 size 00002000 lies outside guest memory"},
        {"locked-cache section past the window", [](DolBuilder& d) {
             d.section(3, 0xE0003F00, pattern(0x10, 4));
             d.header(3, kDolHeaderSize, 0xE0003F00, 0x40000000);
         }, "text 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(hostp(0x80220000), 0xAB, 0x100);
        DolBuilder d;
        d.section(0, 0x80220000, pattern(0x80, 9)); // a good section, checked before any copy
        d.bss(0x80220080, 0x40);
        // Applied last, so the BSS case replaces the good BSS set above.
        c.damage(d);
        std::string error;
        EXPECT_FALSE(loadDol(d.bytes, error));
        EXPECT_THAT(error, HasSubstr(c.message));
        // The first byte of the good section, then the last byte of the good BSS: neither the copy
        // nor the clearing may have begun.
        EXPECT_EQ(*hostp(0x80220000), 0xABu);
        EXPECT_EQ(*hostp(0x802200C0 - 1), 0xABu);
    }
    std::string error;
    EXPECT_FALSE(loadDol(std::vector<u8>(0xFF, 0), error));
    EXPECT_THAT(error, HasSubstr("too short for a DOL header (255 bytes)"));
}

TEST_F(Boot, InitGuestRegistersSetsOnlyTheThreeNamedRegisters) {
    writeInitRegisters(0x80401238);
    Ctx c;
    c.msr = 0;
    initGuestRegisters(c);
    for (int i = 0; i < 32; i++) {
        // Registers other than r1, r2 and r13 must still be 0, so no intermediate value may be
        // left behind.
        u32 expected = i == 1 ? 0x80401238u : i == 2 ? 0x80508000u : i == 13 ? 0x80521234u : 0u;
        EXPECT_EQ(c.r[i], expected) << "r" << i;
    }
    EXPECT_EQ(initialStackTop(), 0x80401238u);
}

struct ReleaseCase {
    int release;
    const char* gameId;
    u32 ctorTable;
    u32 fstSize;
    // Equals 0x81800000 less fstSize, rounded down to 32 bytes: 20857 is 0x5179, which gives
    // 817FAE87 and then 817FAE80.
    u32 arenaHigh;
    u32 tvMode;
};
// GoogleTest finds this overload by argument type and prints the game ID instead of the struct's
// raw bytes.
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.gameId; }

class BootRelease : public ::testing::TestWithParam<ReleaseCase> {
protected:
    void SetUp() override { setUpGuest(); }
};

TEST_P(BootRelease, BootsTheGameThroughTheFrameGate) {
    const ReleaseCase& rc = GetParam();
    // Set before the boot, whose constructor table, game ID, arena and TV mode all depend on the
    // release.
    port::installState().runningRelease = rc.release;
    const u32 stack = 0x80401238;
    writeInitRegisters(stack);
    // Non-zero beforehand, so the zero back chain checked at the end must have been written by the
    // boot.
    wr32(stack - 8, 0xFFFFFFFF);
    // Constructors in table order (not address order), ended by a zero word.
    wr32(rc.ctorTable + 0, kCtorFn2);
    wr32(rc.ctorTable + 4, kCtorFn0);
    wr32(rc.ctorTable + 8, kCtorFn1);
    wr32(rc.ctorTable + 12, 0);
    wr32(rc.ctorTable + 16, kCtorFn2); // past the end: never run

    tktest::captureStdout();
    // The boot runs as the frame gate's guest function; a false result below means it returned
    // instead of stopping at a frame end.
    frame::start(&bootGuest);
    EXPECT_FALSE(frame::runLockstepFrame()); // main returns within the first frame
    std::string out = tktest::capturedStdout();

    EXPECT_THAT(eventValues(), ElementsAre(kCtorMark + 2, kCtorMark + 0, kCtorMark + 1, kMainMark));
    EXPECT_THAT(linesWith(out, "[boot]"), ElementsAre("[boot] entering main", "[boot] main returned 7"));

    // Boot information block.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hostp(0x80000000)), 6), rc.gameId);
    EXPECT_EQ(rd8(0x80000006), 0u);
    EXPECT_EQ(rd8(0x80000007), 0u);
    EXPECT_EQ(rd32(0x8000001C), 0xC2339F3Du);
    EXPECT_EQ(rd32(0x80000020), 0x0D15EA5Eu);
    EXPECT_EQ(rd32(0x80000024), 1u);
    EXPECT_EQ(rd32(0x80000028), 0x01800000u);
    EXPECT_EQ(rd32(0x8000002C), 3u);
    EXPECT_EQ(rd32(0x80000034), rc.arenaHigh);
    EXPECT_EQ(rd32(0x80000038), rc.arenaHigh);
    EXPECT_EQ(rd32(0x8000003C), rc.fstSize);
    EXPECT_EQ(rd32(0x800000CC), rc.tvMode);
    EXPECT_EQ(rd32(0x800000F0), 0x01800000u);
    EXPECT_EQ(rd32(0x800000F8), 162000000u);
    EXPECT_EQ(rd32(0x800000FC), 486000000u);
    // The arena, kept by the game's own (translated) arena functions.
    EXPECT_EQ(rd32(kArenaLoVar), (stack + 39) & ~31u);
    EXPECT_EQ(rd32(kArenaHiVar), rc.arenaHigh);

    // The boot thread: its record, a 64 KiB stack and a zero back chain below the stack top.
    std::vector<Event> ev = events();
    // back() on an empty vector is undefined, hence the assertion. The last event is main's mark,
    // so its thread is the boot thread.
    ASSERT_FALSE(ev.empty());
    u32 record = ev.back().thread;
    ASSERT_NE(record, 0u);
    EXPECT_EQ(rd32(record + sched::kOsStackBase), stack);
    EXPECT_EQ(rd32(record + sched::kOsStackEnd), stack - 0x10000);
    EXPECT_EQ(rd32(stack - 8), 0u);
    // Handlers get a 64 KiB stack of their own from the HLE heap, its top 8 bytes below its end.
    u32 irqStack = sched::irqStackTop() - 0xFFF8;
    // 0xFFF8 is 64 KiB less 8, so irqStack is the stack's lowest address. Starting at or after the
    // end of the boot thread's record keeps the two apart.
    EXPECT_EQ(irqStack % 32, 0u);
    EXPECT_GE(irqStack, record + sched::kOSThreadSize);
}

INSTANTIATE_TEST_SUITE_P(Releases, BootRelease,
                         ::testing::Values(ReleaseCase{0, "GTKE52", 0x8020BAC0, 20857, 0x817FAE80, 0},
                                           ReleaseCase{1, "GTKP52", 0x80210AA0, 21859, 0x817FAA80, 1},
                                           ReleaseCase{2, "GTKJ52", 0x80200C80, 20153, 0x817FB140, 0}),
                         [](const auto& info) { return std::string(info.param.gameId); });

TEST_F(Boot, LowMemoryGuardRestoresEveryWordAndReportsTwentyTimesAtMost) {
    port::installState().runningRelease = 1;
    Ctx c;
    writeInitRegisters(0x80401238);
    callHle("OSInit", c);
    // Listed in the order the guard reports them: the first and fifth log lines are checked
    // against the first and last entries.
    const u32 words[] = {0x80000028, 0x800000F0, 0x800000F8, 0x800000FC, 0x800000CC};
    const u32 expected[] = {0x01800000, 0x01800000, 162000000, 486000000, 1};

    tktest::captureStdout();
    checkLowMemory(); // intact: silent
    for (int round = 0; round < 5; round++) {
        for (u32 w : words) wr32(w, 0xBAD0 + round);
        checkLowMemory();
        // Also checked in the fifth round, when the 20 reports are used up: restoring goes on
        // after the log falls silent.
        for (int i = 0; i < 5; i++) EXPECT_EQ(rd32(words[i]), expected[i]) << "round " << round;
    }
    std::vector<std::string> lines = linesWith(tktest::capturedStdout(), "[os] ERROR:");
    ASSERT_EQ(lines.size(), 20u); // the 21st to 25th corrections are silent
    EXPECT_EQ(lines[0], "[os] ERROR: low memory 80000028 overwritten (0000BAD0, expected 01800000); restored");
    EXPECT_EQ(lines[4], "[os] ERROR: low memory 800000CC overwritten (0000BAD0, expected 00000001); restored");
}

} // namespace
} // namespace ostest
