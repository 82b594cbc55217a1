// The judder judge's pipeline: the marked stream, which presents are judged, the tapes copied for
// the judge thread, and samples of a slot that comes round again.
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/judge.h"

#include "easel/gx/draw_decode.h"
#include "support/temp_dir.h"

#include "recomp/interp/replay_switches.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace recomp;
using namespace recomp::interp;

std::vector<u8> bytes(size_t n) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<u8>(i);
    return v;
}

u32 markerAt(const std::vector<u8>& s, size_t at) {
    EXPECT_EQ(s[at], 0x50);
    EXPECT_EQ(s[at + 1], 0x00);
    EXPECT_EQ(s[at + 2], 0x68);
    return u32{s[at + 3]} << 24 | u32{s[at + 4]} << 16 | u32{s[at + 5]} << 8 | s[at + 6];
}

TEST(JudgeMarkers, EachDrawSpanIsFramedByItsMarkerAndANoneMarker) {
    Tape b;
    b.drawSpans = {{10, 50}, {50, 90}};
    const std::vector<u8> in = bytes(100);
    std::vector<u8> out;
    markStream(b, 7, in, out);
    ASSERT_EQ(out.size(), in.size() + 28);
    // 10 bytes, draw 0, 40 bytes, none, draw 1, 40 bytes, none, 10 bytes.
    EXPECT_EQ(markerAt(out, 10), 7u << 20 | 0);
    EXPECT_EQ(markerAt(out, 57), 7u << 20 | 0xFFFFF);
    EXPECT_EQ(markerAt(out, 64), 7u << 20 | 1);
    EXPECT_EQ(markerAt(out, 111), 7u << 20 | 0xFFFFF);
    EXPECT_EQ(out[17], 10);
    EXPECT_EQ(out[71], 50);
    EXPECT_EQ(out[118], 90);
    EXPECT_EQ(out.back(), 99);
}

