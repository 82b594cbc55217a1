// Pipeline requests, creation threads, lookup at execution and the statistics snapshot.
#include "easel/pipeline_cache/pipelines.h"

#include "easel/activity.h"
#include "easel/device/gpu.h"
#include "easel/frame/frame_services.h"
#include "easel/gx/config_build.h"
#include "easel/gx/easel_gx.h"
#include "easel/log.h"
#include "easel/pipeline_cache/cache_parts.h"
#include "easel/pipeline_cache/variants.h"
#include "easel/textures/clear.h"
#include "easel/threads.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace easel::gfx {
namespace {

constexpr LogModule Log{"easel::gfx::pipeline_cache"};
// Both caps bound memory over a long run. Past them, descriptions are no longer stored, and
// skipped draws are still counted but no longer logged one by one.
constexpr size_t kMaxDescriptions = 4096;
constexpr size_t kMaxSkipLog = 4096;
constexpr uint32_t kSlots = 64;
// The tests ask for more than this value, so a frame may overrun it. Pipelines with one handle
// cost 1 each and five are created inline (1, 2, 3, 4, 5) before the next is put off; with two
// handles each, three are (2, 4, 6).
constexpr uint64_t kInlineBudget = 4;

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint32_t handle_count(const CompiledPipeline& p) { return (p.main ? 1u : 0u) + (p.prepass ? 1u : 0u); }

// `precache` stays as set when the task was queued, even if a draw later moves it to the high
// queue, so the precache counters still add up. `counted` says the task was added to
// g_rebuild_outstanding and must be taken off once when it has run.
struct PipelineTask {
  uint64_t id = 0;
  PipelineFactory factory;
  bool precache = false;
  bool counted = false;
};

// Everything below the pipeline mutex.
std::mutex g_mutex;
// All three are used with g_mutex: the first wakes threads looking for a task, the second wakes
// draws waiting for a result, the third wakes threads parked above the active limit.
std::condition_variable g_work_cv, g_built_cv, g_limit_cv;
// Keyed by the configuration's hash alone. The maps and sets of pipelines below are keyed by the
// pipeline id, which mixes in the render target layout, so one configuration can stand behind
// several ids.
absl::flat_hash_map<uint64_t, KnownConfig> g_known;
// An entry without a main pipeline is a remembered failure: it keeps the id from being queued
// again until stop_pipeline_workers empties the map.
absl::flat_hash_map<uint64_t, CompiledPipeline> g_built;
// An id stays here from queueing until its result is in g_built, so also while its task runs and
// is in neither deque. Insertion and removal happen under the same lock as the matching change to
// the deques or g_built, which keeps a lookup from finding an unfinished id nowhere.
absl::flat_hash_set<uint64_t> g_queued;
// Draws' tasks go to the high queue and precache tasks to the low one, which is served only when
// the high one is empty.
std::deque<PipelineTask> g_high, g_low;
absl::flat_hash_map<uint64_t, std::string> g_descriptions;
absl::flat_hash_set<uint64_t> g_stuck; // waits that gave up on a creation still running
bool g_paused = false;

// Creation threads.
uint32_t g_configured = 0;
// g_spawned threads exist, but only those with an index below g_active_limit take tasks. The limit
// is g_target normally and g_spawned while the creation boost is on.
uint32_t g_target = 0;
uint32_t g_spawned = 0;
std::atomic<uint32_t> g_active_limit{0};
bool g_threads = false;
bool g_force_inline = false;
std::atomic<bool> g_stop{false};
// Counts what was spent rather than what is left: it rises from 0 with each inline creation and is
// set back by the frame tick.
uint64_t g_inline_budget = 0;
std::vector<std::jthread> g_workers;

// A start of 0 marks an idle slot. The hash and type are stored before the start time, so a reader
// that sees a new start finds them filled in.
struct CreationSlot {
  std::atomic<uint64_t> hash{0};
  std::atomic<uint8_t> type{0};
  std::atomic<uint64_t> start{0};
};
CreationSlot g_slots[kSlots];
std::atomic<uint32_t> g_next_slot{0};
thread_local int t_slot = -1;

// Counters.
std::atomic<uint32_t> g_precache_queued{0}, g_precache_built{0}, g_demand_misses{0};
// Signed, since deltas of either sign are added from outside the queue's own counting; the
// statistics clamp it at zero.
std::atomic<int32_t> g_rebuild_outstanding{0};
std::atomic<uint32_t> g_rebuild_count{0};
std::atomic<bool> g_prewarm_running{false};
std::atomic<uint32_t> g_queued_pipelines{0};
std::atomic<uint64_t> g_created_pipelines{0};
std::atomic<uint32_t> g_list_configs{0};
std::atomic<bool> g_prune_armed_by_load{false}, g_prune_on_drain{false};

std::atomic<bool> g_log{false};
std::atomic<bool> g_wait{true};
std::atomic<uint64_t> g_wait_limit_ns{20'000'000'000ull};

// Lookup counters.
std::atomic<uint32_t> g_waits{0};
std::atomic<uint64_t> g_wait_total{0}, g_wait_max{0};
std::atomic<uint32_t> g_skipped{0}, g_skipped_since{0}, g_shadow_skipped_since{0};
std::atomic<uint32_t> g_modules_reused{0};
// Nanoseconds spent per stage, in the order the statistics report them: WGSL, shader modules,
// pipelines.
std::atomic<uint64_t> g_creation_ns[3];
uint64_t g_last_skip_report = 0;
std::mutex g_skip_mutex;
absl::flat_hash_set<uint64_t> g_skip_logged;

// The GX request being resolved on this thread (for its description) and the rebuild mark.
struct GxRequest {
  const gx::PipelineConfig* config = nullptr;
  const RenderTargetLayout* layout = nullptr;
  uint64_t hash = 0;
};
// Points at the locals of the resolve_pipeline call in progress, so it must be cleared before that
// call returns. Clear pipelines do not set it and so get an empty description.
thread_local GxRequest t_request;
thread_local bool t_in_rebuild = false;

template <typename T>
T field(const void* bytes, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(bytes) + offset, sizeof v);
  return v;
}

// The numeric offsets read the configuration's raw bytes, so a change to the layout of
// gx::PipelineConfig has to be carried over here or the log shows the wrong fields.
std::string describe_request() {
  if (t_request.config == nullptr) return {};
  const auto* c = reinterpret_cast<const uint8_t*>(t_request.config);
  const RenderTargetLayout& l = *t_request.layout;
  const int32_t dst_alpha = t_request.config->dstAlpha;
  return fmt::format(
      " config {:016x} layout {:016x} ({} color {} depth {} x{}) enh{} dO{} lD{} efb{} dith{} eb{} blend {} {}/{} op {} "
      "cUaUzU {}{}{} zc{} zf{} cull {} dA {}",
      t_request.hash, l.hash, l.color_count, l.color_count ? static_cast<uint32_t>(l.color[0].format) : 0u,
      static_cast<uint32_t>(l.depth_format), l.sample_count, c[11] >> 6 & 3, c[8] >> 6 & 1, c[10] >> 7 & 1,
      c[11] >> 4 & 3, c[10] >> 4 & 1, c[10] >> 5 & 1, field<uint32_t>(c, 2736), field<uint32_t>(c, 2740),
      field<uint32_t>(c, 2744), field<uint32_t>(c, 2748), c[2771], c[2770], c[2769], c[2768], field<uint32_t>(c, 2728),
      field<uint32_t>(c, 2732), dst_alpha == -1 ? -1 : dst_alpha);
}

// The caller holds g_mutex. A full table refuses replacements as well as new entries.
void store_description_locked(uint64_t id, std::string text, bool replace) {
  if (g_descriptions.size() >= kMaxDescriptions) return;
  if (replace) g_descriptions[id] = std::move(text);
  else g_descriptions.try_emplace(id, std::move(text));
}

// Inserts a finished creation; a second result for an id is released (by going out of scope).
void insert_built_locked(uint64_t id, CompiledPipeline result) { g_built.try_emplace(id, std::move(result)); }

void finish_task(uint32_t handles) {
  g_created_pipelines.fetch_add(handles);
  // fetch_sub returns the value before the subtraction, so 1 means this was the last outstanding
  // task. The exchange lets one drain use up the request, so the prune runs once for each time it
  // is armed. Both happen outside g_mutex.
  if (g_queued_pipelines.fetch_sub(1) == 1 && g_prune_on_drain.exchange(false)) prune_dawn_cache();
  // Waiters share this condition variable but want different ids, so waking only one could wake
  // the wrong draw and leave the right one asleep.
  g_built_cv.notify_all();
}

// Called without g_mutex, because a creation can take long and lookups must go on meanwhile. The
// counters move whether or not the creation succeeded: update_journal_phase waits for
// precache_built to reach the total, and a failed pipeline must not hold that up.
CompiledPipeline run_task(PipelineTask& task) {
  const uint64_t start = now_ns();
  CompiledPipeline result = task.factory ? task.factory() : CompiledPipeline{};
  if (g_log.load()) {
    Log.report(EASEL_LOG_INFO, "pipeline {:016x}: created in {:.2f} ms ({}) frame {}", task.id,
               static_cast<double>(now_ns() - start) / 1e6, task.precache ? "precache" : "demand", current_frame());
  }
  if (task.precache) g_precache_built.fetch_add(1);
  if (task.counted) g_rebuild_outstanding.fetch_sub(1);
  return result;
}

// One creation thread (or the inline pump with index 0 and threads off).
void pipeline_worker(uint32_t index) {
  for (;;) {
    // Only the inline pump leaves here, once the frame's budget is spent. What remains in the
    // queues waits for a later frame.
    if (!g_threads && g_inline_budget > kInlineBudget) return;
    std::unique_lock lk(g_mutex);
    PipelineTask task;
    if (g_threads) {
      if (index >= g_active_limit.load()) {
        // This thread may have swallowed a wake-up meant for one that is allowed to work, so it
        // passes the signal on before it parks.
        g_work_cv.notify_one();
        g_limit_cv.wait(lk, [&] { return index < g_active_limit.load() || g_stop.load(); });
      }
      // The limit is part of the condition so that a thread waiting for work also wakes when the
      // boost ends; the test below then sends it back to the top of the loop to park.
      g_work_cv.wait(lk, [&] {
        return g_stop.load() || index >= g_active_limit.load() || (!g_paused && (!g_high.empty() || !g_low.empty()));
      });
      if (g_stop.load()) return;
      if (index >= g_active_limit.load()) continue;
    } else if (g_high.empty() && g_low.empty()) {
      return;
    }
    std::deque<PipelineTask>& q = g_high.empty() ? g_low : g_high;
    task = std::move(q.front());
    q.pop_front();
    lk.unlock();
    CompiledPipeline result = run_task(task);
    const uint32_t handles = handle_count(result);
    lk.lock();
    // The result goes in and the id leaves g_queued under one lock. Were they apart, a draw
    // looking in between could find the id neither built nor queued and skip itself. Removing it
    // from g_stuck ends the skipping that an earlier timed-out wait began.
    insert_built_locked(task.id, std::move(result));
    g_queued.erase(task.id);
    g_stuck.erase(task.id);
    // A failed creation has no handles but still costs 1, so a run of failures cannot use up a
    // frame without limit.
    if (!g_threads) g_inline_budget += std::max(1u, handles);
    lk.unlock();
    finish_task(handles);
  }
}

uint32_t hardware_threads() {
  // The standard lets this return 0 when the count is not known.
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

void skip_report() {
  const uint64_t now = now_ns();
  // The first call only starts the clock. Later calls report at most once a second and print the
  // time really passed, since ticks do not land on whole seconds.
  if (g_last_skip_report == 0) {
    g_last_skip_report = now;
    return;
  }
  if (now - g_last_skip_report < 1'000'000'000ull) return;
  const double seconds = static_cast<double>(now - g_last_skip_report) / 1e9;
  g_last_skip_report = now;
  const uint32_t skipped = g_skipped_since.exchange(0);
  const uint32_t shadow = g_shadow_skipped_since.exchange(0);
  if (skipped > 0) {
    Log.report(EASEL_LOG_WARNING, "{} draws skipped for a missing pipeline in the last {:.1f} s ({} shadow casters)",
               skipped, seconds, shadow);
  }
}

struct ScopeResult {
  bool error = false;
  WGPUErrorType type = WGPUErrorType_NoError;
  std::string message;
};

// In WaitAnyOnly mode the callback runs inside wgpuInstanceWaitAny, so the pointer to the local
// result is still valid when it is used. The wait has no time limit. A pop that did not succeed is
// returned as no error.
ScopeResult pop_scope() {
  ScopeResult result;
  WGPUPopErrorScopeCallbackInfo info{};
  info.mode = WGPUCallbackMode_WaitAnyOnly;
  info.callback = [](WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void* u1, void*) {
    auto* r = static_cast<ScopeResult*>(u1);
    if (status != WGPUPopErrorScopeStatus_Success || type == WGPUErrorType_NoError) return;
    r->error = true;
    r->type = type;
    if (message.data) {
      // The message view is valid only during the callback, so its text is copied. A length of
      // WGPU_STRLEN means the text is null-terminated and has to be measured.
      r->message.assign(message.data, message.length == WGPU_STRLEN ? std::strlen(message.data) : message.length);
    }
  };
  info.userdata1 = &result;
  const WGPUFuture f = wgpuDevicePopErrorScope(webgpu::g_device.get(), info);
  WGPUFutureWaitInfo wait{f, 0};
  wgpuInstanceWaitAny(webgpu::g_instance.get(), 1, &wait, UINT64_MAX);
  return result;
}

void push_scope(WGPUErrorFilter filter) { wgpuDevicePushErrorScope(webgpu::g_device.get(), filter); }

// EASEL_TEST_STUCK_PIPELINE=N[,S]: the N-th creation is held S seconds (default 120).
void maybe_hold_stuck(uint64_t hash) {
  // Read once, at the first creation. "3,10" holds the third creation for 10 seconds, "3" holds it
  // for 120, and 0 or an unset variable turns the hold off.
  static const auto setting = [] {
    std::pair<uint32_t, uint32_t> s{0, 120};
    if (const char* v = std::getenv("EASEL_TEST_STUCK_PIPELINE")) {
      s.first = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
      if (const char* comma = std::strchr(v, ',')) s.second = static_cast<uint32_t>(std::strtoul(comma + 1, nullptr, 10));
    }
    return s;
  }();
  static std::atomic<uint32_t> count{0};
  if (setting.first == 0) return;
  if (count.fetch_add(1) + 1 != setting.first) return;
  Log.report(EASEL_LOG_WARNING, "EASEL_TEST_STUCK_PIPELINE: pipeline config {:016x} held for {} s", hash, setting.second);
  std::this_thread::sleep_for(std::chrono::seconds(setting.second));
}

// EASEL_TEST_LOOKUP_GAP_MS=N (read at each start): a lookup that missed its pipeline stands aside before
// it looks again, until the creation has ended or N ms passed, so that every such creation ends between
// the lookup's two looks.
std::atomic<uint32_t> g_lookup_gap_ms{0};

void hold_lookup_gap(uint64_t id) {
  Log.report(EASEL_LOG_WARNING, "EASEL_TEST_LOOKUP_GAP_MS: the lookup of pipeline {:016x} stands aside", id);
  std::unique_lock lk(g_mutex);
  // The predicate tests g_queued rather than g_built, so an id that was not queued at all returns
  // at once.
  g_built_cv.wait_for(lk, std::chrono::milliseconds(g_lookup_gap_ms.load()),
                      [&] { return !g_queued.contains(id) || g_stop.load(); });
}

} // namespace

uint64_t hash_u64(uint64_t value, uint64_t seed) { return XXH3_64bits_withSeed(&value, sizeof value, seed); }
// Hashes the object's raw bytes, so two configurations match only if they agree in each byte. That
// is why request_gx_pipeline normalizes its copy before hashing.
uint64_t hash_gx_config(const gx::PipelineConfig& config, uint64_t seed) {
  return XXH3_64bits_withSeed(&config, sizeof config, seed);
}
uint64_t hash_clear_config(const ClearPipelineConfig& config) { return XXH3_64bits_withSeed(&config, sizeof config, 0); }

// [SECTION] Requests

void note_clear_config_use(const ClearPipelineConfig& config, uint32_t frame, bool write_back) {
  // The known entry keeps the lowest frame seen. First use at frame 500 is stored and written, a
  // later use at 120 lowers it and writes again, and one at 300 changes nothing. The write is
  // queued after the lock is released.
  const uint64_t hash = hash_clear_config(config);
  bool write = false;
  {
    std::lock_guard lk(g_mutex);
    auto [it, inserted] = g_known.try_emplace(hash);
    if (inserted) {
      it->second.hash = hash;
      it->second.type = ShaderType::Clear;
      it->second.clear = config;
      it->second.first_frame_used = frame;
      write = true;
    } else if (frame < it->second.first_frame_used) {
      it->second.first_frame_used = frame;
      write = true;
    }
  }
  if (write && write_back) pipeline_cache::enqueue_config_write(ShaderType::Clear, hash, &config, sizeof config, frame);
}

// Returns true only for a configuration not known before, which request_gx_pipeline uses to queue
// its variants once. Lowering the first frame triggers a write but still returns false.
bool note_gx_config_use(const gx::PipelineConfig& config, uint32_t frame, bool write_back) {
  // This hash equals the one in resolve_pipeline only as long as the seed 1 is the numeric value
  // of ShaderType::GX.
  const uint64_t hash = hash_gx_config(config, 1);
  bool inserted = false, lowered = false;
  {
    std::lock_guard lk(g_mutex);
    auto [it, fresh] = g_known.try_emplace(hash);
    inserted = fresh;
    if (fresh) {
      it->second.hash = hash;
      it->second.type = ShaderType::GX;
      it->second.gx = config;
      it->second.first_frame_used = frame;
    } else if (frame < it->second.first_frame_used) {
      it->second.first_frame_used = frame;
      lowered = true;
    }
  }
  if ((inserted || lowered) && write_back) {
    pipeline_cache::enqueue_config_write(ShaderType::GX, hash, &config, sizeof config, frame);
  }
  return inserted;
}

// Returns copies, so the caller can go through them and request pipelines without holding g_mutex.
std::vector<KnownConfig> known_configs() {
  std::lock_guard lk(g_mutex);
  std::vector<KnownConfig> out;
  out.reserve(g_known.size());
  for (const auto& [hash, k] : g_known) out.push_back(k);
  return out;
}

uint64_t request_clear_pipeline(const ClearPipelineConfig& config, const RenderTargetLayout& layout) {
  note_clear_config_use(config, current_frame(), true);
  return resolve_pipeline(ShaderType::Clear, config, layout, PipelinePriority::Demand);
}

uint64_t request_gx_pipeline(const gx::PipelineConfig& requested, const RenderTargetLayout& layout) {
  gx::PipelineConfig config = requested;
  gx::normalize_pipeline_config(config);
  const bool fresh = note_gx_config_use(config, current_frame(), true);
  const uint64_t id = resolve_pipeline(ShaderType::GX, config, layout, PipelinePriority::Demand);
  // The variants come after the draw's own pipeline, so that one is queued first or, without
  // threads, gets the inline budget first.
  if (fresh) queue_gx_variants(config, easel_gx_get_accuracy(), enhanced_variant_bits(), nullptr);
  return id;
}

uint64_t resolve_pipeline(ShaderType type, const ClearPipelineConfig& config, const RenderTargetLayout& layout,
                          PipelinePriority priority) {
  const uint64_t hash = hash_clear_config(config);
  // The configuration's hash seeds the hash of the layout, so the same configuration on two
  // layouts gives two ids. The journal and the quarantine use the configuration's hash, so a
  // failure on one layout counts for both.
  const uint64_t id = hash_u64(layout.hash, hash);
  // The configuration and layout are captured by value because the factory may run later on
  // another thread, after the caller's objects are gone. The inner lambda can use references, as
  // create_pipeline_checked calls it before returning.
  PipelineFactory factory = [type, hash, config, layout] {
    return create_pipeline_checked(type, hash, [&] {
      clear::PipelineConfig c;
      c.version = config.value;
      c.color = config.write_color;
      c.alpha = config.write_alpha;
      c.depth = config.write_depth;
      CompiledPipeline p;
      p.main = clear::create_clear_pipeline(c, layout);
      return p;
    });
  };
  return lookup_or_queue_pipeline(id, std::move(factory), priority);
}

uint64_t resolve_pipeline(ShaderType type, const gx::PipelineConfig& config, const RenderTargetLayout& layout,
                          PipelinePriority priority) {
  const uint64_t hash = hash_gx_config(config, static_cast<uint64_t>(type));
  const uint64_t id = hash_u64(layout.hash, hash);
  PipelineFactory factory = [type, hash, config, layout] {
    return create_pipeline_checked(type, hash, [&] { return create_gx_pipeline(config, layout); });
  };
  t_request = {&config, &layout, hash};
  const uint64_t out = lookup_or_queue_pipeline(id, std::move(factory), priority);
  t_request = {};
  return out;
}

// Returns the id whatever happens and does not wait for a queued task; find_pipeline does that at
// execution. One lock covers the look and the queueing, so two threads asking for the same id
// cannot both queue it.
uint64_t lookup_or_queue_pipeline(uint64_t id, PipelineFactory factory, PipelinePriority priority) {
  const bool demand = priority == PipelinePriority::Demand;
  std::unique_lock lk(g_mutex);
  // Built, or failed for this run (an entry without a main pipeline): nothing to queue either way.
  if (g_built.contains(id)) return id;
  // Already queued: a draw that needs it moves it ahead of the precache's work.
  if (g_queued.contains(id)) {
    if (demand) {
      // A precache task was queued without a description, so the first draw that wants it supplies
      // one for later log lines.
      if (g_descriptions.size() < kMaxDescriptions && !g_descriptions.contains(id)) {
        g_descriptions.emplace(id, describe_request());
      }
      const auto it = std::find_if(g_low.begin(), g_low.end(), [id](const PipelineTask& t) { return t.id == id; });
      if (it != g_low.end()) {
        // It goes behind the draws' tasks already waiting, in order of request. If the task is in
        // neither deque it is running already, or was moved before, and there is nothing to move.
        g_high.push_back(std::move(*it));
        g_low.erase(it);
      }
    }
    lk.unlock();
    if (demand) g_work_cv.notify_one();
    return id;
  }
  // With creation threads, or once this frame's inline creations are spent, the task waits in a queue.
  if (g_threads || g_inline_budget > kInlineBudget) {
    PipelineTask task{id, std::move(factory), !demand, false};
    if (demand) {
      g_demand_misses.fetch_add(1);
      std::string description = describe_request();
      if (g_log.load()) {
        Log.report(EASEL_LOG_INFO, "pipeline {:016x}: MISS (not precached) frame {}{}", id, current_frame(), description);
      }
      store_description_locked(id, std::move(description), true);
      g_high.push_back(std::move(task));
    } else {
      g_precache_queued.fetch_add(1);
      // Tasks queued while this thread is between rebuild_enter(true) and rebuild_enter(false)
      // count as part of the rebuild.
      task.counted = t_in_rebuild;
      if (task.counted) g_rebuild_outstanding.fetch_add(1);
      g_low.push_back(std::move(task));
    }
    g_queued.insert(id);
    // Raised before the mutex is released: a worker can take the task right after, and a decrement
    // that came first would wrap the unsigned counter and miss the drain test in finish_task.
    g_queued_pipelines.fetch_add(1);
    lk.unlock();
    g_work_cv.notify_one();
    return id;
  }
  // Inline, with the mutex held (no other thread creates in this mode).
  if (demand) g_demand_misses.fetch_add(1);
  // The mutex is not recursive, so nothing a factory calls may take g_mutex.
  CompiledPipeline result = factory();
  const uint32_t handles = handle_count(result);
  insert_built_locked(id, std::move(result));
  g_inline_budget += std::max(1u, handles);
  lk.unlock();
  // finish_task is not used here: this pipeline was not queued, so g_queued_pipelines must stay as
  // it is.
  g_created_pipelines.fetch_add(handles);
  g_built_cv.notify_all();
  return id;
}

// [SECTION] Creation threads

namespace detail {

// A configured count wins, capped at 32; otherwise half the hardware threads are used, or 8 from
// 18 threads up. The spawned count adds room for the boost. With 8 hardware threads that is 4
// active of 7 spawned, with 32 it is 8 of 16, and with 1 it is 1 of 1. A configured 24 on 8
// hardware threads gives 24 of both.
ThreadCounts pipeline_thread_counts(uint32_t configured, uint32_t hw) {
  configured = std::min(configured, 32u);
  const uint32_t target = configured != 0 ? configured : hw < 18 ? std::max(hw / 2, 1u) : 8u;
  const uint32_t spawned = std::max(target, std::min(std::max(hw, 2u) - 1, 16u));
  return {target, spawned};
}

void set_force_inline(bool on) { g_force_inline = on; }
void set_wait_limit_ns(uint64_t ns) { g_wait_limit_ns.store(ns); }

std::vector<uint64_t> queued_ids(bool high) {
  std::lock_guard lk(g_mutex);
  std::vector<uint64_t> out;
  for (const PipelineTask& t : high ? g_high : g_low) out.push_back(t.id);
  return out;
}

// Pausing only keeps threads from taking new tasks; a creation already running goes on to its end.
void pause_workers(bool paused) {
  {
    std::lock_guard lk(g_mutex);
    g_paused = paused;
  }
  g_work_cv.notify_all();
}

void rebuild_enter(bool inside) { t_in_rebuild = inside; }
void add_rebuild_outstanding(int32_t delta) { g_rebuild_outstanding.fetch_add(delta); }
void count_rebuild() { g_rebuild_count.fetch_add(1); }
void set_prewarm_running(bool running) { g_prewarm_running.store(running); }
uint32_t precache_queued() { return g_precache_queued.load(); }

// g_queued also holds ids whose tasks are running, so true means nothing is in progress on the
// creation threads, not just that the deques are empty.
bool creation_idle() {
  std::lock_guard lk(g_mutex);
  return g_queued.empty() && g_high.empty() && g_low.empty();
}

bool take_prune_armed_by_load() { return g_prune_armed_by_load.exchange(false); }
void arm_prune_on_drain() { g_prune_on_drain.store(true); }

} // namespace detail

// Takes effect at the next start_pipeline_workers, which reads it when it sizes the pool.
void set_pipeline_thread_count(uint32_t count) { g_configured = std::min(count, 32u); }
void set_pipeline_log(bool on) { g_log.store(on); }
void set_pipeline_wait(bool on) { g_wait.store(on); }
bool pipeline_log_enabled() { return g_log.load(); }

void set_creation_boost(bool on) {
  if (!g_threads) return;
  const uint32_t limit = on ? g_spawned : g_target;
  {
    std::lock_guard lk(g_mutex);
    if (limit == g_active_limit.load()) return;
    // Changed under the mutex so that a thread which has just tested the limit and is about to
    // sleep cannot miss the notification. Raising it wakes parked threads through g_limit_cv;
    // lowering it wakes idle ones through g_work_cv so that they park.
    g_active_limit.store(limit);
  }
  g_limit_cv.notify_all();
  g_work_cv.notify_all();
}

void start_pipeline_workers() {
  // A start after a stop begins afresh: the crash journal, the database and the prune triggers.
  open_crash_journal();
  // The journal has to be opened before the database: after repeated start-up crashes it deletes
  // the database files, and that must be done before open_database opens them.
  pipeline_cache::reenable_database();
  g_stop.store(false);
  g_prune_armed_by_load.store(false);
  g_prune_on_drain.store(false);
  {
    const char* gap = std::getenv("EASEL_TEST_LOOKUP_GAP_MS");
    g_lookup_gap_ms.store(gap ? static_cast<uint32_t>(std::strtoul(gap, nullptr, 10)) : 0);
  }
  // The WebGPU backend gets no creation threads: everything it creates is created inline.
  if (g_force_inline || webgpu::g_backend_type == WGPUBackendType_WebGPU) {
    g_threads = false;
    g_target = 0;
    g_spawned = 0;
    g_active_limit.store(0);
  } else {
    // g_threads is a plain bool that the workers read, so it and the limit are set before the
    // first thread starts, and it is cleared only after the threads are joined.
    g_threads = true;
    const detail::ThreadCounts counts = detail::pipeline_thread_counts(g_configured, hardware_threads());
    g_target = counts.target;
    g_spawned = counts.spawned;
    g_active_limit.store(g_target);
    for (uint32_t i = 0; i < g_spawned; ++i) {
      g_workers.push_back(start_named_thread({fmt::format("Easel pipeline {}", i), 1, 0},
                                             [i](std::stop_token) { pipeline_worker(i); }));
    }
  }
  // The database's configurations: the forgotten layout and settings make the next frame tick rebuild them, and a
  // load that found rows arms the Dawn cache's prune for when the queue drains.
  uint32_t loaded = 0;
  if (pipeline_cache::open_database()) {
    pipeline_cache::prune_old_versions();
    // Usability is asked again after each step, since a step that fails can leave the database
    // unusable for the next one.
    if (pipeline_cache::database_usable()) loaded += pipeline_cache::load_clear_configs();
    if (pipeline_cache::database_usable()) loaded += pipeline_cache::load_gx_configs();
  }
  forget_shaping_state();
  if (loaded > 0 && pipeline_cache::database_usable()) g_prune_armed_by_load.store(true);
  if (pipeline_cache::database_usable()) pipeline_cache::start_writer();
}

void stop_pipeline_workers() {
  join_enhanced_prewarm();
  if (g_threads) {
    {
      std::lock_guard lk(g_mutex);
      // Set under the mutex so that no thread can test the flag, find it clear and then sleep
      // through the notifications below.
      g_stop.store(true);
    }
    g_work_cv.notify_all();
    g_built_cv.notify_all();
    g_limit_cv.notify_all();
    // The workers ignore their stop token; g_stop is what ends them. A worker finishes the
    // creation it is in, while tasks still queued are dropped below without being run.
    g_workers.clear(); // joins
  }
  g_threads = false;
  pipeline_cache::stop_writer();
  pipeline_cache::reenable_database();
  g_inline_budget = 0;
  g_prune_armed_by_load.store(false);
  g_prune_on_drain.store(false);
  forget_shaping_state();
  g_rebuild_outstanding.store(0);
  // The containers are swapped out under the lock and destroyed after it, so releasing pipelines
  // and factories does not happen with g_mutex held.
  absl::flat_hash_map<uint64_t, CompiledPipeline> built;
  std::deque<PipelineTask> high, low;
  {
    std::lock_guard lk(g_mutex);
    built.swap(g_built);
    g_known.clear();
    high.swap(g_high);
    low.swap(g_low);
    g_queued.clear();
    g_stuck.clear();
    g_paused = false;
  }
  built.clear();
  clear_gx_shader_modules();
  g_queued_pipelines.store(0);
  g_created_pipelines.store(0);
  clear_bad_pipelines();
  // Comes last because it marks the run as cleanly ended: a crash during the teardown above still
  // leaves the journal showing an unclean run.
  close_crash_journal();
}

void pipeline_frame_tick() {
  skip_report();
  if (!g_threads) g_inline_budget = 0;
  update_journal_phase();
  // Modules are released only when no creation is queued or running.
  if (detail::creation_idle()) release_gx_shader_modules();
  rebuild_check();
}

void pump_pipelines_inline() {
  if (!g_threads) pipeline_worker(0);
}

// [SECTION] Creation under error scopes

void begin_validation_scope() { push_scope(WGPUErrorFilter_Validation); }

bool end_validation_scope(const char* label) {
  const ScopeResult r = pop_scope();
  if (r.error) Log.report(EASEL_LOG_ERROR, "{} failed to compile: {}", label, r.message);
  return !r.error;
}

// Returns an empty CompiledPipeline for each kind of failure. The callers store that in g_built
// too, so even an error that is not recorded as bad is not tried again before the workers are
// stopped.
CompiledPipeline create_pipeline_checked(ShaderType type, uint64_t hash,
                                         const std::function<CompiledPipeline()>& creator) {
  const uint32_t type_value = static_cast<uint32_t>(type);
  // A configuration recorded as bad, or one that crashed the program more than once, is not built again.
  if (is_pipeline_quarantined(hash)) return {};
  // The journal names a creation the program dies in; the slot names one that runs too long.
  journal_begin_creation(type, hash);
  // Each thread keeps the slot it first drew. Numbers wrap at 64, so the 65th thread to create a
  // pipeline shares slot 0 with the first.
  if (t_slot < 0) t_slot = static_cast<int>(g_next_slot.fetch_add(1) % kSlots);
  CreationSlot& slot = g_slots[t_slot];
  slot.hash.store(hash);
  slot.type.store(static_cast<uint8_t>(type));
  slot.start.store(now_ns());
  // The destructor frees the slot on each way out, including the early returns below and an
  // exception from the creator.
  struct SlotClear {
    CreationSlot& s;
    ~SlotClear() { s.start.store(0); }
  } clear_slot{slot};
  maybe_hold_stuck(hash);
  // Dawn keeps error scopes per thread, so another thread's error never lands in these.
  push_scope(WGPUErrorFilter_OutOfMemory);
  push_scope(WGPUErrorFilter_Internal);
  push_scope(WGPUErrorFilter_Validation);
  CompiledPipeline result = creator();
  // Error scopes form a stack, so they are popped in the reverse order of the pushes. Swapping two
  // pops would file an error under the wrong kind and could record a good configuration as bad.
  const ScopeResult validation = pop_scope();
  const ScopeResult internal = pop_scope();
  const ScopeResult oom = pop_scope();
  journal_end_creation();
  // A validation error or a missing shader is the configuration's fault and is recorded; an internal or
  // out-of-memory error may not come again and fails this run only.
  if (validation.error) {
    Log.report(EASEL_LOG_ERROR, "pipeline config {:016x} (type {}): creation failed, recorded as bad: {}", hash,
               type_value, validation.message);
    record_bad_pipeline(type, hash, 1, "creation failed");
    return {};
  }
  if (!internal.error && !oom.error) {
    if (result.main) {
      // A configuration recorded as bad has already returned above, so this clears only the mark
      // of a single earlier crash: one clean creation is enough to lift it.
      lift_quarantine(type, hash);
      return result;
    }
    record_bad_pipeline(type, hash, 1, "shader compilation failed");
    return {};
  }
  Log.report(EASEL_LOG_ERROR, "pipeline config {:016x} (type {}): creation failed: {}", hash, type_value,
             internal.error ? internal.message : oom.message);
  return {};
}

// [SECTION] Lookup at execution

bool peek_pipeline(uint64_t id, CompiledPipeline& out) {
  // Neither waits nor counts a skipped draw. A failed creation and one not finished look the same
  // to the caller.
  std::lock_guard lk(g_mutex);
  const auto it = g_built.find(id);
  if (it == g_built.end() || !it->second.main) return false;
  out = it->second;
  return true;
}

// `out` is written only when true is returned. Each way to return false also counts the draw as
// skipped, with the reason that applies.
bool find_pipeline(uint64_t id, CompiledPipeline& out, const char* label) {
  {
    std::unique_lock lk(g_mutex);
    const auto it = g_built.find(id);
    if (it != g_built.end()) {
      if (!it->second.main) {
        // note_skipped_draw takes g_mutex itself, so holding it here would deadlock.
        lk.unlock();
        note_skipped_draw(id, label, "creation failed");
        return false;
      }
      out = it->second;
      return true;
    }
  }
  if (!g_wait.load()) {
    note_skipped_draw(id, label, "not built yet (waiting off)");
    return false;
  }
  if (g_lookup_gap_ms.load(std::memory_order_relaxed) != 0) hold_lookup_gap(id);
  if (wait_for_pipeline(id, out)) return true;
  bool stuck;
  {
    std::lock_guard lk(g_mutex);
    // Asked only after the wait has failed, to tell a creation that is still running from one that
    // failed or was not requested.
    stuck = g_stuck.contains(id);
  }
  note_skipped_draw(id, label, stuck ? "creation stuck (still running)" : "not built and not queued, or creation failed");
  return false;
}

// Looks again under the lock, moves the wanted task forward or runs it on this thread, then waits
// for the result. Only calls that get past the early returns count as waits in the statistics.
bool wait_for_pipeline(uint64_t id, CompiledPipeline& out) {
  const uint64_t start = now_ns();
  ActivityScope activity(2, "waiting for a pipeline to be created");
  std::unique_lock lk(g_mutex);
  // A creation that ended after the caller's own look is no longer queued: it is found here.
  if (const auto it = g_built.find(id); it != g_built.end()) {
    if (!it->second.main) return false;
    out = it->second;
    return true;
  }
  // Only a queued creation is worth waiting for.
  if (!g_queued.contains(id)) return false;
  // A creation that outlived an earlier wait's limit is not waited for again.
  if (g_stuck.contains(id)) return false;
  if (g_threads) {
    // The wanted task goes to the front, so the next free thread creates it.
    for (std::deque<PipelineTask>* q : {&g_high, &g_low}) {
      const auto it = std::find_if(q->begin(), q->end(), [id](const PipelineTask& t) { return t.id == id; });
      if (it == q->end()) continue;
      PipelineTask task = std::move(*it);
      q->erase(it);
      // To the very front, ahead of other draws' tasks, because this thread is blocked on it;
      // lookup_or_queue_pipeline only appends.
      g_high.push_front(std::move(task));
      break;
    }
    lk.unlock();
    g_work_cv.notify_one();
    lk.lock();
  } else {
    // Without creation threads the waiting draw runs a task still queued itself; one that is not in the
    // queues any more is being run by the frame's inline pump, and is waited for below. The id stays queued
    // until its result is in, so that no other look takes it for one never requested.
    for (std::deque<PipelineTask>* q : {&g_high, &g_low}) {
      const auto it = std::find_if(q->begin(), q->end(), [id](const PipelineTask& t) { return t.id == id; });
      if (it == q->end()) continue;
      PipelineTask task = std::move(*it);
      q->erase(it);
      lk.unlock();
      // Run without the mutex, so other threads can look up pipelines meanwhile.
      CompiledPipeline result = run_task(task);
      const uint32_t handles = handle_count(result);
      lk.lock();
      insert_built_locked(id, std::move(result));
      g_queued.erase(id);
      g_stuck.erase(id);
      lk.unlock();
      finish_task(handles);
      lk.lock();
      break;
    }
  }
  // A creation on another thread is waited for, up to the limit; one this thread ran is in already.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(g_wait_limit_ns.load());
  // wait_until returns the predicate's last value, so false means the limit passed with no result.
  // If this thread ran the task above, the predicate holds at once and there is no sleep. A stop
  // also ends the wait, without counting as a timeout.
  const bool timed_out = !g_built_cv.wait_until(lk, deadline, [&] { return g_built.contains(id) || g_stop.load(); });
  // Later draws with this id give up at once instead of each waiting out the full limit, until the
  // creation ends and clears the mark.
  if (timed_out) g_stuck.insert(id);
  bool ok = false;
  const auto it = g_built.find(id);
  if (it != g_built.end() && it->second.main) {
    out = it->second;
    ok = true;
  }
  lk.unlock();
  const uint64_t elapsed = now_ns() - start;
  g_waits.fetch_add(1);
  g_wait_total.fetch_add(elapsed);
  uint64_t prev = g_wait_max.load();
  // Raises the maximum without a lock. A failed exchange reloads prev, so the loop ends when this
  // value is stored or another thread has stored one at least as large.
  while (elapsed > prev && !g_wait_max.compare_exchange_weak(prev, elapsed)) {
  }
  if (timed_out) {
    Log.report(EASEL_LOG_WARNING, "pipeline {:016x}: creation still running after {:.0f} s; its draws are skipped until it finishes",
               id, static_cast<double>(elapsed) / 1e9);
  }
  if (g_log.load()) {
    Log.report(EASEL_LOG_INFO, "pipeline {:016x}: draw waited {:.2f} ms frame {}", id,
               static_cast<double>(elapsed) / 1e6, current_frame());
  }
  return ok;
}

void note_skipped_draw(uint64_t id, const char* label, const char* reason) {
  g_skipped.fetch_add(1);
  g_skipped_since.fetch_add(1);
  // The comparison is by text, so shadow casters are counted apart only if the caller passes
  // exactly this label. The label must not be null.
  if (std::strcmp(label, "shadow caster") == 0) g_shadow_skipped_since.fetch_add(1);
  {
    // Each id is logged once, since a missing pipeline is usually wanted again in the next frame.
    // This lock is released before g_mutex is taken, so the two are not nested.
    std::lock_guard lk(g_skip_mutex);
    if (g_skip_logged.size() >= kMaxSkipLog) return;
    if (!g_skip_logged.insert(id).second) return;
  }
  std::string description;
  bool queued;
  {
    std::lock_guard lk(g_mutex);
    const auto it = g_descriptions.find(id);
    if (it != g_descriptions.end()) description = it->second;
    queued = g_queued.contains(id);
  }
  if (description.empty()) description = " config: precache list entry";
  Log.report(EASEL_LOG_WARNING, "{} skipped: pipeline {:016x} {} (frame {}, {}){}", label, id, reason, current_frame(),
             queued ? "still queued" : "not queued", description);
}

// [SECTION] Statistics

void get_pipeline_stats(PipelineStats* out) {
  // The counters are read one after another, not as one consistent set, so related values can
  // differ by work that ended in between.
  if (out == nullptr) return;
  *out = PipelineStats{};
  out->precache_total = g_precache_queued.load();
  out->precache_built = g_precache_built.load();
  {
    std::lock_guard lk(g_mutex);
    out->pending = static_cast<uint32_t>(g_queued.size());
  }
  out->demand_created = g_demand_misses.load();
  out->waits = g_waits.load();
  out->wait_ns_total = g_wait_total.load();
  out->wait_ns_max = g_wait_max.load();
  out->threads = g_active_limit.load();
  out->list_configs = g_list_configs.load();
  out->skipped_draws = g_skipped.load();
  // Without the clamp a passing -1 would turn into 4294967295 in the unsigned field.
  out->rebuild_pending = static_cast<uint32_t>(std::max(0, g_rebuild_outstanding.load()));
  const DawnCacheStats d = dawn_cache_stats();
  out->dawn_hits = d.hits;
  out->dawn_misses = d.misses;
  out->dawn_stores = d.stores;
  out->dawn_disabled = d.disabled;
  out->dawn_load_ns = d.load_ns;
  out->dawn_store_ns = d.store_ns;
  out->wgsl_ns = g_creation_ns[0].load();
  out->module_ns = g_creation_ns[1].load();
  out->pipeline_ns = g_creation_ns[2].load();
  out->rebuild_count = g_rebuild_count.load();
  out->prewarm_running = g_prewarm_running.load() ? 1 : 0;
  out->dawn_entries = d.entries;
  out->dawn_launch = d.session;
  out->modules_reused = g_modules_reused.load();
  out->previous_run = previous_run_state();
  out->caches_reset = caches_reset() ? 1 : 0;
}

// Counts failed entries too, since they stay in g_built.
uint32_t fill_pipeline_count() {
  std::lock_guard lk(g_mutex);
  return static_cast<uint32_t>(g_built.size());
}

uint32_t describe_running_creations(uint64_t min_age_ns, char* buffer, size_t size) {
  const uint64_t now = now_ns();
  std::string text;
  uint32_t count = 0;
  for (const CreationSlot& s : g_slots) {
    const uint64_t start = s.start.load();
    // A slot filled after `now` was read can have a later start; the unsigned subtraction would
    // then wrap to a huge age and report a new creation as stuck.
    if (start == 0 || start > now || now - start < min_age_ns) continue;
    if (count++ > 0) text += ", ";
    text += fmt::format("config {:016x} (type {}) for {:.0f} s", s.hash.load(), s.type.load(),
                        static_cast<double>(now - start) / 1e9);
  }
  if (buffer != nullptr && size > 0) {
    // Text that does not fit is cut: a buffer of 16 bytes gets 15 characters and the terminator.
    // The returned count covers all creations found, whatever fitted, and a null buffer can be
    // passed to get just the count.
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return count;
}

void add_creation_time(uint32_t index, uint64_t ns) {
  // An index past the last stage is ignored here and reads as 0 below.
  if (index < 3) g_creation_ns[index].fetch_add(ns, std::memory_order_relaxed);
}
uint64_t creation_time(uint32_t index) { return index < 3 ? g_creation_ns[index].load(std::memory_order_relaxed) : 0; }
void count_shader_module() { g_modules_reused.fetch_add(1); }
void add_list_configs(uint32_t count) { g_list_configs.fetch_add(count); }

} // namespace easel::gfx
