// Shared helpers of the GX tests: a clean GX state, a byte builder for command streams, a recording backend.
#pragma once

#include "easel/gx/backend.h"
#include "easel/gx/extension.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/host_ranges.h"
#include "easel/gx/processor.h"
#include "easel/gx/state.h"
#include "stream_bytes.h"

#include <cstdint>
#include <cstring>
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

/// A recording fake of the frame being recorded: its vertex, index and storage regions and its draws,
/// with what draw submission does to the GX state (dirty bits cleared, last format remembered).
struct FakeFrame : RecordingBackend {
  struct Draw {
    easel::gx::DecodedDraw decoded;
    easel::gx::GxDrawRanges ranges;
  };
  std::vector<uint8_t> verts, indices, storage;
  std::vector<Draw> draws;
  bool last_is_draw = false; ///< false after another command (a pass change) was recorded
  easel::gx::DrawMergeInfo merge{};
  uint32_t merged = 0;
  uint32_t cache_invalidations = 0;

  static easel::gx::StorageRange append(std::vector<uint8_t>& region, const void* data, uint32_t size, uint32_t align) {
    if (align) region.resize((region.size() + align - 1) / align * align);
    const auto offset = static_cast<uint32_t>(region.size());
    region.insert(region.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return {offset, size};
  }
  easel::gx::StorageRange push_verts(const void* d, uint32_t n, uint32_t a) override { return append(verts, d, n, a); }
  easel::gx::StorageRange push_indices(const void* d, uint32_t n, uint32_t a) override { return append(indices, d, n, a); }
  easel::gx::StorageRange push_storage(const void* d, uint32_t n) override { return append(storage, d, n, 16); }
  void submit_draw(const easel::gx::DecodedDraw& d) override {
    using namespace easel::gx;
    const bool lines = d.primitive == GX_LINES || d.primitive == GX_LINESTRIP || d.primitive == GX_POINTS;
    auto& s = g_gxState;
    if (s.copiesSuppressed || (s.cullMode == GX_CULL_ALL && !lines)) return;
    uint32_t instances = 1;
    if (d.primitive == GX_POINTS) instances = d.vertex_count;
    if (d.primitive == GX_LINESTRIP) instances = d.vertex_count - 1;
    if (d.primitive == GX_LINES) instances = d.vertex_count / 2;
    draws.push_back({d, {d.vertices, d.indices, d.vertex_count, d.index_count, instances}});
    last_is_draw = true;
    merge.last_format = d.format;
    merge.line_point_class = d.primitive == GX_LINES ? 1 : d.primitive == GX_LINESTRIP ? 2 : d.primitive == GX_POINTS ? 3 : 0;
    s.dirty = 0;
  }
  easel::gx::GxDrawRanges* last_gx_draw() override { return last_is_draw && !draws.empty() ? &draws.back().ranges : nullptr; }
  easel::gx::DrawMergeInfo draw_merge_info() override { return merge; }
  void count_merged_draw() override { merged++; }
  void invalidate_draw_cache() override { cache_invalidations++; }
  /// The 16-bit indices of a recorded draw.
  std::vector<uint16_t> indices_of(const Draw& d) const {
    std::vector<uint16_t> out(d.ranges.index_count);
    std::memcpy(out.data(), indices.data() + d.ranges.indices.offset, out.size() * 2);
    return out;
  }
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
