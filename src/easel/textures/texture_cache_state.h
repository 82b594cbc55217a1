// The texture layer's bookkeeping shared by binding, caches and resolution: owned by the thread that
// processes the GX command stream (and the main thread while that stream is drained), so unlocked.
#pragma once

#include "easel/textures/texture_binding.h"
#include "easel/textures/texture_cache.h"

#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace easel::gfx::detail {

struct Digest128Hash {
  size_t operator()(const Digest128& d) const noexcept { return static_cast<size_t>(d.low ^ (d.high * 31)); }
};

struct CachedTexture {
  std::shared_ptr<TextureRef> texture;
  uint64_t byte_size = 0;
  std::list<TextureCacheKey>::iterator lru;
};

/// What the replacement part depends on: equal bytes in another shape or format hash differently.
struct MemoKey {
  Digest128 digest;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = 0;
  bool operator==(const MemoKey&) const = default;
};
struct MemoKeyHash {
  size_t operator()(const MemoKey& k) const noexcept {
    return Digest128Hash{}(k.digest) ^ ((uint64_t{k.width} << 40 | uint64_t{k.height} << 16 | k.format) * 0x9E3779B97F4A7C15ull);
  }
};

struct MemoEntry {
  ReplacementPart replacement; ///< without its palette hash
  uint32_t smallest_index = 0xFFFFFFFF;
  uint32_t largest_index = 0;
};

struct TextureCacheState {
  // Binding (epoch, id bindings, palettes, replacement users).
  uint64_t epoch = 1;
  std::atomic<uint64_t> dirty_requests{0};
  std::atomic<uint64_t> flush_requests{0};
  uint64_t frame_counter = 0;
  std::unordered_map<uint32_t, IdBinding> id_bindings;
  std::unordered_map<uint32_t, TlutEntry> tlut_entries;
  std::unordered_map<uint64_t, std::unordered_set<uint32_t>> replacement_users;
  std::mutex replacement_queue_lock; ///< guards the queue only
  std::vector<uint64_t> replacement_queue;

  // Content cache.
  std::unordered_map<TextureCacheKey, CachedTexture, TextureCacheKeyHash> content;
  std::list<TextureCacheKey> lru; ///< most recently used first
  uint64_t content_bytes = 0;
  uint64_t content_budget = kDefaultContentBudget;
  std::atomic<uint64_t> pending_budget{0};
  std::atomic<bool> budget_pending{false};
  std::unordered_map<MemoKey, MemoEntry, MemoKeyHash> memo;

  // Statistics.
  TextureFrameStats frame;
  std::atomic<uint64_t> stats[7] = {};

  // Copies: the frame index of the last sweep.
  uint32_t last_sweep_frame = 0;
};

TextureCacheState& texture_state();

/// Removes a TLUT entry when nothing holds it any more (no palette texture, dynamic palettes or users).
void drop_tlut_entry_if_unused(uint32_t tlut_id);
/// Carries out the queued replacement unbinding requests.
void apply_replacement_invalidations();
/// Applies a queued budget change.
void apply_pending_budget();

} // namespace easel::gfx::detail
