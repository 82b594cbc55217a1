// Prints: request and lookup cost (ns) with 1 to 16 requesting threads, Dawn blob cache load and store
// latency, database writer rows per second, and, with an X server, GX pipelines created per second on the
// software Vulkan driver by creation-thread count, and the stutter goal: a recorded sequence of frames with
// new configurations replayed twice on one cache folder (cold, then warm), with the draws that waited for a
// pipeline and the longest wait of each run.
#include "bench_window.h"
#include "config_corpus.h"

#include "easel/device/dawn_cache.h"
#include "easel/easel.h"
#include "easel/frame/frame_core.h"
#include "easel/frame/precache.h"
#include "easel/frame/render_worker.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/gx_enums.h"
#include "easel/pipeline_cache/cache_parts.h"
#include "easel/pipeline_cache/database.h"
#include "easel/pipeline_cache/pipelines.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace easel;
using namespace easel::gfx;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The config keeps bare char pointers, so the static string owns the bytes they point to. A later
// call changes that string and may move its buffer, which is why both paths are set again each
// time. Call it before the workers or the database of a section start.
void point_caches_at(const std::string& dir) {
  static std::string held;
  held = dir;
  mutable_config().cache_path = held.c_str();
  mutable_config().base_path = held.c_str();
}

// The same seed gives the same list in every run, so figures can be compared between runs.
std::vector<gx::PipelineConfig> configs(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<gx::PipelineConfig> out;
  for (size_t i = 0; i < n; ++i) out.push_back(gxcorpus::random_valid_config(rng));
  return out;
}

// Wall time per operation of 200,000 operations spread over `threads` threads; the best of three runs, so
// that other load on the machine weighs less.
template <typename Op> double best_ns_per_op(unsigned threads, const Op& op) {
  // All threads share one `op` by reference, so it must stand concurrent calls. The result is wall
  // time over total operations, not the latency of one call: if four threads scale perfectly, the
  // figure is a quarter of what one call takes. Starting and joining the threads is part of the
  // time.
  constexpr int kOps = 200000;
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    std::vector<std::thread> pool;
    const auto t0 = Clock::now();
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        // The division has to be exact for kOps to stay the true divisor: 16 threads do 12,500
        // turns each, 200,000 in all, while 3 threads would drop two operations.
        for (int i = 0; i < kOps / static_cast<int>(threads); ++i) op(t, i);
      });
    }
    for (auto& p : pool) p.join();
    best = std::min(best, seconds_since(t0) * 1e9 / kOps);
  }
  return best;
}

