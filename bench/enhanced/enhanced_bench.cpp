// Prints what enhanced lighting costs on the software Vulkan driver for a 640x480 frame of lit, textured
// perspective draws: the frame's wall time (recording, encoding and the device's work) with the renderer
// off, with 16 unshadowed extra lights and with 16 shadowed lights in the shadow-map atlas, the GPU time
// of each light-shadow pass (timestamp queries), and the draw path's CPU time per draw (host API to
// recorded draw, FIFO drained) with lighting on against off.
#include "bench_window.h"

#include "easel/easel.h"
#include "easel/enhanced/enhanced.h"
#include "easel/frame_core.h"
#include "easel/gpu.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/fifo.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/host_ranges.h"
#include "easel/render_worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

using namespace easel;
using namespace easel::gx;
namespace enh = easel::gfx::enhanced;

constexpr int kDraws = 600;
constexpr int kLights = 16;
uint8_t g_texels[32];

void setup() {
  GXInit(nullptr, 0);
  const float f = 1.7320508f, n = 1, fr = 1000;
  const float persp[4][4] = {{f * 0.75f, 0, 0, 0}, {0, f, 0, 0}, {0, 0, -n / (fr - n), -(fr * n) / (fr - n)},
                             {0, 0, -1, 0}};
  GXSetProjection(persp, 0);
  const float identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  GXLoadPosMtxImm(identity, 0);
  GXLoadNrmMtxImm(identity, 0);
  GXSetCurrentMtx(0);
  GXSetCullMode(GX_CULL_NONE);
  GXSetZMode(1, GX_LEQUAL, 1);
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_NRM, GX_DIRECT);
  GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(0, GX_VA_NRM, GX_NRM_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(0, GX_VA_TEX0, GX_TEX_ST, GX_F32, 0);
  GXSetNumChans(1);
  GXSetChanAmbColor(GX_COLOR0A0, GXColor{80, 80, 80, 255});
  GXSetChanMatColor(GX_COLOR0A0, GXColor{255, 255, 255, 255});
  GXSetChanCtrl(GX_COLOR0A0, 1, 0, 0, 0, 2, GX_AF_NONE);
  GXSetNumTexGens(1);
  GXSetTexCoordGen2(0, GX_TG_MTX2x4, GX_TG_TEX0, GX_IDENTITY, 0, GX_PTIDENTITY);
  GXTexObj tex;
  GXInitTexObj(&tex, g_texels, 4, 4, 1, 0, 0, 0);
  GXInitTexObjLOD(&tex, 0, 0, 0, 0, 0, 0, 0, 0);
  GXLoadTexObj(&tex, 0);
  GXSetNumTevStages(1);
  GXSetTevOrder(0, 0, 0, GX_COLOR0A0);
  GXSetTevOp(0, 0);
}

// A floor of tiles, boxes standing on it (each its own draw), 16 lights above them.
void draw_frame(bool shadowed) {
  setup();
  std::vector<uint32_t> words(kLights * 22);
  for (int i = 0; i < kLights; ++i) {
    enh::EnhancedLight l{};
    l.position[0] = -120.0f + 80.0f * static_cast<float>(i % 4);
    l.position[1] = -20.0f;
    l.position[2] = -120.0f - 40.0f * static_cast<float>(i / 4);
    l.color[0] = 1;
    l.color[1] = 0.5f + 0.1f * static_cast<float>(i % 5);
    l.color[2] = 0.4f;
    l.radius = 90;
    l.intensity = 1;
    l.flags = shadowed ? enh::kLightCastsShadow : 0;
    l.id = static_cast<uint32_t>(i + 1);
    std::memcpy(&words[static_cast<size_t>(i) * 22], &l, sizeof l);
  }
  easel_gx_set_option52(1);
  easel_gx_set_enhanced_lights(words.data(), kLights);
  for (int i = 0; i < kDraws; ++i) {
    const float x = -150.0f + 12.5f * static_cast<float>(i % 25), z = -100.0f - 10.0f * static_cast<float>(i / 25);
    const float h = (i % 3 == 0) ? 12.0f : 0.0f; // every third tile is a raised box top
    // Each draw its own material colour: no draw merges into the one before.
    const uint8_t shade = static_cast<uint8_t>(200 + i % 50);
    GXSetChanMatColor(GX_COLOR0A0, GXColor{shade, shade, shade, 255});
    GXBegin(GX_QUADS, 0, 4);
    const float xs[4] = {x, x + 12, x + 12, x}, zs[4] = {z, z, z - 10, z - 10};
    for (int v = 0; v < 4; ++v) {
      GXPosition3f32(xs[v], -40.0f + h, zs[v]);
      GXNormal3f32(0, 1, 0);
      GXTexCoord2f32(v == 1 || v == 2 ? 1.0f : 0.0f, v >= 2 ? 1.0f : 0.0f);
    }
    GXEnd();
  }
  easel_gx_enhanced_scene_end();
  easel_gx_set_option52(0);
}

// The command FIFO runs inline here (EASEL_FIFO_INLINE), so this thread's CPU time is the whole draw path:
// the GX writes, their processing, classification and recording. The device's worker threads, which may
// still spin down from the previous frame, and other programs on a shared machine do not count.
double draw_path_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The device's work runs on this CPU too and leaves the caches cold after a long frame, which would count
// against the slow modes: every mode's draws start from caches emptied the same way.
void evict_caches() {
  static std::vector<uint8_t> junk(64u << 20);
  static uint8_t round = 0;
  std::memset(junk.data(), ++round, junk.size());
}

enum class Mode { Off, Lights, Shadows };

