// Texture and palette hashes of the pack naming: XXH64 (seed 0) of level 0's raw GX bytes, partial tiles
// included, and of the palette range those texels use.
#include "easel/replacement/texture_hashes.h"

#include "easel/gx/texture_size.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_binding.h"

#include <xxhash.h>

#include <algorithm>

namespace easel::texture {
namespace {

// Below this no texel pointer is real.
constexpr uint64_t kLowestTexels = 0x10000;

// Rounds up, so a partly filled tile counts as a whole one: 10 texels across tiles of 8 give (10 +
// 7) / 8 = 2.
uint64_t tiles(uint64_t size, uint64_t tile) { return (size + tile - 1) / tile; }

bool paletted(uint32_t format) { return format == GX_TF_C4 || format == GX_TF_C8 || format == GX_TF_C14X2; }

// Saturates instead of truncating. A plain cast would turn 2^32 bytes into 0, which the hash
// functions below take to mean that there is nothing to hash.
uint32_t clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

} // namespace

// Width and height are widened to 64 bits first, so the products cannot wrap before clamp32 sees
// them. A 10x5 CMPR texture gives 2 * 1 * 32 = 64 bytes, and the same size in RGBA8 gives 3 * 2 *
// 64 = 384.
uint32_t level0_byte_size(const gx::TexMapSlot& t) {
  const uint64_t w = gfx::effective_width(t), h = gfx::effective_height(t);
  switch (gfx::effective_format(t)) {
  case GX_TF_I4:
  case GX_TF_C4:
  case GX_TF_CMPR: return clamp32(tiles(w, 8) * tiles(h, 8) * 32);
  case GX_TF_I8:
  case GX_TF_IA4:
  case GX_TF_C8: return clamp32(tiles(w, 8) * tiles(h, 4) * 32);
  case GX_TF_IA8:
  case GX_TF_RGB565:
  case GX_TF_RGB5A3:
  case GX_TF_C14X2: return clamp32(tiles(w, 4) * tiles(h, 4) * 32);
  case GX_TF_RGBA8: return clamp32(tiles(w, 4) * tiles(h, 4) * 64);
  // The uncompressed _PC formats are linear, so their sizes come straight from the texel count
  // with no tile rounding.
  case GX_TF_R8_PC: return clamp32(w * h);
  case GX_TF_RG8_PC: return clamp32(w * h * 2);
  case GX_TF_RGBA8_PC: return clamp32(w * h * 4);
  case GX_TF_BC1_PC: return clamp32(tiles(w, 4) * tiles(h, 4) * 8);
  default: return clamp32(gx::tex_buffer_size(w, h, gfx::effective_format(t), false, 0));
  }
}

ReplacementKey texture_hash(const gx::TexMapSlot& t) {
  const uint32_t format = gfx::effective_format(t);
  ReplacementKey key =
      ReplacementKey::content(0, 0, gfx::effective_width(t), gfx::effective_height(t), format, paletted(format));
  const uint32_t size = level0_byte_size(t);
  if (t.data >= kLowestTexels && size != 0) key.texture_hash = XXH64(reinterpret_cast<const void*>(t.data), size, 0);
  return key;
}

bool scan_palette_indices(uint32_t format, const uint8_t* p, uint64_t size, uint32_t& smallest, uint32_t& largest) {
  // The start values are deliberately crossed: when no index is read, smallest stays above
  // largest, and tlut_hash tests for that.
  uint32_t lo = 0xFFFF, hi = 0;
  switch (format) {
  case GX_TF_C4:
    for (uint64_t i = 0; i < size; i++) {
      // Each byte holds two indices: 0x3A contributes 10 and 3.
      lo = std::min({lo, uint32_t{p[i]} & 15, uint32_t{p[i]} >> 4});
      hi = std::max({hi, uint32_t{p[i]} & 15, uint32_t{p[i]} >> 4});
    }
    break;
  case GX_TF_C8:
    for (uint64_t i = 0; i < size; i++) {
      lo = std::min<uint32_t>(lo, p[i]);
      hi = std::max<uint32_t>(hi, p[i]);
    }
    break;
  case GX_TF_C14X2:
    // Indices are big-endian pairs and the top two bits are masked off: bytes C1 05 give 0x0105 =
    // 261. The i + 1 bound keeps an odd last byte from being read as half a pair.
    for (uint64_t i = 0; i + 1 < size; i += 2) {
      const uint32_t v = (uint32_t{p[i]} << 8 | p[i + 1]) & 0x3FFF;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    break;
  default: return false;
  }
  smallest = lo;
  largest = hi;
  return true;
}

std::optional<uint64_t> tlut_hash(const gx::TexMapSlot& t, const uint8_t* palette, uint64_t palette_bytes) {
  const uint32_t format = gfx::effective_format(t);
  const uint32_t size = level0_byte_size(t);
  if (!paletted(format) || t.data < kLowestTexels || size == 0 || palette_bytes == 0) return std::nullopt;
  uint32_t smallest = 0, largest = 0;
  // The return value can be ignored because paletted() has already limited the format to the three
  // the scan handles.
  scan_palette_indices(format, reinterpret_cast<const uint8_t*>(t.data), size, smallest, largest);
  // Entries take two bytes, so a largest index of 15 needs 32 palette bytes. The crossed case must
  // be refused before the subtraction below, which would wrap.
  if (2 * (uint64_t{largest} + 1) > palette_bytes || smallest > largest) return std::nullopt;
  // With indices 3 to 10 this skips 6 bytes and hashes 16.
  return XXH64(palette + 2 * uint64_t{smallest}, 2 * (uint64_t{largest} - smallest + 1), 0);
}

std::optional<uint64_t> tlut_hash_from_slot(const gx::TexMapSlot& t) {
  // Must come before the array access: tlutName indexes tluts directly.
  if (t.tlutName >= 20) return std::nullopt;
  const gfx::TlutSlot& slot = gx::g_gxState.tluts[t.tlutName];
  if (slot.data == 0) return std::nullopt;
  return tlut_hash(t, reinterpret_cast<const uint8_t*>(slot.data), uint64_t{slot.entryCount} * 2);
}

} // namespace easel::texture
