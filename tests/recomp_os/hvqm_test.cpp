// The movie player hooks: the readiness hold until the first picture, and the picture-change log.
#include "os_env.h"

#include "recomp/audio/audio_log.h"
#include "recomp/core/guest_calls.h"
#include "support/captured_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostest {
namespace {

using namespace recomp;
using namespace osguest;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class Movie : public ::testing::Test {
protected:
    void SetUp() override { setUpGuest(); }
    static u32 run(u32 fn) {
        Ctx c;
        c.r[3] = 0x5555;
        callGuest(c, fn);
        return c.r[3];
    }
    static u32 picture(u32 p) {
        wr32(kPictureVar, p);
        return run(kGetPictureFn);
    }
    static int readyBodies() {
        int n = 0;
        for (u32 v : eventValues()) n += v == kCheckReadyMark;
        return n;
    }
};

TEST_F(Movie, ReadinessWaitsForTheFirstPicture) {
    recomp::testing::setAudioLog(false);
    EXPECT_EQ(run(kCheckReadyFn), 1u); // no movie: the body decides
    EXPECT_EQ(readyBodies(), 1);
    run(kHvqmInitFn);
    EXPECT_EQ(run(kCheckReadyFn), 0u); // held back; the body does not run
    EXPECT_EQ(readyBodies(), 1);
    EXPECT_EQ(picture(0x81000000), 0x81000000u); // the body's result is left in place
    EXPECT_EQ(run(kCheckReadyFn), 1u);
    EXPECT_EQ(readyBodies(), 2);

    // Stopped before its first picture: a later check runs the body again.
    run(kHvqmInitFn);
    run(kForceStopFn);
    EXPECT_EQ(run(kCheckReadyFn), 1u);
    EXPECT_EQ(readyBodies(), 3);
    EXPECT_THAT(eventValues(), ElementsAre(kCheckReadyMark, kHvqmInitMark, kCheckReadyMark, kHvqmInitMark,
                                           kForceStopMark, kCheckReadyMark));
}

TEST_F(Movie, PictureChangesAreCountedOnlyWithTheAudioLog) {
    recomp::testing::setAudioLog(false);
    tktest::captureStdout();
    run(kHvqmInitFn);
    for (u32 i = 1; i <= 400; i++) picture(0x81000000 + i * 0x100);
    run(kForceStopFn);
    EXPECT_TRUE(linesWith(tktest::capturedStdout(), "[hvqm]").empty());

    recomp::testing::setAudioLog(true);
    tktest::captureStdout();
    run(kHvqmInitFn);
    for (u32 i = 1; i <= 450; i++) {
        picture(0x81000000 + i * 0x100);
        picture(0x81000000 + i * 0x100); // the same picture again: not a change
        picture(0);                      // no picture: not counted, and the last stays
    }
    run(kForceStopFn);
    std::vector<std::string> lines = linesWith(tktest::capturedStdout(), "[hvqm]");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], MatchesRegex("\\[hvqm\\] 300 picture changes in [0-9]+\\.[0-9][0-9] s \\([0-9.]+/s\\)"));
    EXPECT_THAT(lines[1],
                MatchesRegex("\\[hvqm\\] 450 picture changes in [0-9]+\\.[0-9][0-9] s \\([0-9.]+/s\\), stopped"));
}

} // namespace
} // namespace ostest