void request_lookup_costs() {
  const bench::TempFolder folder("pc-bench-req");
  point_caches_at(folder.path());
  start_pipeline_workers();
  const RenderTargetLayout layout = RenderTargetLayout::empty();
  const std::vector<gx::PipelineConfig> known = configs(256, 1);
  // No device here: the built map is filled with entries made by an empty factory under the ids that
  // resolve_pipeline computes, so the requests below find them built and nothing is created.
  std::vector<uint64_t> ids;
  for (const gx::PipelineConfig& c : known) {
    const uint64_t id = hash_u64(layout.hash, hash_gx_config(c, static_cast<uint64_t>(ShaderType::GX)));
    ids.push_back(lookup_or_queue_pipeline(id, [] { return CompiledPipeline{}; }, PipelinePriority::Precache));
  }
  while (!gfx::detail::creation_idle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (unsigned threads : {1u, 2u, 4u, 8u, 16u}) {
    // Adding `t` shifts each thread by one entry, so threads at the same turn ask for different
    // configurations; the modulo wraps after 256.
    const double request_ns = best_ns_per_op(threads, [&](unsigned t, int i) {
      resolve_pipeline(ShaderType::GX, known[(i + t) % known.size()], layout, PipelinePriority::Demand);
    });
    const double lookup_ns = best_ns_per_op(threads, [&](unsigned t, int i) {
      CompiledPipeline p;
      peek_pipeline(ids[(i + t) % ids.size()], p);
    });
    std::printf("requests of built pipelines: %2u threads: %7.0f ns per request, %6.0f ns per lookup (wall / ops, "
                "best of 3)\n",
                threads, request_ns, lookup_ns);
  }
  stop_pipeline_workers();
}

void dawn_cache_latency() {
  const bench::TempFolder folder("pc-bench-dawn");
  point_caches_at(folder.path());
  constexpr int kBlobs = 1000;
  std::vector<uint8_t> blob(16384);
  std::mt19937 rng(3);
  // Each run of 64 bytes has 48 from a repeating 0 to 6 pattern and 16 random ones, so the blob is
  // neither trivially compressible nor pure noise. Byte 64 is 64 % 7 = 1, byte 50 is random.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i % 64 < 48 ? i % 7 : rng());
  const auto t0 = Clock::now();
  for (int i = 0; i < kBlobs; ++i) {
    // Neighbouring blobs differ in their first byte, which wraps at 256: blob 256 has the same
    // content as blob 0 under another key. The key is the raw bytes of `i`, and the load loop must
    // build it the same way.
    blob[0] = static_cast<uint8_t>(i);
    dawn_cache_store(&i, sizeof i, blob.data(), blob.size());
  }
  const double store_us = seconds_since(t0) * 1e6 / kBlobs;
  std::vector<uint8_t> out(blob.size());
  const auto t1 = Clock::now();
  for (int i = 0; i < kBlobs; ++i) {
    // With no buffer the call yields the blob's size, which the second call passes as its length.
    // `out` holds 16,384 bytes, the size every blob was stored with.
    const size_t n = dawn_cache_load(&i, sizeof i, nullptr, 0);
    dawn_cache_load(&i, sizeof i, out.data(), n);
  }
  const double load_us = seconds_since(t1) * 1e6 / kBlobs;
  std::printf("Dawn blob cache, 16 KiB blobs: store %.1f us, load (size query + copy) %.1f us\n", store_us, load_us);
  close_dawn_cache();
}

// The identity is set before the database opens, and the writer starts only once it is open. The
// time covers both queueing the 5,000 uses and draining them, because the clock is read after
// stop_writer.
void writer_rows() {
  const bench::TempFolder folder("pc-bench-db");
  point_caches_at(folder.path());
  pipeline_cache::set_pipeline_identity("bench");
  if (!pipeline_cache::open_database()) {
    std::printf("database writer: the database could not be opened\n");
    return;
  }
  pipeline_cache::start_writer();
  const std::vector<gx::PipelineConfig> many = configs(5000, 7);
  const auto t0 = Clock::now();
  uint32_t frame = 0;
  for (const gx::PipelineConfig& c : many) note_gx_config_use(c, frame++, true);
  pipeline_cache::stop_writer(); // returns when the queue is written
  std::printf("database writer: %zu rows in %.3f s: %.0f rows/s\n", many.size(), seconds_since(t0),
              many.size() / seconds_since(t0));
  stop_pipeline_workers();
}

// [SECTION] On the software Vulkan driver

void start_graphics(const std::string& dir) {
  bench::open_window({.app_name = "Pipeline Cache Bench", .folder = dir});
}

// One frame of `draws` quads, each with its own TEV and blend state (a new configuration per draw and frame).
void draw_frame(int frame, int draws) {
  using namespace easel::gx;
  GXInit(nullptr, 0);
  // Maps a 640 by 480 screen with y pointing down to clip space: x = 620 gives 620 * 2 / 640 - 1 =
  // 0.9375, and y = 0 gives 1, the top.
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
  for (int i = 0; i < draws; ++i) {
    // Numbers the draws across frames, and the state below derives from it. Frame 2, draw 5 of 20
    // gives k = 45: one stage, color inputs 5 and 4, blend factors 4 and 5.
    const int k = frame * draws + i;
    const uint32_t stages = 1 + k % 3;
    GXSetNumTevStages(stages);
    for (uint32_t s = 0; s < stages; ++s) {
      GXSetTevOrder(s, 0xFF, 0xFF, GX_COLOR0A0);
      GXSetTevOp(s, 4);
      // Must follow GXSetTevOp, which writes the stage's color inputs itself and would overwrite
      // the varied ones.
      GXSetTevColorIn(s, 15, k % 10, 10, (k / 10) % 10);
    }
    GXSetBlendMode(GX_BM_BLEND, k % 6 < 4 ? 4 : 1, k % 2 ? 5 : 0, 0);
    // The moduli keep the 8 pixel quad on the screen: x + 8 stays below 628 and y + 8 below 468.
    // Draw 17 lands at x = 629 % 620 = 9.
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

// One run of the stutter goal in this process: preparation frames while the hold wants them, then the
// recorded frames; prints the waits.
int stutter_run(const std::string& dir, const char* label) {
  start_graphics(dir);
  precacheLoadList();
  int preparation = 0;
  // The hold is asked again before each frame, so a frame that cannot begin goes back to pumping
  // events and is not counted.
  for (;;) {
    bench::pump_events();
    if (!precacheHoldGame()) break;
    if (!easel_begin_frame()) continue;
    precacheScreen();
    easel_end_frame();
    ++preparation;
  }
  // Lets the preparation frames finish first, so that their waits land in `before` and drop out of
  // the difference.
  render_worker::wait_idle();
  PipelineStats before{};
  get_pipeline_stats(&before);
  constexpr int kFrames = 30, kDraws = 20;
  for (int f = 0; f < kFrames; ++f) {
    bench::pump_events();
    // A frame that cannot begin is passed over and its number is not used again.
    if (!easel_begin_frame()) continue;
    draw_frame(f, kDraws);
    easel_end_frame();
  }
  render_worker::wait_idle();
  PipelineStats after{};
  get_pipeline_stats(&after);
  // Only the count of waits is a difference; the longest wait and the remaining figures come from
  // `after` alone and cover the whole process.
  std::printf("stutter goal, %s run: %d preparation frames, %d frames of %d draws with new configurations: %u draws "
              "waited for a pipeline, longest wait %.1f ms (whole run: %u precached, %u created on demand; Dawn blob "
              "cache %u loaded, %u missed; creation thread time: WGSL %.0f ms, modules %.0f ms, pipelines %.0f ms)\n",
              label, preparation, kFrames, kDraws, after.waits - before.waits,
              static_cast<double>(after.wait_ns_max) / 1e6, after.precache_built, after.demand_created,
              after.dawn_hits, after.dawn_misses, after.wgsl_ns / 1e6, after.module_ns / 1e6, after.pipeline_ns / 1e6);
  easel_shutdown();
  return 0;
}

void pipelines_per_second() {
  const bench::TempFolder folder("pc-bench-gpu");
  start_graphics(folder.path());
  const RenderTargetLayout layout;
  // Each thread count gets its own seed, so a batch does not simply ask again for the
  // configurations of the one before.
  uint32_t seed = 100;
  for (uint32_t threads : {1u, 2u, 4u, 8u}) {
    // The workers are stopped while the count changes, then started with the new one.
    stop_pipeline_workers();
    set_pipeline_thread_count(threads);
    start_pipeline_workers();
    const std::vector<gx::PipelineConfig> batch = configs(48, seed++);
    const auto t0 = Clock::now();
    for (const gx::PipelineConfig& c : batch) request_gx_pipeline(c, layout);
    while (!gfx::detail::creation_idle()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double s = seconds_since(t0);
    std::printf("GX pipelines on the software Vulkan driver: %u creation threads: %.1f pipelines/s (%zu configurations "
                "with their variants in %.2f s)\n",
                threads, fill_pipeline_count() / s, batch.size(), s);
  }
  set_pipeline_thread_count(0);
  easel_shutdown();
}

int run_self(const char* self, const std::string& mode, const std::string& dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The exec gives each run a fresh process, so the cold run passes nothing to the warm one but
    // the cache folder. execl does not search PATH, so `self` must be a usable path.
    execl(self, self, mode.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The warm run may start only after the cold one has ended.
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

} // namespace

int main(int argc, char** argv) {
  // Handled before anything else, so a process started by run_self does its one run and never
  // reaches the benches below.
  if (argc == 3 && std::string(argv[1]) == "cold") return stutter_run(argv[2], "first (cold cache)");
  if (argc == 3 && std::string(argv[1]) == "warm") return stutter_run(argv[2], "second (warm cache)");
  easel::LogConfig quiet{};
  quiet.level = EASEL_LOG_WARNING;
  set_log_config(quiet);
  request_lookup_costs();
  dawn_cache_latency();
  writer_rows();
  if (!bench::have_display("pipeline_cache_bench", "the GPU figures are not measured")) return 0;
  std::fflush(stdout);
  const bench::TempFolder stutter("pc-bench-stutter");
  run_self(argv[0], "cold", stutter.path());
  run_self(argv[0], "warm", stutter.path());
  // The child forked next inherits any unwritten output and flushes it too, so text left in the
  // buffer would appear twice.
  std::fflush(stdout);
  if (fork() == 0) {
    pipelines_per_second();
    std::fflush(stdout); // _exit does not flush
    // Ends the child without running main's destructors: `stutter` belongs to the parent.
    _exit(0);
  }
  int status = 0;
  wait(&status);
  return 0;
}
