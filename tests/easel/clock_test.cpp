// The scaled clock under an injected real-time source.
#include "easel/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Steps a hand-set real time and checks what the scaled clock makes of it, so no test depends on
// how long it really takes. The fixture installs the source before each test, which starts the
// clock at zero, and takes it out afterwards.
int64_t g_real = 0;
void fake_source(int64_t* out) { *out = g_real; }
constexpr int64_t kSec = 1'000'000'000;

class ClockTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Far from zero, so a clock that passed real time through unchanged would fail the checks.
    g_real = 1000 * kSec;
    easel::clock::set_source(fake_source);
  }
  void TearDown() override { easel::clock::set_source(nullptr); }
};

} // namespace

TEST_F(ClockTest, ScaleChangesDoNotJump) {
  easel::clock::set_scale(2.0f);
  g_real += kSec;
  EXPECT_EQ(easel::clock::now(), 2 * kSec);
  easel::clock::set_scale(0.5f);
  EXPECT_EQ(easel::clock::now(), 2 * kSec);
  g_real += 2 * kSec;
  // Two seconds so far, plus two real seconds at half speed: 2 + 2 * 0.5 = 3.
  EXPECT_EQ(easel::clock::now(), 3 * kSec);
}

TEST_F(ClockTest, ScaleClampsAndIgnoresBadValues) {
  struct Case {
    float in;
    float stored;
  };
  // Order matters: 100 is clamped to 16, and the three bad values after it must leave that 16 in
  // place.
  const Case cases[] = {
      {100.0f, 16.0f},
      {-1.0f, 16.0f},
      {std::numeric_limits<float>::infinity(), 16.0f},
      {std::nanf(""), 16.0f},
      {0.25f, 0.25f},
      {-0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    easel::clock::set_scale(c.in);
    EXPECT_EQ(easel::clock::get_scale(), c.stored) << c.in;
  }
}

TEST_F(ClockTest, ZeroScaleFreezesThenResumes) {
  g_real += kSec;
  easel::clock::set_scale(0.0f);
  g_real += 5 * kSec;
  EXPECT_EQ(easel::clock::now(), kSec);
  easel::clock::set_scale(1.0f);
  g_real += kSec;
  // One second before the freeze and one after it; the five in between are lost.
  EXPECT_EQ(easel::clock::now(), 2 * kSec);
}

TEST_F(ClockTest, PauseBitsStackAndResumeFromStopValue) {
  using namespace easel::clock;
  g_real += kSec;
  set_pause_bit(kPauseFocusLost, true);
  g_real += kSec;
  set_pause_bit(kPauseHidden, true);
  // The second reason is set before the first is cleared, so the clock never runs in between.
  set_pause_bit(kPauseFocusLost, false);
  g_real += kSec;
  EXPECT_EQ(now(), kSec) << "still stopped by the second reason";
  set_pause_bit(kPauseFocusLost, false); // not set: nothing happens
  set_pause_bit(kPauseHidden, false);
  EXPECT_EQ(now(), kSec);
  g_real += kSec;
  EXPECT_EQ(now(), 2 * kSec);

  // Setting a bit already set must not rebase (which would lose nothing here, but the stop value must hold).
  set_pause_bit(kPauseHidden, true);
  g_real += kSec;
  set_pause_bit(kPauseHidden, true);
  // Stopped at 2, with one real second passed since; setting the bit again must not let that
  // second in.
  EXPECT_EQ(now(), 2 * kSec);
}

TEST_F(ClockTest, ResetAndSourceRestart) {
  easel::clock::set_scale(4.0f);
  g_real += kSec;
  easel::clock::set_pause_bit(easel::clock::kPauseHidden, true);
  // Called while paused and at four times speed, so both must be undone along with the elapsed
  // time.
  easel::clock::reset();
  EXPECT_EQ(easel::clock::now(), 0);
  EXPECT_EQ(easel::clock::get_scale(), 1.0f);
  g_real += kSec;
  EXPECT_EQ(easel::clock::now(), kSec) << "no pause reason after reset";
  int64_t r = 0;
  easel::clock::real_now(&r);
  // Real time comes straight from the source and is not restarted by the reset.
  EXPECT_EQ(r, g_real);
}
