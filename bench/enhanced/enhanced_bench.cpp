// Prints what enhanced lighting costs on the software Vulkan driver for a 640x480 frame of lit, textured
// perspective draws: the frame's wall time (recording, encoding and the device's work) with the renderer
// off, with 16 unshadowed extra lights and with 16 shadowed lights in the shadow-map atlas, the time of
// each light-shadow pass (GPU time from timestamp queries where the device has them, CPU wall time of the
// pass submitted alone otherwise; "--no-timestamps" opens the device without them), and the draw path's
// CPU time per draw (host API to recorded draw, FIFO drained) with lighting on against off.
#include "bench_window.h"

#include "easel/device/gpu.h"
#include "easel/easel.h"
#include "easel/enhanced/enhanced.h"
#include "easel/frame/frame_core.h"
#include "easel/frame/render_worker.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/fifo.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/host_ranges.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <thread>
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
constexpr const char* kModeNames[3] = {"off", "lights", "shadowed"};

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

/// One frame of a mode: the draw path's CPU time per draw (us) and the frame's wall time (ms), the device's
/// work included; negative when the frame could not begin.
struct Sample {
  double draw_us = -1;
  double frame_ms = -1;
};

// Holds this thread on the CPU it runs on while the draw path is timed: a move to another core mid-frame
// would find that core's caches cold and count against whichever mode it fell on. Threads started meanwhile
// would inherit the one-CPU mask, so the process's own mask comes back before the frame ends.
class PinnedToThisCpu {
public:
  PinnedToThisCpu() {
    const int cpu = sched_getcpu();
    if (cpu < 0 || sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedToThisCpu() {
    if (pinned_) (void)sched_setaffinity(0, sizeof saved_, &saved_);
  }
  PinnedToThisCpu(const PinnedToThisCpu&) = delete;
  PinnedToThisCpu& operator=(const PinnedToThisCpu&) = delete;

private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

Sample frame(Mode mode) {
  // The device's worker threads spin a while after their last job before they sleep: on a machine with
  // few free cores they would share this thread's core.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bench::pump_events();
  const auto t0 = std::chrono::steady_clock::now();
  if (!easel_begin_frame()) return {};
  double c0, c1;
  {
    const PinnedToThisCpu pin;
    evict_caches();
    c0 = draw_path_cpu_seconds();
    draw_frame(mode == Mode::Shadows);
    fifo::drain();
    c1 = draw_path_cpu_seconds();
  }
  easel_end_frame();
  gfx::render_worker::wait_idle();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {1e6 * (c1 - c0) / kDraws, 1e3 * wall};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

/// Median, quartiles, minimum and maximum.
struct Spread {
  double median = 0, q1 = 0, q3 = 0, low = 0, high = 0;
};
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)]; };
  return {median(v), at(0.25), at(0.75), v.front(), v.back()};
}

} // namespace

