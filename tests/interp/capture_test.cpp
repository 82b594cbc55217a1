// Tapes and frame capture: the size limit, tape numbers, the present queue, the display-copy search,
// paused captures, joining threads and the text that places a malformed command in a replayed tape.
#include "interp/interp_env.h"

#include <gmock/gmock.h>

#include <thread>

namespace interptest {
namespace {

using ::testing::ElementsAre;

// n bytes (a multiple of 4) of no-op commands into the recording.
void writeZeros(u32 n) {
    for (u32 i = 0; i < n / 4; i++) easel_gx_write_u32(0);
}

std::vector<u64> numbers(const std::deque<TapeRef>& tapes) {
    std::vector<u64> out;
    for (const TapeRef& t : tapes) out.push_back(t->number);
    return out;
}

TEST(Capture, FramesAtTheSizeLimitAreDroppedOnceAndTakeNoNumber) {
    freshCapture();
    ASSERT_EQ(captureFrame([] { writeZeros(64); })->number, 1u);
    const std::string out = gxgame::printed([] {
        EXPECT_EQ(captureFrame([] { writeZeros(0x4000000 - 4096); }), nullptr);
        EXPECT_EQ(captureFrame([] { writeZeros(0x4000000 - 4096); }), nullptr);
    });
    EXPECT_EQ(out, "[interp] frame larger than 64 MiB; dropped\n");
    const TapeRef kept = captureFrame([] { writeZeros(0x4000000 - 4128); });
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->number, 2u);
    EXPECT_EQ(kept->bytes.size(), 0x4000000u - 4128);
}

TEST(Capture, UnreadTapesBeyondEightAreRetired) {
    freshCapture();
    for (int i = 0; i < 20; i++) captureFrame([] {});
    std::lock_guard<std::mutex> lock(publishMutex());
    const PublishedTapes& p = publishedTapes();
    EXPECT_EQ(p.newestTape->number, 20u);
    EXPECT_EQ(p.previousTape->number, 19u);
    EXPECT_THAT(numbers(p.presentQueue), ElementsAre(13, 14, 15, 16, 17, 18, 19, 20));
    // Each publish retires the previous tape, trims to six, then takes the queue's overflow: seven
    // until the next trim.
    EXPECT_THAT(numbers(p.retiredTapes), ElementsAre(9, 16, 10, 17, 11, 18, 12));
}

TEST(Capture, TheDisplayCopyValueIsLookedForWithin64Bytes) {
    struct Case {
        const char* name;
        u32 before;  // bytes between the noted offset and the value
        u32 after;   // bytes written after the value (the frame ends there, padded to 32)
        u32 found;   // displayCopyOffset expected
    };
    constexpr u64 kValue = 0x0123456789ABCDEFull;
    const Case cases[] = {
        {"56 bytes on", 56, 0, 4 + 56},
        {"57 bytes on", 57, 0, kNone},
        {"cut by the frame end", 53, 0, kNone},
    };
    for (const Case& k : cases) {
        freshCapture();
        const TapeRef t = captureFrame([&] {
            easel_gx_write_u32(0);
            markDisplayCopy(tapeOffset(), kValue, 7);
            for (u32 i = 0; i < k.before; i++) easel_gx_write_u8(0xEE);
            if (k.before == 53) return; // the frame ends 60 bytes after the offset: the value would not fit
            easel_gx_write_u64(kValue);
        });
        EXPECT_EQ(t->displayCopyOffset, k.found) << k.name;
        EXPECT_EQ(t->displayCopyFrame, k.found == kNone ? 0u : 7u) << k.name;
    }
}

TEST(Capture, APausedCaptureHasNoOffsetAndResumesAfterThePadding) {
    freshCapture();
    startFrameCapture();
    writeZeros(4);
    easel_gx_write_u8(0x61);
    EXPECT_EQ(tapeOffset(), 5u);
    pauseCapture();
    EXPECT_EQ(tapeOffset(), kNone);
    EXPECT_FALSE(isCapturing());
    resumeCapture();
    EXPECT_EQ(tapeOffset(), 32u) << "the closed segment was padded to 32 bytes";
    easel_gx_write_u8(0x48);
    finishFrameCapture(0);
    const TapeRef t = newestTape();
    ASSERT_EQ(t->bytes.size(), 64u);
    EXPECT_EQ(t->bytes[4], 0x61);
    EXPECT_EQ(t->bytes[5], 0);
    EXPECT_EQ(t->bytes[32], 0x48);
}

TEST(Capture, AFaultIsPlacedInTheLaterOfTwoPresentedStreams) {
    freshCapture();
    PresentedRing& ring = presentedRing();
    auto calls = std::make_shared<std::vector<GxCallMark>>(
        std::vector<GxCallMark>{{0, 0x80001000}, {8, 0x80001010}, {12, 0x80001020}, {15, 0x80001030}, {40, 0x80001040}});
    {
        std::lock_guard<std::mutex> lock(ring.mu);
        ring.entries[0] = {1000, 100, 8, 6, nullptr};
        ring.entries[1] = {980, 100, 9, 7, calls};
        ring.counter = 2;
    }
    EXPECT_EQ(describeFifoFault(1020),
              "in the replay of game frame 7 (tape 9) at offset 40 of 100; GX calls before it (bytes before the bad one): "
              "-0 B: 80001040; -25 B: 80001030; -28 B: 80001020; -32 B: 80001010");
    EXPECT_EQ(describeFifoFault(979), "");
    EXPECT_EQ(describeFifoFault(1099), "in the replay of game frame 6 (tape 8) at offset 99 of 100");
}

TEST(Capture, OtherThreadsJoinOncePerCaptureIntoTheTape) {
    freshCapture();
    startFrameCapture();
    const std::string out = gxgame::printed([] {
        for (int i = 0; i < 10; i++) {
            std::thread([] {
                call("GXSetTevOp", {0, 4});
                call("GXSetTevOp", {0, 4});
            }).join();
        }
    });
    finishFrameCapture(0);
    size_t joins = 0;
    for (size_t at = out.find("joins the frame capture"); at != std::string::npos; at = out.find("joins", at + 1)) joins++;
    EXPECT_EQ(joins, 8u) << out;
    const TapeRef t = newestTape();
    // Each thread's calls landed in the tape: the GX call index holds all twenty.
    EXPECT_EQ(t->gxCalls->size(), 20u);
    EXPECT_GT(t->bytes.size(), 20u);
}

} // namespace
} // namespace interptest
