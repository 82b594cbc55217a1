// What each texture map is bound to: the binding epoch, the id bindings of GX texture objects and palettes,
// their invalidation, and the "Loaded TLUT" palette textures.
#pragma once

#include "easel/gx/state.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace easel::gfx {

struct TextureRef;

/// The texture made for a GX texture object id, and what it was made with.
struct IdBinding {
  std::shared_ptr<TextureRef> texture;
  uint32_t generation = 0;
  uint32_t tlut_id = 0; ///< 0 for textures without palette
  uint32_t tlut_generation = 0;
  uint64_t replacement_key = 0; ///< 0: no replacement looked up for it
  uint64_t last_used = 0;       ///< texture frame counter
};

/// A copy texture seen through a palette: the copy (by identity) and the texture map's size and format.
struct DynamicPaletteKey {
  const TextureRef* source;
  uint32_t width;
  uint32_t height;
  uint32_t format;
  bool operator==(const DynamicPaletteKey&) const = default;
};
struct DynamicPaletteKeyHash {
  size_t operator()(const DynamicPaletteKey& k) const noexcept;
};
/// The RGBA texture a copy is converted into on the GPU through a palette.
struct DynamicPalette {
  std::shared_ptr<TextureRef> texture;
  /// Holds the source's allocation: its address (the key) cannot be reused while the entry lives.
  std::weak_ptr<TextureRef> source;
  uint32_t copy_count = 0;
  uint32_t palette_generation = 0;
  uint64_t last_used = 0;
};

/// A palette id's texture, the copies converted through it and the texture objects made with it.
struct TlutEntry {
  std::shared_ptr<TextureRef> palette_texture; ///< "Loaded TLUT"
  uint32_t palette_generation = 0;
  std::unordered_map<DynamicPaletteKey, DynamicPalette, DynamicPaletteKeyHash> dynamic_palettes;
  std::unordered_set<uint32_t> users; ///< texture-object ids whose binding names this palette id
  uint64_t last_used = 0;
};

// [SECTION] Texture-map records

uint32_t effective_width(const gx::TexMapSlot& r);
uint32_t effective_height(const gx::TexMapSlot& r);
uint32_t effective_format(const gx::TexMapSlot& r);
/// floor(maximum LOD / 16) + 1 when mipmapped, else 1.
uint32_t mip_count(const gx::TexMapSlot& r);
/// GX_TF_C4, GX_TF_C8 and GX_TF_C14X2.
bool is_color_indexed(uint32_t format);
/// The format a bound record shows: 6 without texture, 70 for data already in its WebGPU format.
uint32_t bound_texture_format(const std::shared_ptr<TextureRef>& texture);

// [SECTION] Epoch and requests

/// Requests a new epoch: every bound texture is resolved again at its next draw. Any thread.
void mark_textures_dirty();
/// Requests a flush of the id bindings (packs, dumping or registrations changed). Any thread.
void invalidate_texture_cache();
/// Applies the requests: a flush when one was asked for, and the epoch advanced by their number.
void update_texture_epoch();
/// update_texture_epoch, then the epoch (never 0).
uint64_t texture_epoch();
/// Advanced once per end-of-frame upkeep; the last-used stamps count in it.
uint64_t texture_frame_counter();

// [SECTION] Id bindings (thread that processes the GX command stream)

void bind_texture_id(const gx::TexMapSlot& r, std::shared_ptr<TextureRef> texture, uint32_t tlut_id,
                     uint32_t tlut_generation, uint64_t replacement_key);
void unlink_texture_binding(uint32_t id, uint32_t tlut_id, uint64_t replacement_key);
/// Forgets the id's binding; maps loaded with the id record no binding until loaded again.
void invalidate_texture_id(uint32_t id);
/// Forgets the palette id, its textures and every binding made with it.
void invalidate_tlut_id(uint32_t tlut_id);
/// Unbinds the texture objects that use a replacement key. Any thread: the request is queued and
/// carried out at the next end-of-frame upkeep, while the command stream is drained.
void invalidate_replacement_users(uint64_t key);
/// The "Loaded TLUT" texture of a slot's palette (one RGBA8 texel per entry).
std::shared_ptr<TextureRef> load_tlut_texture(const TlutSlot& slot);
/// Stamps the id binding (and its palette) of a record that was rebound unchanged.
void touch_texture_binding(const gx::TexMapSlot& r);
TlutEntry* find_tlut_entry(uint32_t tlut_id);
const IdBinding* find_id_binding(uint32_t id);
/// Keys with unbinding requests not yet carried out.
size_t pending_replacement_invalidations();

} // namespace easel::gfx
