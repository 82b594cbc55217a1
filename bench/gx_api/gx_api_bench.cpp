// Figures of GX processing: draws/s and MB/s of a synthetic 5,000-draw frame from the host API setters
// through the FIFO and the processor (inline and thread mode) with the share of draws merged, and the
// worst-case resync time over 16 MiB of zeros.
#include "easel/gx/api/gx_api.h"
#include "easel/gx/backend.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/fifo.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/processor.h"
#include "easel/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace easel::gx;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDraws = 5000;

// A frame that keeps the pushed bytes and the last draw, as the frame core would.
struct CountingFrame : GxBackend {
  std::vector<uint8_t> regions[3];
  GxDrawRanges last{};
  bool has_last = false;
  DrawMergeInfo merge{};
  uint64_t submitted = 0, merged = 0;

  StorageRange push(int r, const void* d, uint32_t n, uint32_t align) {
    std::vector<uint8_t>& v = regions[r];
    if (align) v.resize((v.size() + align - 1) / align * align);
    const auto offset = static_cast<uint32_t>(v.size());
    v.insert(v.end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    return {offset, n};
  }
  StorageRange push_verts(const void* d, uint32_t n, uint32_t a) override { return push(0, d, n, a); }
  StorageRange push_indices(const void* d, uint32_t n, uint32_t a) override { return push(1, d, n, a); }
  StorageRange push_storage(const void* d, uint32_t n) override { return push(2, d, n, 256); }
  void submit_draw(const DecodedDraw& d) override {
    last = {d.vertices, d.indices, d.vertex_count, d.index_count, 1};
    has_last = true;
    merge = {d.format, 0};
    g_gxState.dirty = 0;
    submitted++;
  }
  GxDrawRanges* last_gx_draw() override { return has_last ? &last : nullptr; }
  DrawMergeInfo draw_merge_info() override { return merge; }
  void count_merged_draw() override { merged++; }
  void begin_frame() {
    for (auto& r : regions) r.clear();
    has_last = false;
    submitted = merged = 0;
  }
};

// Per draw: a matrix, a TEV colour, every other draw a blend change, then a strip of four vertices.
void write_frame() {
  const float m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  for (int d = 0; d < kDraws; d++) {
    if (d % 2 == 0) {
      GXLoadPosMtxImm(m, 0);
      GXSetTevColor(1, {static_cast<uint8_t>(d), 0, 0, 255});
      GXSetBlendMode((d / 2) % 2 ? GX_BM_BLEND : GX_BM_NONE, 4, 5, 0);
    }
    GXBegin(GX_TRIANGLESTRIP, 0, 4);
    for (int v = 0; v < 4; v++) {
      GXPosition3f32(static_cast<float>(v), static_cast<float>(d), 0.5f);
      GXColor4u8(255, 128, 64, 255);
    }
    GXEnd();
  }
}

void frame_throughput(const char* inline_env, const char* label) {
  setenv("EASEL_FIFO_INLINE", inline_env, 1);
  fifo::init();
  CountingFrame frame;
  set_backend(&frame);
  fifo::begin_frame();
  GXInit(nullptr, 0);
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
  easel_gx_drain();
  fifo::end_frame();
  double best = 1e9;
  uint64_t bytes = 0;
  for (int f = 0; f < 30; f++) {
    frame.begin_frame();
    const auto t = Clock::now();
    fifo::begin_frame();
    const uint64_t start = fifo::stream_position();
    write_frame();
    fifo::drain();
    fifo::end_frame();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
    bytes = fifo::stream_position() - start;
  }
  fifo::shutdown();
  set_backend(nullptr);
  std::printf("%-34s %9.0f draws/s  %7.1f MB/s  (%.2f ms a frame; %llu of %d draws merged, %.0f%%)\n", label,
              kDraws / best, bytes / best / 1e6, best * 1e3, static_cast<unsigned long long>(frame.merged), kDraws,
              100.0 * frame.merged / kDraws);
}

void resync_worst_case() {
  std::vector<uint8_t> zeros(16u << 20, 0);
  zeros[0] = 0xEE;
  double worst = 0;
  for (int i = 0; i < 5; i++) {
    const auto t = Clock::now();
    find_resync_point(zeros.data(), zeros.size(), 1);
    worst = std::max(worst, std::chrono::duration<double>(Clock::now() - t).count());
  }
  // Empty draws (weight 0) to a bad last byte: every chain walks until the probe budget ends it.
  for (size_t i = 1; i + 3 < zeros.size(); i += 3) zeros[i] = 0x80;
  zeros.back() = 0xEE;
  double sparse = 0;
  for (int i = 0; i < 3; i++) {
    const auto t = Clock::now();
    find_resync_point(zeros.data(), zeros.size(), 1);
    sparse = std::max(sparse, std::chrono::duration<double>(Clock::now() - t).count());
  }
  std::printf("%-34s %9.2f ms (all zeros), %.2f ms (empty draws to a bad last byte)\n", "resync over 16 MiB",
              worst * 1e3, sparse * 1e3);
}

} // namespace

int main() {
  easel::set_log_level(EASEL_LOG_ERROR);
  frame_throughput("1", "setters + FIFO + processor, inline");
  frame_throughput("0", "setters + FIFO + processor, thread");
  resync_worst_case();
  return 0;
}
