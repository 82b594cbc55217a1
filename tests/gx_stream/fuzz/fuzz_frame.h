// What the GX fuzzers share: the registered memory region inputs may point into, a frame that copies
// every pushed byte (so reads past a source are seen) and keeps the last draw for merging, and the run
// of one input as the FIFO hands it over.
#pragma once

#include "easel/gx/backend.h"
#include "easel/gx/draw_decode.h"
#include "easel/gx/extension.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/host_ranges.h"
#include "easel/gx/processor.h"
#include "easel/gx/state.h"
#include "easel/log.h"
#include "fuzz_region.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace gxfuzz {

struct CopyingFrame : easel::gx::GxBackend {
  std::vector<uint8_t> regions[3];
  easel::gx::GxDrawRanges last{};
  bool has_last = false;
  easel::gx::DrawMergeInfo merge{};

  easel::gx::StorageRange push(int region, const void* data, uint32_t size, uint32_t align) {
    std::vector<uint8_t>& r = regions[region];
    if (r.size() > (64u << 20)) r.clear(); // keep a long run's memory bounded
    if (align) r.resize((r.size() + align - 1) / align * align);
    const auto offset = static_cast<uint32_t>(r.size());
    r.insert(r.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return {offset, size};
  }
  easel::gx::StorageRange push_verts(const void* d, uint32_t n, uint32_t a) override { return push(0, d, n, a); }
  easel::gx::StorageRange push_indices(const void* d, uint32_t n, uint32_t a) override { return push(1, d, n, a); }
  easel::gx::StorageRange push_storage(const void* d, uint32_t n) override { return push(2, d, n, 16); }
  easel::gx::StorageRange push_uniform(const void* d, uint32_t n) override { return push(2, d, n, 256); }
  void submit_draw(const easel::gx::DecodedDraw& d) override {
    // Every index must name a vertex of the draw.
    for (uint32_t i = 0; i < d.index_count && d.primitive < easel::gx::GX_LINES; i++) {
      uint16_t v;
      std::memcpy(&v, regions[1].data() + d.indices.offset + 2 * i, 2);
      if (v >= d.vertex_count) std::abort();
    }
    last = {d.vertices, d.indices, d.vertex_count, d.index_count, 1};
    has_last = true;
    merge = {d.format, 0};
    easel::gx::g_gxState.dirty = 0;
  }
  easel::gx::GxDrawRanges* last_gx_draw() override { return has_last ? &last : nullptr; }
  easel::gx::DrawMergeInfo draw_merge_info() override { return merge; }
  void reset() {
    for (auto& r : regions) r.clear();
    has_last = false;
    merge = {};
  }
};

namespace detail {
inline uint64_t g_now = 0;
// Twenty seconds between errors: the rate rule never ends a run.
inline uint64_t slow_clock() { return g_now += 20'000'000'000ull; }
inline std::unique_ptr<easel::gx::GXState> g_fresh;
inline void on_vertices(const easel::gx::DrawVertexInfo*) {}
} // namespace detail

/// Maps and registers the region at its fixed address (followed by an inaccessible page), quiets the log,
/// keeps the error-rate rule out of reach and installs `frame`.
inline void initialize(CopyingFrame& frame) {
  easel::set_log_level(EASEL_LOG_FATAL);
  const size_t page = 4096;
  void* want = reinterpret_cast<void*>(kRegionAddress);
  void* region = mmap(want, kRegionSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                      -1, 0);
  if (region == MAP_FAILED) region = mmap(nullptr, kRegionSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) std::abort();
  auto* bytes = static_cast<uint8_t*>(region);
  for (uint64_t i = 0; i < kRegionSize; i++) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  mprotect(bytes + kRegionSize, page, PROT_NONE);
  easel::gx::register_host_range(region, kRegionSize);
  easel::gx::set_stream_clock(detail::slow_clock);
  detail::g_fresh = easel::gx::make_state();
  easel::gx::set_backend(&frame);
  easel::gx::set_draw_vertex_callback(detail::on_vertices);
}

/// Runs one input from a fresh GX state, in blocks as the FIFO hands them over: a draw-done token ends
/// one, the rest is the next.
inline void run_input(CopyingFrame& frame, const uint8_t* data, size_t size) {
  easel::gx::copy_state(easel::gx::g_gxState, *detail::g_fresh);
  easel::gx::reset_extension_state();
  easel::gx::reset_stream_positions();
  easel::gx::clear_array_uploads();
  frame.reset();
  size_t pos = 0;
  while (pos < size) {
    const uint64_t result = easel::gx::process_stream(data + pos, static_cast<uint32_t>(size - pos), pos);
    const uint64_t n = result & 0xFFFFFFFF;
    if (n == 0 || n > size - pos) std::abort();
    pos += n;
  }
}

} // namespace gxfuzz

/// The libFuzzer entry points of a GX fuzzer that runs its inputs over `frame`.
#define GXFUZZ_ENTRY_POINTS(frame)                                                                           \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                                       \
    gxfuzz::initialize(frame);                                                                               \
    return 0;                                                                                                \
  }                                                                                                          \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {                                  \
    gxfuzz::run_input(frame, data, size);                                                                    \
    return 0;                                                                                                \
  }
