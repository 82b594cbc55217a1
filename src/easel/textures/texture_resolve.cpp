// Resolving the texture maps a draw samples, palette conversions of copies, EFB-copy texture upkeep and the
// end-of-frame sequence of the texture caches.
#include "easel/textures/texture_resolve.h"

#include "easel/frame/frame_core.h"
#include "easel/frame/recording.h"
#include "easel/gx/extension.h"
#include "easel/log.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_binding.h"
#include "easel/textures/texture_cache.h"
#include "easel/textures/texture_cache_state.h"
#include "easel/textures/texture_ref.h"
#include "easel/textures/texture_services.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

namespace easel::gfx {
namespace {

using detail::texture_state;

// Texel pointers below this hold no texture.
constexpr uint64_t kLowestTexelPointer = 0x10000;
constexpr uint32_t kSweepInterval = 64;
// Counted in frames, like the interval above: 1800 frames are 30 seconds at 60 frames a second.
constexpr uint32_t kCopyTargetMaxAge = 1800;
constexpr size_t kMaxCopyAddresses = 128;

// Picks the source of one map in a fixed order: a substitute pointer, a texture decoded from copy
// memory, a copy at the texel address, then the caches. A substitute skips both copy lookups. Null
// means the map has no texture.
std::shared_ptr<TextureRef> resolve_map(uint32_t map, const gx::TexMapSlot& r) {
  gx::GXState& g = gx::g_gxState;
  const uint64_t substitute = g.texDataOverride[map];
  gx::TexMapSlot source = r;
  if (substitute != 0) source.data = substitute;

  // A borrowed pointer into copyTextures: the entry must not be erased before this function is
  // done with it.
  const CopyTexture* copy = nullptr;
  if (substitute == 0) {
    if (std::shared_ptr<TextureRef> decoded = efb_ram_services().resolve(r)) return decoded;
    const auto it = g.copyTextures.find(r.data);
    if (it != g.copyTextures.end() && it->second && it->second->texture) copy = it->second.get();
  }
  if (!is_color_indexed(effective_format(r))) {
    if (copy != nullptr) return copy->texture;
    if (r.data < kLowestTexelPointer) return nullptr;
    return resolve_static_texture(source);
  }
  // The range test has to come first, since it guards the array access after it. A slot with no
  // data has no palette loaded.
  if (r.tlutName >= 20 || g.tluts[r.tlutName].data == 0) return nullptr;
  const TlutSlot& slot = g.tluts[r.tlutName];
  if (slot.format > GX_TL_RGB5A3) {
    // The host API never loads such a palette with data; any other writer's is skipped the same way.
    static std::atomic<bool> reported{false};
    // exchange() returns the old value, so just one caller logs and later draws with such a
    // palette stay quiet.
    if (!reported.exchange(true)) {
      LogModule{"easel::gfx"}.report(EASEL_LOG_WARNING, "TLUT {} has the unknown palette format {}: its textures are skipped",
                                     r.tlutName, slot.format);
    }
    return nullptr;
  }
  if (copy != nullptr) return resolve_dynamic_palette_texture(r, *copy, slot);
  if (r.data < kLowestTexelPointer) return nullptr;
  return resolve_palette_texture(source, slot);
}

void refresh_statistics() {
  detail::TextureCacheState& s = texture_state();
  const gx::GXState& g = gx::g_gxState;
  uint64_t copy_bytes = 0;
  for (const auto& [key, target] : g.copyTargets) copy_bytes += texture_ref_size(target.texture);
  // The position in this list is the index in `s.stats`, so reordering it changes what each
  // statistic reports. The copy bytes count the textures in copyTargets only.
  const uint64_t values[7] = {s.id_bindings.size(),   s.content.size(),        s.content_bytes,
                              s.tlut_entries.size(),  g.copyTextures.size(),   g.copyTargets.size(),
                              copy_bytes};
  for (int i = 0; i < 7; i++) s.stats[i].store(values[i], std::memory_order_relaxed);
}

} // namespace

// Brings the epoch up to date before comparing, then resolves only the maps whose record is out of
// date. Maps not named in the mask keep their old record.
void resolve_bound_textures(uint8_t maps) {
  update_texture_epoch();
  const uint64_t epoch = texture_state().epoch;
  gx::GXState& g = gx::g_gxState;
  for (uint32_t i = 0; i < 8; i++) {
    // The shift binds tighter than the mask: 0x05 selects maps 0 and 2.
    if ((maps >> i & 1) == 0) continue;
    const gx::TexMapSlot r = g.texMaps[i];
    gx::BoundTexture& b = g.boundTextures[i];
    // Id 0 is never accepted as a match, so such a map is resolved on each call.
    if (b.epoch == epoch && r.id != 0 && r.id == b.map.id && r.generation == b.map.generation) {
      touch_texture_binding(r);
      continue;
    }
    std::shared_ptr<TextureRef> texture = resolve_map(i, r);
    b.map = r;
    // The recorded format is replaced by that of the texture found and may differ from the slot's,
    // which is why the reuse test above compares id and generation but not format. A null result
    // is recorded as well, so a failed lookup with a nonzero id is not repeated within the epoch.
    b.map.format = bound_texture_format(texture);
    b.texture = std::move(texture);
    b.epoch = epoch;
  }
}

std::shared_ptr<TextureRef> resolve_dynamic_palette_texture(const gx::TexMapSlot& r, const CopyTexture& copy,
                                                            const TlutSlot& slot) {
  if (!copy.texture) return nullptr;
  std::shared_ptr<TextureRef> palette = load_tlut_texture(slot);
  if (!palette) return nullptr;
  detail::TextureCacheState& s = texture_state();
  TlutEntry& entry = s.tlut_entries[slot.id];
  entry.last_used = s.frame_counter;
  const uint32_t format = effective_format(r);
  // One palette can serve several copies, sizes and index formats, so each combination gets its
  // own converted texture.
  const DynamicPaletteKey key{copy.texture.get(), effective_width(r), effective_height(r), format};
  auto [it, inserted] = entry.dynamic_palettes.try_emplace(key);
  DynamicPalette& dp = it->second;
  dp.last_used = s.frame_counter;
  // The key holds a bare pointer. This shared pointer keeps the copy alive as long as the entry,
  // so its address cannot be reused by another texture and match by mistake.
  if (inserted) dp.source = copy.texture;
  if (!dp.texture) {
    dp.texture = new_dynamic_texture_2d(copy.texture->size.width, copy.texture->size.height, GX_TF_RGBA8,
                                        "GX Dynamic Palette Texture");
  }
  // Queues a conversion only when the copy or the palette has moved on. If the copy count goes
  // from 5 to 6, the next draw converts once, and later draws reuse the result until either number
  // changes again.
  if (dp.copy_count != copy.copy_count || dp.palette_generation != slot.generation) {
    PaletteConversion conversion;
    conversion.mode = format == GX_TF_C4 ? 2 : 1; // 4-bit or 8-bit indices held as normalised floats
    conversion.source = copy.texture;
    conversion.destination = dp.texture;
    conversion.palette = std::move(palette);
    push_palette_conversion(std::move(conversion));
    dp.copy_count = copy.copy_count;
    dp.palette_generation = slot.generation;
  }
  return dp.texture;
}

void invalidate_texture_copy(uint64_t address) {
  gx::forget_cached_address(address);
  gx::GXState& g = gx::g_gxState;
  // These pointers are only compared with the keys of palette conversions and never followed, so
  // it does not matter if erasing below frees a texture.
  std::unordered_set<const TextureRef*> gone;
  if (const auto it = g.copyTextures.find(address); it != g.copyTextures.end()) {
    if (it->second) gone.insert(it->second->texture.get());
    g.copyTextures.erase(it);
  }
  // Several targets can share one destination address, so all entries are tested rather than
  // looking up one key.
  std::erase_if(g.copyTargets, [&](const auto& entry) {
    if (entry.first.destination != address) return false;
    gone.insert(entry.second.texture.get());
    return true;
  });
  if (!gone.empty()) {
    for (auto& [id, entry] : texture_state().tlut_entries) {
      std::erase_if(entry.dynamic_palettes, [&](const auto& dp) { return gone.contains(dp.first.source); });
    }
  }
  // Bound records hold shared pointers of their own, so a dropped texture can live on until its
  // map is resolved again.
  mark_textures_dirty();
}

void sweep_texture_copies() { sweep_texture_copies_at(current_frame()); }

void sweep_texture_copies_at(uint32_t frame) {
  detail::TextureCacheState& s = texture_state();
  // With a last sweep at frame 100, frame 163 returns here and frame 164 sweeps.
  if (frame - s.last_sweep_frame < kSweepInterval) return;
  s.last_sweep_frame = frame;
  for (const uint64_t address : efb_ram_services().dead_copy_addresses()) invalidate_texture_copy(address);
  gx::GXState& g = gx::g_gxState;
  // A target exactly 1800 frames old stays. Only the target record is dropped; copyTextures is
  // trimmed separately below.
  std::erase_if(g.copyTargets,
                [frame](const auto& entry) { return frame - entry.second.last_copy_frame > kCopyTargetMaxAge; });
  while (g.copyTextures.size() > kMaxCopyAddresses) {
    auto oldest = g.copyTextures.begin();
    uint32_t oldest_age = 0;
    for (auto it = g.copyTextures.begin(); it != g.copyTextures.end(); ++it) {
      // An empty entry counts as last copied at frame 0, which makes it an early choice for
      // removal.
      const uint32_t age = frame - (it->second ? it->second->last_copy_frame : 0);
      if (it == g.copyTextures.begin() || age > oldest_age) {
        oldest = it;
        oldest_age = age;
      }
    }
    // The address is passed by value, so it outlives the entry erased inside the call. The
    // iterator does not, hence the new search on each pass. Each call removes one address, so the
    // loop ends: 130 entries take two passes.
    invalidate_texture_copy(oldest->first);
  }
}

// The order matters: finished pack loads and pending requests are applied before the frame's
// figures are taken, and the counter and epoch advance before eviction. The content figures
// therefore still include what the eviction then removes.
void texture_cache_end_frame() {
  detail::TextureCacheState& s = texture_state();
  sweep_texture_copies();
  if (s.frame_counter % 32 == 0) refresh_statistics();
  const CompletedLoadStats packs = texture_packs().process_completed_loads();
  // Requests made from other threads (the packs' budget) are carried out here, with the stream drained.
  detail::apply_replacement_invalidations();
  detail::apply_pending_budget();
  s.frame = TextureFrameStats{};
  s.frame.content_bytes = s.content_bytes;
  s.frame.content_entries = s.content.size();
  s.frame.packs = packs;
  s.frame_counter++;
  update_texture_epoch();
  evict_unused_textures();
}

// The view is borrowed from the bound record, which goes on owning it. When the result is false,
// both outputs are left as they were.
bool bound_texture_binding(unsigned map, WGPUTextureView& view, WGPUSamplerDescriptor& sampler) {
  if (map >= 8) return false;
  const gx::BoundTexture& b = gx::g_gxState.boundTextures[map];
  if (!b.texture || !b.texture->view) return false;
  view = b.texture->view.get();
  sampler = make_sampler_descriptor(b);
  return true;
}

bool custom_mip_width(const TextureRef& texture, uint32_t& width) {
  if (!texture.has_custom_mips) return false;
  width = texture.size.width;
  return true;
}

void clear_texture_copies() {
  gx::GXState& g = gx::g_gxState;
  g.copyTextures.clear();
  g.copyTargets.clear();
  // Only the conversions are dropped; the palette entries themselves stay cached.
  for (auto& [id, entry] : texture_state().tlut_entries) entry.dynamic_palettes.clear();
  mark_textures_dirty();
}

// Leaves copyTextures and copyTargets alone; clear_texture_copies() empties those. The content
// budget goes back to its default and a pending budget request is discarded.
void texture_cache_shutdown() {
  detail::TextureCacheState& s = texture_state();
  s.id_bindings.clear();
  s.tlut_entries.clear();
  s.replacement_users.clear();
  s.content.clear();
  s.lru.clear();
  s.memo.clear();
  s.content_bytes = 0;
  s.content_budget = kDefaultContentBudget;
  s.budget_pending.store(false);
  {
    // Other threads may add requests to this queue, so it is cleared under its lock.
    std::lock_guard lock(s.replacement_queue_lock);
    s.replacement_queue.clear();
  }
  s.frame_counter = 0;
  s.epoch = 1;
  s.dirty_requests.store(0);
  s.flush_requests.store(0);
  s.frame = TextureFrameStats{};
  s.last_sweep_frame = 0;
}

} // namespace easel::gfx