void apply(Mode mode) {
  enh::EnhancedParams p;
  p.enabled = mode != Mode::Off;
  p.per_pixel_lighting = true;
  p.extra_lights = true;
  p.extra_light_intensity = 1;
  p.extra_light_saturation = 1;
  p.shadow_darkness = 1;
  p.extra_light_shadows = mode == Mode::Shadows;
  p.extra_shadow_mode = 1;
  p.extra_shadow_lights = kLights;
  p.extra_shadow_map_size = 256;
  p.extra_shadow_quality = 0;
  enh::set_params(&p);
}

struct Run {
  double frame_ms;    ///< whole frame, device work included
  double draw_us;     ///< host API to recorded draws, per draw (process CPU time)
  double merged;      ///< share of draws merged into the one before
};

Run measure(Mode mode, int frames) {
  apply(mode);
  const bool shadowed = mode == Mode::Shadows;
  double record = 0;
  auto frame = [&](bool timed) {
    bench::pump_events();
    if (!easel_begin_frame()) return;
    evict_caches();
    const double c0 = draw_path_cpu_seconds();
    draw_frame(shadowed);
    fifo::drain();
    if (timed) record += draw_path_cpu_seconds() - c0;
    easel_end_frame();
  };
  for (int i = 0; i < 4; ++i) frame(false); // warm-up: pipelines and targets are built here
  gfx::render_worker::wait_idle();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    frame(true);
    gfx::render_worker::wait_idle();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const gfx::FrameStats* stats = gfx::last_frame_stats();
  return {1e3 * wall / frames, 1e6 * record / (static_cast<double>(frames) * kDraws),
          stats ? static_cast<double>(stats->merged_draws) / kDraws : 0.0};
}

} // namespace

int main(int argc, char** argv) {
  if (!bench::have_display("enhanced_bench", "nothing measured")) return 0;
  // The draw path inline on this thread (see draw_path_cpu_seconds); timestamp queries where the driver has
  // them (the profiler's switch lets the device offer them), for the light-shadow passes' GPU times.
  setenv("EASEL_FIFO_INLINE", "1", 0);
  setenv("EASEL_GPU_PROFILE", "3600", 0);
  setenv("EASEL_ENH_GPU_TIMING", "1", 0);
  const bench::TempFolder folder("enhanced-bench");
  std::memset(g_texels, 200, sizeof g_texels);
  register_host_range(g_texels, sizeof g_texels);
  bench::open_window({.app_name = "Enhanced Bench", .folder = folder.path()});
  constexpr int kFrames = 6;
  // "off|lights|shadows N": N frames of one mode alone (for a profiler).
  if (argc == 3) {
    const Mode mode = std::strcmp(argv[1], "off") == 0      ? Mode::Off
                      : std::strcmp(argv[1], "lights") == 0 ? Mode::Lights
                                                            : Mode::Shadows;
    const Run r = measure(mode, std::max(1, std::atoi(argv[2])));
    double ms[3] = {0, 0, 0};
    enh::last_shadow_timing(ms);
    std::printf("%s: frame %.1f ms, draw path %.2f us per draw, light-shadow passes %.1f / %.1f / %.1f ms\n", argv[1],
                r.frame_ms, r.draw_us, ms[0], ms[1], ms[2]);
    easel_shutdown();
    unregister_host_range(g_texels);
    return 0;
  }
  // The modes alternate (the best of each counts: the machine is shared); the shadowed frames are slow on
  // a CPU device and run twice.
  Run off{1e30, 1e30, 0}, lights{1e30, 1e30, 0}, shadows{1e30, 1e30, 0};
  const auto best = [](Run& into, const Run& r) {
    into = {std::min(into.frame_ms, r.frame_ms), std::min(into.draw_us, r.draw_us), r.merged};
  };
  for (int round = 0; round < 3; ++round) {
    best(off, measure(Mode::Off, kFrames));
    best(lights, measure(Mode::Lights, kFrames));
    if (round < 2) best(shadows, measure(Mode::Shadows, 2));
  }
  double pass_ms[3] = {0, 0, 0};
  const bool timed = enh::last_shadow_timing(pass_ms);
  std::printf("640x480, %d lit textured draws per frame, %d frames per mode (2 shadowed), best of 3 (2 shadowed) "
              "(software Vulkan driver)\n",
              kDraws, kFrames);
  std::printf("frame wall time, device work included: off %.1f ms, %d extra lights %.1f ms, %d shadowed lights "
              "(atlas) %.1f ms\n",
              off.frame_ms, kLights, lights.frame_ms, kLights, shadows.frame_ms);
  if (timed) {
    std::printf("light-shadow passes, GPU ms per frame (timestamp queries): depth pre-pass %.1f, shadow-map atlas "
                "%.1f, mask %.1f, total %.1f\n",
                pass_ms[0], pass_ms[1], pass_ms[2], pass_ms[0] + pass_ms[1] + pass_ms[2]);
  } else {
    std::printf("light-shadow passes: the device has no timestamp queries; by difference %.1f ms per frame\n",
                shadows.frame_ms - lights.frame_ms);
  }
  std::printf("draw path CPU time per draw (host API to recorded draw): off %.2f us, lights %.2f us (%+.0f%%), "
              "shadowed %.2f us (%+.0f%%); goal: under +20%%\n",
              off.draw_us, lights.draw_us, 100.0 * (lights.draw_us / off.draw_us - 1), shadows.draw_us,
              100.0 * (shadows.draw_us / off.draw_us - 1));
  std::printf("draws merged: off %.0f%%, lights %.0f%%, shadowed %.0f%%\n", 100 * off.merged, 100 * lights.merged,
              100 * shadows.merged);
  easel_shutdown();
  unregister_host_range(g_texels);
  return 0;
}
