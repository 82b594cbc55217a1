// OS replacements without guest state: language, caches and the locked cache, reports confined
// to the guest window, the fatal paths and the process exit.
#include "os_env.h"

#include "recomp/core/os.h"

#include "port/settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/captured_output.h"
#include "support/temp_dir.h"

namespace ostest {
namespace {

using namespace recomp;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests call the replacements straight from the test thread. call() fills r3 to r5, with zero
// for what is left out, and hands back r3, so results in other registers need a Ctx of the test's
// own.
class Stubs : public ::testing::Test {
protected:
    void SetUp() override { setUpGuest(); }
    static u32 call(const char* name, u32 r3 = 0, u32 r4 = 0, u32 r5 = 0) { return callHle(name, {r3, r4, r5}); }
};

TEST_F(Stubs, LanguageFollowsTheSettingOneToFive) {
    // Settings 1 to 5 give the setting minus one, so 5 becomes 4. Anything outside that range,
    // such as 0, 6 or -3, falls back to language 0.
    const std::pair<int, u32> cases[] = {{0, 0}, {1, 0}, {2, 1}, {5, 4}, {6, 0}, {-3, 0}};
    for (auto [setting, language] : cases) {
        port::settings().enhancements.pal_language = setting;
        EXPECT_EQ(call("OSGetLanguage"), language) << "setting " << setting;
    }
}

TEST_F(Stubs, ModesAndFixedAnswers) {
    EXPECT_EQ(call("OSGetSoundMode"), 1u);
    // Reading before and after the set shows that the answer is stored state and not a constant.
    call("OSSetSoundMode", 0);
    EXPECT_EQ(call("OSGetSoundMode"), 0u);
    EXPECT_EQ(call("OSGetProgressiveMode"), 0u);
    call("OSSetProgressiveMode", 1);
    EXPECT_EQ(call("OSGetProgressiveMode"), 1u);
    EXPECT_EQ(call("EXIProbeEx", 5), 0xFFFFFFFFu);
    EXPECT_EQ(call("EXIUnlock", 5), 1u);
    EXPECT_EQ(call("OSSetErrorHandler", 3, 0x80001000), 0u);
    call("PPCMthid2", 0xA0000000);
    EXPECT_EQ(call("PPCMfhid2"), 0xA0000000u);
    // The result lands in c.msr, which call() does not return, so the test keeps the context
    // itself.
    Ctx c;
    c.r[3] = 0x2032;
    callHle("PPCMtmsr", c);
    EXPECT_EQ(c.msr, 0x2032u);
}

// Every 32-byte block the range touches, as dcbz over the range would.
TEST_F(Stubs, DCZeroRangeClearsEveryTouchedBlock) {
    struct Case {
        u32 addr, len, first, end; // cleared: [first, end)
    };
    // The start rounds down to 32 bytes and the end rounds up. For the third row, 0x8010003F plus
    // 2 ends at 0x80100041, so the blocks at 0x20 and 0x40 are both cleared, up to 0x60.
    const Case cases[] = {
        {0x80100015, 40, 0x80100000, 0x80100040}, // 0x15..0x3D touches two blocks
        {0x80100020, 32, 0x80100020, 0x80100040},
        {0x8010003F, 2, 0x80100020, 0x80100060},  // straddles a boundary
        {0x80100010, 0, 0, 0},                    // nothing
    };
    for (const Case& k : cases) {
        // Filling a wider area with 0xFF first makes both a missed byte and one cleared too many
        // show up. For length 0, first equals end, so no byte may change.
        std::memset(hostp(0x80100000), 0xFF, 0x100);
        call("DCZeroRange", k.addr, k.len);
        for (u32 a = 0x80100000; a < 0x80100100; a++) {
            bool cleared = a >= k.first && a < k.end;
            ASSERT_EQ(*hostp(a), cleared ? 0u : 0xFFu) << std::hex << "range " << k.addr << "+" << k.len << " at " << a;
        }
    }
}

TEST_F(Stubs, RangesAreClippedAtTheEndOfTheGuestWindow) {
    // These host bytes lie directly behind the guest window. The pattern in them shows whether a
    // clipped operation still wrote past the end.
    u8* tail = g_mem + kHostMemSize;
    std::memset(tail, 0x77, 64);
    std::memset(hostp(0x83FFFFC0), 0xFF, 64);
    // The start rounds down to 0x83FFFFE0, which leaves one block before the window ends at
    // 0x84000000. The block before it, from 0x83FFFFC0, must keep its 0xFF.
    call("DCZeroRange", 0x83FFFFE1, 0x10000);
    EXPECT_EQ(*hostp(0x83FFFFBF + 1), 0xFFu);
    EXPECT_EQ(*hostp(0x83FFFFE0), 0u);
    EXPECT_EQ(*hostp(0x83FFFFFF), 0u);
    EXPECT_EQ(tail[0], 0x77u);

    std::memset(hostp(0x83FFFF00), 0x11, 0x100);
    call("LCLoadBlocks", 0x83FFFFE0, 0x80100000, 0x100000); // 32 MiB asked, 32 bytes of room
    EXPECT_EQ(tail[0], 0x77u);
    call("LCStoreBlocks", 0x80100000, 0x83FFFFF0, 4); // source clipped to 16 bytes
    EXPECT_EQ(tail[0], 0x77u);
}

TEST_F(Stubs, LockedCacheBlocksCopyCountTimes32OrAWholeCacheForZero) {
    // The pattern is non-zero at the offsets checked below: offset 0x40 holds 193 and offset
    // 0x1000 holds 1. A zero found there in the destination therefore means that the copy stopped
    // in time.
    for (u32 i = 0; i < 0x2000; i++) *hostp(0x80120000 + i) = static_cast<u8>(i * 3 + 1);
    std::memset(hostp(0xE0000000), 0, 0x4000);
    call("LCLoadBlocks", 0xE0000000, 0x80120000, 2);
    EXPECT_EQ(0, std::memcmp(hostp(0xE0000000), hostp(0x80120000), 64));
    EXPECT_EQ(*hostp(0xE0000040), 0u);
    // Count 0 stands for 128 blocks of 32 bytes, 4096 in all, so the byte at 0xE0001000 stays
    // zero.
    call("LCLoadBlocks", 0xE0000000, 0x80120000, 0);
    EXPECT_EQ(0, std::memcmp(hostp(0xE0000000), hostp(0x80120000), 4096));
    EXPECT_EQ(*hostp(0xE0001000), 0u);
    std::memset(hostp(0x80130000), 0, 64);
    call("LCStoreBlocks", 0x80130000, 0xE0000000, 1);
    EXPECT_EQ(0, std::memcmp(hostp(0x80130000), hostp(0x80120000), 32));
    EXPECT_EQ(*hostp(0x80130020), 0u);
}

TEST_F(Stubs, ReportsWriteGuestTextUnchangedAndStopAtTheWindowEnd) {
    // The conversion has to come out literally: no arguments are passed, and the expected output
    // still contains "%d".
    std::strcpy(reinterpret_cast<char*>(hostp(0x80140000)), "score %d\n");
    std::strcpy(reinterpret_cast<char*>(hostp(0x80140100)), "db line");
    std::memcpy(hostp(0x83FFFFFC), "TAIL", 4); // no terminator before the window's end
    // This sits right behind "TAIL" in host memory, so a report that read on past the window would
    // print "TAILXYZ".
    std::memcpy(g_mem + kHostMemSize, "XYZ", 4);
    std::memcpy(hostp(0x80140200), "uart bytes", 10);

    tktest::captureStdout();
    call("OSReport", 0x80140000);
    call("DBPrintf", 0x80140100);
    call("OSReport", 0x83FFFFFC);
    EXPECT_EQ(call("WriteUARTN", 0x80140200, 4), 0u);
    // Only two of the 100 bytes lie inside the window, the "IL" of "TAIL".
    call("WriteUARTN", 0x83FFFFFE, 100);
    std::string out = tktest::capturedStdout();
    EXPECT_EQ(out, "score %d\ndb lineTAILuartIL");
}

TEST_F(Stubs, PanicAndHaltAreFatal) {
    std::strcpy(reinterpret_cast<char*>(hostp(0x80150000)), "card.c");
    std::strcpy(reinterpret_cast<char*>(hostp(0x80150100)), "bad %s block");
    // A death test runs the call in a child process and matches what it wrote to stderr. The line
    // number comes from r4 in decimal, and "%s" stays unexpanded.
    EXPECT_DEATH(call("OSPanic", 0x80150000, 212, 0x80150100), "OSPanic card.c:212: bad %s block");
    EXPECT_DEATH(call("PPCHalt"), "PPCHalt");
}

// The exit leaves at once: buffered output reaches its file, exit handlers and static destructors
// do not run, and a guest-like thread still running does not stop it.
TEST_F(Stubs, ExitEndsTheProcessWithoutDestructorsWhileThreadsRun) {
    tktest::TempDir dir("os-exit");
    struct Case {
        const char* name;
        u32 r3, r4, r5;
        const char* line;
    };
    const Case cases[] = {
        {"_ExitProcess", 0, 0, 0, "[os] _ExitProcess"},
        {"OSResetSystem", 1, 0x80001234, 0, "[os] OSResetSystem(1, 80001234, 0)"},
    };
    for (const Case& k : cases) {
        std::string path = (dir / k.name).string();
        // EXPECT_EXIT matches only stderr, so the child sends stdout to a file that the parent
        // reads afterwards. Text without a flush normally stays in the stdio buffer of such a
        // file, so finding it there shows that the exit flushed it.
        EXPECT_EXIT(
            {
                std::freopen(path.c_str(), "w", stdout);
                std::atexit([] { std::printf("exit handler ran\n"); });
                std::thread([] {
                    // This thread never ends, so an exit that waited for running threads would
                    // hang.
                    for (;;) std::this_thread::yield();
                }).detach();
                std::printf("buffered before the exit|");
                call(k.name, k.r3, k.r4, k.r5);
                std::printf("returned\n");
            },
            ::testing::ExitedWithCode(0), "");
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        // The log line comes through the streams' writer, stdio's text beside it.
        EXPECT_THAT(text.str(), HasSubstr("buffered before the exit|")) << k.name;
        EXPECT_THAT(text.str(), HasSubstr(std::string(k.line) + "\n")) << k.name;
        // A normal std::exit would have run the handler and left its text in the file.
        EXPECT_THAT(text.str(), Not(HasSubstr("exit handler ran")));
        EXPECT_THAT(text.str(), Not(HasSubstr("returned")));
    }
}

} // namespace
} // namespace ostest
