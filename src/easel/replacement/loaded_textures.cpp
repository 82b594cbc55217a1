// The GPU side of the replacement engine: replacement textures, their LRU order under the byte budget,
// the per-frame upload of finished loads, the statistics and the engine's shutdown.
#include "easel/frame/frame_core.h"
#include "easel/replacement/engine_state.h"
#include "easel/textures/texture_binding.h"
#include "easel/textures/texture_format.h"
#include "easel/textures/texture_ref.h"

#include <algorithm>
#include <bit>

namespace easel::texture {
namespace {

constexpr double kMiB = 1048576.0;

// Unbinds the texture objects that use the registration, so their next use looks it up again.
void unbind_users(uint64_t registration) {
  gfx::invalidate_replacement_users(registration);
  gfx::mark_textures_dirty();
}

// Whether the key's winner is still the registration (registry mutex held).
bool still_winner(const ReplacementKey& key, uint64_t id) {
  // Null when the key has no registration left, for instance when it was removed while its load
  // ran.
  const Registration* w = winning_registration(key);
  return w != nullptr && w->id == id;
}

} // namespace

// Counts staging bytes, with each row of blocks padded to a multiple of 256, so it can exceed the
// texture's own size. A sum beyond 64 bits is returned as UINT64_MAX; the 128-bit total makes that
// overflow visible.
uint64_t upload_size(uint32_t format, uint32_t width, uint32_t height, uint32_t mips) {
  const gfx::FormatInfo info = gfx::format_info(static_cast<WGPUTextureFormat>(format));
  unsigned __int128 total = 0;
  for (uint32_t i = 0; i < mips; i++) {
    // Shifting a 32-bit value by 32 or more is undefined, so such levels take 0 and then the
    // minimum side of 1.
    const uint64_t w = std::max<uint64_t>(1, i >= 32 ? 0 : width >> i);
    const uint64_t h = std::max<uint64_t>(1, i >= 32 ? 0 : height >> i);
    const uint64_t across = (w + info.block_width - 1) / info.block_width;
    const uint64_t rows = (h + info.block_height - 1) / info.block_height;
    // A row of 100 RGBA8 texels is 400 bytes and becomes 512, so 50 rows count as 25600 bytes, not
    // 20000.
    const uint64_t row_bytes = (across * info.block_bytes + 255) / 256 * 256;
    total += static_cast<unsigned __int128>(rows) * row_bytes;
    if (total > UINT64_MAX) return UINT64_MAX;
  }
  return static_cast<uint64_t>(total);
}

bool upload_allowed(uint64_t created, uint64_t bytes_so_far, uint64_t size) {
  // The first upload of a frame passes whatever its size; otherwise a texture above the limit
  // would be deferred forever.
  if (created == 0) return true;
  // Past the frame core's upload region every upload would get a buffer of its own.
  const uint64_t limit = std::min(kUploadLimitPerFrame, gfx::staging_layout().size[gfx::kRegionUploads]);
  // `size` is tested alone first, so a saturated UINT64_MAX never reaches the sum and wraps it.
  return size <= limit && bytes_so_far + size <= limit;
}

std::string texture_label(const LoadRequest& q) {
  return !q.label.empty() ? q.label : fmt::format("TextureReplacement {}", q.id);
}

bool fits_device_and_budget(const std::string& name, uint32_t format, uint32_t width, uint32_t height, uint32_t mips,
                            uint64_t budget) {
  const uint32_t limit = gfx::max_texture_dimension();
  // The zero tests come first. The most levels is the bit width of the longer side: 256x64 allows
  // 9, down to 1x1.
  if (width == 0 || height == 0 || width > limit || height > limit || mips == 0 ||
      mips > static_cast<uint32_t>(std::bit_width(std::max(width, height)))) {
    Log.report(EASEL_LOG_WARNING,
               "texture_replacement: failed to load texture {} because {}x{} with {} levels is beyond the device's "
               "limit of {}x{}",
               name, width, height, mips, limit, limit);
    return false;
  }
  // A texture larger than the whole budget would be evicted as soon as it was stored, then loaded again.
  const uint64_t bytes = gfx::texture_buffer_size(static_cast<WGPUTextureFormat>(format), width, height, mips);
  if (bytes > budget) {
    Log.report(EASEL_LOG_WARNING,
               "texture_replacement: failed to load texture {} because its {:.0f} MB exceed the whole budget of "
               "{:.0f} MB",
               name, bytes / kMiB, budget / kMiB);
    return false;
  }
  return true;
}

std::shared_ptr<gfx::TextureRef> create_replacement_texture(const LoadRequest& q, const DecodedImage& m) {
  const std::string label = texture_label(q);
  std::shared_ptr<gfx::TextureRef> ref = gfx::new_sampled_texture_2d(static_cast<WGPUTextureFormat>(m.format), m.width,
                                                                     m.height, m.mips, label.c_str());
  // Its sampler then reaches every level of the replacement, whatever the game's LOD range.
  ref->is_replacement = true;
  gfx::write_texture(*ref, {m.data.data(), m.data.size()});
  return ref;
}

// The registry mutex must be held. The key's old entry goes first, so its bytes are not counted
// twice; a null texture therefore just releases the key.
void store_loaded(const ReplacementKey& key, uint64_t registration, std::shared_ptr<gfx::TextureRef> texture,
                  bool complete) {
  Registry& reg = registry();
  release_loaded(key);
  if (!texture) return;
  const uint64_t bytes = gfx::texture_buffer_size(texture->format, texture->size.width, texture->size.height,
                                                  texture->mip_count);
  // The list node has to exist before the entry, which keeps an iterator to it for release_loaded
  // and touch_lru.
  reg.lru.push_front(key);
  reg.loaded.emplace(key, LoadedReplacement{std::move(texture), registration, bytes, reg.lru.begin(), complete});
  reg.byte_total += bytes;
  // The new entry is at the front, so the others are evicted before it.
  enforce_budget();
}

void release_loaded(const ReplacementKey& key) {
  Registry& reg = registry();
  const auto it = reg.loaded.find(key);
  if (it == reg.loaded.end()) return;
  reg.byte_total -= std::min(reg.byte_total, it->second.bytes);
  // The node is erased through the iterator in the entry, so the entry itself has to go last.
  reg.lru.erase(it->second.lru);
  reg.loaded.erase(it);
}

void touch_lru(LoadedReplacement& entry) {
  Registry& reg = registry();
  // splice moves the node without invalidating iterators, so entry.lru stays right and needs no
  // update.
  if (entry.lru != reg.lru.begin()) reg.lru.splice(reg.lru.begin(), reg.lru, entry.lru);
}

void enforce_budget() {
  Registry& reg = registry();
  while (reg.byte_total > reg.budget && !reg.lru.empty()) {
    // A copy, because release_loaded destroys the list node this key lives in while still using
    // the key.
    const ReplacementKey oldest = reg.lru.back();
    const auto it = reg.loaded.find(oldest);
    if (it == reg.loaded.end()) {
      reg.lru.pop_back(); // a node without entry cannot exist; never loop on one
      continue;
    }
    // Read before the release, which destroys the entry `it` points to.
    const uint64_t id = it->second.registration;
    release_loaded(oldest);
    if (id != 0) unbind_users(id);
  }
}

void set_budget(uint64_t bytes) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // A request below the floor is raised to it, and a smaller budget evicts at once rather than at
  // the next store.
  reg.budget = std::max(bytes, kBudgetFloor);
  enforce_budget();
}

