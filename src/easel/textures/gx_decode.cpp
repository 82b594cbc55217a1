// Decoding GX texture data: tiled formats tile by tile into RGBA8 or 16-bit indices, the host formats of
// the texture extension by the device's features, and the byte sizes of GX texture data.
#include "easel/gpu.h"
#include "easel/log.h"
#include "easel/textures/texel_colors.h"
#include "easel/textures/texture_convert.h"
#include "easel/textures/texture_format.h"

#include <algorithm>
#include <cstring>

namespace easel::gfx {
namespace {

constexpr LogModule Log{"easel::gfx"};

uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t le16(const uint8_t* p) { return uint32_t{p[1]} << 8 | p[0]; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// [SECTION] Tile decoders: one tile of source bytes into tile-width x tile-height texels, row-major.

void tile_i4(const uint8_t* s, uint32_t* t) {
  for (int i = 0; i < 32; i++) {
    const uint32_t hi = texel::rep4(s[i] >> 4), lo = texel::rep4(s[i] & 15);
    t[2 * i] = texel::rgba(hi, hi, hi, hi);
    t[2 * i + 1] = texel::rgba(lo, lo, lo, lo);
  }
}
void tile_i8(const uint8_t* s, uint32_t* t) {
  for (int i = 0; i < 32; i++) t[i] = s[i] * 0x01010101u;
}
void tile_ia4(const uint8_t* s, uint32_t* t) {
  for (int i = 0; i < 32; i++) {
    const uint32_t in = texel::rep4(s[i] & 15);
    t[i] = texel::rgba(in, in, in, texel::rep4(s[i] >> 4));
  }
}
void tile_ia8(const uint8_t* s, uint32_t* t) {
  for (int i = 0; i < 16; i++) t[i] = texel::from_ia8(be16(s + 2 * i));
}
void tile_rgb565(const uint8_t* s, uint32_t* t) {
  const uint32_t* table = texel::rgb565_table();
  for (int i = 0; i < 16; i++) t[i] = table[be16(s + 2 * i)];
}
void tile_rgb5a3(const uint8_t* s, uint32_t* t) {
  const uint32_t* table = texel::rgb5a3_table();
  for (int i = 0; i < 16; i++) t[i] = table[be16(s + 2 * i)];
}
// Two 32-byte halves: alpha and red pairs, then green and blue pairs.
void tile_rgba8(const uint8_t* s, uint32_t* t) {
  for (int k = 0; k < 16; k++) t[k] = texel::rgba(s[2 * k + 1], s[32 + 2 * k], s[33 + 2 * k], s[2 * k]);
}

uint32_t blend(uint32_t a, uint32_t b, uint32_t wa, uint32_t wb, uint32_t shift) {
  uint32_t out = 0;
  for (uint32_t c = 0; c < 24; c += 8) out |= (((a >> c & 0xFF) * wa + (b >> c & 0xFF) * wb) >> shift) << c;
  return out;
}

// The four colours of a 2-bit block; the three-colour mode's fourth is `transparent`'s choice.
void block_palette(uint32_t c0, uint32_t c1, bool average_transparent, uint32_t pal[4]) {
  pal[0] = texel::from_rgb565(c0);
  pal[1] = texel::from_rgb565(c1);
  if (c0 > c1) {
    pal[2] = blend(pal[0], pal[1], 5, 3, 3) | 0xFF000000u;
    pal[3] = blend(pal[0], pal[1], 3, 5, 3) | 0xFF000000u;
  } else {
    const uint32_t avg = blend(pal[0], pal[1], 1, 1, 1);
    pal[2] = avg | 0xFF000000u;
    pal[3] = average_transparent ? avg : 0; // alpha 0 either way
  }
}

// Four 4x4 sub-blocks (top-left, top-right, bottom-left, bottom-right) of big-endian colours and row bytes.
void tile_cmpr(const uint8_t* s, uint32_t* t) {
  for (int sb = 0; sb < 4; sb++) {
    const uint8_t* b = s + 8 * sb;
    uint32_t pal[4];
    block_palette(be16(b), be16(b + 2), true, pal);
    uint32_t* out = t + (sb >> 1) * 32 + (sb & 1) * 4;
    for (int r = 0; r < 4; r++) {
      const uint32_t row = b[4 + r];
      for (int c = 0; c < 4; c++) out[r * 8 + c] = pal[row >> (6 - 2 * c) & 3];
    }
  }
}

void tile_c4(const uint8_t* s, uint16_t* t) {
  for (int i = 0; i < 32; i++) {
    t[2 * i] = s[i] >> 4;
    t[2 * i + 1] = s[i] & 15;
  }
}
void tile_c8(const uint8_t* s, uint16_t* t) {
  for (int i = 0; i < 32; i++) t[i] = s[i];
}
void tile_c14x2(const uint8_t* s, uint16_t* t) {
  for (int i = 0; i < 16; i++) t[i] = static_cast<uint16_t>(be16(s + 2 * i) & 0x3FFF);
}

// [SECTION] Layouts

struct Layout {
  uint32_t tile_width, tile_height, tile_bytes;
  void (*rgba)(const uint8_t*, uint32_t*);    ///< colour formats
  void (*indices)(const uint8_t*, uint16_t*); ///< colour-index formats
};

const Layout* layout_of(uint32_t format) {
  static constexpr Layout kI4{8, 8, 32, tile_i4, nullptr};
  static constexpr Layout kI8{8, 4, 32, tile_i8, nullptr};
  static constexpr Layout kIA4{8, 4, 32, tile_ia4, nullptr};
  static constexpr Layout kIA8{4, 4, 32, tile_ia8, nullptr};
  static constexpr Layout kRGB565{4, 4, 32, tile_rgb565, nullptr};
  static constexpr Layout kRGB5A3{4, 4, 32, tile_rgb5a3, nullptr};
  static constexpr Layout kRGBA8{4, 4, 64, tile_rgba8, nullptr};
  static constexpr Layout kC4{8, 8, 32, nullptr, tile_c4};
  static constexpr Layout kC8{8, 4, 32, nullptr, tile_c8};
  static constexpr Layout kC14X2{4, 4, 32, nullptr, tile_c14x2};
  static constexpr Layout kCMPR{8, 8, 32, tile_cmpr, nullptr};
  switch (texture_layout_format(format)) {
  case GX_TF_I4: return &kI4;
  case GX_TF_I8: return &kI8;
  case GX_TF_IA4: return &kIA4;
  case GX_TF_IA8: return &kIA8;
  case GX_TF_RGB565: return &kRGB565;
  case GX_TF_RGB5A3: return &kRGB5A3;
  case GX_TF_RGBA8: return &kRGBA8;
  case GX_TF_C4: return &kC4;
  case GX_TF_C8: return &kC8;
  case GX_TF_C14X2: return &kC14X2;
  case GX_TF_CMPR: return &kCMPR;
  default: return nullptr;
  }
}

// Walks every level's tiles; whole tiles are read, texels past the level's edge are dropped.
template <typename T>
void decode_tiled(const Layout& l, void (*tile)(const uint8_t*, T*), const uint8_t* src, uint8_t* dst, uint32_t width,
                  uint32_t height, uint32_t mips) {
  T texels[64];
  for (uint32_t level = 0; level < mips; level++) {
    const uint32_t w = mip_dimension(width, level), h = mip_dimension(height, level);
    const uint32_t tiles_x = (w + l.tile_width - 1) / l.tile_width;
    const uint32_t tiles_y = (h + l.tile_height - 1) / l.tile_height;
    for (uint32_t ty = 0; ty < tiles_y; ty++) {
      const uint32_t y0 = ty * l.tile_height;
      const uint32_t rows = std::min(l.tile_height, h - y0);
      for (uint32_t tx = 0; tx < tiles_x; tx++) {
        tile(src, texels);
        src += l.tile_bytes;
        const uint32_t x0 = tx * l.tile_width;
        const size_t row_bytes = sizeof(T) * std::min(l.tile_width, w - x0);
        for (uint32_t r = 0; r < rows; r++) {
          std::memcpy(dst + sizeof(T) * ((uint64_t{y0} + r) * w + x0), texels + r * l.tile_width, row_bytes);
        }
      }
    }
    dst += sizeof(T) * uint64_t{w} * h;
  }
}

// [SECTION] Host formats

// BC1 blocks in linear block rows, little-endian; the three-colour mode's fourth colour is transparent black.
void decode_bc1(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height, uint32_t mips) {
  for (uint32_t level = 0; level < mips; level++) {
    const uint32_t w = mip_dimension(width, level), h = mip_dimension(height, level);
    if (w == 0 || h == 0) continue;
    for (uint32_t by = 0; by < (h + 3) / 4; by++) {
      for (uint32_t bx = 0; bx < (w + 3) / 4; bx++) {
        uint32_t pal[4];
        block_palette(le16(src), le16(src + 2), false, pal);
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

uint8_t* grow(ByteBuffer& buffer, uint64_t bytes) {
  if (bytes > 0xFFFFFFFFu || !buffer.grow(static_cast<uint32_t>(bytes))) {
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
  if (l->indices != nullptr) {
    r.format = WGPUTextureFormat_R16Sint;
    uint8_t* out = grow(r.data, texels * 2);
    if (texels != 0) decode_tiled(*l, l->indices, source.data(), out, width, height, mips);
    return r;
  }
  r.format = WGPUTextureFormat_RGBA8Unorm;
  uint8_t* out = grow(r.data, texels * 4);
  if (texels != 0) {
    decode_tiled(*l, l->rgba, source.data(), out, width, height, mips);
    r.has_custom_mips = mips >= 2 && analyze_mip_chain(width, height, mips, out);
  }
  return r;
}

} // namespace easel::gfx
