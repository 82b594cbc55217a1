// Bytes of texture memory a GX texture of a given size and format takes (tiles, mip levels).
#pragma once

#include <cstdint>

namespace easel::gx {

/// Bytes of a texture of `format`, without mipmaps or with at most `max_lod` levels. Sizes too large
/// for 64 bits give UINT64_MAX.
uint64_t tex_buffer_size(uint64_t width, uint64_t height, uint32_t format, bool mipmap, uint32_t max_lod);

} // namespace easel::gx
