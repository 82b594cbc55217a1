// The replay driver: which older tape is used, the submitted copy, the state-slot commands around
// it and the fault ring.
#include "interp_replay/replay_env.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace replaytest;

// One extension command with a byte argument: 0x50, the subcommand, the byte.
std::vector<u8> byteCommand(u16 sub, u8 value) { return {0x50, static_cast<u8>(sub >> 8), static_cast<u8>(sub), value}; }
constexpr u16 kSave = 0x0060, kRestore = 0x0061, kCopyMode = 0x0062;

struct Submitted {
    std::vector<u8> stream;
};

std::shared_ptr<Tape> patternTape(u64 number) {
    auto t = makeTape(number, 64);
    for (u32 i = 0; i < 64; i++) t->bytes[i] = static_cast<u8>(i * 7 + number);
    return t;
}

class ReplayDriver : public ::testing::Test {
protected:
    void SetUp() override { clearSavedSlots(); }
    StreamCapture cap;
    // The stream one replay writes.
    std::vector<u8> replayed(const Tape* a, Tape& b, float alpha, u64 tag = 0) {
        const u32 from = cap.mark();
        EXPECT_EQ(replay(a, b, alpha, tag), b.number);
        return cap.since(from);
    }
    static std::vector<u8> expected(std::vector<u8> restore, u8 mode, const std::vector<u8>& copy, u8 slot) {
        std::vector<u8> s = restore;
        for (u8 x : byteCommand(kCopyMode, mode)) s.push_back(x);
        s.insert(s.end(), copy.begin(), copy.end());
        for (u8 x : byteCommand(kSave, slot)) s.push_back(x);
        return s;
    }
};