TEST(JudgeMarkers, UnusableSpansGetNoMarkers) {
    const struct {
        const char* name;
        DrawSpan span;
    } cases[] = {
        {"end past the stream", {10, 101}},
        {"end not after start", {50, 50}},
        {"start not recorded", {kNone, 20}},
        {"end not recorded", {20, kNone}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tape b;
        b.drawSpans = {c.span};
        std::vector<u8> out;
        markStream(b, 1, bytes(100), out);
        EXPECT_EQ(out, bytes(100));
    }
}

// The judge with the judder log open, markers recorded, and the passes run by the test.
struct JudgeRig {
    tktest::TempDir dir{"tk-judge"};
    std::vector<u32> written;
    std::vector<size_t> judged;
    explicit JudgeRig(bool logOpen) {
        if (logOpen) setenv("TK_JUDDER_LOG", (dir / "judder.txt").c_str(), 1);
        else unsetenv("TK_JUDDER_LOG");
        interp::testing::rereadCaptureSwitches();
        interp::testing::resetJudge();
        JudgeServices& s = judgeServices();
        s.writeMarker = [this](u32 m) { written.push_back(m); };
        s.installCallback = [](void (*)(const easel::gx::DrawVertexInfo*)) {};
        s.startThread = false;
        s.judgeJudder = [this](const JudgeFrame&, const std::vector<JudgeSample>& v) { judged.push_back(v.size()); };
    }
    ~JudgeRig() {
        unsetenv("TK_JUDDER_LOG");
        interp::testing::rereadCaptureSwitches();
    }
};

void sample(u32 marker) {
    easel::gx::DrawVertexInfo info{};
    info.tag = marker;
    info.firstPositionValid = 1;
    collectJudgeRecord(info);
}

TEST(JudgePipeline, WithoutTheJudderLogNothingIsMarked) {
    JudgeRig r(false);
    auto a = std::make_shared<Tape>(), b = std::make_shared<Tape>();
    b->drawSpans = {{0, 4}};
    std::vector<u8> out = bytes(8);
    for (int i = 0; i < 6; i++) startJudge(a.get(), *b, 0.5f, out);
    EXPECT_TRUE(r.written.empty());
    EXPECT_EQ(out, bytes(8));
    EXPECT_FALSE(interp::testing::judgeThreadStarted());
}

TEST(JudgePipeline, EveryThirdBlendedPresentIsQueuedAndMarked) {
    JudgeRig r(true);
    auto a = std::make_shared<Tape>(), b = std::make_shared<Tape>();
    b->drawSpans = {{0, 4}};
    std::vector<u8> out = bytes(8);
    startJudge(nullptr, *b, 0.5f, out); // unblended
    startJudge(a.get(), *b, 1.0f, out);  // at alpha 1
    startJudge(a.get(), *b, 0.5f, out);
    startJudge(a.get(), *b, 0.5f, out);
    EXPECT_EQ(r.written, (std::vector<u32>{0xFFFFF, 1u << 20 | 0xFFFFF, 2u << 20 | 0xFFFFF, 3u << 20 | 0xFFFFF}));
    EXPECT_EQ(interp::testing::queuedJudgeFrames(), 0u);
    startJudge(a.get(), *b, 0.5f, out);
    EXPECT_EQ(r.written.size(), 4u); // no FIFO marker ahead of a marked stream
    EXPECT_EQ(interp::testing::queuedJudgeFrames(), 1u);
    EXPECT_EQ(out.size(), 8u + 14u);
    EXPECT_EQ(markerAt(out, 0), 4u << 20 | 0);
}

// How often the judge takes a blended present comes from the replay's switch record: every third
// by default, every one while the present test path is on, and every N-th with TK_JUDDER_EVERY.
TEST(JudgePipeline, TheShareOfBlendedPresentsJudgedFollowsTheSwitches) {
    struct Case {
        const char* name;
        const char* every;
        const char* test;
        size_t queued; // of six blended presents
    };
    const Case cases[] = {
        {"default", nullptr, nullptr, 2},
        {"TK_JUDDER_EVERY=2", "2", nullptr, 3},
        {"TK_JUDDER_EVERY=0 counts as 1", "0", nullptr, 6},
        {"the present test path", nullptr, "4", 6},
        {"TK_INTERP_TEST=0 is off", nullptr, "0", 2},
        {"TK_JUDDER_EVERY over the test path's default", "3", "1", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [name, value] : {std::pair{"TK_JUDDER_EVERY", c.every}, std::pair{"TK_INTERP_TEST", c.test}}) {
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        }
        interp::testing::rereadReplaySwitches();
        JudgeRig r(true);
        auto a = std::make_shared<Tape>(), b = std::make_shared<Tape>();
        b->drawSpans = {{0, 4}};
        for (int i = 0; i < 6; i++) {
            std::vector<u8> out = bytes(8);
            startJudge(a.get(), *b, 0.5f, out);
        }
        EXPECT_EQ(interp::testing::queuedJudgeFrames(), c.queued);
    }
    unsetenv("TK_JUDDER_EVERY");
    unsetenv("TK_INTERP_TEST");
    interp::testing::rereadReplaySwitches();
}

TEST(JudgePipeline, TheJudgeReadsCopiesOfTheTapesAndNotTheTapesThemselves) {
    JudgeRig r(true);
    auto a = std::make_shared<Tape>(), b = std::make_shared<Tape>();
    b->number = 2;
    b->previous = a.get();
    a->number = 1;
    b->drawSpans = {{0, 4}};
    b->drawKeys = {11};
    b->viewPartner = {0};
    std::vector<u8> out = bytes(8);
    std::shared_ptr<const JudgeTape> seen;
    judgeServices().judgeJudder = [&](const JudgeFrame& f, const std::vector<JudgeSample>&) { seen = f.newer; };
    for (int i = 0; i < 6; i++) {
        out = bytes(8);
        startJudge(a.get(), *b, 0.5f, out);
        attachJudgeTapes(a, b);
    }
    sample(2u << 20 | 0);
    sample(5u << 20 | 0); // the next judged present's batch lets the first be judged
    // The presenter's next replay writes into the tape while the judge works.
    b->viewPartner[0] = -1;
    judgePass();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->viewPartner[0], 0);
    EXPECT_EQ(seen->previousNumber, 1u);
    EXPECT_EQ(seen->draws, 1u);
}

TEST(JudgePipeline, SamplesOfASlotThatCameRoundAgainAreNotJudgedWithTheNewPresent) {
    JudgeRig r(true);
    auto a = std::make_shared<Tape>(), b = std::make_shared<Tape>();
    b->drawSpans = {{0, 4}};
    std::vector<u8> out;
    auto presentOnce = [&] {
        out = bytes(8);
        startJudge(a.get(), *b, 0.5f, out);
        attachJudgeTapes(a, b);
    };
    for (int i = 0; i < 3; i++) presentOnce(); // the third (slot 2) is judged
    sample(2u << 20);
    for (int i = 0; i < 3; i++) presentOnce(); // slot 5
    sample(5u << 20);
    judgePass();
    ASSERT_EQ(r.judged, std::vector<size_t>{1});
    sample(2u << 20); // late: its present was judged already
    // Presents up to the next judged one in slot 2 (sequence 12290), passes in between.
    for (int s = 6; s <= 12290; s++) {
        presentOnce();
        if (s % 64 == 0) judgePass();
    }
    sample(2u << 20);
    for (int i = 0; i < 3; i++) presentOnce(); // the next judged one, in slot 5
    sample(5u << 20);
    r.judged.clear();
    judgePass();
    EXPECT_EQ(r.judged, std::vector<size_t>{1});
}

} // namespace
