// Window metrics, size rules, the pause rule and the host VI store (no window needed).
#include "easel/easel.h"
#include "easel/vi.h"
#include "easel/window.h"

#include <SDL3/SDL.h>

#include <cmath>

#include <gtest/gtest.h>

namespace w = easel::window::detail;

// The metrics as get_window_size computes them, on a real window of SDL's offscreen video driver.
TEST(WindowMetricsTest, ScaleAndAspectRules) {
  // SDL reads this hint when its video subsystem starts, so it is set before the window layer is
  // initialized.
  ASSERT_TRUE(SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "offscreen"));
  EaselConfig& cfg = easel::mutable_config();
  // Starts from an empty config, so values left by another test in this process cannot affect the
  // sizes.
  cfg = EaselConfig{};
  cfg.app_name = "Easel Metrics Test";
  cfg.window_width = 1920;
  cfg.window_height = 1080;
  ASSERT_TRUE(easel::window::initialize());
  ASSERT_TRUE(easel::window::create_window(EASEL_BACKEND_NULL)) << SDL_GetError();
  SDL_Window* window = easel::window::get_sdl_window();

  struct Case {
    const char* name;
    // The frame buffer takes the window's shape and is made just large enough to cover 640 x 480
    // times this factor; 0 turns that off. Factor 2 on 1920x1080 gives 960 lines and 960 * 16 / 9
    // = 1707 columns. Factor 1 on 700x1050 is bound by the width: 640 columns, then 640 * 1.5 =
    // 960 lines.
    float factor;
    bool keep_aspect;
    // Width over height, with 0 for none. Without a factor the largest such shape inside the
    // window is used: 1280x960 at 16:9 keeps its width and gets 1280 * 9 / 16 = 720 lines.
    float fixed_aspect;
    int32_t window_w, window_h;
    int32_t want_w, want_h;
  };
  // The video size is the default 640 x 480.
  const Case cases[] = {
      {"factor 2 on 1920x1080", 2.0f, false, 0, 1920, 1080, 1707, 960},
      {"factor 2 and keep aspect", 2.0f, true, 0, 1920, 1080, 1280, 960},
      {"keep aspect only", 0.0f, true, 0, 1920, 1080, 1440, 1080},
      {"neither", 0.0f, false, 0, 1920, 1080, 1920, 1080},
      {"tall window, factor 1", 1.0f, false, 0, 700, 1050, 640, 960},
      {"tall window, keep aspect", 0.0f, true, 0, 700, 1050, 700, 525},
      {"16:9 in a 4:3 window", 0.0f, false, 1.7777778f, 1280, 960, 1280, 720},
      {"21:9 in a 16:9 window", 0.0f, false, 2.3333333f, 1920, 1080, 1920, 823},
      {"32:9 in a wider window", 0.0f, false, 3.5555556f, 1920, 480, 1707, 480},
      {"16:9, factor 2, in a 4:3 window: 960 lines", 2.0f, false, 1.7777778f, 1280, 960, 1707, 960},
      {"21:9, factor 1, in a taller window", 1.0f, false, 2.3333333f, 700, 1050, 1120, 480},
      {"the video's aspect wins over a fixed one", 0.0f, true, 1.7777778f, 1920, 1080, 1440, 1080},
      {"a ratio that is no number is none", 0.0f, false, NAN, 1920, 1080, 1920, 1080},
      {"a negative ratio is none", 2.0f, false, -1.0f, 1920, 1080, 1707, 960},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SDL_SetWindowSize(window, c.window_w, c.window_h));
    easel::set_window_scale(c.factor);
    easel::window::set_keep_video_aspect(c.keep_aspect);
    easel::window::set_fixed_aspect(c.fixed_aspect);
    const EaselWindowSize s = easel::window::get_window_size();
    // The native size follows the window in every case; the factor and the aspect settings change
    // only fb_width and fb_height.
    EXPECT_EQ(s.native_fb_width, c.window_w) << c.name;
    EXPECT_EQ(s.native_fb_height, c.window_h) << c.name;
    EXPECT_EQ(s.fb_width, c.want_w) << c.name;
    EXPECT_EQ(s.fb_height, c.want_h) << c.name;
  }
  // These settings are not tied to this window, so they are reset for the tests that follow.
  easel::set_window_scale(0.0f);
  easel::window::set_keep_video_aspect(false);
  easel::window::set_fixed_aspect(0.0f);
  // NoWindowMeansZeroMetrics expects no window, so this one must be gone if both run in the same
  // process.
  easel::window::shutdown();
  // A zero or negative side comes out as 1, so no size of zero is passed on.
  EXPECT_EQ(w::scale_to_aspect(0, 480, 2.0f, 1.0f).width, 1);
  EXPECT_EQ(w::fit_to_aspect(0, -3, 1.0f).height, 1);
}

