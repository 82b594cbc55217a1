// The CRT filter's CPU side: presets and signal defaults, the uniform block, the kernels, the pass
// lists and when they are handed over, and the TK_CRT, TK_CRT_CYCLE and TK_CRT_FIELD switches.
#include "port/crt/crt_filter.h"
#include "port/settings/settings.h"

#include "easel/frame/postfx.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace postfx = easel::postfx;
using port::Crt;
using port::CrtSettings;

namespace {

int64_t g_now = 0;
int64_t test_clock() { return g_now; }

// Each test starts from the default settings, no switches and a fresh driver on the hand clock.
class CrtTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* v : {"TK_CRT", "TK_CRT_CYCLE", "TK_CRT_FIELD"}) unsetenv(v);
    port::clearSettingOverrides();
    port::settings() = port::Settings{};
    port::setDisplayCopyReader(nullptr);
    g_now = 5'000'000'000;
    port::detail::resetForTest(test_clock);
    postfx::set_chain(nullptr, nullptr, 0);
  }
};

// settings.ini as a save would write it now.
std::string saved_settings() {
  std::ostringstream out;
  port::writeSettings(out);
  return out.str();
}

double tap_sum(const float k[36]) { return std::accumulate(k, k + 33, 0.0); }

std::vector<std::string> entry_points() { return postfx::detail::snapshot().entry_points; }

port::DisplayCopyState g_copy;
port::DisplayCopyState read_copy() { return g_copy; }

} // namespace

TEST_F(CrtTest, PresetsRewriteTheTubeAndKeepTheSignal) {
  CrtSettings crt;
  crt.enabled = true;
  crt.scanlines = port::CrtScanlines::Interlaced480;
  port::crtApplySignal(crt, 3);
  crt.bloom = 0.9f;
  port::crtApplyPreset(crt, 3);
  EXPECT_EQ(crt.preset, port::CrtPreset::ConsumerTv);
  EXPECT_FLOAT_EQ(crt.horizontal_softness, 0.9f);
  EXPECT_EQ(crt.mask, port::CrtMask::ShadowMask);
  EXPECT_FLOAT_EQ(crt.convergence_red_x, 0.35f);
  EXPECT_FLOAT_EQ(crt.convergence_blue_y, -0.05f);
  EXPECT_FLOAT_EQ(crt.bloom, 0.25f);
  // The signal and the switches stay.
  EXPECT_TRUE(crt.enabled);
  EXPECT_EQ(crt.scanlines, port::CrtScanlines::Interlaced480);
  EXPECT_EQ(crt.signal, port::CrtSignal::Rf);
  EXPECT_FLOAT_EQ(crt.hum, 0.25f);
  // Preset 1 after 3: the convergence 3 set goes back to column 0's zero.
  port::crtApplyPreset(crt, 1);
  EXPECT_FLOAT_EQ(crt.convergence_red_x, 0.0f);
  EXPECT_FLOAT_EQ(crt.beam_max_shape, 3.5f);
  EXPECT_EQ(crt.mask, port::CrtMask::SlotMask);
  // Preset 0 is the settings' defaults.
  port::crtApplyPreset(crt, 0);
  const CrtSettings defaults;
  EXPECT_FLOAT_EQ(crt.beam_max_sigma, defaults.beam_max_sigma);
  EXPECT_FLOAT_EQ(crt.corner_radius, defaults.corner_radius);
  EXPECT_FLOAT_EQ(crt.brightness, defaults.brightness);
}

TEST_F(CrtTest, SignalsRewriteTheSignalAndKeepTheTube) {
  CrtSettings crt;
  port::crtApplyPreset(crt, 2);
  crt.separation = port::CrtSeparation::Comb3Line;
  crt.artifacts = 0.3f;
  crt.interference = 0.7f;
  port::crtApplySignal(crt, 3);
  EXPECT_EQ(crt.signal, port::CrtSignal::Rf);
  EXPECT_EQ(crt.separation, port::CrtSeparation::Notch);
  EXPECT_FLOAT_EQ(crt.artifacts, 1.0f);
  EXPECT_FLOAT_EQ(crt.interference, 0.0f);
  EXPECT_FLOAT_EQ(crt.luma_bandwidth, 3.4f);
  EXPECT_FLOAT_EQ(crt.ghost_delay, 1.2f);
  EXPECT_EQ(crt.preset, port::CrtPreset::ShadowMask);
  EXPECT_FLOAT_EQ(crt.horizontal_softness, 0.6f);
  port::crtApplySignal(crt, 1);
  EXPECT_FLOAT_EQ(crt.luma_bandwidth, 5.0f);
  EXPECT_FLOAT_EQ(crt.noise, 0.0f);
  EXPECT_FLOAT_EQ(crt.hum, 0.0f);
}

