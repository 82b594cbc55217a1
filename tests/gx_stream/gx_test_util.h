// Shared helpers of the GX tests: a clean GX state, a byte builder for command streams, a recording backend.
#pragma once

#include "easel/gx/backend.h"
#include "easel/gx/extension.h"
#include "easel/gx/host_ranges.h"
#include "easel/gx/processor.h"
#include "easel/gx/state.h"
#include "stream_bytes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace gxtest {

/// Puts the live GX state, the save slots and the processor's error counters back to start-up.
inline void reset_gx() {
  auto fresh = easel::gx::make_state();
  easel::gx::copy_state(easel::gx::g_gxState, *fresh);
  easel::gx::reset_extension_state();
  easel::gx::reset_stream_errors();
  easel::gx::set_stream_clock(nullptr);
  easel::gx::set_malformed_command_callback(nullptr);
  easel::gx::clear_host_ranges();
}

/// Runs bytes through the processor as one block; returns its result.
inline uint64_t run(const Bytes& b, uint64_t position = 0) {
  return easel::gx::process_stream(b.data(), static_cast<uint32_t>(b.size()), position);
}

/// A backend that records what the processor hands to the rest of the graphics layer.
struct RecordingBackend : easel::gx::GxBackend {
  easel::gx::RenderSizes sizes{};
  std::vector<easel::gx::Viewport> viewports;
  std::vector<easel::gx::Scissor> scissors;
  std::vector<std::string> calls;
  bool enhanced = false;

  easel::gx::RenderSizes render_sizes() override { return sizes; }
  void set_viewport(const easel::gx::Viewport& v) override { viewports.push_back(v); }
  void set_scissor(const easel::gx::Scissor& s) override { scissors.push_back(s); }
  void begin_offscreen(uint32_t w, uint32_t h) override { calls.push_back("begin_offscreen " + std::to_string(w) + "x" + std::to_string(h)); }
  void end_offscreen() override { calls.push_back("end_offscreen"); }
  void copy_efb_to_texture(uint64_t dest, bool clear) override {
    calls.push_back("copy " + std::to_string(dest) + (clear ? " clear" : ""));
  }
  void invalidate_texture_id(uint32_t id) override { calls.push_back("invalidate_texture " + std::to_string(id)); }
  void invalidate_tlut_id(uint32_t id) override { calls.push_back("invalidate_tlut " + std::to_string(id)); }
  void invalidate_texture_copy(uint64_t a) override { calls.push_back("invalidate_copy " + std::to_string(a)); }
  void mark_textures_dirty() override { calls.push_back("mark_textures_dirty"); }
  void depth_peek_request() override { calls.push_back("depth_peek"); }
  void efb_set_state_slot(uint32_t slot, bool a, bool b) override {
    calls.push_back("efb_slot " + std::to_string(slot) + " " + std::to_string(a) + " " + std::to_string(b));
  }
  void efb_save_copies(uint32_t slot) override { calls.push_back("efb_save " + std::to_string(slot)); }
  void efb_restore_copies(uint32_t slot) override { calls.push_back("efb_restore " + std::to_string(slot)); }
  std::vector<uint32_t> lights;
  uint32_t light_count = 0;
  void enhanced_set_lights(const uint32_t* records, uint32_t count) override {
    lights.assign(records, records + count * 22);
    light_count = count;
    calls.push_back("lights " + std::to_string(count));
  }
  void enhanced_scene_end() override { calls.push_back("scene_end"); }
  bool enhanced_active() override { return enhanced; }
  void set_keep_video_aspect(bool keep) override { calls.push_back(keep ? "keep_aspect 1" : "keep_aspect 0"); }
};

/// Installs a backend for the lifetime of the scope.
struct ScopedBackend {
  explicit ScopedBackend(easel::gx::GxBackend* b) { easel::gx::set_backend(b); }
  ~ScopedBackend() { easel::gx::set_backend(nullptr); }
};

} // namespace gxtest

#include "easel/log.h"

#include <mutex>

namespace gxtest {

/// Collects the graphics layer's log lines while it lives.
struct LogCapture {
  struct Line {
    EaselLogLevel level;
    std::string module;
    std::string text;
  };
  static inline std::mutex lock;
  static inline std::vector<Line> lines;
  EaselLogCallback saved;
  LogCapture() : saved(easel::log_config().callback) {
    std::lock_guard g(lock);
    lines.clear();
    easel::set_log_config({[](EaselLogLevel level, const char* module, const char* message, uint32_t len) {
                             std::lock_guard g(lock);
                             lines.push_back({level, module, std::string(message, len)});
                           },
                           easel::log_config().level});
  }
  ~LogCapture() { easel::set_log_config({saved, easel::log_config().level}); }
  /// Lines whose text contains `needle`.
  size_t count(const std::string& needle) const {
    std::lock_guard g(lock);
    size_t n = 0;
    for (const Line& l : lines) n += l.text.find(needle) != std::string::npos;
    return n;
  }
  std::vector<Line> snapshot() const {
    std::lock_guard g(lock);
    return lines;
  }
};

} // namespace gxtest