TEST(WindowMetricsTest, ConfiguredWindowSize) {
  struct Case {
    int32_t w, h, want_w, want_h;
  };
  // A zero width replaces both sides with 1280x960, even though a height was given. A negative one
  // is not taken as unset: -5 is raised to the minimum of 640 while the height of 900 stays. The
  // minimum works on each side alone.
  const Case cases[] = {{0, 720, 1280, 960}, {500, 300, 640, 480}, {641, 481, 641, 481}, {640, 480, 640, 480},
                        {-5, 900, 640, 900}};
  for (const Case& c : cases) {
    auto s = w::configured_window_size(c.w, c.h);
    EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h;
  }
}

TEST(WindowMetricsTest, SizesPastTheDeviceLimitScaleDownUniformly) {
  struct Case {
    int32_t w, h;
    uint32_t limit;
    int32_t want_w, want_h;
  };
  // The longer side is brought to the limit and the other follows: 9000x600 becomes 8192 by 600 *
  // 8192 / 9000 = 546. A limit of 0 means no limit. For 16384x1 the short side would be 0.5, and
  // it still comes out as 1.
  const Case cases[] = {
      {9000, 600, 8192, 8192, 546},  {600, 9000, 8192, 546, 8192}, {16384, 16384, 8192, 8192, 8192},
      {8192, 8192, 8192, 8192, 8192}, {9000, 600, 0, 9000, 600},   {16384, 1, 8192, 8192, 1},
  };
  for (const Case& c : cases) {
    const auto s = w::fit_within(c.w, c.h, c.limit);
    EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h << " in " << c.limit;
    EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h << " in " << c.limit;
  }
}

TEST(WindowPauseTest, FocusLatchAndHiding) {
  const SDL_WindowFlags focused = SDL_WINDOW_INPUT_FOCUS;
  const SDL_WindowFlags unfocused = 0;
  // Remembers across calls that the window has had the focus once; until then a missing focus does
  // not count as lost.
  bool latch = false;
  // Losing focus before ever having it does not pause, even with pause-on-focus-loss.
  EXPECT_FALSE(w::pause_rule(true, unfocused, true, &latch));
  // Being minimized does not pause before the first focus either, and it does not set the latch.
  EXPECT_FALSE(w::pause_rule(true, SDL_WINDOW_MINIMIZED, true, &latch));
  EXPECT_FALSE(latch);
  EXPECT_FALSE(w::pause_rule(true, focused, true, &latch));
  EXPECT_TRUE(latch);
  EXPECT_TRUE(w::pause_rule(true, unfocused, true, &latch));
  EXPECT_FALSE(w::pause_rule(true, unfocused, false, &latch)) << "only with pause-on-focus-loss";
  // Once the latch is set, a minimized window pauses even while it still reports the focus.
  EXPECT_TRUE(w::pause_rule(true, focused | SDL_WINDOW_MINIMIZED, true, &latch));
  EXPECT_FALSE(w::pause_rule(true, focused, true, &latch));
  // Hidden or not presentable always pauses.
  bool fresh = false;
  // A fresh latch and pause-on-focus-loss switched off show that these two cases depend on
  // neither.
  EXPECT_TRUE(w::pause_rule(true, SDL_WINDOW_HIDDEN | focused, false, &fresh));
  EXPECT_TRUE(w::pause_rule(false, focused, false, &fresh));
}

TEST(HostViTest, RenderModeSizeAndResizeRequests) {
  using easel::vi::GXRenderModeObj;
  EXPECT_EQ(easel::vi::framebuffer_size(), (std::pair<uint32_t, uint32_t>{640, 480}));
  GXRenderModeObj pal{};
  pal.fb_width = 640;
  // The height reported below comes from efb_height, so 528 replaces the default 480.
  pal.efb_height = 528;
  easel::vi::configure(&pal);
  EXPECT_EQ(easel::vi::framebuffer_size(), (std::pair<uint32_t, uint32_t>{640, 528}));
  // A null mode brings back the default size, which also undoes this test's change for later ones.
  easel::vi::configure(nullptr);
  EXPECT_EQ(easel::vi::framebuffer_size(), (std::pair<uint32_t, uint32_t>{640, 480}));
}

TEST(WindowMetricsTest, NoWindowMeansZeroMetrics) {
  const EaselWindowSize s = easel_get_window_size();
  EXPECT_EQ(s.width, 0);
  EXPECT_EQ(s.fb_width, 0);
  EXPECT_EQ(s.native_fb_height, 0);
  // The scale is 0 as well, so a caller that divides by it has to check for a window first.
  EXPECT_EQ(s.scale, 0.0f);
  EXPECT_EQ(easel_get_sdl_window(), nullptr);
}
