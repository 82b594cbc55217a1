// Named graphics threads: name, SDL priority and placement on the cores that share the last-level cache.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace easel {

/// How a graphics thread is set up when it starts.
struct ThreadOptions {
  std::string name;      ///< UTF-8; shown in /proc (cut to the kernel's 15 bytes)
  int32_t priority = 1;  ///< SDL thread priority: 0 low, 1 normal, 2 high, 3 time-critical (applied as normal)
  uint32_t placement = 0; ///< 1 pins the thread to the last-level-cache core group
};

/// Receives each configured thread's name as it starts (the CPU policy's hook).
using ThreadStartHook = void (*)(const char* name);
/// Called from busy graphics threads after each unit of work.
using ThreadTickHook = void (*)();

/// Applies name, priority and placement to the calling thread, then calls the start hook.
void apply_thread_options(const ThreadOptions& options);
/// Starts a thread that applies `options` first, then runs `entry`. Exceptions end the process.
std::jthread start_named_thread(ThreadOptions options, std::function<void(std::stop_token)> entry);
/// Gives the calling thread the CPU mask the process started with (for plain threads started from a
/// pinned one, which would otherwise inherit its pinning).
void apply_process_cpu_mask();
/// Stores both hooks (either may be null); set before the first named thread starts.
void set_thread_hooks(ThreadStartHook start, ThreadTickHook tick);
/// Calls the tick hook when one is set.
void thread_tick();

namespace detail {

/// One cache of the calling CPU as sysfs describes it.
struct CacheInfo {
  int level = 0;
  std::string type; ///< "Data", "Instruction", "Unified"
  std::vector<uint32_t> shared_cpus;
};

/// The CPUs that share the highest-level data or unified cache with `current_cpu`, limited to
/// `allowed` (when it is not empty); none when no such cache lists any allowed CPU.
std::optional<std::vector<uint32_t>> pick_core_group(uint32_t current_cpu, const std::vector<CacheInfo>& caches,
                                                     const std::vector<uint32_t>& allowed);

/// The caches of `cpu` read from `sysfs_cpu_root` ("/sys/devices/system/cpu").
std::vector<CacheInfo> read_caches(const std::string& sysfs_cpu_root, uint32_t cpu);

/// Parses a kernel CPU list such as "0-3,8,10-11"; empty on malformed text.
std::vector<uint32_t> parse_cpu_list(const std::string& text);

/// Where the core group is read from; tests point it at a fake tree before the first pinning.
void set_sysfs_cpu_root(std::string root);

} // namespace detail

} // namespace easel