int main(int argc, char** argv) {
  if (!bench::have_display("enhanced_bench", "nothing measured")) return 0;
  const bool no_timestamps = argc == 2 && std::strcmp(argv[1], "--no-timestamps") == 0;
  // The draw path inline on this thread (see draw_path_cpu_seconds); timestamp queries where the driver has
  // them (the timing switches let the device offer them), for the light-shadow passes' GPU times.
  setenv("EASEL_FIFO_INLINE", "1", 0);
  if (no_timestamps) {
    for (const char* name : {"EASEL_GPU_PROFILE", "EASEL_ENH_GPU_TIMING", "EASEL_EFB_BLEND6_TIMING"}) unsetenv(name);
  } else {
    setenv("EASEL_GPU_PROFILE", "3600", 0);
    setenv("EASEL_ENH_GPU_TIMING", "1", 0);
  }
  const bench::TempFolder folder("enhanced-bench");
  std::memset(g_texels, 200, sizeof g_texels);
  register_host_range(g_texels, sizeof g_texels);
  bench::open_window({.app_name = "Enhanced Bench", .folder = folder.path()});
  // Without timestamp queries each light-shadow pass is timed by the CPU's wall clock.
  enh::set_wall_timing(true);
  // "off|lights|shadows N": N frames of one mode alone (for a profiler).
  if (argc == 3) {
    const Mode mode = std::strcmp(argv[1], "off") == 0      ? Mode::Off
                      : std::strcmp(argv[1], "lights") == 0 ? Mode::Lights
                                                            : Mode::Shadows;
    apply(mode);
    for (int i = 0; i < 4; ++i) frame(mode);
    std::vector<double> us;
    for (int i = 0, n = std::max(1, std::atoi(argv[2])); i < n; ++i) us.push_back(frame(mode).draw_us);
    std::printf("%s: draw path %.2f us per draw (median of %zu frames)\n", argv[1], median(us), us.size());
    easel_shutdown();
    unregister_host_range(g_texels);
    return 0;
  }
  // Rounds of the three modes, so that a busy spell of a shared machine falls on all of them alike; the
  // order turns each round, so no mode always follows the slow shadowed frames or always comes first. Each
  // switch is followed by one untimed frame (the pipeline cache takes the new feature bits), and every timed
  // frame starts with the device idle and the caches emptied the same way. A shadowed frame costs over a
  // second on a CPU device: it gets three timed frames per round, the others four.
  // The overhead of a mode is taken per round against the same round's unlit frames, from each side's
  // fastest frame: other programs on a shared machine only ever add time to a frame (their cache misses,
  // a core's sibling thread), and a frame they slowed would count against whichever mode it fell on. The
  // draw path's own work is the same in every frame of a mode, so the fastest frame shows all of it.
  constexpr int kRounds = 12;
  constexpr int kTimed[3] = {4, 4, 3};
  for (const Mode m : {Mode::Off, Mode::Lights, Mode::Shadows}) {
    apply(m);
    for (int i = 0; i < 4; ++i) frame(m); // pipelines and targets are built here
  }
  std::array<std::vector<double>, 3> draw_us, frame_ms, ratio;
  std::array<std::vector<double>, 3> pass_ms;
  enh::ShadowTiming source = enh::ShadowTiming::None;
  for (int round = 0; round < kRounds; ++round) {
    double round_us[3] = {0, 0, 0};
    for (int turn = 0; turn < 3; ++turn) {
      const int k = (turn + round) % 3;
      const Mode m = static_cast<Mode>(k);
      apply(m);
      frame(m);
      std::vector<double> us;
      for (int i = 0; i < kTimed[k]; ++i) {
        const Sample s = frame(m);
        if (s.draw_us < 0) continue;
        us.push_back(s.draw_us);
        draw_us[k].push_back(s.draw_us);
        frame_ms[k].push_back(s.frame_ms);
        double ms[3];
        if (m == Mode::Shadows && enh::last_shadow_timing(ms, &source)) {
          for (int p = 0; p < 3; ++p) pass_ms[p].push_back(ms[p]);
        }
      }
      round_us[k] = us.empty() ? 0 : *std::min_element(us.begin(), us.end());
    }
    for (int k = 1; k < 3; ++k) {
      if (round_us[0] > 0 && round_us[k] > 0) ratio[k].push_back(100.0 * (round_us[k] / round_us[0] - 1));
    }
  }
  std::printf("640x480, %d lit textured draws per frame, %d rounds of off / lights / shadowed (%d / %d / %d timed "
              "frames each); medians, [quartiles] and (min, max) (software Vulkan driver)\n",
              kDraws, kRounds, kTimed[0], kTimed[1], kTimed[2]);
  const Spread fo = spread(frame_ms[0]), fl = spread(frame_ms[1]), fs = spread(frame_ms[2]);
  std::printf("frame wall time, device work included: off %.1f ms, %d extra lights %.1f ms, %d shadowed lights "
              "(atlas) %.1f ms\n",
              fo.median, kLights, fl.median, kLights, fs.median);
  const Spread p0 = spread(pass_ms[0]), p1 = spread(pass_ms[1]), p2 = spread(pass_ms[2]);
  if (source == enh::ShadowTiming::Timestamps) {
    std::printf("light-shadow passes, GPU ms per frame (timestamp queries): depth pre-pass %.1f, shadow-map atlas "
                "%.1f, mask %.1f, total %.1f\n",
                p0.median, p1.median, p2.median, p0.median + p1.median + p2.median);
  } else if (source == enh::ShadowTiming::WallTime) {
    std::printf("light-shadow passes, CPU wall time per frame (no timestamp queries: each pass submitted alone and "
                "waited for): depth pre-pass %.1f ms [%.1f, %.1f], shadow-map atlas %.1f ms [%.1f, %.1f], mask "
                "%.1f ms [%.1f, %.1f], total %.1f ms\n",
                p0.median, p0.low, p0.high, p1.median, p1.low, p1.high, p2.median, p2.low, p2.high,
                p0.median + p1.median + p2.median);
  } else {
    std::printf("light-shadow passes: not measured\n");
  }
  const Spread o = spread(draw_us[0]);
  std::printf("draw path CPU time per draw (host API to recorded draw, thread CPU time):\n");
  std::printf("  %-8s %.2f us [%.2f, %.2f] (%.2f, %.2f)\n", kModeNames[0], o.median, o.q1, o.q3, o.low, o.high);
  for (int k = 1; k < 3; ++k) {
    const Spread d = spread(draw_us[k]);
    std::printf("  %-8s %.2f us [%.2f, %.2f] (%.2f, %.2f): %+.1f%% of medians, %+.1f%% of first quartiles\n",
                kModeNames[k], d.median, d.q1, d.q3, d.low, d.high, 100.0 * (d.median / o.median - 1),
                100.0 * (d.q1 / o.q1 - 1));
  }
  std::printf("lighting's overhead per draw, paired per round against the round's unlit frames (fastest frame of "
              "each side, %zu rounds): median [quartiles] (min, max)\n",
              ratio[2].size());
  for (int k = 1; k < 3; ++k) {
    const Spread r = spread(ratio[k]);
    std::printf("  %-8s %+.1f%% [%+.1f%%, %+.1f%%] (%+.1f%%, %+.1f%%); goal: under +20%%\n", kModeNames[k], r.median,
                r.q1, r.q3, r.low, r.high);
  }
  easel_shutdown();
  unregister_host_range(g_texels);
  return 0;
}
