// What the pipeline module calls of the crash journal, the bad-pipeline table, the database and the
// Dawn blob cache (each in a source file of its own).
#pragma once

#include "easel/device/dawn_cache.h"
#include "easel/pipeline_cache/pipelines.h"

#include <cstdint>
#include <string>
#include <vector>

namespace easel::gfx {

// Crash journal and quarantine.
void open_crash_journal();
void update_journal_phase();
void journal_begin_creation(ShaderType type, uint64_t hash);
void journal_end_creation();
/// Async-signal-safe: sets the journal's crashed flag.
extern "C" void journal_mark_crash();
void close_crash_journal();
void reset_caches_after_crashes();
/// 0 cleanly, 1 without a crash report, 2 crashed.
uint32_t previous_run_state();
bool previous_run_unclean();
bool caches_reset();
bool ignore_precache_list();
/// Pairs {type, hash} of the pipelines in flight when the previous run crashed; emptied.
std::vector<std::pair<uint8_t, uint64_t>> take_crash_suspects();

struct BadPipeline {
  uint64_t hash = 0;
  uint8_t type = 0;
  uint32_t reason = 0; ///< 1 bad, 2 crash suspect
  uint32_t crashes = 0;
};
/// False when the database write could not be queued (the record then lives for this run only).
bool record_bad_pipeline(ShaderType type, uint64_t hash, uint32_t reason, const std::string& message);
bool is_pipeline_quarantined(uint64_t hash);
/// The reason of the hash's bad record, 0 when it has none.
uint32_t bad_pipeline_reason(uint64_t hash);
/// A crash suspect that built fine: forgotten here and in the database.
void lift_quarantine(ShaderType type, uint64_t hash);
/// Fills the table from the database's rows (overwriting).
void set_bad_pipeline(const BadPipeline& bad);
void clear_bad_pipelines();

namespace pipeline_cache {
struct PipelineCacheWrite;
bool open_database();
void prune_old_versions();
uint32_t load_clear_configs();
uint32_t load_gx_configs();
bool database_usable();
void start_writer();
void stop_writer();
/// Re-enables a database disabled in an earlier start.
void reenable_database();
/// Queues one write; false (and dropped) when the database is disabled or not open.
bool enqueue_write(PipelineCacheWrite&& write);
bool enqueue_config_write(ShaderType type, uint64_t hash, const void* config, uint32_t size, uint32_t first_frame);
bool enqueue_bad_write(uint8_t kind, ShaderType type, uint64_t hash, uint32_t reason, uint32_t crashes);
} // namespace pipeline_cache

} // namespace easel::gfx
