// The GPU profiler's statistics from synthetic timestamps: the period switch, group names, nesting,
// the frame span and its fallback, broken timestamps, and the report's text.
#include "easel/device/gpu_prof.h"

#include <gtest/gtest.h>

#include <vector>

namespace prof = easel::webgpu::gpu_prof;
using prof::detail::Record;
using prof::detail::RecordKind;
using prof::detail::Stats;

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// One frame's records and timestamps, built zone by zone.
struct Frame {
  std::vector<Record> records;
  std::vector<uint64_t> t = std::vector<uint64_t>(prof::kQueryCount, 0);
  uint32_t next = 0;

  // A pass from `begin` to `end` ns (both records at once, as the profiler appends them).
  Frame& pass(const char* label, uint64_t begin, uint64_t end) {
    const uint32_t k = next++;
    records.push_back({label, 2 * k, RecordKind::PassBegin});
    records.push_back({nullptr, 2 * k + 1, RecordKind::End});
    t[2 * k] = begin;
    t[2 * k + 1] = end;
    return *this;
  }
  // An encoder zone; `inside` adds what is recorded while it is open.
  template <typename F>
  Frame& zone(const char* label, uint64_t begin, uint64_t end, F inside) {
    const uint32_t k = next++;
    records.push_back({label, 2 * k, RecordKind::EncoderBegin});
    t[2 * k] = begin;
    inside(*this);
    records.push_back({nullptr, 2 * k + 1, RecordKind::End});
    t[2 * k + 1] = end;
    return *this;
  }
  Frame& frame_marks(uint64_t start, uint64_t end) {
    t[prof::kFrameStartQuery] = start;
    t[prof::kFrameEndQuery] = end;
    return *this;
  }
};

} // namespace

TEST(GpuProfStats, PeriodFromTheEnvironmentText) {
  struct Case {
    const char* text;
    double period;
  } const cases[] = {{nullptr, 0.0}, {"2.5", 2.5}, {"0", 5.0}, {"-3", 5.0}, {"often", 5.0}, {"", 5.0}};
  for (const Case& c : cases) EXPECT_EQ(prof::detail::parse_period(c.text), c.period) << (c.text ? c.text : "unset");
}

TEST(GpuProfStats, GroupNames) {
  struct Case {
    const char* label;
    const char* group;
  } const cases[] = {{"Render pass 12", "Render pass"}, {"PostFx 3", "PostFx"},  {"ImGui", "ImGui"},
                     {"EFB 1 ", "EFB 1"},                {"Pass  7", "Pass"},     {"42", ""},
                     {"Depth peek", "Depth peek"}};
  for (const Case& c : cases) EXPECT_EQ(prof::detail::group_name(c.label), c.group) << c.label;
}

