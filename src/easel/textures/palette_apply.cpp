// Palettes (TLUTs) as RGBA8 rows and their application to 16-bit index textures on the CPU.
#include "easel/log.h"
#include "easel/textures/texel_colors.h"
#include "easel/textures/texture_convert.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace easel::gfx {
namespace {

constexpr LogModule Log{"easel::gfx"};

// Undefined format with no data tells the caller that there are no converted texels to use.
ConvertResult empty_result() {
  ConvertResult r;
  r.format = WGPUTextureFormat_Undefined;
  return r;
}

} // namespace

// convert_tlut switches on texture formats, so a palette format has to pass through here first:
// GX_TL_RGB565 is 1, which as a texture format is GX_TF_I8 and would be fatal there.
uint32_t tlut_texture_format(uint32_t tlut_format) {
  switch (tlut_format) {
  case GX_TL_IA8: return GX_TF_IA8;
  case GX_TL_RGB565: return GX_TF_RGB565;
  case GX_TL_RGB5A3: return GX_TF_RGB5A3;
  default: Log.fatal("tlut_texture_format: unsupported tlut format {}", static_cast<GXTlutFmt>(tlut_format));
  }
}

// Reads 2 * entries bytes from the palette without a bounds check, so the caller must have checked
// its size. The result is one row, a texel per entry.
ConvertResult convert_tlut(uint32_t format, uint32_t entries, const uint8_t* palette) {
  const uint32_t* table;
  switch (format) {
  // A null table makes the loop compute each IA8 colour directly instead of looking it up.
  case GX_TF_IA8: table = nullptr; break;
  case GX_TF_RGB565: table = texel::rgb565_table(); break;
  case GX_TF_RGB5A3: table = texel::rgb5a3_table(); break;
  default: Log.fatal("convert_tlut: unsupported tlut format {}", format);
  }
  ConvertResult r;
  r.format = WGPUTextureFormat_RGBA8Unorm;
  r.width = entries;
  r.height = 1;
  if (entries == 0) return r;
  r.data.grow(entries * 4);
  uint8_t* out = r.data.data();
  for (uint32_t i = 0; i < entries; i++) {
    // Entries are big-endian: bytes 0x12, 0x34 give 0x1234.
    const uint32_t v = uint32_t{palette[2 * i]} << 8 | palette[2 * i + 1];
    const uint32_t c = table != nullptr ? table[v] : texel::from_ia8(v);
    std::memcpy(out + 4 * i, &c, 4);
  }
  return r;
}

ConvertResult convert_texture_with_tlut(uint32_t format, uint32_t width, uint32_t height, uint32_t mips,
                                        std::span<const uint8_t> texels, uint32_t tlut_format, uint16_t entries,
                                        std::span<const uint8_t> palette) {
  uint32_t index_range;
  switch (format) {
  case GX_TF_C4: index_range = 16; break;
  case GX_TF_C8: index_range = 256; break;
  case GX_TF_C14X2: index_range = 16384; break;
  default: {
    // Not an indexed format: the texels are colours already.
    ConvertResult colors = convert_texture(format, width, height, mips, texels);
    // convert_texture leaves data empty for host formats the device takes unchanged, so those also
    // return the Undefined result.
    return colors.data.size() != 0 ? std::move(colors) : empty_result();
  }
  }
  // Comes before the palette check, so an image without texels never fails on a short palette.
  if (texel_count(width, height, mips) == 0) return empty_result();
  if (palette.size() < tlut_buffer_size(entries)) {
    Log.fatal("convert_texture_with_tlut: {} palette bytes given for {} entries", palette.size(), entries);
  }
  // Only the entries an index can reach are converted; indices past the palette's end read transparent
  // black.
  const uint32_t used = std::min<uint32_t>(entries, index_range);
  const ConvertResult colors = convert_tlut(tlut_texture_format(tlut_format), used, palette.data());
  if (colors.data.size() == 0) return empty_result();
  // Sized by the index range, not by the entries, so that no index reads outside it: a C8 texture
  // with 100 entries gets 256 slots, of which 100 to 255 stay zero.
  std::vector<uint32_t> table(index_range, 0);
  std::memcpy(table.data(), colors.data.data(), size_t{used} * 4);
  return decode_through_palette(format, width, height, mips, texels, table.data());
}

} // namespace easel::gfx
