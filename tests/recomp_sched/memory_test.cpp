// The guest memory window's written-page query and hardware-register dispatch.
#include "guest_env.h"

#include "recomp/core/guest_calls.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/gx_seam.h"
#include "recomp/core/mmio.h"
#include "recomp/core/write_tracking.h"

#include "support/captured_output.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace schedtest {
namespace {

using namespace recomp;
using namespace schedguest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Ranges = std::vector<std::pair<u32, u32>>;

Ranges dirtyRanges() {
    Ranges r;
    forEachDirtyRange([](u32 off, u32 len, void* user) { static_cast<Ranges*>(user)->push_back({off, len}); }, &r);
    return r;
}

// The window with whichever tracking method this system allows; skipped when none works.
class TrackedWindow : public ::testing::Test {
protected:
    void SetUp() override {
        g_mem = allocGuestMemory();
        ASSERT_NE(g_mem, nullptr);
        if (!guestWriteTracking()) GTEST_SKIP() << guestWriteTrackingMethod();
    }
};

TEST_F(TrackedWindow, WrittenPagesComeBackAsRuns) {
    EXPECT_EQ(allocGuestMemory(), g_mem); // allocated once
    EXPECT_TRUE(dirtyRanges().empty());
    EXPECT_EQ(rd32(0x80002000), 0u); // reads do not count
    EXPECT_TRUE(dirtyRanges().empty());
    wr8(0x80000000, 1);
    wr32(0xC0001FFC, 2); // the uncached mirror: same page
    wr16(0x80003000, 3);
    EXPECT_EQ(dirtyRanges(), (Ranges{{0, 0x2000}, {0x3000, 0x1000}}));
    EXPECT_EQ(dirtyRanges(), (Ranges{{0, 0x2000}, {0x3000, 0x1000}})); // queries do not reset
}

TEST_F(TrackedWindow, EveryOtherPageWrittenGivesOneRunEach) {
    for (u32 off = 0; off < kHostMemSize; off += 0x2000) wr8(0x80000000 + off, 1);
    Ranges r = dirtyRanges();
    ASSERT_EQ(r.size(), kHostMemSize / 0x2000);
    for (size_t i = 0; i < r.size(); i++) ASSERT_EQ(r[i], (std::pair<u32, u32>{u32(i) * 0x2000, 0x1000})) << i;
}

// Disc reads land straight in guest memory: tracking must not turn them into EFAULT.
void readFileInto(u8* at, size_t n) {
    tktest::TempDir dir("sched-mem");
    tktest::writeFile(dir / "f", std::string(n, 'x'));
    int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read(fd, at, n), static_cast<ssize_t>(n));
    close(fd);
}

TEST_F(TrackedWindow, SystemCallsMayWriteIntoTrackedMemory) {
    readFileInto(g_mem + 0x10000, 6000);
    EXPECT_EQ(rd8(0x80011000), u32('x'));
    EXPECT_EQ(dirtyRanges(), (Ranges{{0x10000, 0x2000}}));
}

// Each method on a mapping of its own, so every method this system has is tried, not only the
// one the window took.
class TrackingMethod : public ::testing::TestWithParam<size_t> {
protected:
    static constexpr size_t kPages = 16;
    void SetUp() override {
        const WriteTrackingMethod& m = writeTrackingMethods()[GetParam()];
        void* p = mmap(nullptr, kPages * 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        base = static_cast<u8*>(p);
        std::string why;
        tracker = m.start(base, kPages * 0x1000, why);
        if (!tracker) GTEST_SKIP() << m.name << ": " << why;
    }
    void TearDown() override {
        tracker.reset();
        if (base) munmap(base, kPages * 0x1000);
    }
    Ranges runs() {
        Ranges r;
        EXPECT_TRUE(tracker->forEachWrittenRun(
            [](u32 off, u32 len, void* user) { static_cast<Ranges*>(user)->push_back({off, len}); }, &r));
        return r;
    }
    u8* base = nullptr;
    std::unique_ptr<WriteTracker> tracker;
};

TEST_P(TrackingMethod, ReportsWrittenPagesAsRuns) {
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(static_cast<volatile u8*>(base)[0x2000], 0); // reads do not count
    EXPECT_TRUE(runs().empty());
    base[0] = 1;
    base[0x1FFF] = 2;
    base[0x3004] = 3;
    readFileInto(base + 0x5000, 100); // a system call writing into the mapping
    base[kPages * 0x1000 - 1] = 4;    // the last byte
    Ranges expected{{0, 0x2000}, {0x3000, 0x1000}, {0x5000, 0x1000}, {(kPages - 1) * 0x1000, 0x1000}};
    EXPECT_EQ(runs(), expected);
    EXPECT_EQ(runs(), expected); // queries do not reset
    EXPECT_EQ(base[0x5000], 'x');
}

INSTANTIATE_TEST_SUITE_P(Methods, TrackingMethod, ::testing::Range<size_t>(0, writeTrackingMethods().size()),
                         [](const auto& info) {
                             std::string name;
                             for (const char* c = writeTrackingMethods()[info.param].name; *c; c++)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

// Which method is taken: the first that starts; the rest are not tried; none leaves no tracker
// and says why each failed.
std::vector<std::string> gTried;

template <int N, bool Works>
std::unique_ptr<WriteTracker> fakeStart(u8*, size_t, std::string& why) {
    gTried.push_back("m" + std::to_string(N));
    struct Fake final : WriteTracker {
        bool forEachWrittenRun(DirtyRangeFn, void*) override { return true; }
    };
    if (Works) return std::make_unique<Fake>();
    why = "m" + std::to_string(N) + " is missing";
    return nullptr;
}

TEST(WriteTracking, FirstMethodThatStartsWins) {
    struct Case {
        const char* name;
        std::vector<WriteTrackingMethod> methods;
        const char* taken; // null: none
        std::vector<std::string> tried;
        std::string failures;
    };
    const Case cases[] = {
        {"first works", {{"m1", &fakeStart<1, true>}, {"m2", &fakeStart<2, true>}}, "m1", {"m1"}, ""},
        {"falls back", {{"m1", &fakeStart<1, false>}, {"m2", &fakeStart<2, true>}}, "m2", {"m1", "m2"},
         "m1: m1 is missing"},
        {"none", {{"m1", &fakeStart<1, false>}, {"m2", &fakeStart<2, false>}}, nullptr, {"m1", "m2"},
         "m1: m1 is missing; m2: m2 is missing"},
    };
    u8 page[16];
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        gTried.clear();
        StartedTracking t = startWriteTracking(page, sizeof page, k.methods);
        EXPECT_EQ(t.tracker != nullptr, k.taken != nullptr);
        EXPECT_STREQ(t.method, k.taken);
        EXPECT_EQ(gTried, k.tried);
        EXPECT_EQ(t.failures, k.failures);
    }
    // The window's own order: the newer kernel interface first, then soft-dirty bits.
    std::vector<std::string> names;
    for (const WriteTrackingMethod& m : writeTrackingMethods()) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"userfaultfd write protection", "soft-dirty bits"}));
}

