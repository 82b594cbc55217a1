// The start-up hold on a fake clock and fake statistics: preparation frames before the game starts, the
// stall lines and the give-up of a creation that never returns, TK_PRECACHE_WAIT=0, the warm early start;
// the preparation screen in the window at each menu size.
#include "easel/frame/precache.h"
#include "easel/pipeline_cache/pipelines.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using easel::gfx::PipelineStats;

double g_now = 1000.0;
PipelineStats g_stats{};
std::vector<std::string> g_lines;

class Hold : public ::testing::Test {
protected:
  void SetUp() override {
    g_now = 1000.0;
    g_stats = {};
    g_stats.threads = 4;
    g_lines.clear();
    easel::precache::Hooks hooks;
    hooks.log = [](const char* line) { g_lines.emplace_back(line); };
    easel::precache::set_hooks(hooks);
    easel::precache::detail::set_clock([] { return g_now; });
    easel::precache::detail::set_stats_source([](void* out) { *static_cast<PipelineStats*>(out) = g_stats; });
    easel::precache::detail::reset();
  }
  void TearDown() override {
    for (const char* v : {"TK_PRECACHE_WAIT", "TK_PRECACHE_WARM"}) unsetenv(v);
    easel::precache::detail::set_clock(nullptr);
    easel::precache::detail::set_stats_source(nullptr);
    easel::precache::set_hooks({});
  }
  // One main-loop iteration: a preparation frame when held; the time moves on by `step` seconds.
  bool frame(double step = 1.0 / 30) {
    const bool held = precacheHoldGame();
    if (held) precacheScreen();
    precacheBackgroundReport();
    g_now += step;
    return held;
  }
  static size_t count(const std::string& needle) {
    size_t n = 0;
    for (const std::string& l : g_lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  static std::string all() {
    std::string s;
    for (const std::string& l : g_lines) s += l + "\n";
    return s;
  }
};

TEST_F(Hold, TheGameStartsAfterThreePreparationFramesOnceNothingIsPending) {
  EXPECT_TRUE(frame());
  EXPECT_TRUE(frame());
  EXPECT_TRUE(frame());
  EXPECT_FALSE(frame()) << "nothing pending and three preparation frames drawn";
  EXPECT_EQ(count("[precache] game starts after"), 1u) << all();
  EXPECT_EQ(count("shader cache at game start"), 1u);
}

TEST_F(Hold, PendingWorkHoldsTheGameUntilItIsDone) {
  g_stats.rebuild_count = 1;
  g_stats.rebuild_pending = 40;
  int held = 0;
  for (int i = 0; i < 10; ++i) {
    held += frame();
    g_stats.rebuild_pending -= 4;
    g_stats.precache_built += 4;
  }
  EXPECT_EQ(held, 10);
  EXPECT_FALSE(frame());
  EXPECT_EQ(count("[precache] game starts after 0.33 s of shader preparation"), 1u) << all();
  // A rebuild after the start (new graphics settings) holds the game again.
  g_stats.rebuild_count = 2;
  g_stats.rebuild_pending = 3;
  EXPECT_TRUE(frame());
  EXPECT_EQ(count("[precache] game held for 3 pipelines"), 1u);
  g_stats.rebuild_pending = 0;
  EXPECT_FALSE(frame());
  EXPECT_EQ(count("[precache] resumed after"), 1u) << all();
}

TEST_F(Hold, AStuckCreationGetsStallLinesAndTheHoldGivesUpAfterNinetySeconds) {
  g_stats.rebuild_count = 1;
  g_stats.rebuild_pending = 5;
  std::vector<int> stall_seconds;
  bool gave_up_at_90 = false;
  for (int s = 0; s <= 100; ++s) {
    const size_t stalls = count("no pipeline finished for");
    const bool held = frame(1.0);
    if (count("no pipeline finished for") > stalls) stall_seconds.push_back(s);
    if (!held) {
      gave_up_at_90 = s == 90;
      break;
    }
  }
  EXPECT_EQ(stall_seconds, (std::vector<int>{20, 40, 60, 80})) << all();
  EXPECT_TRUE(gave_up_at_90) << all();
  EXPECT_EQ(count("[precache] no pipeline finished for 20 s: 5 pending, 4 threads; no creation running (the pipeline "
                  "workers are not taking work)"),
            1u)
      << all();
  EXPECT_EQ(count("[precache] gave up waiting after 90 s without progress: the game continues, 5 pipelines are still pending"),
            1u);
  // Still pending: the game is not held again until the work is done.
  EXPECT_FALSE(frame(1.0));
  g_stats.rebuild_pending = 4;
  g_stats.precache_built = 1;
  EXPECT_FALSE(frame(1.0));
}

TEST_F(Hold, WithoutWaitingTheGameStartsAfterOneFrame) {
  setenv("TK_PRECACHE_WAIT", "0", 1);
  easel::precache::detail::reset();
  g_stats.rebuild_count = 1;
  g_stats.rebuild_pending = 100;
  EXPECT_TRUE(frame());
  EXPECT_FALSE(frame());
  EXPECT_EQ(easel::precache::detail::screen_calls(), 1u);
  EXPECT_EQ(count(" (TK_PRECACHE_WAIT=0: not waited for)"), 1u) << all();
}

TEST_F(Hold, AWarmCacheStartsEarlyAndMissesHoldTheGameAgain) {
  setenv("TK_PRECACHE_WARM", "1", 1);
  easel::precache::detail::reset();
  g_stats.rebuild_count = 1;
  g_stats.rebuild_pending = 500;
  EXPECT_TRUE(frame());
  g_stats.precache_built = 300;
  g_stats.dawn_hits = 300;
  g_stats.rebuild_pending = 200;
  frame();
  EXPECT_EQ(count("[precache] shader cache warm (300 pipelines loaded, none compiled): the other 200 load in the background"),
            1u)
      << all();
  bool started = false;
  for (int i = 0; i < 5 && !started; ++i) started = !frame();
  EXPECT_TRUE(started);
  g_stats.dawn_misses = 8;
  EXPECT_TRUE(frame());
  EXPECT_EQ(count("[precache] shader cache incomplete (8 lookups missed): game held while the remaining 200 pipelines are "
                  "built"),
            1u)
      << all();
}

float g_scale = 1.0f;
ImFont* g_large = nullptr;

// The preparation screen in the windows players have, at each menu size that fits them (and in a window just
// wide enough for 200 %), with the menu's fonts and style for that size: on the window, its text inside it.
// At 200 % in a 1280x960 window its 690 units made it 1380 pixels wide, cut at both edges.
TEST_F(Hold, ThePreparationScreenFitsTheWindowAtEveryMenuSize) {
  struct Case {
    float width, height;
    std::vector<float> sizes;
  } cases[] = {
      {1280, 720, {0.75f, 1.0f, 1.25f, 1.5f, 1.75f, 2.0f}},
      {1280, 960, {0.75f, 1.0f, 1.25f, 1.5f, 1.75f, 2.0f}},
      {800, 600, {0.75f, 1.0f, 1.25f}},
      {1130, 700, {2.0f}},
  };
  easel::precache::Hooks hooks;
  hooks.log = [](const char* line) { g_lines.emplace_back(line); };
  hooks.menu_scale = [] { return g_scale; };
  hooks.large_font = [] { return g_large; };
  easel::precache::set_hooks(hooks);
  for (const Case& c : cases) {
    for (const float size : c.sizes) {
      const std::string at = std::to_string(int(c.width)) + "x" + std::to_string(int(c.height)) + " at " +
                             std::to_string(int(size * 100)) + " %";
      ImGuiContext* ctx = ImGui::CreateContext();
      ImGuiIO& io = ImGui::GetIO();
      io.IniFilename = nullptr;
      io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
      io.DisplaySize = ImVec2(c.width, c.height);
      ImFontConfig font;
      font.SizePixels = std::round(13.0f * size);
      font.OversampleH = font.OversampleV = 1;
      font.PixelSnapH = true;
      io.Fonts->AddFontDefault(&font);
      font.SizePixels = std::round(13.0f * size * 1.5f);
      g_large = io.Fonts->AddFontDefault(&font);
      ImGui::GetStyle().ScaleAllSizes(size);
      g_scale = size;
      easel::precache::detail::reset();
      g_stats = {};
      g_stats.rebuild_count = 1;
      g_stats.rebuild_pending = 12345;
      g_stats.dawn_disabled = 1; // compiling
      std::string text;
      for (int i = 0; i < 8; ++i) {
        io.DeltaTime = 0.1f;
        ImGui::NewFrame();
        ImGui::LogToBuffer();
        EXPECT_TRUE(frame(0.1)) << at;
        text = GImGui->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::Render();
      }
      const ImGuiWindow* screen = ImGui::FindWindowByName("##preparing");
      ASSERT_NE(screen, nullptr) << at;
      EXPECT_GE(screen->Pos.x, 0.0f) << at;
      EXPECT_LE(screen->Pos.x + screen->Size.x, c.width) << at;
      // Wrapped text reaches at most the pixel its width is rounded up to.
      EXPECT_LE(screen->DC.CursorMaxPos.x, screen->WorkRect.Max.x + 1.0f) << at << ": its text is cut";
      EXPECT_NE(text.find("Compiling shaders for your graphics card... 0 / 12345"), std::string::npos) << at << text;
      ImGui::DestroyContext(ctx);
    }
  }
}

TEST_F(Hold, ProgressPacksTotalAndBuilt) {
  g_stats.precache_total = 300;
  g_stats.precache_built = 120;
  EXPECT_EQ(precacheProgress(), (uint64_t{300} << 32) | 120);
}

} // namespace