TEST_F(CrtTest, TubeFieldsOfTheBlock) {
  CrtSettings crt;
  crt.beam_min_sigma = 0.5f;
  crt.beam_max_sigma = 0.3f; // below the minimum: the minimum wins
  crt.mask = port::CrtMask::None;
  crt.scanlines = port::CrtScanlines::Interlaced480;
  Crt b{};
  port::crtTubeParams(b, crt, {});
  EXPECT_EQ(b.beam[0], 0.5f);
  EXPECT_EQ(b.beam[1], 0.5f);
  EXPECT_EQ(b.mask[0], 3.0f);
  EXPECT_EQ(b.mask[2], 0.0f) << "no mask whatever the strength";
  EXPECT_EQ(b.mask[3], 1.0f);
  EXPECT_EQ(b.conv_b[2], 0.0f);
  EXPECT_EQ(b.dcopy[1], 1.0f);
  EXPECT_EQ(b.dcopy2[0], 1.0f);
  EXPECT_EQ(b.dcopy2[1], 480.0f);
  crt.convergence_green_y = 0.1f;
  port::crtTubeParams(b, crt, {{8, 8, 10, 12, 10, 8, 8}, 1, 240});
  EXPECT_EQ(b.conv_b[2], 1.0f);
  EXPECT_EQ(b.conv_rg[3], 0.1f);
  EXPECT_EQ(b.dcopy[0], 0.25f);
  EXPECT_EQ(b.dcopy[1], 0.5f);
  EXPECT_EQ(b.dcopy[2], 0.25f);
  EXPECT_FLOAT_EQ(b.dcopy2[0], 1.7f);
  EXPECT_EQ(b.dcopy2[1], 240.0f);
}

TEST_F(CrtTest, SignalFieldsAndKernels) {
  for (int signal = 1; signal <= 3; ++signal) {
    SCOPED_TRACE(signal);
    CrtSettings crt;
    port::crtApplySignal(crt, signal);
    Crt b{};
    port::crtFrameParams(b, crt, 480);
    // The low-pass kernels pass DC unchanged.
    if (signal != 3) EXPECT_NEAR(tap_sum(b.k_y), 1.0, 1e-6);
    EXPECT_NEAR(tap_sum(b.k_dc), 1.0, 1e-6);
    EXPECT_NEAR(tap_sum(b.k_dy), 1.0, 1e-6);
    EXPECT_EQ(b.k_y[33] + b.k_y[34] + b.k_y[35], 0.0f);
    // The chroma low-pass trails to the right: nothing far left of the centre.
    EXPECT_EQ(b.k_dc[0], 0.0f);
    EXPECT_GT(b.k_dc[16 + 3], b.k_dc[16 - 3]);
    for (float r : b.sigr) EXPECT_EQ(r, std::floor(r));
  }
  double lp[33];
  for (double mhz : {0.8, 1.3, 1.5, 4.2, 6.0}) {
    port::detail::lowPass(mhz, lp);
    EXPECT_NEAR(std::accumulate(lp, lp + 33, 0.0), 1.0, 1e-12) << mhz;
    EXPECT_DOUBLE_EQ(lp[16 - 5], lp[16 + 5]);
  }

  // S-Video: no crosstalk, no separation radius, no RF effects; composite has the crosstalk.
  CrtSettings svideo;
  port::crtApplySignal(svideo, 1);
  svideo.separation = port::CrtSeparation::Comb2Line;
  Crt s{};
  port::crtFrameParams(s, svideo, 480);
  EXPECT_EQ(s.sig0[0], 1.0f);
  EXPECT_EQ(s.sig0[1], 0.0f);
  EXPECT_EQ(s.sig1[1], 0.0f);
  EXPECT_EQ(s.sigr[1], 0.0f);
  EXPECT_EQ(s.sig4[0], 0.0f);
  EXPECT_EQ(s.sig4[1], 1.0f);

  // Composite at 240 lines: comb step 1, no 480-line timing.
  CrtSettings composite;
  port::crtApplySignal(composite, 2);
  Crt c{};
  port::crtFrameParams(c, composite, 240);
  EXPECT_EQ(c.sig0[1], 1.0f);
  EXPECT_EQ(c.sig0[3], 1.0f);
  EXPECT_EQ(c.sig1[2], 0.0f);
  EXPECT_GT(c.sigr[1], 0.0f);

  // RGB: only the field parity.
  Crt rgb{};
  port::crtFrameParams(rgb, CrtSettings{}, 480);
  EXPECT_EQ(rgb.sig0[0], 0.0f);
  EXPECT_EQ(rgb.sigr[0], 0.0f);
  EXPECT_EQ(rgb.k_y[16], 0.0f);
}

