// GX texture data turned into upload-ready texels: tiled decoding, host formats, palettes, the mip-chain
// test and the byte sizes of GX texture data.
#pragma once

#include "easel/frame/frame_packet.h"
#include "easel/textures/gx_texture_formats.h"

#include <cstdint>
#include <span>

namespace easel::gfx {

/// Converted (or loaded) texture data ready for upload.
struct ConvertResult {
  uint32_t format = 0; ///< WGPUTextureFormat of the data
  uint32_t width = 0;  ///< level 0, texels
  uint32_t height = 0;
  uint32_t mips = 1;
  ByteBuffer data; ///< all levels back to back, unpadded; empty: upload the source unchanged
};

/// Decodes GX data of `format` (texture, copy or host format). The span must hold at least
/// gx_texture_buffer_size bytes; a format that is not a texture format is fatal.
ConvertResult convert_texture(uint32_t format, uint32_t width, uint32_t height, uint32_t mips,
                              std::span<const uint8_t> source);
/// A palette of `entries` 16-bit big-endian entries in texture format 3, 4 or 5 as one RGBA8 row.
ConvertResult convert_tlut(uint32_t format, uint32_t entries, const uint8_t* palette);
/// The texture format a palette format decodes as: IA8 3, RGB565 4, RGB5A3 5.
uint32_t tlut_texture_format(uint32_t tlut_format);
/// An indexed texture with its palette applied on the CPU: RGBA8, or an empty result (format 0).
ConvertResult convert_texture_with_tlut(uint32_t format, uint32_t width, uint32_t height, uint32_t mips,
                                        std::span<const uint8_t> texels, uint32_t tlut_format, uint16_t entries,
                                        std::span<const uint8_t> palette);

/// A colour-index texture (C4, C8, C14X2) decoded straight to RGBA8 through `palette`, which holds an entry
/// for every index the format can hold (16, 256 or 16384). The span must hold gx_texture_buffer_size bytes.
ConvertResult decode_through_palette(uint32_t format, uint32_t width, uint32_t height, uint32_t mips,
                                     std::span<const uint8_t> source, const uint32_t* palette);

/// The mip-chain test's answer for what a decode of GX `format` gave: analyze_mip_chain over RGBA8 levels
/// decoded from a tiled GX format (directly or through a palette), false for anything else. Decoding does
/// not run the test; whoever keeps the answer with a texture asks for it.
bool custom_mip_levels(uint32_t format, const ConvertResult& decoded);
/// True when the RGBA8 chain's smaller levels differ from box reductions of level 0 by more than 15 %
/// (RMS, averaged over the levels).
bool analyze_mip_chain(uint32_t width, uint32_t height, uint32_t mips, const uint8_t* rgba);
/// Halves an RGBA8 image to dst_width x dst_height, averaging 2x2 blocks (edges repeated).
void box_reduce(const uint8_t* src, uint32_t src_width, uint32_t src_height, uint8_t* dst, uint32_t dst_width,
                uint32_t dst_height);
/// RMS difference of two RGBA8 images of width x height, in percent of full scale.
float mip_error(const uint8_t* a, const uint8_t* b, uint32_t width, uint32_t height);

/// Texels of a chain of `mips` levels (each level halved, never below 1).
uint64_t texel_count(uint32_t width, uint32_t height, uint32_t mips);
/// Bytes of GX texture data (whole tiles per level); 0 for an empty size or a format without a layout.
uint64_t gx_texture_buffer_size(uint32_t format, uint32_t width, uint32_t height, uint32_t mips);
/// Bytes of a palette: entries x 2.
inline uint64_t tlut_buffer_size(uint16_t entries) { return uint64_t{entries} * 2; }
/// The sampled texture format whose memory layout a copy format shares (R8 reads as I8, RG8 as IA8...);
/// other formats are returned unchanged.
uint32_t texture_layout_format(uint32_t format);
/// Level i's size: level 0 as given, then halved and never below 1.
inline uint32_t mip_dimension(uint32_t size, uint32_t level) {
  if (level == 0) return size;
  return level >= 32 || (size >> level) == 0 ? 1 : size >> level;
}

} // namespace easel::gfx
