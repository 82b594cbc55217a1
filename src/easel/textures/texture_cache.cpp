// Content keys, the budgeted content cache, the replacement-hash memo, the resolution chains of game
// textures, the flush, age eviction and statistics.
#include "easel/textures/texture_cache.h"

#include "easel/gx/host_ranges.h"
#include "easel/log.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_cache_state.h"
#include "easel/textures/texture_convert.h"
#include "easel/textures/texture_format.h"
#include "easel/textures/texture_ref.h"

#include <xxhash.h>

#include <algorithm>

namespace easel::gfx {
namespace {

// Finds or makes the texture for a texture-map record, trying the cheapest source first: the
// binding of its object id, then a replacement, then the content cache, and last a new upload.
// Both resolve functions share find_existing for the middle steps and then store a new texture
// under its content key and, where flags allow, under its id. The content cache is a map plus a
// recency list that must change together, bounded by a byte budget; id bindings and palettes age
// by frame count instead. The state is unlocked, so calls belong on its owning thread; only budget
// requests and the reported statistics pass through atomics.
constexpr LogModule Log{"easel::gfx"};
constexpr size_t kMemoLimit = 16384;

using detail::texture_state;

// Addresses in records are host pointers held as integers. Nothing is checked here, so the range
// must have passed host_range_contains before the bytes are read.
const uint8_t* bytes_at(uint64_t address) { return reinterpret_cast<const uint8_t*>(address); }

Digest128 digest(const uint8_t* data, uint64_t size) {
  const XXH128_hash_t h = XXH3_128bits(data, size);
  return {h.low64, h.high64};
}

// Smallest and largest palette index that level 0 uses (both nibbles of C4, bytes of C8, 14-bit C14X2).
void scan_indices(uint32_t format, const uint8_t* data, uint64_t size, uint32_t& smallest, uint32_t& largest) {
  // Starts as an empty range. Formats without indices leave it so, and compute_texture_key reads a
  // smallest value of 0xFFFFFFFF as "no indices".
  smallest = 0xFFFFFFFF;
  largest = 0;
  auto note = [&](uint32_t v) {
    smallest = std::min(smallest, v);
    largest = std::max(largest, v);
  };
  switch (format) {
  case GX_TF_C4:
    for (uint64_t i = 0; i < size; i++) note(data[i] >> 4), note(data[i] & 15);
    break;
  case GX_TF_C8:
    for (uint64_t i = 0; i < size; i++) note(data[i]);
    break;
  case GX_TF_C14X2:
    // Entries are big-endian and their top two bits are not part of the index: bytes C1 02 give
    // 0xC102 & 0x3FFF = 258.
    for (uint64_t i = 0; i + 1 < size; i += 2) note((uint32_t{data[i]} << 8 | data[i + 1]) & 0x3FFF);
    break;
  default: break;
  }
}

// A texture the device cannot make (no size, too large, no texels) is not drawn.
bool drawable(uint32_t width, uint32_t height, uint64_t bytes) {
  if (width == 0 || height == 0 || bytes == 0) return false;
  const uint32_t limit = max_texture_dimension();
  return width <= limit && height <= limit;
}

// These are current totals, not counts for the frame, so they are overwritten after a change
// rather than added up.
void publish_content(detail::TextureCacheState& s) {
  s.frame.content_bytes = s.content_bytes;
  s.frame.content_entries = s.content.size();
}

// Evicts from the least recently used end until the cache fits `budget`.
void evict_to(detail::TextureCacheState& s, uint64_t budget, bool count) {
  // A new entry sits at the front and is reached last. With a budget of 100, old entries of 60 and
  // 30 and a new one of 40, the total of 130 drops to 70 once the oldest, 60, goes. Only the
  // cache's reference is released; a texture that is still bound lives on.
  while (s.content_bytes > budget && !s.lru.empty()) {
    const auto it = s.content.find(s.lru.back());
    if (it != s.content.end()) {
      s.content_bytes -= it->second.byte_size;
      s.content.erase(it);
      if (count) s.frame.evictions++;
    }
    s.lru.pop_back();
  }
}

// A match and a texture are separate results. Matched without a texture means the game's own
// texture is used for now, yet the replacement key is still recorded with the binding so that the
// binding can be found by that key later.
struct Resolution {
  std::shared_ptr<TextureRef> texture;
  bool matched = false;
  uint64_t replacement_key = 0;
  bool have_key = false;
  TextureCacheKey key;
};

// A failed lookup leaves the result untouched, so the lookup by content can follow the one by
// pointer.
void take_lookup(Resolution& res, ReplacementLookup lookup) {
  if (!lookup.matched) return;
  res.matched = true;
  res.replacement_key = lookup.key;
  res.texture = std::move(lookup.texture);
  if (res.texture) texture_state().frame.replacement_hits++;
}

// Steps shared by both chains: replacement by pointer, by content, then the content cache. False when the
// texels or palette are not in guest memory.
bool find_existing(const gx::TexMapSlot& r, const TlutSlot* slot, Resolution& res) {
  TexturePackServices& packs = texture_packs();
  // The lookup by pointer needs no hashing. When it yields a texture, the guest texels are neither
  // range-checked nor read and no content key is made.
  take_lookup(res, packs.lookup_by_runtime_key(r));
  if (!res.matched) {
    if (!compute_texture_key(r, slot, packs.replacement_active(), res.key)) return false;
    res.have_key = true;
    if (res.key.replacement_valid) {
      // Dumping comes before the lookup, so a texture is offered for dumping whether or not a
      // replacement matches it.
      if (packs.dump_enabled()) packs.dump_texture(r, slot, res.key.replacement);
      take_lookup(res, packs.lookup_by_content(r, res.key.replacement));
    }
  }
  if (!res.texture) {
    // Reached without a key when the pointer matched but gave no texture. The replacement part can
    // be left out because key equality ignores it.
    if (!res.have_key && !compute_texture_key(r, slot, false, res.key)) return false;
    res.have_key = true;
    res.texture = find_cached_texture(res.key);
  }
  // True with an empty texture means that nothing exists yet; the content key is then filled in,
  // and the caller caches the new texture under it.
  return true;
}

void count_created(const std::shared_ptr<TextureRef>& t) {
  detail::TextureCacheState& s = texture_state();
  s.frame.created++;
  s.frame.created_bytes += texture_ref_size(t);
}

} // namespace

// Must use only fields that equality compares, hence no replacement part. Only the low digest
// halves are mixed in; equality settles collisions with the full digests.
size_t TextureCacheKeyHash::operator()(const TextureCacheKey& k) const noexcept {
  uint64_t h = k.texture_digest.low ^ k.tlut_digest.low * 0x9E3779B97F4A7C15ull;
  h ^= (uint64_t{k.width} << 32 | k.height) * 0xC2B2AE3D27D4EB4Full;
  h ^= (uint64_t{k.format} << 40 | uint64_t{k.mip_count} << 24 | uint64_t{k.tlut_format} << 16 | k.tlut_entries) +
       (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

bool compute_texture_key(const gx::TexMapSlot& r, const TlutSlot* slot, bool with_replacement, TextureCacheKey& key) {
  detail::TextureCacheState& s = texture_state();
  const uint32_t format = effective_format(r), width = effective_width(r), height = effective_height(r);
  const uint32_t mips = mip_count(r);
  // Covers all mip levels. A size of 0, from an empty size or a format without a layout, is
  // rejected here as well.
  const uint64_t n = gx_texture_buffer_size(format, width, height, mips);
  if (n == 0 || !gx::host_range_contains(r.data, n)) {
    Log.report(EASEL_LOG_WARNING, "texture {:#x} ({}x{} format {}, {} levels, {} bytes) is not in guest memory: not "
               "drawn", r.data, width, height, format, mips, n);
    return false;
  }
  key = TextureCacheKey{};
  key.texture_digest = digest(bytes_at(r.data), n);
  s.frame.hashed_bytes += n;
  key.width = width;
  key.height = height;
  key.format = format;
  key.mip_count = mips;

  uint32_t smallest = 0xFFFFFFFF, largest = 0;
  if (with_replacement) {
    // The memo saves the second hash and the index scan, but not the digest above, which is needed
    // to find the memo entry.
    const detail::MemoKey memo_key{key.texture_digest, width, height, format};
    const auto memo = s.memo.find(memo_key);
    if (memo != s.memo.end()) {
      key.replacement = memo->second.replacement;
      smallest = memo->second.smallest_index;
      largest = memo->second.largest_index;
    } else {
      // The replacement hash and the index range cover level 0 only, while the digest covers the
      // whole chain.
      const uint64_t m = gx_texture_buffer_size(format, width, height, 1);
      key.replacement = {XXH64(bytes_at(r.data), m, 0), 0, width, height, format, is_color_indexed(format)};
      scan_indices(format, bytes_at(r.data), m, smallest, largest);
      // The memo is emptied as a whole at its limit; the only loss is that later textures are
      // hashed and scanned again.
      if (s.memo.size() >= kMemoLimit) s.memo.clear();
      s.memo.emplace(memo_key, detail::MemoEntry{key.replacement, smallest, largest});
    }
    key.replacement_valid = true;
  }
  if (slot != nullptr) {
    const uint64_t p = tlut_buffer_size(slot->entryCount);
    if (!gx::host_range_contains(slot->data, p)) {
      Log.report(EASEL_LOG_WARNING, "palette {:#x} of {} entries is not in guest memory: texture {:#x} not drawn",
                 slot->data, slot->entryCount, r.data);
      return false;
    }
    // Covers the whole palette, so palettes that differ only in entries the texture never uses
    // still get separate cache entries.
    key.tlut_digest = digest(bytes_at(slot->data), p);
    key.tlut_format = slot->format;
    key.tlut_entries = slot->entryCount;
    s.frame.hashed_bytes += p;
    if (with_replacement && smallest != 0xFFFFFFFF) {
      // The hash of the palette range the texture uses, when that range lies inside the palette.
      const uint64_t length = (uint64_t{largest} - smallest + 1) * 2;
      // Indices 3 to 10 use 16 bytes from offset 6, ending at 22. A 16-entry palette (32 bytes)
      // holds them and is hashed; an 8-entry one (16 bytes) does not, and the palette hash keeps
      // its initial value. It is computed on each call, outside the memo, because the same indices
      // can come with another palette.
      if (uint64_t{smallest} * 2 + length <= p) {
        key.replacement.tlut_hash = XXH64(bytes_at(slot->data) + uint64_t{smallest} * 2, length, 0);
      }
    }
  }
  return true;
}

std::shared_ptr<TextureRef> resolve_static_texture(const gx::TexMapSlot& r) {
  detail::TextureCacheState& s = texture_state();
  if (r.id != 0) {
    const auto it = s.id_bindings.find(r.id);
    // This path hashes nothing, so it relies on the generation to tell that the object is
    // unchanged. A binding made with a palette holds converted colours and must not be returned
    // here.
    if (it != s.id_bindings.end() && it->second.texture && it->second.generation == r.generation &&
        it->second.tlut_id == 0) {
      it->second.last_used = s.frame_counter;
      s.frame.id_hits++;
      return it->second.texture;
    }
  }
  Resolution res;
  // On failure nothing is bound or cached, so a later resolve tries again.
  if (!find_existing(r, nullptr, res)) return nullptr;
  if (!res.texture) {
    const uint32_t format = effective_format(r), width = effective_width(r), height = effective_height(r);
    const uint32_t mips = mip_count(r);
    const uint64_t n = gx_texture_buffer_size(format, width, height, mips);
    if (!drawable(width, height, n)) return nullptr;
    res.texture = new_static_texture_2d(width, height, mips, format, {bytes_at(r.data), static_cast<size_t>(n)},
                                        false, "GX Static Texture");
    count_created(res.texture);
    // Only textures made from the game's own texels enter the content cache; a replacement never
    // gets here.
    cache_texture(res.key, res.texture);
  }
  // With flag 0x80 set, this resolve leaves no id binding behind. The replacement key is passed on
  // even if the match had no texture yet.
  if ((r.flags & 0x80) == 0) bind_texture_id(r, res.texture, 0, 0, res.matched ? res.replacement_key : 0);
  return res.texture;
}

std::shared_ptr<TextureRef> resolve_palette_texture(const gx::TexMapSlot& r, const TlutSlot& slot) {
  detail::TextureCacheState& s = texture_state();
  if (r.id != 0) {
    const auto it = s.id_bindings.find(r.id);
    // The palette is baked into the texels, so its id and generation must match as well as the
    // texture's own.
    if (it != s.id_bindings.end() && it->second.texture && it->second.generation == r.generation &&
        it->second.tlut_id == slot.id && it->second.tlut_generation == slot.generation) {
      it->second.last_used = s.frame_counter;
      if (TlutEntry* e = find_tlut_entry(slot.id)) e->last_used = s.frame_counter;
      s.frame.id_hits++;
      return it->second.texture;
    }
  }
  Resolution res;
  if (!find_existing(r, &slot, res)) return nullptr;
  if (!res.texture) {
    const uint32_t format = effective_format(r), width = effective_width(r), height = effective_height(r);
    const uint32_t mips = mip_count(r);
    const uint64_t n = gx_texture_buffer_size(format, width, height, mips);
    if (!drawable(width, height, n)) return nullptr;
    // Both ranges were checked when find_existing built the content key, which has happened
    // whenever no texture was found.
    ConvertResult rgba = convert_texture_with_tlut(format, width, height, mips, {bytes_at(r.data), n}, slot.format,
                                                   slot.entryCount,
                                                   {bytes_at(slot.data), tlut_buffer_size(slot.entryCount)});
    if (rgba.data.size() == 0) return nullptr;
    // The texture itself is RGBA8, but it is cached under the indexed format and the palette's
    // digest, so the same indices with another palette become another entry.
    res.texture = new_static_texture_2d(width, height, mips, GX_TF_RGBA8_PC, {rgba.data.data(), rgba.data.size()},
                                        false, "GX Static Palette Texture");
    // Set before caching, so later hits get the answer along with the texture. The test is given
    // the source format, not the RGBA8 one.
    res.texture->has_custom_mips = custom_mip_levels(format, rgba);
    count_created(res.texture);
    cache_texture(res.key, res.texture);
  }
  // Either flag prevents the binding, since it would depend on both the texture's and the
  // palette's generation.
  if ((r.flags & 0x80) == 0 && (slot.flags & 0x80) == 0) {
    bind_texture_id(r, res.texture, slot.id, slot.generation, res.matched ? res.replacement_key : 0);
  }
  return res.texture;
}

std::shared_ptr<TextureRef> find_cached_texture(const TextureCacheKey& key) {
  detail::TextureCacheState& s = texture_state();
  const auto it = s.content.find(key);
  if (it == s.content.end()) return nullptr;
  // Splicing moves the list node without invalidating iterators, so the one stored in the entry
  // stays correct.
  s.lru.splice(s.lru.begin(), s.lru, it->second.lru);
  s.frame.content_hits++;
  return it->second.texture;
}

void cache_texture(const TextureCacheKey& key, std::shared_ptr<TextureRef> texture) {
  detail::TextureCacheState& s = texture_state();
  const uint64_t bytes = texture_ref_size(texture);
  // A texture larger than the whole budget is left uncached; letting it in would evict everything,
  // itself included.
  if (!texture || bytes == 0 || bytes > s.content_budget) return;
  // The list node comes first because the map entry stores an iterator to it.
  s.lru.push_front(key);
  const auto [it, inserted] = s.content.try_emplace(key, detail::CachedTexture{std::move(texture), bytes, s.lru.begin()});
  if (!inserted) {
    // Already cached: the existing entry becomes the most recent and keeps its texture.
    s.lru.pop_front();
    s.lru.splice(s.lru.begin(), s.lru, it->second.lru);
  } else {
    s.content_bytes += bytes;
    evict_to(s, s.content_budget, true);
  }
  publish_content(s);
}

void set_texture_cache_budget(uint64_t bytes) {
  detail::TextureCacheState& s = texture_state();
  // The value is stored before the flag is released, so whoever sees the flag also sees the value.
  // Of several requests before the next upkeep, the last one counts.
  s.pending_budget.store(bytes, std::memory_order_relaxed);
  s.budget_pending.store(true, std::memory_order_release);
}

void detail::apply_pending_budget() {
  TextureCacheState& s = texture_state();
  if (!s.budget_pending.exchange(false, std::memory_order_acquire)) return;
  s.content_budget = s.pending_budget.load(std::memory_order_relaxed);
  // Evictions caused by a smaller budget are not counted in the frame's figure, which shows
  // pressure from new textures.
  evict_to(s, s.content_budget, false);
  publish_content(s);
}

// With the bindings gone, each texture runs through the replacement lookups again, while unchanged
// texels still hit the content cache and need no new upload. Both reverse indexes are cleared too,
// as they would otherwise name bindings that no longer exist.
void flush_texture_cache() {
  detail::TextureCacheState& s = texture_state();
  s.id_bindings.clear();
  s.replacement_users.clear();
  for (auto& [id, entry] : s.tlut_entries) entry.users.clear();
}

void evict_unused_textures() {
  detail::TextureCacheState& s = texture_state();
  const uint64_t now = s.frame_counter;
  // The first comparison guards the unsigned subtraction. A stamp of 100 is kept at frame 700
  // (difference 600) and is old at 701.
  auto old = [now](uint64_t last_used) { return last_used < now && now - last_used > 600; };
  for (auto it = s.id_bindings.begin(); it != s.id_bindings.end();) {
    if (!old(it->second.last_used)) {
      ++it;
      continue;
    }
    // Copied out because erasing destroys the binding, and unlinking needs these values
    // afterwards.
    const uint32_t id = it->first, tlut_id = it->second.tlut_id;
    const uint64_t key = it->second.replacement_key;
    it = s.id_bindings.erase(it);
    unlink_texture_binding(id, tlut_id, key);
  }
  // Runs after the bindings, since a palette with users is kept whatever its age.
  for (auto it = s.tlut_entries.begin(); it != s.tlut_entries.end();) {
    TlutEntry& e = it->second;
    // Converted copies age by their own stamps, even under a palette that is still in use.
    std::erase_if(e.dynamic_palettes, [&](const auto& dp) { return old(dp.second.last_used); });
    if (old(e.last_used) && e.users.empty() && e.dynamic_palettes.empty()) {
      it = s.tlut_entries.erase(it);
    } else {
      ++it;
    }
  }
}

TextureFrameStats texture_frame_stats() { return texture_state().frame; }

void texture_cache_stats(TextureCacheStats& out) {
  // Each value is read on its own, so a reader on another thread may mix two refreshes. The slot
  // order must match the code that fills the array.
  const auto& v = texture_state().stats;
  out.id_bindings = v[0].load(std::memory_order_relaxed);
  out.content_entries = v[1].load(std::memory_order_relaxed);
  out.content_bytes = v[2].load(std::memory_order_relaxed);
  out.tlut_entries = v[3].load(std::memory_order_relaxed);
  out.copy_address_entries = v[4].load(std::memory_order_relaxed);
  out.copy_texture_entries = v[5].load(std::memory_order_relaxed);
  out.copy_texture_bytes = v[6].load(std::memory_order_relaxed);
}

// Unlike texture_cache_stats, these four read the live, unlocked state and so belong on the owning
// thread.
uint64_t content_cache_entries() { return texture_state().content.size(); }
uint64_t content_cache_bytes() { return texture_state().content_bytes; }
uint64_t content_cache_budget() { return texture_state().content_budget; }
size_t replacement_memo_entries() { return texture_state().memo.size(); }

} // namespace easel::gfx
