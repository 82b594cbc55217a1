// The content caches of game textures: content keys, the budgeted LRU cache, the replacement-hash memo,
// the two resolution chains (with and without palette), age eviction, the flush and the statistics.
#pragma once

#include "easel/gx/state.h"
#include "easel/textures/texture_services.h"

#include <cstdint>
#include <memory>

namespace easel::gfx {

struct TextureRef;

/// 128-bit digest (XXH3-128, seed 0).
struct Digest128 {
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const Digest128&) const = default;
};

/// What a game texture is cached under: its bytes, size, format and mip count, and its palette's.
struct TextureCacheKey {
  Digest128 texture_digest;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = 0;
  uint32_t mip_count = 0;
  Digest128 tlut_digest;
  uint32_t tlut_format = 0;
  uint16_t tlut_entries = 0;
  ReplacementPart replacement; ///< not part of equality or hashing
  bool replacement_valid = false;

  bool operator==(const TextureCacheKey& o) const {
    return texture_digest == o.texture_digest && width == o.width && height == o.height && format == o.format &&
           mip_count == o.mip_count && tlut_digest == o.tlut_digest && tlut_format == o.tlut_format &&
           tlut_entries == o.tlut_entries;
  }
};
struct TextureCacheKeyHash {
  size_t operator()(const TextureCacheKey& k) const noexcept;
};

/// One frame's figures (reset at every end-of-frame upkeep).
struct TextureFrameStats {
  uint64_t created_bytes = 0;
  uint64_t hashed_bytes = 0;
  uint64_t id_hits = 0;
  uint64_t content_hits = 0;
  uint64_t replacement_hits = 0;
  uint64_t created = 0;
  uint64_t evictions = 0;
  uint64_t content_bytes = 0;
  uint64_t content_entries = 0;
  CompletedLoadStats packs;
};

/// The values the memory report shows, refreshed every 32 frames.
struct TextureCacheStats {
  uint64_t id_bindings = 0;
  uint64_t content_entries = 0;
  uint64_t content_bytes = 0;
  uint64_t tlut_entries = 0;
  uint64_t copy_address_entries = 0;
  uint64_t copy_texture_entries = 0;
  uint64_t copy_texture_bytes = 0;
};

inline constexpr uint64_t kDefaultContentBudget = 134217728; // 128 MiB

/// The key of a record's texels (and palette); with `with_replacement` its replacement part too.
/// False when the texels or the palette lie outside the registered guest memory (logged).
bool compute_texture_key(const gx::TexMapSlot& r, const TlutSlot* slot, bool with_replacement, TextureCacheKey& key);
/// A game texture of a direct-colour format: by id, replacement, content, or made now. Empty only when
/// its texels lie outside the registered guest memory.
std::shared_ptr<TextureRef> resolve_static_texture(const gx::TexMapSlot& r);
/// A colour-indexed texture with its palette applied on the CPU; empty when there is nothing to show.
std::shared_ptr<TextureRef> resolve_palette_texture(const gx::TexMapSlot& r, const TlutSlot& slot);
std::shared_ptr<TextureRef> find_cached_texture(const TextureCacheKey& key);
void cache_texture(const TextureCacheKey& key, std::shared_ptr<TextureRef> texture);
/// Asks for a new content budget; applied (evicting down to it) at the next end-of-frame upkeep.
void set_texture_cache_budget(uint64_t bytes);
/// Drops every id binding, replacement user and palette user; the content cache stays.
void flush_texture_cache();
/// Drops id bindings and palettes unused for more than 600 texture frames.
void evict_unused_textures();
TextureFrameStats texture_frame_stats();
void texture_cache_stats(TextureCacheStats& out);

/// Entries and bytes of the content cache, and the memo's size (for tests and reports).
uint64_t content_cache_entries();
uint64_t content_cache_bytes();
uint64_t content_cache_budget();
size_t replacement_memo_entries();

} // namespace easel::gfx
