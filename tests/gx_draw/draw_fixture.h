// Test support: the graphics layer on a window under the tests' X server (the software Vulkan driver), a
// 640x480 EFB, and frames whose GX streams are drawn through the whole path (host API, FIFO thread,
// processor, draw submission, pass encoding, draw execution) and read back from the presented frame.
#pragma once

#include "easel/easel.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/fifo.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/state.h"
#include "easel/log.h"
#include "easel/frame/render_worker.h"
#include "easel/vi.h"
#include "easel/window.h"
#include "../gx_oracle/host_draws.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace gxdraw {

inline constexpr uint32_t kWidth = 640;
inline constexpr uint32_t kHeight = 480;

struct Rgb {
  int r, g, b;
};

/// A frame read back: RGB, rows top first.
struct Frame {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(uint32_t x, uint32_t y) const {
    const uint8_t* p = &rgb[3 * (size_t{y} * width + x)];
    return {p[0], p[1], p[2]};
  }
  bool empty() const { return rgb.empty(); }
};

inline bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
}
inline std::mutex& log_lock() {
  static std::mutex m;
  return m;
}
inline void capture(EaselLogLevel level, const char* module, const char* message, uint32_t) {
  std::lock_guard lk(log_lock());
  log_lines().push_back(std::string(module) + ": " + message);
  if (level >= EASEL_LOG_WARNING) std::fprintf(stderr, "[%s] %s\n", module, message);
}
inline bool logged(const std::string& needle) {
  std::lock_guard lk(log_lock());
  for (const auto& l : log_lines()) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

using gxoracle::color_format;
using gxoracle::setup_2d;

/// A flat quad of one colour at depth z (GX_QUADS, 2D pixel coordinates).
inline void quad(float x0, float y0, float x1, float y1, float z, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  using namespace easel::gx;
  GXBegin(GX_QUADS, 0, 4);
  const float xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
  for (int i = 0; i < 4; ++i) {
    GXPosition3f32(xs[i], ys[i], z);
    GXColor4u8(r, g, b, a);
  }
  GXEnd();
}

/// Depth-tested pairs of overlapping quads, each pair drawn with two depth ranges, one beyond 0..1 or
/// reversed, whose order holds only when those depths are kept: in each overlap the first quad (red, blue,
/// magenta) stays in front of the second (green, yellow, cyan) or, for the reversed pair, behind it.
inline void depth_range_quads() {
  using namespace easel::gx;
  color_format();
  GXSetZMode(1, GX_LEQUAL, 1);
  // Far beyond 1: z -0.25 lies at depth 0.5 in 0..2, behind the red quad's 0.4.
  quad(40, 40, 280, 200, -0.4f, 255, 0, 0);
  GXSetViewport(0, 0, 640, 480, 0, 2);
  quad(160, 120, 400, 240, -0.25f, 0, 255, 0);
  // Near below 0: z -0.8 lies at depth 0.6 in -1..1, in front of the yellow quad's 0.7.
  GXSetViewport(0, 0, 640, 480, -1, 1);
  quad(240, 260, 480, 420, -0.8f, 0, 0, 255);
  GXSetViewport(0, 0, 640, 480, 0, 1);
  quad(360, 330, 600, 460, -0.7f, 255, 255, 0);
  // Far before near: z -0.3 lies at depth 0.7 in 1..0, behind the cyan quad's 0.6.
  GXSetViewport(0, 0, 640, 480, 1, 0);
  quad(420, 40, 600, 180, -0.3f, 255, 0, 255);
  GXSetViewport(0, 0, 640, 480, 0, 1);
  quad(500, 100, 630, 240, -0.6f, 0, 255, 255);
  GXSetZMode(0, GX_ALWAYS, 0);
}

class DrawTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: cannot draw on the software driver";
    setenv("SDL_VIDEO_DRIVER", "x11", 1);
    char tmpl[] = "/tmp/gx-draw-XXXXXX";
    dir_ = std::string(mkdtemp(tmpl)) + "/";
    easel::vi::GXRenderModeObj mode{};
    mode.fb_width = kWidth;
    mode.efb_height = kHeight;
    easel::vi::configure(&mode);
    easel::set_window_scale(1.0f);
    EaselConfig cfg{};
    cfg.app_name = "GX Draw Test";
    cfg.config_path = dir_.c_str();
    cfg.cache_path = dir_.c_str();
    cfg.window_width = kWidth;
    cfg.window_height = kHeight;
    cfg.allow_cpu_adapter = true;
    cfg.log_callback = capture;
    configure(cfg);
    easel_initialize(0, nullptr, &cfg);
    started_ = true;
  }
  void TearDown() override {
    if (!started_) return;
    easel::gfx::render_worker::wait_idle();
    easel_shutdown();
    std::filesystem::remove_all(dir_);
  }

  /// Changes the graphics layer's configuration before it starts.
  virtual void configure(EaselConfig&) {}

  /// Draws one frame whose stream `draw` writes (on this thread, published to the FIFO thread) over a clear
  /// of `clear`, and reads it back.
  Frame frame(const std::function<void()>& draw, Rgb clear = {16, 32, 48}) {
    easel::gx::g_gxState.clearColor[0] = clear.r / 255.0f;
    easel::gx::g_gxState.clearColor[1] = clear.g / 255.0f;
    easel::gx::g_gxState.clearColor[2] = clear.b / 255.0f;
    const std::string shot = dir_ + "frame.ppm";
    std::filesystem::remove(shot);
    easel_request_screenshot(shot.c_str());
    for (const EaselEvent* e = easel_update(); e->kind != EASEL_EVENT_NONE; ++e) {
    }
    if (!easel_begin_frame()) return {};
    draw();
    easel_end_frame();
    easel::gfx::render_worker::wait_idle();
    if (easel_begin_frame()) easel_end_frame(); // a late screenshot is written by the next frame
    easel::gfx::render_worker::wait_idle();
    return read_ppm(shot);
  }

  static Frame read_ppm(const std::string& path) {
    Frame f;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return f;
    unsigned w = 0, h = 0, max = 0;
    if (std::fscanf(file, "P6 %u %u %u", &w, &h, &max) == 3 && std::fgetc(file) != EOF) {
      f.width = w;
      f.height = h;
      f.rgb.resize(size_t{w} * h * 3);
      if (std::fread(f.rgb.data(), 1, f.rgb.size(), file) != f.rgb.size()) f.rgb.clear();
    }
    std::fclose(file);
    return f;
  }

  std::string dir_;
  bool started_ = false;
};

} // namespace gxdraw
