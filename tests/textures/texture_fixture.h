// Test support: the graphics layer brought up for texture tests, either headless (SDL's offscreen video
// driver, Dawn's null device: textures and uploads are recorded, nothing is drawn) or on a window under the
// tests' X server (the software Vulkan driver: textures can be drawn and read back). A frame is open while
// a test runs, and a buffer of fake guest memory is registered for texel pointers.
#pragma once

#include "easel/device/gpu.h"
#include "easel/easel.h"
#include "easel/frame/frame_core.h"
#include "easel/frame/recording.h"
#include "easel/frame/render_worker.h"
#include "easel/gx/host_ranges.h"
#include "easel/gx/state.h"
#include "easel/textures/texture_cache.h"
#include "easel/textures/texture_resolve.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace textest {

class TextureTest : public ::testing::Test {
protected:
  /// Headless unless `on_display` and an X display is set (else the test is skipped).
  void start(bool on_display) {
    if (on_display) {
      if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: cannot draw on the software driver";
      unsetenv("SDL_VIDEO_DRIVER");
    } else {
      setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    }
    char tmpl[] = "/tmp/tex-test-XXXXXX";
    dir_ = std::string(mkdtemp(tmpl)) + "/";
    EaselConfig cfg{};
    cfg.app_name = "Texture Test";
    cfg.config_path = dir_.c_str();
    cfg.cache_path = dir_.c_str();
    cfg.window_width = 320;
    cfg.window_height = 240;
    cfg.allow_cpu_adapter = true;
    cfg.max_texture_anisotropy = 16;
    easel_initialize(0, nullptr, &cfg);
    started_ = true;
    reset_state();
    memory_.assign(4 << 20, 0);
    easel::gx::register_host_range(memory_.data(), memory_.size());
    ASSERT_TRUE(easel::gfx::begin_frame());
    in_frame_ = true;
  }
  void TearDown() override {
    if (!started_) return;
    if (in_frame_) end_frame();
    reset_state();
    easel::gx::unregister_host_range(memory_.data());
    easel::gfx::render_worker::wait_idle();
    easel_shutdown();
    std::filesystem::remove_all(dir_);
  }
  /// Ends the frame; `submit`: its command buffer goes to the GPU (else it is dropped unsubmitted).
  void end_frame(bool submit = false) {
    easel::gfx::finish();
    easel::gfx::PresentFunction present;
    if (submit) {
      present = [](easel::webgpu::CommandEncoder& encoder, std::vector<std::function<void()>>&) {
        easel::webgpu::CommandBuffer cmd(wgpuCommandEncoderFinish(encoder.get(), nullptr));
        WGPUCommandBuffer raw = cmd.get();
        wgpuQueueSubmit(easel::webgpu::g_queue.get(), 1, &raw);
      };
    }
    easel::gfx::end_frame(std::move(present));
    in_frame_ = false;
  }
  void next_frame(bool submit = false) {
    end_frame(submit);
    ASSERT_TRUE(easel::gfx::begin_frame());
    in_frame_ = true;
  }
  static void reset_state() {
    easel::gfx::clear_texture_copies();
    easel::gfx::texture_cache_shutdown();
    easel::gx::destroy_state(easel::gx::g_gxState);
    easel::gx::init_state_defaults(easel::gx::g_gxState);
    for (auto& m : easel::gx::g_gxState.texMaps) m = easel::gx::default_tex_map_slot();
    for (auto& t : easel::gx::g_gxState.tluts) t = {};
    for (auto& o : easel::gx::g_gxState.texDataOverride) o = 0;
  }
  /// Bytes of the fake guest memory, as a host address.
  uint64_t guest(size_t offset) const { return reinterpret_cast<uint64_t>(memory_.data() + offset); }
  uint8_t* guest_bytes(size_t offset) { return memory_.data() + offset; }

  std::vector<uint8_t> memory_;
  std::string dir_;
  bool started_ = false;
  bool in_frame_ = false;
};

/// A texture-map record as the texture-load extension leaves it.
inline easel::gx::TexMapSlot tex_map(uint64_t data, uint32_t width, uint32_t height, uint32_t format, uint32_t id,
                                     uint32_t generation = 1, uint32_t tlut = 0) {
  easel::gx::TexMapSlot m = easel::gx::default_tex_map_slot();
  m.data = data;
  m.width = width;
  m.height = height;
  m.format = format;
  m.tlutName = tlut;
  m.id = id;
  m.generation = generation;
  m.mode0 = 0x10; // clamp, linear magnification, nearest minification
  return m;
}

} // namespace textest
