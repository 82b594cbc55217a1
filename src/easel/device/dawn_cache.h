// Dawn's persistent blob cache (dawn_cache.db): compressed, checksummed values under a 16-byte key hash,
// per-thread read connections, usage by session and a prune of rows unused for 5 sessions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace easel {

/// Two-call protocol: without `value` the stored size (0 when absent), staged for this thread; then a call
/// with a destination of that size copies it.
size_t dawn_cache_load(const void* key, size_t key_size, void* value, size_t value_size);
void dawn_cache_store(const void* key, size_t key_size, const void* value, size_t value_size);
/// After the device and instance are released.
void close_dawn_cache();
/// Once per run, after the first rebuild's creations have finished.
void prune_dawn_cache();
/// Deletes the database and its companions (errors ignored); does not close a connection.
void delete_dawn_cache_files();
/// Called once, before the first open in the process (the crash journal).
void set_dawn_cache_open_hook(void (*hook)());

struct DawnCacheStats {
  uint32_t hits;
  uint32_t misses;
  uint32_t stores;
  uint64_t load_ns;
  uint64_t store_ns;
  uint8_t disabled;
  uint32_t entries;
  uint32_t session;
};
DawnCacheStats dawn_cache_stats();

namespace detail {
/// Forgets the disabled flag and the counters after close_dawn_cache (tests reopen the cache).
void reset_dawn_cache_for_tests();
} // namespace detail

} // namespace easel
