// Pipeline requests, creation threads and lookup: every draw and clear gets a pipeline id at once; the
// pipeline is built on a creation thread (or inline at the frame end) under error scopes, and the
// executing side looks it up by id, waiting for it or skipping the draw.
#pragma once

#include "easel/frame/frame_core.h"
#include "easel/frame/recording.h"
#include "easel/gx/gpu/gx_pipelines.h"
#include "easel/gx/pipeline_config.h"
#include "easel/gx/shader/shader_gen.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace easel::gfx {

enum class ShaderType : uint8_t { Clear = 0, GX = 1 };
enum class PipelinePriority : uint8_t { Precache = 0, Demand = 1 };

inline constexpr size_t kGxConfigSize = sizeof(gx::PipelineConfig);
inline constexpr size_t kClearConfigSize = sizeof(ClearPipelineConfig);
static_assert(kGxConfigSize == 2772 && kClearConfigSize == 8);

/// XXH3-64 of the 8 bytes of `value` with `seed` (the pipeline id from a layout hash).
uint64_t hash_u64(uint64_t value, uint64_t seed);
/// XXH3-64 of the 2772 configuration bytes with `seed` (the configuration hash).
uint64_t hash_gx_config(const gx::PipelineConfig& config, uint64_t seed);
uint64_t hash_clear_config(const ClearPipelineConfig& config);

/// A configuration ever requested (this run, the database or the precache list).
struct KnownConfig {
  uint64_t hash = 0;
  ShaderType type = ShaderType::GX;
  gx::PipelineConfig gx{};
  ClearPipelineConfig clear{};
  uint32_t first_frame_used = 0;
};

using PipelineFactory = std::function<CompiledPipeline()>;

uint64_t request_clear_pipeline(const ClearPipelineConfig& config, const RenderTargetLayout& layout);
uint64_t request_gx_pipeline(const gx::PipelineConfig& config, const RenderTargetLayout& layout);
uint64_t resolve_pipeline(ShaderType type, const ClearPipelineConfig& config, const RenderTargetLayout& layout,
                          PipelinePriority priority);
uint64_t resolve_pipeline(ShaderType type, const gx::PipelineConfig& config, const RenderTargetLayout& layout,
                          PipelinePriority priority);
uint64_t lookup_or_queue_pipeline(uint64_t id, PipelineFactory factory, PipelinePriority priority);
void note_clear_config_use(const ClearPipelineConfig& config, uint32_t frame, bool write_back);
/// True when the configuration was new.
bool note_gx_config_use(const gx::PipelineConfig& config, uint32_t frame, bool write_back);
/// A copy of every known configuration (rebuild, export).
std::vector<KnownConfig> known_configs();

void start_pipeline_workers();
void stop_pipeline_workers();
void pipeline_frame_tick();
void pump_pipelines_inline();
/// 0 = automatic; capped at 32.
void set_pipeline_thread_count(uint32_t count);
void set_pipeline_log(bool on);
void set_pipeline_wait(bool on);
bool pipeline_log_enabled();
/// All spawned creation threads take work while on.
void set_creation_boost(bool on);

void begin_validation_scope();
/// Pops the scope pushed by begin_validation_scope; false (logged with the label) when it caught an error.
bool end_validation_scope(const char* label);

/// Runs `creator` under error scopes with the crash journal's in-flight mark; quarantined configurations
/// are not built and failures are recorded as bad.
CompiledPipeline create_pipeline_checked(ShaderType type, uint64_t config_hash,
                                         const std::function<CompiledPipeline()>& creator);

// Lookup at execution and statistics.

/// The pipelines of an id into `out`; waits for a missing one unless waiting is off. False: the draw is skipped.
bool find_pipeline(uint64_t id, CompiledPipeline& out, const char* label);
/// A pipeline built meanwhile at once, else moves the id's task to the front and waits for it; false when it is
/// neither built nor queued, failed or is stuck.
bool wait_for_pipeline(uint64_t id, CompiledPipeline& out);
/// Without waiting, logging or counting.
bool peek_pipeline(uint64_t id, CompiledPipeline& out);
void note_skipped_draw(uint64_t id, const char* label, const char* reason);

struct PipelineStats {
  uint32_t precache_total;
  uint32_t precache_built;
  uint32_t pending;
  uint32_t demand_created;
  uint32_t waits;
  uint64_t wait_ns_total;
  uint64_t wait_ns_max;
  uint32_t threads;
  uint32_t list_configs;
  uint32_t skipped_draws;
  uint32_t rebuild_pending;
  uint32_t dawn_hits, dawn_misses, dawn_stores;
  uint32_t dawn_disabled;
  uint64_t dawn_load_ns, dawn_store_ns;
  uint64_t wgsl_ns, module_ns, pipeline_ns;
  uint32_t rebuild_count;
  uint32_t prewarm_running;
  uint32_t dawn_entries;
  uint32_t dawn_launch;
  uint32_t modules_reused;
  uint32_t previous_run;
  uint32_t caches_reset;
};
void get_pipeline_stats(PipelineStats* out);
/// Built pipelines (entries of the built map).
uint32_t fill_pipeline_count();
/// "config {:016x} (type {}) for {:.0f} s" for each creation at least `min_age_ns` old; returns the count.
uint32_t describe_running_creations(uint64_t min_age_ns, char* buffer, size_t size);
void count_shader_module();
void add_list_configs(uint32_t count);

namespace detail {

struct ThreadCounts {
  uint32_t target;
  uint32_t spawned;
};
/// Creation threads for a configured count (0 automatic, capped at 32) on `hw` hardware threads.
ThreadCounts pipeline_thread_counts(uint32_t configured, uint32_t hw);
/// Forces inline creation (as on the WebGPU backend) for the next start; tests.
void set_force_inline(bool on);
/// The longest a draw waits for a creation before it is skipped; tests shorten it.
void set_wait_limit_ns(uint64_t ns);
/// The ids in the high queue, front first, then the low queue (tests).
std::vector<uint64_t> queued_ids(bool high);
/// Parks every creation thread until released (tests inspect the queues meanwhile).
void pause_workers(bool paused);
/// Rebuild counters for the variants and the rebuild.
void rebuild_enter(bool inside);
void add_rebuild_outstanding(int32_t delta);
void count_rebuild();
void set_prewarm_running(bool running);
uint32_t precache_queued();
/// Whether the pipeline mutex's queued set and queues are empty.
bool creation_idle();
/// Dawn prune arming: set by the database load, passed on by the first rebuild.
bool take_prune_armed_by_load();
void arm_prune_on_drain();

} // namespace detail

} // namespace easel::gfx
