// Named threads: Linux thread names, SDL priorities and last-level-cache pinning from sysfs.
#include "easel/threads.h"

#include <SDL3/SDL.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

namespace easel {
namespace {

std::atomic<ThreadStartHook> g_start_hook{nullptr};
std::atomic<ThreadTickHook> g_tick_hook{nullptr};

struct CoreGroup {
  std::mutex lock;
  bool computed = false;
  std::vector<uint32_t> cpus; // empty: no group
  std::string sysfs_root = "/sys/devices/system/cpu";
};

CoreGroup& core_group_state() {
  static CoreGroup g;
  return g;
}

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The affinity the process was started with, read before any graphics thread is pinned (at load time):
// threads inherit their creator's mask, so an unpinned thread started from the pinned main thread
// would otherwise stay confined to the main thread's core group.
struct ProcessMask {
  cpu_set_t set;
  bool valid;
  ProcessMask() { valid = sched_getaffinity(0, sizeof set, &set) == 0; }
};

const ProcessMask& process_mask() {
  static const ProcessMask mask;
  return mask;
}

[[maybe_unused]] const ProcessMask& g_process_mask_at_load = process_mask();

std::vector<uint32_t> allowed_cpus() {
  std::vector<uint32_t> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (uint32_t i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &set)) out.push_back(i);
    }
  }
  return out;
}

bool set_affinity(const std::vector<uint32_t>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (uint32_t c : cpus) {
    if (c < CPU_SETSIZE) CPU_SET(c, &set);
  }
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Pins the calling thread; the group is computed once, by the first thread that asks.
void pin_current_thread() {
  CoreGroup& g = core_group_state();
  std::lock_guard lk(g.lock);
  if (g.computed) {
    if (!g.cpus.empty()) (void)set_affinity(g.cpus);
    return;
  }
  g.computed = true;
  int cpu = sched_getcpu();
  if (cpu < 0) return;
  auto group = detail::pick_core_group(static_cast<uint32_t>(cpu),
                                       detail::read_caches(g.sysfs_root, static_cast<uint32_t>(cpu)), allowed_cpus());
  // A group the system refuses is never used, so no thread ends up pinned alone.
  if (group && set_affinity(*group)) g.cpus = std::move(*group);
}

// The kernel keeps 15 bytes of a thread's name; cut at a UTF-8 character boundary.
std::string kernel_thread_name(const std::string& name) {
  if (name.size() <= 15) return name;
  size_t n = 15;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

} // namespace

void apply_thread_options(const ThreadOptions& options) {
  if (!options.name.empty()) {
    (void)pthread_setname_np(pthread_self(), kernel_thread_name(options.name).c_str());
  }
  SDL_ThreadPriority prio = options.priority == 0   ? SDL_THREAD_PRIORITY_LOW
                            : options.priority == 2 ? SDL_THREAD_PRIORITY_HIGH
                                                    : SDL_THREAD_PRIORITY_NORMAL;
  // Raising the priority needs rights players rarely have; failing here is normal.
  (void)SDL_SetCurrentThreadPriority(prio);
  if (options.placement == 1) {
    pin_current_thread();
  } else {
    apply_process_cpu_mask();
  }
  if (ThreadStartHook hook = g_start_hook.load()) hook(options.name.c_str());
}

std::jthread start_named_thread(ThreadOptions options, std::function<void(std::stop_token)> entry) {
  return std::jthread([options = std::move(options), entry = std::move(entry)](std::stop_token st) noexcept {
    apply_thread_options(options);
    entry(std::move(st));
  });
}

void apply_process_cpu_mask() {
  if (const ProcessMask& mask = process_mask(); mask.valid) (void)sched_setaffinity(0, sizeof mask.set, &mask.set);
}

void set_thread_hooks(ThreadStartHook start, ThreadTickHook tick) {
  g_start_hook.store(start);
  g_tick_hook.store(tick);
}

void thread_tick() {
  if (ThreadTickHook hook = g_tick_hook.load()) hook();
}

namespace detail {

std::vector<uint32_t> parse_cpu_list(const std::string& text) {
  std::vector<uint32_t> out;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) {
    part.erase(std::remove_if(part.begin(), part.end(), ::isspace), part.end());
    if (part.empty()) continue;
    try {
      size_t dash = part.find('-');
      size_t used = 0;
      unsigned long lo = std::stoul(part.substr(0, dash), &used);
      unsigned long hi = lo;
      if (dash != std::string::npos) hi = std::stoul(part.substr(dash + 1), &used);
      if (hi < lo || hi > 65535) return {};
      for (unsigned long c = lo; c <= hi; ++c) out.push_back(static_cast<uint32_t>(c));
    } catch (const std::exception&) {
      return {};
    }
  }
  return out;
}

std::vector<CacheInfo> read_caches(const std::string& root, uint32_t cpu) {
  std::vector<CacheInfo> out;
  for (int i = 0; i < 16; ++i) {
    std::string dir = root + "/cpu" + std::to_string(cpu) + "/cache/index" + std::to_string(i);
    std::string level = read_line(dir + "/level");
    if (level.empty()) break;
    CacheInfo c;
    try {
      c.level = std::stoi(level);
    } catch (const std::exception&) {
      continue;
    }
    c.type = read_line(dir + "/type");
    c.shared_cpus = parse_cpu_list(read_line(dir + "/shared_cpu_list"));
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::vector<uint32_t>> pick_core_group(uint32_t current_cpu, const std::vector<CacheInfo>& caches,
                                                     const std::vector<uint32_t>& allowed) {
  std::optional<std::vector<uint32_t>> best;
  int best_level = 0;
  for (const CacheInfo& c : caches) {
    if (c.type != "Data" && c.type != "Unified") continue;
    if (c.level <= best_level) continue;
    if (std::find(c.shared_cpus.begin(), c.shared_cpus.end(), current_cpu) == c.shared_cpus.end()) continue;
    std::vector<uint32_t> cpus;
    for (uint32_t cpu : c.shared_cpus) {
      if (allowed.empty() || std::find(allowed.begin(), allowed.end(), cpu) != allowed.end()) cpus.push_back(cpu);
    }
    if (!cpus.empty()) {
      best = std::move(cpus);
      best_level = c.level;
    }
  }
  return best;
}

void set_sysfs_cpu_root(std::string root) {
  CoreGroup& g = core_group_state();
  std::lock_guard lk(g.lock);
  g.sysfs_root = std::move(root);
}

} // namespace detail
} // namespace easel