// Without a usable older tape the copy is the newer tape's bytes, whatever alpha says.
TEST_F(ReplayDriver, WithoutAUsableOlderTapeTheCopyIsTheNewerTape) {
    auto older = patternTape(5), other = patternTape(4);
    struct Case {
        const char* name;
        const Tape* a;
        float alpha;
        bool cut;
    };
    const Case cases[] = {
        {"no older tape", nullptr, 0.5f, false},
        {"alpha 1", older.get(), 1.0f, false},
        {"not the previous", other.get(), 0.5f, false},
        {"camera cut", older.get(), 0.25f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearSavedSlots();
        auto b = patternTape(6);
        b->previous = older.get();
        b->cut = c.cut;
        // Make the older tape's words differ so any blending would show.
        const u32 cuts = replayStats().cutPresents;
        const std::vector<u8> copy(b->bytes.begin(), b->bytes.end());
        EXPECT_EQ(replayed(c.a, *b, c.alpha), expected({}, 0x80 | 2, copy, 2));
        EXPECT_EQ(replayStats().cutPresents - cuts, c.cut ? 1u : 0u);
    }
}

// A camera at (x, 0, 0) turned by degrees about the y axis, and a model at p seen through it.
Mtx34 cameraAt(float x, float degrees) {
    const float r = degrees * 3.14159265f / 180.0f, c = std::cos(r), s = std::sin(r);
    return Mtx34{{c, 0, s, -c * x, 0, 1, 0, 0, -s, 0, c, s * x}};
}
Mtx34 seen(const Mtx34& v, float x, float y, float z) {
    Mtx34 m = v;
    for (int r = 0; r < 3; r++) m[4 * r + 3] = v[4 * r] * x + v[4 * r + 1] * y + v[4 * r + 2] * z + v[4 * r + 3];
    return m;
}

// Both tapes hold two cameras that stay where they are; the older tape shows the first, the newer
// the second. A switch to a camera far from (or turned away from) the one shown before is a cut:
// the newer tape is shown as captured. A switch to a camera near it blends.
TEST_F(ReplayDriver, ASwitchToAnotherCameraFarFromTheLastIsShownAsCaptured) {
    struct Case {
        const char* name;
        float x, degrees;
        bool cut;
    };
    const Case cases[] = {{"2000 units away", 2000, 0, true}, {"turned 45 degrees", 0, 45, true},
                          {"100 units away, turned 10 degrees", 100, 10, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearSavedSlots();
        auto a = makeTape(20, 0), b = makeTape(21, 0);
        const Mtx34 first = cameraAt(0, 0), second = cameraAt(c.x, c.degrees);
        for (Tape* t : {a.get(), b.get()}) {
            for (const Mtx34* v : {&first, &second}) {
                TapeView view;
                std::copy(v->m, v->m + 12, view.m);
                t->views.push_back(view);
            }
            t->viewKeys = {0x51, 0x52};
            t->drawKeys = {1};
            t->drawPass = {0};
            // Models in front of each camera, one step further along x in the newer tape; the
            // camera shown gets the eight votes that make a main view.
            const bool newer = t == b.get();
            for (u16 view : {0, 1})
                for (u32 i = 0; i < ((view == 1) == newer ? 8u : 7u); i++) {
                    TapeValue v = positionValue(0x100 * (view + 1) + i);
                    v.view = view;
                    const Mtx34 m = seen(view ? second : first, 10.0f * i + (newer ? 2.0f : 0.0f), 0, -300);
                    addValue(*t, v, m.m, 12);
                }
        }
        allocateValueArrays(*a);
        a->mainView = 0;
        analyzeTape(*a, *b);
        ASSERT_EQ(b->mainView, 1);
        EXPECT_EQ(b->cut, c.cut);
        const std::vector<u8> captured(b->bytes.begin(), b->bytes.end());
        replayed(a.get(), *b, 0.5f);
        EXPECT_EQ(replayOutput() == captured, c.cut) << "the newer tape's words as captured";
    }
}

TEST_F(ReplayDriver, DisplayCopyTagIsWrittenMostSignificantByteFirst) {
    auto b = patternTape(9);
    b->displayCopyOffset = 16;
    std::vector<u8> copy(b->bytes.begin(), b->bytes.end());
    storeBe64(copy.data() + 16, 0x0102030405060708ull);
    EXPECT_EQ(replayed(nullptr, *b, 1.0f, 0x0102030405060708ull), expected({}, 0x80 | 1, copy, 1));
    // A tag with no recorded destination changes nothing.
    auto c = patternTape(10);
    const std::vector<u8> plain(c->bytes.begin(), c->bytes.end());
    EXPECT_EQ(replayed(nullptr, *c, 1.0f, 0xABCDull), expected(byteCommand(kRestore, 1), 0x80 | 2, plain, 2));
}

// Each replay of tape n starts from the state saved after the last replay of n - 1, while that
// slot still holds it; the copy-mode byte tells a tape's first replay from later ones.
TEST_F(ReplayDriver, StateSlotsChainConsecutiveTapes) {
    auto t5 = patternTape(5), t6 = patternTape(6), t7 = patternTape(7), t8 = patternTape(8);
    const std::vector<u8> c5(t5->bytes.begin(), t5->bytes.end()), c6(t6->bytes.begin(), t6->bytes.end()),
        c8(t8->bytes.begin(), t8->bytes.end());
    EXPECT_EQ(replayed(nullptr, *t5, 1.0f), expected({}, 0x80 | 1, c5, 1)) << "first replay after a reset";
    EXPECT_EQ(replayed(nullptr, *t6, 1.0f), expected(byteCommand(kRestore, 1), 0x80 | 2, c6, 2));
    EXPECT_EQ(replayed(nullptr, *t6, 1.0f), expected(byteCommand(kRestore, 1), 0xC0 | 2, c6, 2)) << "again";
    EXPECT_EQ(replayed(nullptr, *t8, 1.0f), expected({}, 0x80 | 0, c8, 0)) << "tape 7 never replayed";
    clearSavedSlots();
    EXPECT_EQ(replayed(nullptr, *t6, 1.0f), expected({}, 0xC0 | 2, c6, 2)) << "after a reset";
    (void)t7;
}

TEST_F(ReplayDriver, SeventeenthReplayOverwritesTheFirstRingEntry) {
    PresentedRing& ring = presentedRing();
    std::vector<std::shared_ptr<Tape>> tapes;
    for (u64 n = 1; n <= 17; n++) tapes.push_back(patternTape(100 + n));
    std::weak_ptr<std::vector<GxCallMark>> first = tapes[0]->gxCalls;
    const u32 start = ring.counter;
    for (auto& t : tapes) {
        t->gameFrame = static_cast<u32>(t->number * 2);
        const u64 before = fifo::stream_position();
        replay(nullptr, *t, 1.0f, 0);
        const PresentedStream& e = ring.entries[(ring.counter - 1) % kPresentedStreams];
        EXPECT_EQ(e.tapeNumber, t->number);
        EXPECT_EQ(e.gameFrame, t->number * 2);
        EXPECT_EQ(e.size, 64u);
        EXPECT_GT(e.position, before) << "the copy follows the state commands";
        if (t != tapes[0]) t->gxCalls.reset();
    }
    EXPECT_EQ(ring.counter - start, 17u);
    tapes[0]->gxCalls.reset();
    // The entry that held tape 101 now holds tape 117: nothing keeps 101's call index alive.
    EXPECT_EQ(ring.entries[start % kPresentedStreams].tapeNumber, 117u);
    EXPECT_TRUE(first.expired());
    // A fault inside the last copy is placed in it.
    const PresentedStream& last = ring.entries[(ring.counter - 1) % kPresentedStreams];
    EXPECT_NE(describeFifoFault(last.position + 3).find("(tape 117) at offset 3 of 64"), std::string::npos);
}

} // namespace
