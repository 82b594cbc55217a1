// The crash journal (a shared 4096-byte file mapping that records the creations in flight and the run's
// phase, so the next start knows how this run ended) and the table of quarantined pipelines.
#include "easel/easel.h"
#include "easel/log.h"
#include "easel/pipeline_cache/cache_parts.h"
#include "easel/pipeline_cache/database.h"
#include "files/regular_file.h"

#include <absl/container/flat_hash_map.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

namespace easel::gfx {
namespace {

constexpr LogModule Log{"easel::gfx::pipeline_cache"};
constexpr uint32_t kMagic = 0x4E4A5541; // "AUJN"
constexpr uint32_t kVersion = 2;
constexpr size_t kSize = 4096;
constexpr size_t kRecords = 64;
constexpr size_t kRecordBase = 24;

uint8_t* g_map = nullptr;
std::once_flag g_open_once;
uint32_t g_previous_state = 0;
bool g_previous_unclean = false;
bool g_caches_reset = false;
bool g_ignore_list = false;
uint32_t g_startup_ticks = 0;
std::vector<std::pair<uint8_t, uint64_t>> g_suspects;
std::atomic<uint32_t> g_next_record{0};
thread_local int t_record = -1;

std::mutex g_bad_mutex;
absl::flat_hash_map<uint64_t, BadPipeline> g_bad;

std::atomic_ref<uint32_t> u32_at(size_t offset) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(g_map + offset)); }
std::atomic_ref<uint64_t> u64_at(size_t offset) { return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(g_map + offset)); }

enum : size_t { kPhase = 8, kStartupCrashes = 12, kCrashed = 16 };

size_t record_offset(size_t i) { return kRecordBase + 16 * i; }

void journal_open_once() {
  const char* cache = config().cache_path;
  if (cache == nullptr || *cache == '\0') return;
  const std::filesystem::path path = std::filesystem::path(cache) / "pipeline_cache.journal";
  const easel::fs::OpenResult opened = easel::fs::open_regular(path.c_str(), O_RDWR | O_CREAT, 0644);
  const int fd = opened.fd;
  void* map = MAP_FAILED;
  // The blocks are allocated before the file is mapped: a store into a page the disk cannot give
  // (a full disk, a sparse file) would end the process with SIGBUS.
  if (fd >= 0 && ::posix_fallocate(fd, 0, kSize) == 0)
    map = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (fd >= 0) ::close(fd); // the mapping keeps the file
  if (map == MAP_FAILED) {
    Log.report(EASEL_LOG_WARNING, "Could not open the pipeline crash journal '{}'{}; crash recovery disabled",
               path.string(), opened ? "" : " (" + easel::fs::open_error(opened).message() + ")");
    return;
  }
  g_map = static_cast<uint8_t*>(map);
  // A journal of another layout starts afresh.
  if (u32_at(0).load() != kMagic || u32_at(4).load() != kVersion) {
    std::memset(g_map + 8, 0, kSize - 8);
    u32_at(0).store(kMagic);
    u32_at(4).store(kVersion);
  }
  // Phase 0 is a clean end; any other is a run that did not end cleanly, a crash when its handler said so.
  const uint32_t phase = u32_at(kPhase).load();
  const bool crashed = u32_at(kCrashed).exchange(0) != 0;
  g_previous_state = phase == 0 ? 0 : crashed ? 2 : 1;
  g_previous_unclean = phase != 0;
  // What was being created when the last run crashed is suspect; after a plain kill nothing is.
  for (size_t i = 0; i < kRecords; ++i) {
    const size_t at = record_offset(i);
    const uint64_t hash = u64_at(at).load();
    const uint32_t type = u32_at(at + 8).load();
    const bool in_flight = u32_at(at + 12).exchange(0) != 0;
    if (g_previous_state != 2 || !in_flight || type > 255) continue;
    const bool listed = std::any_of(g_suspects.begin(), g_suspects.end(), [hash](const auto& s) { return s.second == hash; });
    if (!listed) g_suspects.emplace_back(static_cast<uint8_t>(type), hash);
  }
  // Start-up crashes in a row: the third deletes the caches and leaves out the shipped list, in case what they hold
  // is what crashes.
  if (phase == 0) {
    u32_at(kStartupCrashes).store(0);
  } else if (g_previous_state == 1) {
    Log.report(EASEL_LOG_WARNING,
               "The previous run ended {} without a crash report (closed or killed): the shader caches are kept; only "
               "shaders it had not finished are compiled",
               phase == 1 ? "during startup" : "while running");
  } else if (phase == 2) {
    u32_at(kStartupCrashes).store(0);
    Log.report(EASEL_LOG_WARNING, "The previous run crashed{}",
               g_suspects.empty() ? std::string() : fmt::format(" while creating {} pipeline(s)", g_suspects.size()));
  } else {
    const uint32_t count = std::min(u32_at(kStartupCrashes).load() + 1, 100u);
    u32_at(kStartupCrashes).store(count);
    Log.report(EASEL_LOG_WARNING, "The previous run crashed during startup ({} time(s) in a row, {} pipeline(s) in flight)",
               count, g_suspects.size());
    if (count >= 3) {
      reset_caches_after_crashes();
      g_caches_reset = true;
      Log.report(EASEL_LOG_WARNING, "Repeated startup crashes: ignoring the shipped pipeline precache list for this run");
      g_ignore_list = true;
    }
  }
  // This run is in its start-up phase until its pipelines are all built (update_journal_phase).
  u32_at(kPhase).store(1);
  g_startup_ticks = 0;
}

} // namespace

