// The guest memory window's written-page query and hardware-register dispatch.
#include "guest_env.h"

#include "recomp/guest_calls.h"
#include "recomp/guest_memory.h"
#include "recomp/gx_seam.h"
#include "recomp/mmio.h"
#include "recomp/vi_seam.h"

#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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

TEST(GuestMemory, WrittenPagesComeBackAsRuns) {
    g_mem = allocGuestMemory();
    ASSERT_NE(g_mem, nullptr);
    ASSERT_TRUE(guestWriteTracking()) << "userfaultfd write protection unavailable on this kernel";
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

TEST(GuestMemory, EveryOtherPageWrittenGivesOneRunEach) {
    g_mem = allocGuestMemory();
    ASSERT_TRUE(guestWriteTracking());
    for (u32 off = 0; off < kHostMemSize; off += 0x2000) wr8(0x80000000 + off, 1);
    Ranges r = dirtyRanges();
    ASSERT_EQ(r.size(), kHostMemSize / 0x2000);
    for (size_t i = 0; i < r.size(); i++) ASSERT_EQ(r[i], (std::pair<u32, u32>{u32(i) * 0x2000, 0x1000})) << i;
}

TEST(GuestMemory, SystemCallsMayWriteIntoTrackedMemory) {
    // Disc reads land straight in guest memory: tracking must not turn them into EFAULT.
    g_mem = allocGuestMemory();
    ASSERT_TRUE(guestWriteTracking());
    tktest::TempDir dir("sched-mem");
    std::string data(6000, 'x');
    tktest::writeFile(dir / "f", data);
    int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read(fd, g_mem + 0x10000, data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    EXPECT_EQ(rd8(0x80011000), u32('x'));
    EXPECT_EQ(dirtyRanges(), (Ranges{{0x10000, 0x2000}}));
}

TEST(GuestMemory, UntrackedFallbackReportsTheWholeWindow) {
    recomp::testing::disableWriteTracking();
    g_mem = allocGuestMemory();
    ASSERT_NE(g_mem, nullptr);
    EXPECT_FALSE(guestWriteTracking());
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
std::vector<std::pair<u32, int>> gViReads;
u32 viRead(u32 addr, int size) {
    gViReads.push_back({addr, size});
    return 0xCAFE0000 | static_cast<u32>(size);
}
u32 swapFilter(u32 value, u32) { return ~value; }

class Mmio : public ::testing::Test {
protected:
    void SetUp() override {
        setUpGuest();
        gStream.clear();
        setGxStreamSink(&collect);
        setViRegisterReadHook(&viRead);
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
    EXPECT_EQ(rd32(0xCC00202C), 0xCAFE0004u);
    EXPECT_EQ(rd16(0xCC002000), 0xCAFE0002u);
    EXPECT_THAT(gViReads, ElementsAre(std::pair<u32, int>{0xCC00202C, 4}, std::pair<u32, int>{0xCC002000, 2}));
}

TEST_F(Mmio, UnhandledRegistersAreReportedOncePerAddress) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(rd32(0xCC003000), 0u);
    EXPECT_EQ(rd32(0xCC003000), 0u);
    Script s(scriptAddr(0));
    s.store(kOpStore, 0xCC008020, 0x11223344) // one past the pipe
        .store(kOpStore, 0xCC003000, 5)       // first seen as a read
        .store(kOpStore16, 0xCC006000, 0xFFFF1234);
    run(s);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[mmio] unhandled read CC003000 (00000000) in 00000000 from 00000000 thread 00000000\n"
              "[mmio] unhandled write CC008020 (11223344) in 00000000 from 00000000 thread 00000000\n"
              "[mmio] unhandled write CC006000 (00001234) in 00000000 from 00000000 thread 00000000\n");
    EXPECT_TRUE(gStream.empty());
}

} // namespace
} // namespace schedtest