TEST_F(CrtTest, FieldClockAndTheFixedField) {
  CrtSettings rf;
  port::crtApplySignal(rf, 3);
  Crt b{};
  port::crtFrameParams(b, rf, 480); // starts the clock
  EXPECT_EQ(b.sig1[0], 0.0f);
  g_now += 1'001'000'100; // just over 60 fields of 59.94 Hz
  port::crtFrameParams(b, rf, 480);
  EXPECT_EQ(b.sig1[3], 60.0f);
  EXPECT_EQ(b.sig1[0], 0.0f);
  EXPECT_EQ(b.sig4[2], 0.0f);
  EXPECT_NEAR(b.sig3[1], 1.001 * 0.05994005994006102, 1e-6);
  EXPECT_EQ(b.sig2[2], 17.0f) << "1.2 us at 14.318 MHz";

  setenv("TK_CRT_FIELD", "7", 1);
  port::detail::resetForTest(test_clock);
  for (int frame = 0; frame < 3; ++frame) {
    g_now += 16'000'000;
    port::crtFrameParams(b, rf, 480);
    EXPECT_EQ(b.sig1[0], 3.0f);
    EXPECT_EQ(b.sig4[2], 1.0f);
    EXPECT_NEAR(b.sig3[3], 0.959f, 1e-6);
  }
}