TEST(GuestMemory, UntrackedFallbackReportsTheWholeWindow) {
    recomp::testing::disableWriteTracking();
    g_mem = allocGuestMemory();
    ASSERT_NE(g_mem, nullptr);
    EXPECT_FALSE(guestWriteTracking());
    EXPECT_EQ(guestWriteTrackingMethod(), "no write tracking");
    EXPECT_EQ(rd32(0x80123450), 0u);
    EXPECT_EQ(dirtyRanges(), (Ranges{{0, 0x4000000}}));
}

TEST(GuestMemory, AccessesAtTheEndOfTheWindowStayInside) {
    g_mem = allocGuestMemory();
    wr32(0x83FFFFFE, 0xA1B2C3D4); // runs 2 bytes into the tail
    EXPECT_EQ(rd16(0x83FFFFFE), 0xA1B2u);
    EXPECT_EQ(rd32(0x83FFFFFE), 0xA1B2C3D4u);
    wr8(0xE0004000, 0x5A); // the locked cache repeats every 16 KiB
    EXPECT_EQ(rd8(0xE0000000), 0x5Au);
    EXPECT_EQ(rd8(0x81800000), 0x5Au);
}

std::vector<u8> gStream;
void collect(const u8* bytes, u32 n) { gStream.insert(gStream.end(), bytes, bytes + n); }
u32 swapFilter(u32 value, u32) { return ~value; }

class Mmio : public ::testing::Test {
protected:
    void SetUp() override {
        setUpGuest();
        gStream.clear();
        setGxStreamSink(&collect);
    }
    // Runs a store-only script on this thread, as translated code would.
    static void run(Script& s) {
        Ctx c;
        s.end();
        callGuest(c, kScriptFn, s.addr());
    }
};

TEST_F(Mmio, GuestPipeStoresReachTheStreamMostSignificantFirst) {
    Script s(scriptAddr(0));
    s.store(kOpStore, 0xCC008010, 0x12345678).store(kOpStore16, 0xCC008000, 0xABCD5678)
        .store(kOpStore8, 0xCC00801F, 0x1234569A);
    run(s);
    EXPECT_THAT(gStream, ElementsAre(0x12, 0x34, 0x56, 0x78, 0x56, 0x78, 0x9A));

    gatherPipeFilter = &swapFilter;
    gStream.clear();
    mmio_wr(0xCC008004, 0x1234, 2);
    gatherPipeFilter = nullptr;
    EXPECT_THAT(gStream, ElementsAre(0xED, 0xCB)); // the filtered value, low two bytes
}

TEST_F(Mmio, ViReadsGoToTheViSide) {
    // The display position register answers the VI side's fixed position; the others read 0.
    EXPECT_EQ(rd32(0xCC00202C), 0x00010000u);
    EXPECT_EQ(rd16(0xCC00202C), 1u);
    EXPECT_EQ(rd32(0xCC002000), 0u);
}

TEST_F(Mmio, UnhandledRegistersAreReportedOncePerAddress) {
    tktest::captureStdout();
    EXPECT_EQ(rd32(0xCC003000), 0u);
    EXPECT_EQ(rd32(0xCC003000), 0u);
    Script s(scriptAddr(0));
    s.store(kOpStore, 0xCC008020, 0x11223344) // one past the pipe
        .store(kOpStore, 0xCC003000, 5)       // first seen as a read
        .store(kOpStore16, 0xCC006000, 0xFFFF1234);
    run(s);
    std::string out = tktest::capturedStdout();
    EXPECT_EQ(out,
              "[mmio] unhandled read CC003000 (00000000) in 00000000 from 00000000 thread 00000000\n"
              "[mmio] unhandled write CC008020 (11223344) in 00000000 from 00000000 thread 00000000\n"
              "[mmio] unhandled write CC006000 (00001234) in 00000000 from 00000000 thread 00000000\n");
    EXPECT_TRUE(gStream.empty());
}

} // namespace
} // namespace schedtest
