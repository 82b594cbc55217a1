// Live vertex-array snapshots outside capture: array commands not yet published pointed at copies
// that carry their size, arenas recycled only behind the FIFO processor, the display-list cache, and
// the race check's reports.
#include "interp/interp_env.h"

#include "easel/gx/fifo.h"

#include <gmock/gmock.h>

#include <cstring>

namespace interptest {
namespace {

namespace fifo = easel::gx::fifo;

constexpr u32 kPosArray = 0x80600000;


// Stands in for the command processor: everything published counts as processed.
struct NullProcessor {
    NullProcessor() {
        fifo::set_consumer([](const uint8_t*, uint32_t size, uint64_t) -> uint64_t { return size; });
    }
    ~NullProcessor() { fifo::set_consumer(nullptr); }
};

// Lockstep drawing with snapshots and the race check on; the FIFO's frame open so publishing works.
void freshLive() {
    freshCapture();
    interp::testing::setLiveSnapshotSwitches(1, 1, -1);
    for (u32 i = 0; i < 64; i++) wr32(kPosArray + 4 * i, bits32(static_cast<float>(i)));
    call("GXClearVtxDesc");
    call("GXSetVtxDesc", {9, 2});
    call("GXSetVtxAttrFmt", {0, 9, 1, 4, 0});
    call("GXSetArray", {9, kPosArray, 12});
}

// The address and size fields of the last array command for the position array in the FIFO.
std::pair<u64, u32> lastArrayCommand() {
    const u8* b = fifo::buffer();
    std::pair<u64, u32> found{0, 0};
    for (u32 p = 0; p + 15 <= fifo::buffer_size(); p++)
        if (b[p] == 0x50 && b[p + 1] == 0x00 && b[p + 2] == 0x10) found = {load_be64(b + p + 3), load_be32(b + p + 11)};
    return found;
}

TEST(LiveSnapshots, AnUnpublishedArrayCommandPointsAtACopyWithItsSize) {
    freshLive();
    call("GXBegin", {0x90, 0, 3});
    for (u8 i : {0, 1, 2}) pipe(i, 1);
    call("GXSetTevOp", {0, 4}); // closes the batch
    const auto [address, size] = lastArrayCommand();
    EXPECT_NE(address, reinterpret_cast<u64>(hostp(kPosArray)));
    EXPECT_EQ(size, 12u * (2 + 3) + 36);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(address), hostp(kPosArray), size), 0);
}

TEST(LiveSnapshots, AnArrayCommandTheProcessorMayHaveReadIsLeftLive) {
    freshLive();
    NullProcessor processor;
    fifo::begin_frame();
    call("GXBegin", {0x90, 0, 3});
    fifo::publish(); // the command is published before the batch ends
    for (u8 i : {0, 1, 2}) pipe(i, 1);
    call("GXSetTevOp", {0, 4});
    EXPECT_EQ(lastArrayCommand().first, reinterpret_cast<u64>(hostp(kPosArray)));
    fifo::end_frame();
}

TEST(LiveSnapshots, LargeRequestsTakeABlockOfTheirOwn) {
    freshLive();
    u8* big = interp::testing::arenaAllocForTest(262145);
    u8* chunked = interp::testing::arenaAllocForTest(262144);
    EXPECT_TRUE(interp::testing::arenaBlockIsBig(big)) << "262145 bytes round to 262176";
    EXPECT_FALSE(interp::testing::arenaBlockIsBig(chunked));
}

TEST(LiveSnapshots, ArenasAreRecycledOnlyBehindTheFifoProcessor) {
    freshLive();
    NullProcessor processor;
    // Nothing is processed while the FIFO's frame is closed: every frame's copies stay readable.
    for (int frame = 0; frame < 4; frame++) {
        call("GXBegin", {0x90, 0, 1});
        pipe(0, 1);
        call("GXSetTevOp", {0, 4});
        vtxSnapFrameEnd();
    }
    EXPECT_EQ(liveSnapshotStats().arenas, 5u) << "a new arena for every frame the processor has not passed";
    fifo::drain();
    for (int frame = 0; frame < 6; frame++) vtxSnapFrameEnd();
    EXPECT_EQ(liveSnapshotStats().arenas, 5u) << "once processed they are used in turn again";
}

TEST(LiveSnapshots, TheFifthListLayoutReplacesTheOldestVariant) {
    freshLive();
    std::memset(hostp(0x80300000), 0, 256);
    // Five layouts of one list: the texture-coordinate descriptor of attribute 13 and 14.
    auto layout = [](u32 n) {
        call("GXSetVtxDesc", {13, n & 3});
        call("GXSetVtxDesc", {14, n >> 2});
    };
    auto callList = [] { call("GXCallDisplayList", {0x80300000, 256}); };
    const u32 hits = interp::testing::displayListCacheHits();
    for (u32 n = 0; n < 5; n++) {
        layout(n);
        callList();
    }
    EXPECT_EQ(interp::testing::displayListCacheHits(), hits) << "five misses";
    layout(1); // variant 1 is still held
    callList();
    EXPECT_EQ(interp::testing::displayListCacheHits(), hits + 1);
    layout(0); // variant 0 was replaced by the fifth layout
    callList();
    EXPECT_EQ(interp::testing::displayListCacheHits(), hits + 1);
    layout(2); // still held in variant 2
    callList();
    EXPECT_EQ(interp::testing::displayListCacheHits(), hits + 2);
    // A list changed in its middle is not the list the cache parsed.
    hostp(0x80300000)[128] = 0x48;
    callList();
    EXPECT_EQ(interp::testing::displayListCacheHits(), hits + 2);
}

TEST(LiveSnapshots, RaceHitsBeyondFortyInAPeriodAreCountedButNotReported) {
    freshLive();
    interp::testing::queueLiveRange(0x200000, 0x200100, fifo::processed_position() + 1);
    const std::string out = gxgame::printed([] {
        for (int i = 0; i < 45; i++) EXPECT_EQ(findVtxRace(0x80200000 + 4 * i, 4), i < 40) << i;
        EXPECT_FALSE(findVtxRace(0x80200100, 4)) << "past the range";
    });
    size_t lines = 0;
    for (size_t at = out.find("[vtxrace]"); at != std::string::npos; at = out.find("[vtxrace]", at + 1)) lines++;
    EXPECT_EQ(lines, 40u);
    EXPECT_EQ(liveSnapshotStats().raceHitsTotal, 45u);
}

} // namespace
} // namespace interptest
