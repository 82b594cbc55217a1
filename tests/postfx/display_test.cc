// The whole graphics layer on an X window (software Vulkan driver) with the CRT filter and the GPU
// profiler on: real frames go through the chain, the profiler reports or says it cannot, and a chain
// whose WGSL does not compile leaves the frames to the plain present.
#include "easel/easel.h"
#include "easel/device/gpu.h"
#include "easel/gx/state.h"
#include "easel/frame/postfx.h"
#include "easel/frame/render_worker.h"
#include "port/crt/crt_filter.h"
#include "screen.h"
#include "sdl_window.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_log_lock;
std::vector<std::string> g_log;

void capture(EaselLogLevel level, const char* module, const char* message, uint32_t) {
  std::lock_guard lk(g_log_lock);
  g_log.push_back(std::string(easel::log_level_name(level)) + " " + module + ": " + message);
  if (level >= EASEL_LOG_WARNING) std::fprintf(stderr, "[%s] %s\n", module, message);
}

int count_log(const std::string& needle) {
  std::lock_guard lk(g_log_lock);
  return static_cast<int>(
      std::count_if(g_log.begin(), g_log.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
}

// The latest report that contains `needle`.
std::string find_log(const std::string& needle) {
  std::lock_guard lk(g_log_lock);
  for (auto it = g_log.rbegin(); it != g_log.rend(); ++it) {
    if (it->find(needle) != it->npos) return *it;
  }
  return {};
}

void clear_log() {
  std::lock_guard lk(g_log_lock);
  g_log.clear();
}

// One display frame as the program runs it: the menu's frame drives the filter, then the frame.
void run_frames(int n, bool drive_filter = true) {
  for (int i = 0; i < n; ++i) {
    for (const EaselEvent* e = easel_update(); e->kind != EASEL_EVENT_NONE; ++e) {
    }
    if (drive_filter) port::crtFilterUpdate();
    if (easel_begin_frame()) easel_end_frame();
  }
  easel::gfx::render_worker::wait_idle();
}

tktest::Image screenshot(SDL_Window* window, const char* name) {
  tktest::Image img = tktest::screenshotWindow(window);
  if (const char* dir = std::getenv("TK_SHOTS_DIR"); dir != nullptr && !img.empty()) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = std::filesystem::path(dir) / name;
    if (tktest::writePng(img, path)) std::printf("screenshot: %s\n", path.c_str());
  }
  return img;
}

// How much the rows of a column differ from their neighbours: scanlines make it large.
double row_contrast(const tktest::Image& img, uint32_t x, uint32_t y0, uint32_t y1) {
  double sum = 0;
  for (uint32_t y = y0; y + 1 < y1; ++y) {
    const int a = (img.at(x, y) >> 8) & 0xFF, b = (img.at(x, y + 1) >> 8) & 0xFF;
    sum += std::abs(a - b);
  }
  return sum / (y1 - y0 - 1);
}

} // namespace

TEST(PostFxDisplay, CrtFilterAndProfilerOnRealFrames) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
  setenv("SDL_VIDEO_DRIVER", "x11", 1);
  setenv("EASEL_GPU_PROFILE", "0.000001", 1); // a report after the second frame read back
  setenv("TK_CRT", "0,1", 1);                 // aperture grille, 240 lines
  char tmpl[] = "/tmp/postfx-display-XXXXXX";
  const std::string dir = std::string(mkdtemp(tmpl)) + "/";
  EaselConfig cfg{};
  cfg.app_name = "Post-process display test";
  cfg.config_path = dir.c_str();
  cfg.cache_path = dir.c_str();
  cfg.window_width = 960; // three output rows per scanline: the gaps show
  cfg.window_height = 720;
  cfg.allow_cpu_adapter = true;
  cfg.log_callback = capture;
  const EaselInfo info = easel_initialize(0, nullptr, &cfg);
  ASSERT_NE(info.window, nullptr);
  ASSERT_EQ(info.backend, EASEL_BACKEND_VULKAN);

  // The profiler is on, or says why it cannot be.
  const bool profiling = count_log("GPU profiling enabled (511 zones max)") == 1;
  if (!profiling) {
    EXPECT_EQ(count_log("Timestamp queries unsupported; GPU profiling disabled"), 1);
  }

  // Plain frames first: a uniform colour.
  easel::gx::g_gxState.clearColor[0] = 0.9f;
  easel::gx::g_gxState.clearColor[1] = 0.7f;
  easel::gx::g_gxState.clearColor[2] = 0.5f;
  run_frames(3, false);
  const tktest::Image plain = screenshot(info.window, "postfx_plain.png");
  ASSERT_EQ(plain.width, 960u);
  EXPECT_EQ(row_contrast(plain, 480, 100, 620), 0.0);

  // The filter on: 240 scanlines over 720 rows of output, a phosphor mask, rounded corners.
  run_frames(6);
  EXPECT_TRUE(port::settings().crt.enabled);
  EXPECT_EQ(count_log("Post-process chain ready (9 passes)"), 1);
  EXPECT_TRUE(easel::postfx::is_ready());
  const tktest::Image crt = screenshot(info.window, "postfx_crt.png");
  ASSERT_EQ(crt.width, 960u);
  EXPECT_GT(row_contrast(crt, 480, 100, 620), 8.0) << "visible scanlines";
  EXPECT_NE(crt.at(480, 360) & 0xFF0000, 0u) << "the picture is still there";
  EXPECT_EQ(crt.at(0, 0), 0u) << "a rounded corner";

  // The profiler's report of real frames through the filter.
  if (profiling) {
    clear_log();
    for (int i = 0; i < 30 && count_log("GPU profile: ") == 0; ++i) run_frames(1);
    const std::string report = find_log("GPU profile: ");
    ASSERT_FALSE(report.empty());
    std::printf("%s\n", report.c_str());
    EXPECT_NE(report.find("PostFx "), std::string::npos) << "the chain's passes are timed";
    EXPECT_NE(report.find("Present blit"), std::string::npos);
    EXPECT_NE(report.find("top passes:"), std::string::npos);
  } else {
    std::printf("no GPU profile on this adapter: %s\n", find_log("Timestamp queries").c_str());
  }

  // A chain that does not compile: logged once, frames keep coming through the plain present.
  easel::postfx::PassDesc broken;
  broken.entry_point = "crt_final";
  easel::postfx::set_chain("fn crt_final( {", &broken, 1);
  run_frames(4, false);
  EXPECT_FALSE(easel::postfx::is_ready());
  EXPECT_EQ(count_log("PostFx shader/pipeline creation failed"), 1);
  const tktest::Image fallback = screenshot(info.window, "postfx_broken_chain.png");
  ASSERT_EQ(fallback.width, 960u);
  EXPECT_EQ(fallback.at(480, 360), plain.at(480, 360));
  EXPECT_EQ(fallback.at(0, 0), plain.at(0, 0));
  EXPECT_EQ(row_contrast(fallback, 480, 100, 620), 0.0);

  easel_shutdown();
  std::filesystem::remove_all(dir);
}
