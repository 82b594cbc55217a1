// Bind-group and sampler caches keyed by XXH3 hashes of their descriptors.
#include "easel/gx/gpu/bind_group_cache.h"

#include "easel/device/gpu.h"
#include "easel/frame/frame_core.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace easel::gfx {
namespace {

// Shares GPU bind groups and samplers between equal descriptors through two hash maps, each
// guarded by its own mutex. get_bind_group hands out a 64-bit key instead of a handle, and
// add_ref_bind_group later exchanges that key for a counted reference, or null once the entry is
// gone. The maps hold one reference per object; the periodic sweep and the clears move entries out
// under the lock and release them after leaving it.
struct CachedBindGroup {
  WGPUBindGroup group;
  uint32_t last_used;
};

// Both are leaf locks; device calls are made under them.
std::mutex g_bind_group_lock;
std::unordered_map<uint64_t, CachedBindGroup> g_bind_groups;
std::mutex g_sampler_lock;
std::unordered_map<uint64_t, WGPUSampler> g_samplers;
std::atomic<uint32_t> g_generation{0};
std::atomic<uint32_t (*)()> g_frame_source{nullptr};

uint32_t cache_frame() {
  const auto source = g_frame_source.load();
  return source ? source() : current_frame();
}

// The key functions hash raw struct memory, so these pin the layout they rely on: 56 bytes per
// entry, layout and entryCount side by side (8 + 8 = 16 bytes), and 38 bytes from addressModeU to
// the end of the two-byte maxAnisotropy.
static_assert(sizeof(WGPUBindGroupEntry) == 56);
static_assert(offsetof(WGPUBindGroupDescriptor, entryCount) == offsetof(WGPUBindGroupDescriptor, layout) + 8);
static_assert(offsetof(WGPUSamplerDescriptor, maxAnisotropy) + 2 - offsetof(WGPUSamplerDescriptor, addressModeU) == 38);

} // namespace

uint64_t bind_group_key(const WGPUBindGroupDescriptor& d) {
  // Layout handle and entry count (16 bytes), then the raw entries: labels and chains do not count.
  const uint64_t h0 = XXH3_64bits(&d.layout, 16);
  return XXH3_64bits_withSeed(d.entries, d.entryCount * sizeof(WGPUBindGroupEntry), h0);
}

uint64_t sampler_key(const WGPUSamplerDescriptor& d) { return XXH3_64bits(&d.addressModeU, 38); }

uint64_t get_bind_group(const WGPUBindGroupDescriptor& descriptor) {
  const uint64_t key = bind_group_key(descriptor);
  const uint32_t frame = cache_frame();
  std::lock_guard lk(g_bind_group_lock);
  auto [it, inserted] = g_bind_groups.try_emplace(key, CachedBindGroup{nullptr, frame});
  if (inserted) it->second.group = wgpuDeviceCreateBindGroup(webgpu::g_device.get(), &descriptor);
  else it->second.last_used = frame;
  return key;
}

WGPUBindGroup add_ref_bind_group(uint64_t key) {
  std::lock_guard lk(g_bind_group_lock);
  const auto it = g_bind_groups.find(key);
  if (it == g_bind_groups.end()) return nullptr;
  // Taken while the lock is held, so a sweep or clear cannot drop the map's own reference between
  // the lookup and this call.
  if (it->second.group) wgpuBindGroupAddRef(it->second.group);
  return it->second.group;
}

WGPUSampler get_sampler(const WGPUSamplerDescriptor& descriptor) {
  const uint64_t key = sampler_key(descriptor);
  std::lock_guard lk(g_sampler_lock);
  auto [it, inserted] = g_samplers.try_emplace(key, nullptr);
  if (inserted) it->second = wgpuDeviceCreateSampler(webgpu::g_device.get(), &descriptor);
  if (it->second) wgpuSamplerAddRef(it->second);
  return it->second;
}

void update_bind_group_cache() {
  std::vector<WGPUBindGroup> released;
  {
    std::lock_guard lk(g_bind_group_lock);
    // Read under the lock: a frame read earlier could be older than a last_used stored meanwhile,
    // and the unsigned difference below would wrap to a huge age.
    const uint32_t f = cache_frame();
    if ((f & 15) != 0 || g_bind_groups.empty()) return;
    for (auto it = g_bind_groups.begin(); it != g_bind_groups.end();) {
      // A group last used in frame 16 has age 32 at frame 48 and stays; the sweep at frame 64 sees
      // 48 and drops it.
      if (f - it->second.last_used > 32) {
        released.push_back(it->second.group);
        it = g_bind_groups.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (WGPUBindGroup g : released) {
    if (g) wgpuBindGroupRelease(g);
  }
}

void clear_bind_group_cache() {
  std::unordered_map<uint64_t, CachedBindGroup> old;
  {
    std::lock_guard lk(g_bind_group_lock);
    old.swap(g_bind_groups);
    // Raised under the same lock as the swap, so the emptied map and the new generation belong
    // together. The sweep in update_bind_group_cache leaves this counter alone.
    g_generation.fetch_add(1);
  }
  for (auto& [key, entry] : old) {
    if (entry.group) wgpuBindGroupRelease(entry.group);
  }
}

void clear_bind_group_caches() {
  clear_bind_group_cache();
  std::unordered_map<uint64_t, WGPUSampler> old;
  {
    std::lock_guard lk(g_sampler_lock);
    old.swap(g_samplers);
  }
  for (auto& [key, s] : old) {
    if (s) wgpuSamplerRelease(s);
  }
}

uint32_t bind_group_cache_generation() { return g_generation.load(); }

namespace detail {
void set_cache_frame_source(uint32_t (*source)()) { g_frame_source.store(source); }
uint32_t cached_bind_groups() {
  std::lock_guard lk(g_bind_group_lock);
  return static_cast<uint32_t>(g_bind_groups.size());
}
uint32_t cached_samplers() {
  std::lock_guard lk(g_sampler_lock);
  return static_cast<uint32_t>(g_samplers.size());
}
} // namespace detail

} // namespace easel::gfx
