// Texture memory sizes by tile shape: the rule of the console SDK's buffer-size query.
#include "easel/gx/texture_size.h"

#include <algorithm>

namespace easel::gx {
namespace {

struct TileShape {
  uint32_t ws, hs; ///< log2 of the tile's width and height in texels
};

TileShape tile_shape(uint32_t format) {
  switch (format) {
  case 0x0: case 0x8: case 0xE: case 0x20: case 0x30:
    return {3, 3};
  case 0x1: case 0x2: case 0x9: case 0x11: case 0x22: case 0x27: case 0x28: case 0x29: case 0x2A: case 0x39: case 0x3A:
    return {3, 2};
  case 0x3: case 0x4: case 0x5: case 0x6: case 0xA: case 0x13: case 0x16: case 0x23: case 0x2B: case 0x2C: case 0x3C:
    return {2, 2};
  default:
    return {0, 0};
  }
}

uint64_t level_size(uint64_t width, uint64_t height, TileShape t, uint64_t tile_bytes) {
  const uint64_t tw = (width + (uint64_t{1} << t.ws) - 1) >> t.ws;
  const uint64_t th = (height + (uint64_t{1} << t.hs) - 1) >> t.hs;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(tw) * th * tile_bytes;
  return bytes > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

} // namespace

uint64_t tex_buffer_size(uint64_t width, uint64_t height, uint32_t format, bool mipmap, uint32_t max_lod) {
  const TileShape t = tile_shape(format);
  // RGBA8 and Z24X8 tiles hold two 32-byte halves.
  const uint64_t tile_bytes = (format & ~0x10u) == 6 ? 64 : 32;
  if (!mipmap) return level_size(width, height, t, tile_bytes);
  uint64_t total = 0;
  for (uint32_t level = 0; level < max_lod; level++) {
    const uint64_t add = level_size(width, height, t, tile_bytes);
    total = add > UINT64_MAX - total ? UINT64_MAX : total + add;
    if (width == 1 && height == 1) break;
    width = std::max<uint64_t>(width / 2, 1);
    height = std::max<uint64_t>(height / 2, 1);
  }
  return total;
}

} // namespace easel::gx
