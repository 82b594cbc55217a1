// Decoding GX texture data: tiled formats a row of tiles at a time through the kernel set into RGBA8, 16-bit
// indices or palette colours, the host formats of the texture extension by the device's features, and the
// byte sizes of GX texture data.
#include "easel/device/gpu.h"
#include "easel/log.h"
#include "easel/textures/texel_colors.h"
#include "easel/textures/texture_convert.h"
#include "easel/textures/texture_format.h"
#include "easel/textures/tile_kernels.h"

#include <algorithm>
#include <cstring>

namespace easel::gfx {
namespace {

constexpr LogModule Log{"easel::gfx"};

uint32_t le16(const uint8_t* p) { return uint32_t{p[1]} << 8 | p[0]; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// [SECTION] Layouts

struct Layout {
  uint32_t tile_width, tile_height, tile_bytes;
  bool indexed; ///< colour-index format: 16-bit indices, or RGBA8 through a palette
};

const Layout* layout_of(uint32_t format) {
  static constexpr Layout k8x8{8, 8, 32, false}, k8x4{8, 4, 32, false}, k4x4{4, 4, 32, false};
  static constexpr Layout kRGBA8{4, 4, 64, false};
  static constexpr Layout kC4{8, 8, 32, true}, kC8{8, 4, 32, true}, kC14X2{4, 4, 32, true};
  switch (texture_layout_format(format)) {
  case GX_TF_I4: case GX_TF_CMPR: return &k8x8;
  case GX_TF_I8: case GX_TF_IA4: return &k8x4;
  case GX_TF_IA8: case GX_TF_RGB565: case GX_TF_RGB5A3: return &k4x4;
  case GX_TF_RGBA8: return &kRGBA8;
  case GX_TF_C4: return &kC4;
  case GX_TF_C8: return &kC8;
  case GX_TF_C14X2: return &kC14X2;
  default: return nullptr;
  }
}

// Tiled decoding of one format into RGBA8 or 16-bit indices.
struct TiledDecode {
  const Layout& layout;
  kernels::TileRow kernel;
  uint32_t texel_bytes;
  const uint32_t* palette;

  // One level of w x h texels: whole tiles go straight into the output, a tile that crosses the right or
  // bottom edge is decoded into a scratch tile of which only the texels inside are kept.
  void level(const uint8_t* src, uint8_t* dst, uint32_t w, uint32_t h) const {
    const Layout& l = layout;
    alignas(32) uint8_t scratch[8 * 8 * 4];
    const uint32_t scratch_stride = l.tile_width * texel_bytes;
    const size_t stride = size_t{w} * texel_bytes;
    const uint32_t tiles_x = (w + l.tile_width - 1) / l.tile_width, whole_x = w / l.tile_width;
    for (uint32_t y0 = 0; y0 < h; y0 += l.tile_height) {
      const uint32_t rows = std::min(l.tile_height, h - y0);
      uint8_t* row = dst + y0 * stride;
      uint32_t tx = 0;
      if (rows == l.tile_height && whole_x != 0) {
        kernel(src, whole_x, row, stride, palette);
        src += size_t{whole_x} * l.tile_bytes;
        tx = whole_x;
      }
      for (; tx < tiles_x; tx++, src += l.tile_bytes) {
        kernel(src, 1, scratch, scratch_stride, palette);
        const uint32_t x0 = tx * l.tile_width;
        const size_t bytes = size_t{std::min(l.tile_width, w - x0)} * texel_bytes;
        for (uint32_t r = 0; r < rows; r++) {
          std::memcpy(row + r * stride + size_t{x0} * texel_bytes, scratch + r * scratch_stride, bytes);
        }
      }
    }
  }

  // Every level of the chain, back to back.
  void chain(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height, uint32_t mips) const {
    for (uint32_t i = 0; i < mips; i++) {
      const uint32_t w = mip_dimension(width, i), h = mip_dimension(height, i);
      level(src, dst, w, h);
      src += source_bytes(w, h);
      dst += uint64_t{w} * h * texel_bytes;
    }
  }

private:
  uint64_t source_bytes(uint32_t w, uint32_t h) const {
    const Layout& l = layout;
    return uint64_t{(w + l.tile_width - 1) / l.tile_width} * ((h + l.tile_height - 1) / l.tile_height) * l.tile_bytes;
  }
};

// [SECTION] Host formats

// BC1 blocks in linear block rows, little-endian; the three-colour mode's fourth colour is transparent black.
void decode_bc1(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height, uint32_t mips) {
  for (uint32_t level = 0; level < mips; level++) {
    const uint32_t w = mip_dimension(width, level), h = mip_dimension(height, level);
    if (w == 0 || h == 0) continue;
    for (uint32_t by = 0; by < (h + 3) / 4; by++) {
      for (uint32_t bx = 0; bx < (w + 3) / 4; bx++) {
        uint32_t pal[4];
        texel::block_palette(le16(src), le16(src + 2), false, pal);
        const uint32_t bits = le32(src + 4);
        src += 8;
        for (uint32_t y = 0; y < 4 && by * 4 + y < h; y++) {
          for (uint32_t x = 0; x < 4 && bx * 4 + x < w; x++) {
            const uint32_t c = pal[bits >> (2 * (4 * y + x)) & 3];
            std::memcpy(dst + 4 * ((uint64_t{by} * 4 + y) * w + bx * 4 + x), &c, 4);
          }
        }
      }
    }
    dst += 4 * uint64_t{w} * h;
  }
}

// The output of a decode. Every decoder writes each texel of every level, so the buffer is not zero-filled
// first (that fill cost as much as decoding the fastest formats).
uint8_t* grow(ByteBuffer& buffer, uint64_t bytes) {
  if (bytes > 0xFFFFFFFFu || !buffer.grow_for_overwrite(static_cast<uint32_t>(bytes))) {
    Log.fatal("convert_texture: {} bytes of converted texels are too many", bytes);
  }
  return buffer.data();
}

// Expands one- or two-channel texels to RGBA: R8 reads (r, r, r, r), RG8 (r, r, r, g).
void expand_channels(ConvertResult& r, const uint8_t* src, uint32_t channels) {
  const uint64_t n = texel_count(r.width, r.height, r.mips);
  uint8_t* out = grow(r.data, n * 4);
  for (uint64_t i = 0; i < n; i++, src += channels, out += 4) {
    out[0] = out[1] = out[2] = src[0];
    out[3] = src[channels - 1];
  }
}

void check_source(uint32_t format, uint32_t width, uint32_t height, uint32_t mips, std::span<const uint8_t> source) {
  const uint64_t needed = gx_texture_buffer_size(format, width, height, mips);
  if (source.size() < needed) {
    Log.fatal("convert_texture: {} bytes given for a {}x{} format {} texture of {} levels, {} needed", source.size(),
              width, height, format, mips, needed);
  }
}

} // namespace

namespace texel {
const uint32_t* rgb565_table() {
  static const uint32_t* table = [] {
    static uint32_t t[65536];
    for (uint32_t v = 0; v < 65536; v++) t[v] = from_rgb565(v);
    return t;
  }();
  return table;
}
const uint32_t* rgb5a3_table() {
  static const uint32_t* table = [] {
    static uint32_t t[65536];
    for (uint32_t v = 0; v < 65536; v++) t[v] = from_rgb5a3(v);
    return t;
  }();
  return table;
}
} // namespace texel

uint32_t texture_layout_format(uint32_t format) {
  switch (format) {
  case GX_CTF_R4: case GX_CTF_Z4: return GX_TF_I4;
  case GX_TF_Z8: case GX_CTF_A8: case GX_CTF_R8: case GX_CTF_G8: case GX_CTF_B8: case GX_CTF_Z8M: case GX_CTF_Z8L:
    return GX_TF_I8;
  case GX_CTF_RA4: return GX_TF_IA4;
  case GX_TF_Z16: case GX_CTF_RA8: case GX_CTF_RG8: case GX_CTF_GB8: case GX_CTF_Z16L: return GX_TF_IA8;
  case GX_TF_Z24X8: return GX_TF_RGBA8;
  default: return format;
  }
}

uint64_t texel_count(uint32_t width, uint32_t height, uint32_t mips) {
  if (width == 0 || height == 0) return 0;
  uint64_t n = 0;
  for (uint32_t level = 0; level < mips; level++) {
    const uint32_t w = mip_dimension(width, level), h = mip_dimension(height, level);
    if (w == 1 && h == 1) return n + (mips - level); // the rest of the chain is 1x1
    n += uint64_t{w} * h;
  }
  return n;
}

uint64_t gx_texture_buffer_size(uint32_t format, uint32_t width, uint32_t height, uint32_t mips) {
  if (width == 0 || height == 0) return 0;
  uint32_t block_w, block_h, block_bytes;
  if (const Layout* l = layout_of(format)) {
    block_w = l->tile_width;
    block_h = l->tile_height;
    block_bytes = l->tile_bytes;
  } else {
    switch (format) {
    case GX_TF_R8_PC: block_w = block_h = 1, block_bytes = 1; break;
    case GX_TF_RG8_PC: block_w = block_h = 1, block_bytes = 2; break;
    case GX_TF_RGBA8_PC: block_w = block_h = 1, block_bytes = 4; break;
    case GX_TF_BC1_PC: block_w = block_h = 4, block_bytes = 8; break;
    default: return 0;
    }
  }
  // Host formats take any 32-bit size: sums saturate at UINT64_MAX rather than wrap.
  unsigned __int128 total = 0;
  for (uint32_t level = 0; level < mips && total < UINT64_MAX; level++) {
    const uint64_t w = mip_dimension(width, level), h = mip_dimension(height, level);
    const unsigned __int128 level_bytes =
        static_cast<unsigned __int128>((w + block_w - 1) / block_w) * ((h + block_h - 1) / block_h) * block_bytes;
    if (w == 1 && h == 1) {
      total += level_bytes * (mips - level);
      break;
    }
    total += level_bytes;
  }
  return total > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total);
}

ConvertResult convert_texture(uint32_t format, uint32_t width, uint32_t height, uint32_t mips,
                              std::span<const uint8_t> source) {
  ConvertResult r;
  r.width = width;
  r.height = height;
  r.mips = mips;
  switch (format) {
  case GX_TF_R8_PC:
    if (webgpu::g_has_texture_swizzle) {
      r.format = WGPUTextureFormat_R8Unorm;
    } else {
      check_source(format, width, height, mips, source);
      r.format = WGPUTextureFormat_RGBA8Unorm;
      expand_channels(r, source.data(), 1);
    }
    return r;
  case GX_TF_RG8_PC:
    if (webgpu::g_has_texture_swizzle) {
      r.format = WGPUTextureFormat_RG8Unorm;
    } else {
      check_source(format, width, height, mips, source);
      r.format = WGPUTextureFormat_RGBA8Unorm;
      expand_channels(r, source.data(), 2);
    }
    return r;
  case GX_TF_RGBA8_PC: r.format = WGPUTextureFormat_RGBA8Unorm; return r;
  case GX_TF_BC1_PC:
    if (host_texture_format(format, width, height) == WGPUTextureFormat_BC1RGBAUnorm) {
      r.format = WGPUTextureFormat_BC1RGBAUnorm;
    } else {
      check_source(format, width, height, mips, source);
      r.format = WGPUTextureFormat_RGBA8Unorm;
      uint8_t* out = grow(r.data, texel_count(width, height, mips) * 4);
      decode_bc1(source.data(), out, width, height, mips);
    }
    return r;
  default: break;
  }
  const Layout* l = layout_of(format);
  if (l == nullptr) Log.fatal("convert_texture: unknown texture format {}", format);
  check_source(format, width, height, mips, source);
  const uint64_t texels = texel_count(width, height, mips);
  const kernels::Set& k = kernels::active();
  const uint32_t base = texture_layout_format(format);
  if (l->indexed) {
    r.format = WGPUTextureFormat_R16Sint;
    uint8_t* out = grow(r.data, texels * 2);
    if (texels != 0) TiledDecode{*l, k.indices[base], 2, nullptr}.chain(source.data(), out, width, height, mips);
    return r;
  }
  r.format = WGPUTextureFormat_RGBA8Unorm;
  uint8_t* out = grow(r.data, texels * 4);
  if (texels != 0) TiledDecode{*l, k.rgba[base], 4, nullptr}.chain(source.data(), out, width, height, mips);
  return r;
}

ConvertResult decode_through_palette(uint32_t format, uint32_t width, uint32_t height, uint32_t mips,
                                     std::span<const uint8_t> source, const uint32_t* palette) {
  const Layout* l = layout_of(format);
  if (l == nullptr || !l->indexed) Log.fatal("decode_through_palette: {} is no colour-index format", format);
  check_source(format, width, height, mips, source);
  ConvertResult r;
  r.format = WGPUTextureFormat_RGBA8Unorm;
  r.width = width;
  r.height = height;
  r.mips = mips;
  const uint64_t texels = texel_count(width, height, mips);
  uint8_t* out = grow(r.data, texels * 4);
  if (texels != 0) TiledDecode{*l, kernels::active().palette[format], 4, palette}.chain(source.data(), out, width, height, mips);
  return r;
}

bool custom_mip_levels(uint32_t format, const ConvertResult& decoded) {
  // Host formats expanded to RGBA8 are not tested; indexed formats are once a palette made them RGBA8.
  if (layout_of(format) == nullptr || decoded.format != WGPUTextureFormat_RGBA8Unorm) return false;
  if (decoded.data.size() < texel_count(decoded.width, decoded.height, decoded.mips) * 4) return false;
  return analyze_mip_chain(decoded.width, decoded.height, decoded.mips, decoded.data.data());
}

} // namespace easel::gfx