TEST(GpuProfStats, GroupsNestingSpanAndReport) {
  Stats stats(1.0);
  const int64_t t0 = 100 * kSecond;
  // The first frame read back only opens the window.
  Frame first;
  first.pass("Render pass 1", 1000, 2000);
  EXPECT_EQ(stats.consume(first.records, first.t.data(), true, t0), "");
  EXPECT_EQ(stats.frames(), 0u);
  EXPECT_EQ(stats.window_start(), t0);

  // Three numbered render passes, a zone with a pass nested inside, and the present blit.
  auto frame = [](uint64_t base) {
    Frame f;
    f.pass("Render pass 1", base + 0, base + 1'000'000)
        .pass("Render pass 2", base + 1'000'000, base + 3'000'000)
        .pass("Render pass 3", base + 3'000'000, base + 4'000'000)
        .zone("EFB blend6 copy", base + 4'000'000, base + 6'200'000,
              [&](Frame& in) { in.pass("Depth peek", base + 4'500'000, base + 5'000'000); })
        .pass("Present blit", base + 6'200'000, base + 6'700'000)
        .frame_marks(base - 500'000, base + 7'000'000);
    return f;
  };
  const Frame a = frame(10 * kSecond), b = frame(11 * kSecond);
  EXPECT_EQ(stats.consume(a.records, a.t.data(), true, t0 + kSecond / 2), "");
  const std::string report = stats.consume(b.records, b.t.data(), true, t0 + kSecond);
  ASSERT_FALSE(report.empty()) << "a full period has elapsed";

  // Busy time counts top-level zones and passes only (6.7 ms), the span runs from the first to the
  // last timestamp of the records (6.7 ms: the frame marks are only a fallback).
  EXPECT_EQ(report.substr(0, report.find('\n')),
            "GPU profile: 2 frames in 1.0 s (2.0 fps), busy 6.700 ms/frame (= 1% of wall time), span 6.700 ms/frame");
  EXPECT_NE(report.find("\n  Render pass                          4.000 ms  x3.0"), std::string::npos) << report;
  EXPECT_NE(report.find("\n  EFB blend6 copy                      2.200 ms  x1.0"), std::string::npos) << report;
  EXPECT_NE(report.find("\n  Depth peek                           0.500 ms  x1.0"), std::string::npos) << report;
  // Groups largest first; then the top passes on one line.
  EXPECT_LT(report.find("Render pass   "), report.find("EFB blend6 copy   "));
  EXPECT_NE(report.find("\n  top passes:  EFB blend6 copy 2.200  Render pass 2 2.000"), std::string::npos)
      << report;
  EXPECT_NE(report.find("  Render pass 1 1.000"), std::string::npos);
  EXPECT_NE(report.find("  Render pass 3 1.000"), std::string::npos);
  // The window starts again at the report's time.
  EXPECT_EQ(stats.frames(), 0u);
  EXPECT_TRUE(stats.groups().empty());
  EXPECT_EQ(stats.window_start(), t0 + kSecond);
}

TEST(GpuProfStats, SpanFallbackAndBrokenTimestamps) {
  Stats stats(1000.0);
  Frame open;
  open.frame_marks(1, 2);
  stats.consume(open.records, open.t.data(), true, kSecond);

  // No timed pass: the frame marks give the span.
  Frame empty;
  empty.frame_marks(5'000, 9'000);
  stats.consume(empty.records, empty.t.data(), true, 2 * kSecond);
  EXPECT_EQ(stats.frames(), 1u);
  EXPECT_EQ(stats.span_ns(), 4'000.0);
  // Without encoder timestamps there is no fallback: the frame is dropped.
  stats.consume(empty.records, empty.t.data(), false, 2 * kSecond);
  EXPECT_EQ(stats.frames(), 1u);

  // Missing, reversed and over-long pairs are skipped; the frame still counts.
  Frame broken;
  broken.pass("missing", 0, 5'000)
      .pass("reversed", 9'000, 8'000)
      .pass("too long", 10'000, 10'000 + 6 * uint64_t{kSecond})
      .pass("fine", 20'000, 21'000);
  stats.consume(broken.records, broken.t.data(), true, 3 * kSecond);
  EXPECT_EQ(stats.frames(), 2u);
  ASSERT_EQ(stats.labels().size(), 1u);
  EXPECT_EQ(stats.labels().begin()->first, "fine");
  EXPECT_EQ(stats.busy_ns(), 1'000.0);
  EXPECT_EQ(stats.span_ns(), 4'000.0) << "a span over 5 s is not added";

  // An end without a begin is ignored.
  Frame stray;
  stray.records.push_back({nullptr, 1, RecordKind::End});
  stray.pass("after", 100, 400).frame_marks(50, 500);
  stats.consume(stray.records, stray.t.data(), true, 4 * kSecond);
  EXPECT_EQ(stats.labels().at("after").count, 1u);
  EXPECT_EQ(stats.report(4 * kSecond).substr(0, 24), "GPU profile: 3 frames in");
  EXPECT_EQ(Stats(1.0).report(kSecond), "") << "nothing counted, no report";
}
