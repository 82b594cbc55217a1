// Prints draws per second from the host GX API to encoded render-pass commands for frames of 5,000 draws on
// the software Vulkan driver, the WebGPU calls per frame of the GX draw path with and without the draw-state
// cache (EASEL_GX_SEQ), and the share of draws merged.
#include "bench_window.h"

#include "easel/easel.h"
#include "easel/frame/frame_core.h"
#include "easel/frame/render_worker.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/gpu/draw_execute.h"
#include "easel/gx/gx_enums.h"

#include <chrono>
#include <cstdio>

namespace {

using namespace easel;
using namespace easel::gx;

// 5,000 small quads; every second one repeats the state of the one before it (so it can merge), and the
// blend mode alternates between pairs.
void draw_frame(int draws) {
  GXInit(nullptr, 0);
  const float ortho[4][4] = {{2.0f / 640, 0, 0, -1}, {0, -2.0f / 480, 0, 1}, {0, 0, -1, -1}, {0, 0, 0, 1}};
  GXSetProjection(ortho, 1);
  const float identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  GXLoadPosMtxImm(identity, 0);
  GXSetCurrentMtx(0);
  GXSetCullMode(GX_CULL_NONE);
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
  GXSetNumChans(1);
  GXSetChanCtrl(GX_COLOR0A0, 0, 0, 1, 0, 0, GX_AF_NONE);
  GXSetNumTexGens(0);
  GXSetNumTevStages(1);
  GXSetTevOrder(0, 0xFF, 0xFF, GX_COLOR0A0);
  GXSetTevOp(0, 4);
  for (int i = 0; i < draws; ++i) {
    if (i % 2 == 0) GXSetBlendMode(GX_BM_BLEND, (i / 2) % 2 ? 1 : GX_BL_SRCALPHA, 0, 0);
    const float x = static_cast<float>((i * 37) % 620), y = static_cast<float>((i * 91) % 460);
    GXBegin(GX_QUADS, 0, 4);
    const float xs[4] = {x, x + 8, x + 8, x}, ys[4] = {y, y, y + 8, y + 8};
    for (int v = 0; v < 4; ++v) {
      GXPosition3f32(xs[v], ys[v], -0.5f);
      GXColor4u8(static_cast<uint8_t>(i), 128, 255, 255);
    }
    GXEnd();
  }
}

struct Run {
  double draws_per_second;
  double calls_per_frame;
  double merged_share;
};

Run measure(bool fast_path, int frames, int draws) {
  gfx::detail::set_gx_fast_path(fast_path);
  auto frame = [&] {
    bench::pump_events();
    if (!easel_begin_frame()) return;
    draw_frame(draws);
    easel_end_frame();
  };
  for (int i = 0; i < 3; ++i) frame(); // warm-up: pipelines are built here
  gfx::render_worker::wait_idle();
  const uint64_t calls0 = gfx::gx_encoder_calls();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) frame();
  gfx::render_worker::wait_idle();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Run r{};
  r.draws_per_second = frames * draws / wall;
  r.calls_per_frame = static_cast<double>(gfx::gx_encoder_calls() - calls0) / frames;
  const gfx::FrameStats* stats = gfx::last_frame_stats();
  r.merged_share = stats ? static_cast<double>(stats->merged_draws) / draws : 0;
  return r;
}

} // namespace

int main() {
  if (!bench::have_display("gx_draw_bench", "nothing measured")) return 0;
  const bench::TempFolder folder("gx-draw-bench");
  bench::open_window({.app_name = "GX Draw Bench", .folder = folder.path()});
  constexpr int kDraws = 5000, kFrames = 20;
  const Run fast = measure(true, kFrames, kDraws);
  const Run slow = measure(false, kFrames, kDraws);
  std::printf("backend: %u, %d draws per frame (host GX API), %d frames (software Vulkan driver)\n",
              easel_get_backend(), kDraws, kFrames);
  std::printf("draws per second, host API to encoded commands: %.0f (draw-state cache), %.0f (EASEL_GX_SEQ=0)\n",
              fast.draws_per_second, slow.draws_per_second);
  std::printf("WebGPU calls of the GX draw path per frame: %.0f with the draw-state cache, %.0f without\n",
              fast.calls_per_frame, slow.calls_per_frame);
  std::printf("draws merged: %.1f%%\n", 100.0 * fast.merged_share);
  easel_shutdown();
  return 0;
}
