// Log channels: threshold before formatting, the sink's line shape, fatal aborts.
#include "easel/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Raised by the formatter for Counted below and zeroed by SetUp and before each threshold case, so
// after one report it reads 0 or 1.
int g_formatted = 0;

// Counts how often it is formatted, to prove filtered reports never format.
struct Counted {};

struct Captured {
  EaselLogLevel level;
  std::string module;
  std::string text;
  uint32_t len;
  bool nul_terminated;
};
std::vector<Captured> g_captured;

// The string is built from len, so a zero byte inside the message survives. Reading message[len]
// looks one past the counted text, which is valid only because a callback is handed a terminated
// buffer.
void capture(EaselLogLevel level, const char* module, const char* message, uint32_t len) {
  g_captured.push_back({level, module, std::string(message, len), len, message[len] == '\0'});
}

class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The config is shared by the whole process, so it is saved before capture is installed and
    // put back in TearDown; otherwise later tests would report into g_captured.
    saved_ = easel::log_config();
    g_captured.clear();
    g_formatted = 0;
    easel::set_log_config({capture, 0});
  }
  void TearDown() override { easel::set_log_config(saved_); }
  easel::LogConfig saved_;
};

} // namespace

// A specialization has to stand in a namespace that encloses fmt's template, so the unnamed
// namespace is closed first. Deriving from the string_view formatter supplies parse().
template <>
struct fmt::formatter<Counted> : fmt::formatter<fmt::string_view> {
  template <typename Ctx>
  auto format(Counted, Ctx& ctx) const {
    ++g_formatted;
    return fmt::formatter<fmt::string_view>::format("counted", ctx);
  }
};

constexpr easel::LogModule Log{"easel::test"};

TEST_F(LogTest, ThresholdDropsBeforeFormatting) {
  struct Case {
    int32_t threshold;
    EaselLogLevel level;
    bool passes;
  };
  // A level passes when it is at or above the threshold: at 2 a warning passes and info does not,
  // and 5 drops even fatal.
  const Case cases[] = {
      {2, EASEL_LOG_DEBUG, false}, {2, EASEL_LOG_INFO, false}, {2, EASEL_LOG_WARNING, true},
      {2, EASEL_LOG_FATAL, true},  {-1, EASEL_LOG_DEBUG, true}, {5, EASEL_LOG_FATAL, false},
  };
  for (const Case& c : cases) {
    g_captured.clear();
    g_formatted = 0;
    easel::set_log_level(c.threshold);
    // Reporting at fatal level returns like any other report; the abort belongs to fatal().
    Log.report(c.level, "value {}", Counted{});
    EXPECT_EQ(g_formatted, c.passes ? 1 : 0) << "threshold " << c.threshold << " level " << c.level;
    ASSERT_EQ(g_captured.size(), c.passes ? 1u : 0u);
    if (c.passes) {
      EXPECT_EQ(g_captured[0].text, "value counted");
      EXPECT_EQ(g_captured[0].module, "easel::test");
      EXPECT_EQ(g_captured[0].level, c.level);
    }
  }
}

TEST_F(LogTest, CallbackGetsTerminatedTextAndLength) {
  Log.report(EASEL_LOG_INFO, "");
  // The explicit length 2 keeps the leading zero byte, which would otherwise end the string at
  // once; with a and b around it the text is 4 bytes.
  Log.report(EASEL_LOG_INFO, "a{}b", std::string("\0x", 2));
  const easel::LogModule unnamed{nullptr};
  // A null module must reach the callback as an empty string. The width 8 pads the seven letters
  // of warning with one space, and the precision 3 cuts the unknown that level 9 prints as.
  unnamed.report(EASEL_LOG_ERROR, "level {:>8}|{:.3}", EASEL_LOG_WARNING, static_cast<EaselLogLevel>(9));
  ASSERT_EQ(g_captured.size(), 3u);
  EXPECT_EQ(g_captured[0].len, 0u);
  EXPECT_TRUE(g_captured[0].nul_terminated);
  EXPECT_EQ(g_captured[1].len, 4u);
  EXPECT_EQ(g_captured[1].text, std::string("a\0xb", 4));
  EXPECT_TRUE(g_captured[1].nul_terminated);
  EXPECT_EQ(g_captured[2].module, "");
  EXPECT_EQ(g_captured[2].text, "level  warning|unk");
}

TEST_F(LogTest, StderrLineWithoutCallback) {
  easel::set_log_config({nullptr, easel::log_config().level});
  struct Case {
    EaselLogLevel level;
    const char* module;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {EASEL_LOG_WARNING, "easel::gpu", "lost", "[warning] [easel::gpu] lost\n"},
      {static_cast<EaselLogLevel>(-3), nullptr, "", "[unknown] [] \n"},
      {EASEL_LOG_FATAL, "easel", "x", "[fatal] [easel] x\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // Calling the sink directly skips the threshold and the formatting, leaving just the line's
    // shape.
    easel::log_sink(c.level, c.module, c.text, static_cast<uint32_t>(std::strlen(c.text)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
  }
}

TEST_F(LogTest, FatalAbortsEvenWhenFiltered) {
  easel::set_log_config({nullptr, 5});
  // The death test matches the child's stderr: threshold 5 drops the message, so it must be empty
  // though the process still dies. The callback is null so that an unfiltered line would show
  // there.
  EXPECT_DEATH(Log.fatal("gone {}", 1), "^$");
  easel::set_log_config({nullptr, 0});
  EXPECT_DEATH(Log.fatal("gone {}", 2), "\\[fatal\\] \\[easel::test\\] gone 2");
}
