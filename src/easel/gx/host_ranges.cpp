// Registered host ranges: a small lock-free table read by the processing thread for every pointer it uses.
#include "easel/gx/host_ranges.h"

#include "easel/log.h"

#include <atomic>
#include <mutex>

namespace easel::gx {
namespace {

constexpr uint32_t kMaxRanges = 32;

// A seqlock: writers (under the mutex) make the version odd while they change the table, readers retry
// when they saw an odd or changed version, so a reader never combines the bounds of two ranges.
std::atomic<uint32_t> g_version{0};
std::atomic<uint64_t> g_begin[kMaxRanges];
std::atomic<uint64_t> g_end[kMaxRanges]; // an entry is live while begin < end
std::mutex g_write_lock;

template <typename F>
void write_table(F&& change) {
  std::lock_guard lock(g_write_lock);
  g_version.fetch_add(1, std::memory_order_acq_rel);
  change();
  g_version.fetch_add(1, std::memory_order_release);
}

} // namespace

void register_host_range(const void* base, uint64_t size) {
  const auto b = reinterpret_cast<uint64_t>(base);
  if (size == 0 || b + size < b) return;
  bool stored = false;
  write_table([&] {
    for (uint32_t i = 0; i < kMaxRanges && !stored; i++) {
      if (g_end[i].load(std::memory_order_relaxed) == 0) {
        g_begin[i].store(b, std::memory_order_relaxed);
        g_end[i].store(b + size, std::memory_order_relaxed);
        stored = true;
      }
    }
  });
  if (!stored) LogModule{"easel::gx"}.fatal("register_host_range: more than {} ranges", kMaxRanges);
}

void unregister_host_range(const void* base) {
  const auto b = reinterpret_cast<uint64_t>(base);
  write_table([&] {
    for (uint32_t i = 0; i < kMaxRanges; i++) {
      if (g_end[i].load(std::memory_order_relaxed) != 0 && g_begin[i].load(std::memory_order_relaxed) == b) {
        g_begin[i].store(0, std::memory_order_relaxed);
        g_end[i].store(0, std::memory_order_relaxed);
      }
    }
  });
}

void clear_host_ranges() {
  write_table([] {
    for (uint32_t i = 0; i < kMaxRanges; i++) {
      g_begin[i].store(0, std::memory_order_relaxed);
      g_end[i].store(0, std::memory_order_relaxed);
    }
  });
}

bool host_range_contains(uint64_t address, uint64_t size) {
  if (size == 0) size = 1;
  return size <= host_range_readable(address);
}

uint64_t host_range_readable(uint64_t address) {
  for (;;) {
    const uint32_t version = g_version.load(std::memory_order_acquire);
    uint64_t found = 0;
    if ((version & 1) == 0) {
      for (uint32_t i = 0; i < kMaxRanges; i++) {
        const uint64_t begin = g_begin[i].load(std::memory_order_relaxed);
        const uint64_t end = g_end[i].load(std::memory_order_relaxed);
        if (begin < end && address >= begin && address < end) {
          found = end - address;
          break;
        }
      }
      std::atomic_thread_fence(std::memory_order_acquire);
      if (g_version.load(std::memory_order_relaxed) == version) return found;
    }
  }
}

} // namespace easel::gx