TEST_F(CrtTest, ChainsAndTheirKeys) {
  port::settings().crt.enabled = true;
  struct Case {
    int lines;
    bool copy, signal;
    std::vector<std::string> passes;
  };
  const std::vector<std::string> tube = {"crt_linearize", "crt_hsoft",  "crt_blur_h", "crt_blur_v", "crt_blur_h",
                                         "crt_blur_v",    "crt_blur_h", "crt_blur_v", "crt_final"};
  const std::vector<std::string> ntsc = {"ntsc_encode", "ntsc_filter", "ntsc_separate", "ntsc_decode"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  const Case cases[] = {
      {-1, true, false, {"dcopy_filter"}},
      {480, false, false, tube},
      {240, true, false, join({{"dcopy_filter"}, tube})},
      {480, false, true, join({ntsc, tube})},
      {480, true, true, join({{"dcopy_filter"}, ntsc, tube})},
  };
  for (const Case& c : cases) {
    port::crtBuildChain(c.lines, c.copy, c.signal);
    EXPECT_EQ(entry_points(), c.passes) << c.passes.size() << " passes";
    const uint64_t generation = postfx::detail::snapshot().generation;
    // The same key again hands nothing over.
    port::crtBuildChain(c.lines, c.copy, c.signal);
    EXPECT_EQ(postfx::detail::snapshot().generation, generation);
  }
  // The 14-pass chain's wiring: the final pass reads the softened lines and two blur levels.
  const postfx::detail::Snapshot s = postfx::detail::snapshot();
  ASSERT_EQ(s.passes.size(), 14u);
  EXPECT_EQ(s.passes[1].inputs[0], 1u);
  EXPECT_EQ(s.passes[5].inputs[0], 5u);
  EXPECT_TRUE(s.passes[5].float_target);
  EXPECT_FALSE(s.passes[0].float_target);
  EXPECT_EQ(s.passes[13].input_count, 3u);
  EXPECT_EQ(s.passes[13].inputs[0], 7u);
  EXPECT_EQ(s.passes[13].inputs[1], 9u);
  EXPECT_EQ(s.passes[13].inputs[2], 13u);
  EXPECT_EQ(s.passes[13].width_mode, postfx::SizeMode::Output);
  // Sizes of the 9-pass chain on a 1280 x 960 frame.
  port::crtBuildChain(480, false, false);
  const postfx::detail::Snapshot rgb = postfx::detail::snapshot();
  const postfx::Extent src{1280, 960}, out{1600, 1200};
  std::vector<postfx::Extent> sizes{src};
  for (size_t i = 0; i + 1 < rgb.passes.size(); ++i) {
    sizes.push_back(postfx::pass_extent(rgb.passes[i], out, src, sizes[rgb.passes[i].inputs[0]]));
  }
  const std::vector<postfx::Extent> want = {src,       {640, 480}, {640, 480}, {320, 240}, {320, 240},
                                            {160, 120}, {160, 120}, {80, 60},  {80, 60}};
  EXPECT_EQ(sizes, want);
  // Removing: once, then nothing more.
  port::crtBuildChain(-1, false, false);
  EXPECT_TRUE(entry_points().empty());
  EXPECT_EQ(port::detail::chainKey(), -1);
  const uint64_t removed = postfx::detail::snapshot().generation;
  port::crtBuildChain(-1, false, false);
  EXPECT_EQ(postfx::detail::snapshot().generation, removed);
}

// The driver hands the chain over only when its key changes: on/off, 480/240 lines, the display
// copy, RGB against any other signal. Sliders and signal changes among the others do not.
TEST_F(CrtTest, DriverRebuildsOnlyOnKeyChanges) {
  port::CrtSettings& crt = port::settings().crt;
  auto frame = [] {
    g_now += 16'683'350;
    port::crtFilterUpdate();
    return postfx::detail::snapshot();
  };
  EXPECT_TRUE(frame().passes.empty()) << "off, identity copy: no chain";
  const uint64_t g0 = postfx::detail::snapshot().generation;
  crt.enabled = true;
  EXPECT_EQ(frame().passes.size(), 9u);
  crt.bloom = 0.9f;
  port::crtApplyPreset(crt, 2);
  const postfx::detail::Snapshot same = frame();
  EXPECT_EQ(same.generation, g0 + 1) << "tube changes are uniforms only";
  EXPECT_NE(same.user_generation, 0u);
  crt.scanlines = port::CrtScanlines::DoubleStrike240;
  EXPECT_EQ(frame().generation, g0 + 2);
  crt.scanlines = port::CrtScanlines::Interlaced480;
  EXPECT_EQ(frame().generation, g0 + 3);
  port::crtApplySignal(crt, 1);
  EXPECT_EQ(frame().passes.size(), 13u);
  port::crtApplySignal(crt, 3);
  EXPECT_EQ(frame().generation, g0 + 4) << "S-Video to RF keeps the chain";
  // The game's copy filter makes the display-copy pass wanted; the option turns it off.
  g_copy = {{8, 8, 10, 12, 10, 8, 8}, 2, 480};
  port::setDisplayCopyReader(read_copy);
  EXPECT_EQ(frame().passes.size(), 14u);
  port::settings().rendering.display_copy_filter = false;
  EXPECT_EQ(frame().passes.size(), 13u);
  port::settings().rendering.display_copy_filter = true;
  crt.enabled = false;
  const postfx::detail::Snapshot copy_only = frame();
  EXPECT_EQ(copy_only.entry_points, std::vector<std::string>{"dcopy_filter"});
  // With the filter off the block holds the display copy alone.
  g_copy = {{0, 0, 21, 22, 21, 0, 0}, 0, 480};
  EXPECT_TRUE(frame().passes.empty());
}

TEST_F(CrtTest, DisplayCopyAloneCarriesOnlyItsFields) {
  port::setDisplayCopyReader(read_copy);
  g_copy = {{8, 8, 10, 12, 10, 8, 8}, 2, 528};
  port::crtFilterUpdate();
  EXPECT_EQ(entry_points(), std::vector<std::string>{"dcopy_filter"});
  // The user bytes are the block of the last frame; rebuild the expectation and compare.
  const uint64_t g = postfx::detail::snapshot().user_generation;
  Crt want{};
  want.dcopy[0] = 0.25f;
  want.dcopy[1] = 0.5f;
  want.dcopy[2] = 0.25f;
  want.dcopy2[0] = 2.2f;
  want.dcopy2[1] = 528.0f;
  postfx::set_user_uniforms(&want, sizeof want);
  EXPECT_EQ(postfx::detail::snapshot().user_generation, g) << "the driver handed over exactly this block";
}

TEST_F(CrtTest, CrtSwitchOnTheFirstFrame) {
  struct Case {
    const char* text;
    port::CrtPreset preset;
    port::CrtScanlines lines;
    port::CrtSignal signal;
  } const cases[] = {
      {"2,1,3", port::CrtPreset::ShadowMask, port::CrtScanlines::DoubleStrike240, port::CrtSignal::Rf},
      {"9", port::CrtPreset::ConsumerTv, port::CrtScanlines::Progressive480, port::CrtSignal::Rgb},
      {"-4,7", port::CrtPreset::ApertureGrille, port::CrtScanlines::Interlaced480, port::CrtSignal::Rgb},
      {"x,,2", port::CrtPreset::ApertureGrille, port::CrtScanlines::Progressive480, port::CrtSignal::Composite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    port::settings() = port::Settings{};
    setenv("TK_CRT", c.text, 1);
    port::detail::resetForTest(test_clock);
    port::crtFilterUpdate();
    const CrtSettings& crt = port::settings().crt;
    EXPECT_TRUE(crt.enabled);
    EXPECT_EQ(crt.preset, c.preset);
    EXPECT_EQ(crt.scanlines, c.lines);
    EXPECT_EQ(crt.signal, c.signal);
    // The switch is for this run: the settings file keeps the player's filter.
    EXPECT_NE(saved_settings().find("[crt]\nenabled=false\npreset=0\nscanlines=0\n"), std::string::npos)
        << saved_settings();
    // Later frames leave the player's changes alone.
    port::settings().crt.enabled = false;
    port::crtFilterUpdate();
    EXPECT_FALSE(port::settings().crt.enabled);
    port::clearSettingOverrides();
  }
}

TEST_F(CrtTest, CycleSwitchWalksTheSignals) {
  setenv("TK_CRT_CYCLE", "5,10", 1);
  port::detail::resetForTest(test_clock);
  const int64_t start = g_now;
  std::vector<int> seen;
  tktest::captureStdout();
  for (double t = 0; t < 40; t += 0.5) {
    g_now = start + static_cast<int64_t>(t * 1e9);
    port::crtFilterUpdate();
    seen.push_back(static_cast<int>(static_cast<port::CrtSignal>(port::settings().crt.signal)));
  }
  const std::string printed = tktest::capturedStdout();
  // RGB until 15 s, then S-Video, composite, RF and RGB for 5 s each.
  EXPECT_EQ(seen[29], 0);
  EXPECT_EQ(seen[30], 1);
  EXPECT_EQ(seen[40], 2);
  EXPECT_EQ(seen[50], 3);
  EXPECT_EQ(seen[60], 0);
  EXPECT_EQ(seen[79], 1);
  EXPECT_EQ(printed,
            "[crt] signal 0 at 0.00 s\n[crt] signal 1 at 15.00 s\n[crt] signal 2 at 20.00 s\n"
            "[crt] signal 3 at 25.00 s\n[crt] signal 0 at 30.00 s\n[crt] signal 1 at 35.00 s\n");
  // The file keeps the player's RGB signal.
  EXPECT_NE(saved_settings().find("\nsignal=0\n"), std::string::npos) << saved_settings();
}