void open_crash_journal() { std::call_once(g_open_once, journal_open_once); }

void reset_caches_after_crashes() {
  Log.report(EASEL_LOG_WARNING, "{}: deleting the pipeline cache and the Dawn shader cache (they are rebuilt)",
             "Repeated startup crashes");
  pipeline_cache::delete_database_files(pipeline_cache::database_path());
  delete_dawn_cache_files();
}

void update_journal_phase() {
  if (g_map == nullptr || u32_at(kPhase).load() != 1) return;
  if (++g_startup_ticks < 30) return;
  PipelineStats s;
  get_pipeline_stats(&s);
  if (s.pending != 0 || s.precache_built < s.precache_total) return;
  u32_at(kStartupCrashes).store(0);
  u32_at(kPhase).store(2);
  Log.report(EASEL_LOG_INFO, "Pipeline startup finished; crash journal now in running phase");
}

void journal_begin_creation(ShaderType type, uint64_t hash) {
  if (g_map == nullptr) return;
  if (t_record < 0) t_record = static_cast<int>(g_next_record.fetch_add(1) % kRecords);
  const size_t at = record_offset(static_cast<size_t>(t_record));
  u64_at(at).store(hash);
  u32_at(at + 8).store(static_cast<uint32_t>(type));
  u32_at(at + 12).store(1);
}

void journal_end_creation() {
  if (g_map == nullptr || t_record < 0) return;
  u32_at(record_offset(static_cast<size_t>(t_record)) + 12).store(0);
}

extern "C" void journal_mark_crash() {
  if (g_map != nullptr) u32_at(kCrashed).exchange(1);
}

void close_crash_journal() {
  if (g_map == nullptr) return;
  for (size_t i = 0; i < kRecords; ++i) u32_at(record_offset(i) + 12).store(0);
  u32_at(kPhase).store(0);
  ::msync(g_map, kSize, MS_SYNC);
}

uint32_t previous_run_state() { return g_previous_state; }
bool previous_run_unclean() { return g_previous_unclean; }
bool caches_reset() { return g_caches_reset; }
bool ignore_precache_list() { return g_ignore_list; }

std::vector<std::pair<uint8_t, uint64_t>> take_crash_suspects() { return std::exchange(g_suspects, {}); }

// [SECTION] Bad pipelines

bool record_bad_pipeline(ShaderType type, uint64_t hash, uint32_t reason, const std::string& message) {
  uint32_t crashes;
  {
    std::lock_guard lk(g_bad_mutex);
    auto [it, inserted] = g_bad.try_emplace(hash, BadPipeline{hash, static_cast<uint8_t>(type), reason, 0});
    BadPipeline& b = it->second;
    if (reason == 2) {
      if (!inserted && b.reason == 1) return true;
      ++b.crashes;
    }
    b.type = static_cast<uint8_t>(type);
    b.reason = reason;
    crashes = b.crashes;
  }
  Log.report(EASEL_LOG_WARNING, "pipeline config {:016x} (type {}) recorded as {}: {}{}", hash,
             static_cast<uint32_t>(type), reason == 1 ? "bad" : "crash suspect", message,
             reason == 2 && crashes > 1 ? " (repeatedly; it will not be built any more)" : "");
  return pipeline_cache::enqueue_bad_write(1, type, hash, reason, crashes);
}

bool is_pipeline_quarantined(uint64_t hash) {
  std::lock_guard lk(g_bad_mutex);
  const auto it = g_bad.find(hash);
  return it != g_bad.end() && (it->second.reason == 1 || it->second.crashes > 1);
}

uint32_t bad_pipeline_reason(uint64_t hash) {
  std::lock_guard lk(g_bad_mutex);
  const auto it = g_bad.find(hash);
  return it == g_bad.end() ? 0 : it->second.reason;
}

void lift_quarantine(ShaderType type, uint64_t hash) {
  {
    std::lock_guard lk(g_bad_mutex);
    const auto it = g_bad.find(hash);
    if (it == g_bad.end() || it->second.reason != 2) return;
    g_bad.erase(it);
  }
  Log.report(EASEL_LOG_INFO, "pipeline config {:016x}: built fine after a crash, quarantine lifted", hash);
  pipeline_cache::enqueue_bad_write(2, type, hash, 0, 0);
}

void set_bad_pipeline(const BadPipeline& bad) {
  std::lock_guard lk(g_bad_mutex);
  g_bad[bad.hash] = bad;
}

void clear_bad_pipelines() {
  std::lock_guard lk(g_bad_mutex);
  g_bad.clear();
}

} // namespace easel::gfx

namespace {
// The Dawn cache settles the previous run's state before it opens its database.
[[maybe_unused]] const bool g_hook_installed = [] {
  easel::set_dawn_cache_open_hook(&easel::gfx::open_crash_journal);
  return true;
}();
} // namespace
