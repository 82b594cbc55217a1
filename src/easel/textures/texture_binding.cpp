// The binding epoch and its requests, the id bindings of texture objects and palettes, their invalidation,
// and the palette textures of loaded TLUTs.
#include "easel/textures/texture_binding.h"

#include "easel/gx/host_ranges.h"
#include "easel/log.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_cache_state.h"
#include "easel/textures/texture_convert.h"
#include "easel/textures/texture_ref.h"

namespace easel::gfx {
namespace {

// Remembers which texture each texture id is bound to, and keeps links back from palettes and
// replacement keys to the ids that use them. bind_texture_id records a binding with both links;
// when a palette or replacement changes, the links lead to the bindings to erase, and
// unlink_texture_binding removes whatever link remains. Flushes, dirty marks and replacement
// invalidations are only requested at first: update_texture_epoch applies the first two,
// apply_replacement_invalidations the last. All of it works on the single object behind
// texture_state().
constexpr LogModule Log{"easel::gfx"};

using detail::texture_state;

} // namespace

namespace detail {

TextureCacheState& texture_state() {
  static TextureCacheState state;
  return state;
}

// An entry stays while it holds a palette texture, a dynamic palette or a user. Callers must not
// use a pointer or iterator to the entry afterwards, as it may be gone.
void drop_tlut_entry_if_unused(uint32_t tlut_id) {
  auto& entries = texture_state().tlut_entries;
  const auto it = entries.find(tlut_id);
  if (it == entries.end()) return;
  const TlutEntry& e = it->second;
  if (!e.palette_texture && e.dynamic_palettes.empty() && e.users.empty()) entries.erase(it);
}

void apply_replacement_invalidations() {
  TextureCacheState& s = texture_state();
  std::vector<uint64_t> keys;
  {
    std::lock_guard lock(s.replacement_queue_lock);
    // Swapping empties the queue in one short step, so the lock is not held while bindings are
    // erased. Keys queued from here on wait for the next call.
    keys.swap(s.replacement_queue);
  }
  for (const uint64_t key : keys) {
    const auto users = s.replacement_users.find(key);
    if (users == s.replacement_users.end()) continue;
    // Moved out before the erase, because the loop still needs the ids. A key queued twice finds
    // no users the second time and is skipped.
    const std::unordered_set<uint32_t> ids = std::move(users->second);
    s.replacement_users.erase(users);
    for (const uint32_t id : ids) {
      const auto binding = s.id_bindings.find(id);
      if (binding == s.id_bindings.end()) continue;
      const uint32_t tlut_id = binding->second.tlut_id;
      s.id_bindings.erase(binding);
      // Key 0 skips the replacement side, whose whole user set is already erased; only the palette
      // link is left to remove.
      unlink_texture_binding(id, tlut_id, 0);
    }
  }
}

} // namespace detail

size_t DynamicPaletteKeyHash::operator()(const DynamicPaletteKey& k) const noexcept {
  uint64_t h = reinterpret_cast<uintptr_t>(k.source) * 0x9E3779B97F4A7C15ull;
  // Width and height fill separate halves of the word, so 64x32 and 32x64 mix in different values.
  // The source counts by its address, not its contents.
  h ^= (uint64_t{k.width} << 32 | k.height) + (h << 6) + (h >> 2);
  h ^= k.format + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

// [SECTION] Texture-map records

uint32_t effective_width(const gx::TexMapSlot& r) {
  // An explicit width wins. Otherwise the low ten bits of image0 hold width - 1, and an image0 of
  // all ones gives 0.
  if (r.width != 0) return r.width;
  return r.image0 == 0xFFFFFFFF ? 0 : (r.image0 & 0x3FF) + 1;
}
uint32_t effective_height(const gx::TexMapSlot& r) {
  if (r.height != 0) return r.height;
  // Bits 10 to 19 hold height - 1: image0 = 0x1FC3F has 0x7F there and 0x3F below, giving 64x128.
  return r.image0 == 0xFFFFFFFF ? 0 : ((r.image0 >> 10) & 0x3FF) + 1;
}
uint32_t effective_format(const gx::TexMapSlot& r) {
  return r.format != 0xFFFFFFFF ? r.format : (r.image0 >> 20) & 0xF;
}
uint32_t mip_count(const gx::TexMapSlot& r) {
  if ((r.flags & 1) == 0) return 1;
  // The byte at bit 8 counts levels in sixteenths and is rounded down: 0x58 is 88, 88 / 16 = 5, so
  // 6 levels. The largest result is 16.
  return ((r.mode1 >> 8) & 0xFF) / 16 + 1;
}
bool is_color_indexed(uint32_t format) { return format == GX_TF_C4 || format == GX_TF_C8 || format == GX_TF_C14X2; }

uint32_t bound_texture_format(const std::shared_ptr<TextureRef>& texture) {
  if (!texture) return GX_TF_RGBA8;
  return texture->gx_format == 0xFFFFFFFF ? GX_TF_RGBA8_PC : texture->gx_format;
}

// [SECTION] Epoch and requests

void mark_textures_dirty() { texture_state().dirty_requests.fetch_add(1, std::memory_order_relaxed); }
// Only counts the request; the flush itself runs inside the next update_texture_epoch, on its
// caller's thread.
void invalidate_texture_cache() { texture_state().flush_requests.fetch_add(1, std::memory_order_relaxed); }

void update_texture_epoch() {
  detail::TextureCacheState& s = texture_state();
  // Exchanges: a request made while this runs is applied at the next update.
  const uint64_t flushes = s.flush_requests.exchange(0, std::memory_order_acq_rel);
  const uint64_t dirty = s.dirty_requests.exchange(0, std::memory_order_acq_rel);
  if (flushes != 0) flush_texture_cache();
  // Two flushes and three dirty marks advance the epoch by 5; with no requests it stays put,
  // unless it is still 0.
  s.epoch += flushes + dirty;
  if (s.epoch == 0) s.epoch = 1;
}

uint64_t texture_epoch() {
  // Pending requests are applied first, so merely asking for the epoch can flush the cache.
  update_texture_epoch();
  return texture_state().epoch;
}

uint64_t texture_frame_counter() { return texture_state().frame_counter; }

// [SECTION] Id bindings

void bind_texture_id(const gx::TexMapSlot& r, std::shared_ptr<TextureRef> texture, uint32_t tlut_id,
                     uint32_t tlut_generation, uint64_t replacement_key) {
  if (r.id == 0) return;
  detail::TextureCacheState& s = texture_state();
  IdBinding& b = s.id_bindings[r.id];
  // If either link changed, both old ones are removed; an unchanged one is inserted again below.
  // The reference b survives this, because unlinking does not touch id_bindings.
  if (b.tlut_id != tlut_id || b.replacement_key != replacement_key) {
    unlink_texture_binding(r.id, b.tlut_id, b.replacement_key);
  }
  b.texture = std::move(texture);
  b.generation = r.generation;
  b.tlut_id = tlut_id;
  b.tlut_generation = tlut_generation;
  b.replacement_key = replacement_key;
  b.last_used = s.frame_counter;
  if (tlut_id != 0) {
    // Creates the entry if the palette has none yet, or if the unlink above just dropped it.
    TlutEntry& e = s.tlut_entries[tlut_id];
    e.users.insert(r.id);
    e.last_used = s.frame_counter;
  }
  if (replacement_key != 0) s.replacement_users[replacement_key].insert(r.id);
}

// Removes only the links back to the id; erasing the binding itself is the caller's job. A zero
// tlut_id or replacement_key leaves that side alone.
void unlink_texture_binding(uint32_t id, uint32_t tlut_id, uint64_t replacement_key) {
  if (id == 0) return;
  detail::TextureCacheState& s = texture_state();
  if (tlut_id != 0) {
    const auto e = s.tlut_entries.find(tlut_id);
    if (e != s.tlut_entries.end()) {
      e->second.users.erase(id);
      detail::drop_tlut_entry_if_unused(tlut_id);
    }
  }
  if (replacement_key != 0) {
    const auto users = s.replacement_users.find(replacement_key);
    if (users != s.replacement_users.end()) {
      users->second.erase(id);
      // Empty sets are dropped, so keys without users do not pile up in the map.
      if (users->second.empty()) s.replacement_users.erase(users);
    }
  }
}

void invalidate_texture_id(uint32_t id) {
  detail::TextureCacheState& s = texture_state();
  const auto it = s.id_bindings.find(id);
  if (it != s.id_bindings.end()) {
    // Holds the texture until the block ends, so if this was the last reference it is destroyed
    // only after the maps agree again.
    const std::shared_ptr<TextureRef> keep = std::move(it->second.texture);
    const uint32_t tlut_id = it->second.tlut_id;
    const uint64_t key = it->second.replacement_key;
    s.id_bindings.erase(it);
    unlink_texture_binding(id, tlut_id, key);
  }
  // The slots are flagged even if the id had no binding.
  for (gx::TexMapSlot& m : gx::g_gxState.texMaps) {
    if (m.id == id) m.flags |= 0x80;
  }
}

void invalidate_tlut_id(uint32_t tlut_id) {
  detail::TextureCacheState& s = texture_state();
  const auto it = s.tlut_entries.find(tlut_id);
  if (it != s.tlut_entries.end()) {
    // Users are taken out and the entry erased before the loop, which is why the unlink below
    // passes 0 for the palette.
    const std::unordered_set<uint32_t> users = std::move(it->second.users);
    s.tlut_entries.erase(it);
    for (const uint32_t id : users) {
      const auto binding = s.id_bindings.find(id);
      if (binding == s.id_bindings.end()) continue;
      const uint64_t key = binding->second.replacement_key;
      s.id_bindings.erase(binding);
      unlink_texture_binding(id, 0, key);
    }
  }
  for (TlutSlot& slot : gx::g_gxState.tluts) {
    if (slot.id == tlut_id) slot.flags |= 0x80;
  }
  mark_textures_dirty();
}

void invalidate_replacement_users(uint64_t key) {
  if (key == 0) return;
  detail::TextureCacheState& s = texture_state();
  // The lock is shared with apply_replacement_invalidations, which drains the queue; no binding
  // changes here.
  std::lock_guard lock(s.replacement_queue_lock);
  s.replacement_queue.push_back(key);
}

size_t pending_replacement_invalidations() {
  detail::TextureCacheState& s = texture_state();
  std::lock_guard lock(s.replacement_queue_lock);
  return s.replacement_queue.size();
}

std::shared_ptr<TextureRef> load_tlut_texture(const TlutSlot& slot) {
  detail::TextureCacheState& s = texture_state();
  TlutEntry* entry = nullptr;
  if (slot.id != 0) {
    entry = &s.tlut_entries[slot.id];
    entry->last_used = s.frame_counter;
    // Reused only while the generation matches. A slot with id 0 has no entry, so it gets a new
    // texture on every call.
    if (entry->palette_texture && entry->palette_generation == slot.generation) return entry->palette_texture;
    // Stale: everything made with the old palette goes.
    entry->dynamic_palettes.clear();
    const std::unordered_set<uint32_t> users = std::move(entry->users);
    entry->users.clear();
    for (const uint32_t id : users) {
      const auto binding = s.id_bindings.find(id);
      if (binding == s.id_bindings.end()) continue;
      const uint64_t key = binding->second.replacement_key;
      s.id_bindings.erase(binding);
      // Passing 0 for the palette matters: with the real id, unlinking could drop the very entry
      // that `entry` still points at.
      unlink_texture_binding(id, 0, key);
    }
  }
  const uint64_t bytes = tlut_buffer_size(slot.entryCount);
  if (slot.entryCount == 0 || !gx::host_range_contains(slot.data, bytes)) {
    Log.report(EASEL_LOG_WARNING, "palette {:#x} of {} entries is not in guest memory: no palette texture",
               slot.data, slot.entryCount);
    // With no texture stored, the next call cannot take the early return and tries the load again.
    if (entry != nullptr) entry->palette_texture.reset();
    return nullptr;
  }
  // One row with a texel per entry, so 256 entries make a 256x1 texture and the index is the
  // column.
  std::shared_ptr<TextureRef> texture = new_static_texture_2d(
      slot.entryCount, 1, 1, tlut_texture_format(slot.format),
      {reinterpret_cast<const uint8_t*>(slot.data), static_cast<size_t>(bytes)}, true, "Loaded TLUT");
  if (entry != nullptr) {
    entry->palette_texture = texture;
    entry->palette_generation = slot.generation;
    entry->last_used = s.frame_counter;
  }
  return texture;
}

void touch_texture_binding(const gx::TexMapSlot& r) {
  detail::TextureCacheState& s = texture_state();
  const auto it = s.id_bindings.find(r.id);
  if (it != s.id_bindings.end()) {
    it->second.last_used = s.frame_counter;
    if (TlutEntry* e = find_tlut_entry(it->second.tlut_id); e != nullptr && it->second.tlut_id != 0) {
      e->last_used = s.frame_counter;
    }
  }
  // A colour-indexed map over a copy samples its dynamic palette.
  if (!is_color_indexed(effective_format(r)) || r.tlutName >= 20) return;
  const auto copy = gx::g_gxState.copyTextures.find(r.data);
  if (copy == gx::g_gxState.copyTextures.end() || !copy->second) return;
  TlutEntry* e = find_tlut_entry(gx::g_gxState.tluts[r.tlutName].id);
  if (e == nullptr) return;
  // Has to equal the key the palette was stored under, so a different size or format of the same
  // copy finds nothing and no stamp is refreshed.
  const DynamicPaletteKey key{copy->second->texture.get(), effective_width(r), effective_height(r),
                              effective_format(r)};
  const auto dp = e->dynamic_palettes.find(key);
  if (dp == e->dynamic_palettes.end()) return;
  dp->second.last_used = s.frame_counter;
  e->last_used = s.frame_counter;
}

// Looks up without creating an entry. The pointer is good only until the entry is erased, which
// unlink_texture_binding and invalidate_tlut_id can do.
TlutEntry* find_tlut_entry(uint32_t tlut_id) {
  auto& entries = texture_state().tlut_entries;
  const auto it = entries.find(tlut_id);
  return it == entries.end() ? nullptr : &it->second;
}

// Null for an id without a binding; the pointer must not be kept across calls that invalidate or
// rebind ids.
const IdBinding* find_id_binding(uint32_t id) {
  auto& bindings = texture_state().id_bindings;
  const auto it = bindings.find(id);
  return it == bindings.end() ? nullptr : &it->second;
}

} // namespace easel::gfx