// Takes the loader's and the registry's mutex one after the other, never both at once. Since the
// registry is unlocked between steps, a registration can lose its key at any point, so
// still_winner is asked again before each change.
gfx::CompletedLoadStats process_completed_loads() {
  Registry& reg = registry();
  Loader& l = loader();
  // Take what the workers finished.
  std::vector<CompletedLoad> previews;
  {
    std::lock_guard lock(l.mutex);
    for (CompletedLoad& c : l.completed) {
      if (c.kind == RequestKind::Full) {
        reg.pending_uploads.push_back(std::move(c));
      } else {
        previews.push_back(std::move(c));
      }
    }
    l.completed.clear();
    l.completed_count = 0;
  }
  // A stored preview the key shows nothing of yet: its users look again and make it now.
  for (const CompletedLoad& c : previews) {
    if (!c.preview_stored) continue;
    bool unbind = false;
    {
      std::lock_guard lock(reg.mutex);
      if (find_registration_by_id(c.request.key, c.request.id) != nullptr && still_winner(c.request.key, c.request.id)) {
        const auto loaded = reg.loaded.find(c.request.key);
        // Users are unbound only if the key has nothing loaded or shows another registration's
        // texture; one already showing this registration is left alone.
        unbind = loaded == reg.loaded.end() || loaded->second.registration != c.request.id;
      }
    }
    if (unbind) unbind_users(c.request.id);
  }
  // The most recently requested first; equal numbers keep their order.
  {
    std::vector<std::pair<uint64_t, size_t>> order;
    {
      std::lock_guard lock(l.mutex);
      for (size_t i = 0; i < reg.pending_uploads.size(); i++) {
        // The numbers are read anew each frame, so a load deferred earlier is ranked by its
        // current one. A load no longer pending gets 0 and goes last.
        const auto it = l.pending.find(reg.pending_uploads[i].request.id);
        order.emplace_back(it == l.pending.end() ? 0 : it->second, i);
      }
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      // std::sort is not stable, so the index settles ties: numbers 5, 9, 5 give the order 1, 0,
      // 2.
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<CompletedLoad> sorted;
    sorted.reserve(order.size());
    for (const auto& [sequence, i] : order) sorted.push_back(std::move(reg.pending_uploads[i]));
    reg.pending_uploads = std::move(sorted);
  }
  // Upload within the frame's limit.
  gfx::CompletedLoadStats stats;
  std::vector<CompletedLoad> deferred;
  for (CompletedLoad& c : reg.pending_uploads) {
    const ReplacementKey& key = c.request.key;
    const uint64_t id = c.request.id;
    bool wanted = false;
    uint64_t budget = 0;
    {
      std::lock_guard lock(reg.mutex);
      if (still_winner(key, id)) {
        if (c.image) {
          wanted = true;
          budget = reg.budget;
        } else {
          reg.failed.insert(id); // the loader said why
        }
      }
    }
    // Covers both a load that failed and one whose registration no longer wins; either way the
    // request is finished.
    if (!wanted) {
      clear_pending(id);
      continue;
    }
    const DecodedImage& image = *c.image;
    if (!fits_device_and_budget(texture_label(c.request), image.format, image.width, image.height, image.mips,
                                budget)) {
      {
        std::lock_guard lock(reg.mutex);
        if (still_winner(key, id)) reg.failed.insert(id);
      }
      clear_pending(id);
      continue;
    }
    const uint64_t size = upload_size(image.format, image.width, image.height, image.mips);
    // The pending mark is kept, as the load is still under way. The loop goes on, so a smaller
    // texture further back may still use the room left.
    if (!upload_allowed(stats.created, stats.bytes, size)) {
      deferred.push_back(std::move(c));
      continue;
    }
    // Made without holding the registry mutex, hence the second winner check below. If that fails,
    // the texture is dropped when the pointer goes out of scope.
    std::shared_ptr<gfx::TextureRef> texture = create_replacement_texture(c.request, image);
    bool stored = false;
    {
      std::lock_guard lock(reg.mutex);
      if (still_winner(key, id)) {
        store_loaded(key, id, std::move(texture), true);
        reg.failed.erase(id);
        stored = true;
      }
    }
    clear_pending(id);
    if (stored) {
      // Runs after the texture is stored, so that users looking the key up again find it. Textures
      // that were dropped do not count towards the frame's limit.
      unbind_users(id);
      stats.created++;
      stats.bytes += size;
    }
  }
  // What did not fit waits for the next frame, in its order.
  reg.pending_uploads = std::move(deferred);
  stats.queued = queued_load_count();
  return stats;
}

ReplacementStats get_stats() {
  ReplacementStats s;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    s.registered = reg.content_count;
    s.gpu_textures = reg.loaded.size();
    s.gpu_bytes = reg.byte_total;
    s.budget = reg.budget;
    s.failed = reg.failed.size();
  }
  // Read after the registry mutex is released, so this count may be from a slightly later moment
  // than those above.
  s.loading = queued_load_count();
  read_dump_counts(s);
  return s;
}

void shutdown() {
  stop_dump_thread();
  clear_registry();
  stop_workers();
  // Finished or deferred loads still hold decoded images here; they are dropped once the workers
  // have been stopped.
  registry().pending_uploads.clear();
}

} // namespace easel::texture
