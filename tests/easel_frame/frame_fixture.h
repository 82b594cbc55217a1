// A graphics layer started headless (SDL's offscreen video driver, Dawn's null device) with fake
// services that capture what the frame core hands to the render worker.
#pragma once

#include "easel/easel.h"
#include "easel/frame/frame_core.h"
#include "easel/frame/frame_services.h"
#include "easel/frame/recording.h"
#include "easel/frame/render_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace frame_test {

inline std::mutex g_log_lock;
inline std::vector<std::string> g_log;

inline void capture_log(EaselLogLevel level, const char* module, const char* message, uint32_t) {
  std::lock_guard lk(g_log_lock);
  g_log.push_back(std::string(easel::log_level_name(level)) + " " + module + ": " + message);
}

inline size_t logged(const std::string& needle) {
  std::lock_guard lk(g_log_lock);
  size_t n = 0;
  for (const auto& l : g_log) n += l.find(needle) != std::string::npos;
  return n;
}

/// What a posted operation looked like when the worker ran it.
struct SeenOp {
  easel::gfx::FrameOpKind kind;
  uint32_t index;
  std::string label;
  bool skip;
  bool sealed;
  size_t commands;
  uint64_t frame_id;
};

/// Records the operations; everything else does nothing (or what a test sets).
class FakeServices : public easel::gfx::FrameServices {
public:
  void execute_pass_op(WGPUCommandEncoder, easel::gfx::detail::FramePacket& packet,
                       const easel::gfx::FrameOp& op) override {
    std::lock_guard lk(lock);
    SeenOp s{op.kind, op.index, "", false, false, 0, packet.frame_id};
    if (op.pass) {
      s.label = op.pass->label;
      s.skip = op.pass->skip;
      s.sealed = op.pass->sealed;
      s.commands = op.pass->commands.size();
    }
    ops.push_back(s);
  }
  uint64_t request_clear_pipeline(const easel::gfx::ClearPipelineConfig& config,
                                  const easel::gfx::RenderTargetLayout&) override {
    clear_configs.push_back(config);
    return 77;
  }
  void enhanced_flush() override { ++enhanced_flushes; }
  void enhanced_on_efb_clear(float fraction, bool color, bool depth) override {
    efb_clears.push_back({fraction, color, depth});
  }
  bool depth_snapshot_supported() override { return depth_snapshots; }

  std::mutex lock;
  std::vector<SeenOp> ops;
  std::vector<easel::gfx::ClearPipelineConfig> clear_configs;
  int enhanced_flushes = 0;
  struct Clear {
    float fraction;
    bool color, depth;
  };
  std::vector<Clear> efb_clears;
  bool depth_snapshots = false;

  std::vector<SeenOp> seen() {
    easel::gfx::render_worker::wait_idle();
    std::lock_guard lk(lock);
    return ops;
  }
};

class HeadlessFrameTest : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    // A death test's child runs SetUp again but never TearDown: its folder is made inside its parent's,
    // which the parent removes.
    if (const char* parent = std::getenv("EASEL_FRAME_TEST_DIR"); parent && std::filesystem::is_directory(parent)) {
      std::string tmpl = std::string(parent) + "child-XXXXXX";
      dir_ = std::string(mkdtemp(tmpl.data())) + "/";
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "easel-frame-XXXXXX").string();
      dir_ = std::string(mkdtemp(tmpl.data())) + "/";
      owner_ = true;
      setenv("EASEL_FRAME_TEST_DIR", dir_.c_str(), 1);
    }
    {
      std::lock_guard lk(g_log_lock);
      g_log.clear();
    }
    EaselConfig cfg{};
    cfg.app_name = "Easel Frame Test";
    cfg.config_path = dir_.c_str();
    cfg.cache_path = dir_.c_str();
    cfg.window_width = 640;
    cfg.window_height = 480;
    cfg.allow_cpu_adapter = true;
    cfg.log_callback = capture_log;
    info_ = easel_initialize(0, nullptr, &cfg);
    easel::gfx::set_services(&services_);
  }
  void TearDown() override {
    easel::gfx::render_worker::wait_idle();
    easel::gfx::set_services(nullptr);
    easel_shutdown();
    if (!owner_) return;
    unsetenv("EASEL_FRAME_TEST_DIR");
    std::filesystem::remove_all(dir_);
  }
  /// Begins a frame through the frame core (asserting it began).
  void begin() { ASSERT_TRUE(easel::gfx::begin_frame()); }
  /// Finishes and ends the frame without a present function.
  void end() {
    easel::gfx::finish();
    easel::gfx::end_frame(nullptr);
  }

  std::string dir_;
  bool owner_ = false;
  EaselInfo info_{};
  FakeServices services_;
};

} // namespace frame_test
