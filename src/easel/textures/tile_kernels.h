// The inner loops of GX texture decoding and of the mip-chain test, as sets of kernels: a portable set and
// an AVX2 set, the best one the processor runs chosen at first use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace easel::gfx::kernels {

/// Decodes `count` whole tiles that lie side by side in one tile row. `src` holds them back to back; `dst` is
/// the first tile's top-left texel, output rows `stride` bytes apart. `palette` (the colour-index formats
/// decoded to RGBA8 only) has an entry for every index the format can hold.
using TileRow = void (*)(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t* palette);

/// Number of GX texture formats with a tile layout (0 to 14).
inline constexpr uint32_t kTiledFormats = 15;

struct Set {
  const char* name;
  TileRow rgba[kTiledFormats];    ///< colour formats and CMPR to RGBA8
  TileRow indices[kTiledFormats]; ///< C4, C8, C14X2 to 16-bit indices
  TileRow palette[kTiledFormats]; ///< C4, C8, C14X2 through a palette to RGBA8
  /// RGBA8 texels x of a 2x reduction from rows `a` and `b`: texels 2x and 2x + 1 of both, for x < count.
  /// With `compare`, also the sum of the squared differences between the reduced texels and as many texels
  /// there (else 0).
  uint64_t (*reduce_row)(const uint8_t* a, const uint8_t* b, uint8_t* dst, uint32_t count, const uint8_t* compare);
  /// Sum of the squared differences of `n` byte pairs.
  uint64_t (*squared_difference)(const uint8_t* a, const uint8_t* b, uint64_t n);
};

/// Plain C++, for every x86-64 processor.
const Set& portable();
/// AVX2, or null where the processor (or the operating system) lacks it.
const Set* avx2();
/// The set in use: the fastest available one, unless a test chose another.
const Set& active();
/// Makes `set` the one in use (tests compare the sets against each other).
void select(const Set& set);

} // namespace easel::gfx::kernels
