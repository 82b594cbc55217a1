// The portable kernels of GX texture decoding and the choice of the kernel set in use.
#include "easel/textures/tile_kernels.h"

#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texel_colors.h"

#include <atomic>
#include <cstring>

namespace easel::gfx::kernels {
namespace {

// The shift binds tighter than the OR: bytes 0x12, 0x34 give 0x1234.
uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
// Copying through memcpy keeps the write valid at any alignment of `p`. Bytes land in host order,
// so on x86 the lowest byte of `v` is the first channel, R.
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put16(uint8_t* p, uint32_t v) {
  const uint16_t h = static_cast<uint16_t>(v);
  std::memcpy(p, &h, 2);
}

// Calls row(tile source, row, output row) for every row of `count` tiles of TW x TH texels of `Bytes` each.
template <uint32_t TW, uint32_t TH, uint32_t TileBytes, uint32_t Bytes, typename Row>
void each_row(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, Row row) {
  // Tiles are contiguous in the source but interleaved in the output: `dst` moves right by one
  // tile's width, while the rows inside a tile lie `stride` bytes apart.
  for (uint32_t t = 0; t < count; t++, src += TileBytes, dst += TW * Bytes) {
    for (uint32_t r = 0; r < TH; r++) row(src, r, dst + r * stride);
  }
}

// [SECTION] Colour formats

void i4(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  each_row<8, 8, 32, 4>(src, count, dst, stride, [](const uint8_t* s, uint32_t r, uint8_t* out) {
    // Each source byte holds two texels, the left one in the high nibble, so four bytes fill a row
    // of eight.
    for (int i = 0; i < 4; i++) {
      const uint32_t b = s[4 * r + i];
      // The multiplication repeats the nibble in all eight hex digits: 0xA becomes 0xAAAAAAAA.
      // Thus 15 maps to exactly 255, and alpha equals the intensity.
      put32(out + 8 * i, (b >> 4) * 0x11111111u);
      put32(out + 8 * i + 4, (b & 15) * 0x11111111u);
    }
  });
}
void i8(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  each_row<8, 4, 32, 4>(src, count, dst, stride, [](const uint8_t* s, uint32_t r, uint8_t* out) {
    for (int i = 0; i < 8; i++) put32(out + 4 * i, s[8 * r + i] * 0x01010101u);
  });
}
void ia4(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  each_row<8, 4, 32, 4>(src, count, dst, stride, [](const uint8_t* s, uint32_t r, uint8_t* out) {
    for (int i = 0; i < 8; i++) {
      const uint32_t b = s[8 * r + i];
      // The low nibble is intensity, the high one alpha. The two products share no bits: 0x3C
      // gives 0x00CCCCCC | 0x33000000 = 0x33CCCCCC.
      put32(out + 4 * i, (b & 15) * 0x00111111u | (b >> 4) * 0x11000000u);
    }
  });
}
void ia8(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  each_row<4, 4, 32, 4>(src, count, dst, stride, [](const uint8_t* s, uint32_t r, uint8_t* out) {
    for (int i = 0; i < 4; i++) put32(out + 4 * i, texel::from_ia8(be16(s + 8 * r + 2 * i)));
  });
}
// The 16-bit colours through their tables: no branch on RGB5A3's top bit.
void rgb565(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  const uint32_t* table = texel::rgb565_table();
  each_row<4, 4, 32, 4>(src, count, dst, stride, [table](const uint8_t* s, uint32_t r, uint8_t* out) {
    // The index is the whole 16-bit texel, so the table must cover 0 to 0xFFFF.
    for (int i = 0; i < 4; i++) put32(out + 4 * i, table[be16(s + 8 * r + 2 * i)]);
  });
}
void rgb5a3(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  const uint32_t* table = texel::rgb5a3_table();
  each_row<4, 4, 32, 4>(src, count, dst, stride, [table](const uint8_t* s, uint32_t r, uint8_t* out) {
    for (int i = 0; i < 4; i++) put32(out + 4 * i, table[be16(s + 8 * r + 2 * i)]);
  });
}
// Two 32-byte halves: alpha and red pairs, then green and blue pairs.
void rgba8(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  each_row<4, 4, 64, 4>(src, count, dst, stride, [](const uint8_t* s, uint32_t r, uint8_t* out) {
    for (uint32_t i = 0; i < 4; i++) {
      // `k` numbers the texel within the tile. Row 1, column 2 is texel 6: alpha at byte 12, red
      // at 13, green at 44 and blue at 45.
      const uint32_t k = 4 * r + i;
      put32(out + 4 * i, texel::rgba(s[2 * k + 1], s[32 + 2 * k], s[33 + 2 * k], s[2 * k]));
    }
  });
}

// Four 4x4 sub-blocks (top-left, top-right, bottom-left, bottom-right) of big-endian colours and row bytes.
void cmpr(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  // `src` advances in the inner loop, 8 bytes per sub-block and so 32 per tile; `dst` moves 32
  // bytes, which is eight RGBA8 texels.
  for (uint32_t t = 0; t < count; t++, dst += 32) {
    for (uint32_t sb = 0; sb < 4; sb++, src += 8) {
      uint32_t pal[4];
      texel::block_palette(be16(src), be16(src + 2), true, pal);
      // Bit 1 of `sb` picks the lower half and bit 0 the right half: sub-block 3 starts four rows
      // down and 16 bytes across.
      uint8_t* out = dst + (sb >> 1) * 4 * stride + (sb & 1) * 16;
      for (uint32_t r = 0; r < 4; r++, out += stride) {
        const uint32_t row = src[4 + r];
        // The leftmost texel is in the top two bits: row byte 0x1B (00 01 10 11) selects palette
        // entries 0, 1, 2, 3.
        for (uint32_t c = 0; c < 4; c++) put32(out + 4 * c, pal[row >> (6 - 2 * c) & 3]);
      }
    }
  }
}

// [SECTION] Colour-index formats: to 16-bit indices, or through a palette to RGBA8

void c4(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  each_row<8, 8, 32, 2>(src, count, dst, stride, [](const uint8_t* s, uint32_t r, uint8_t* out) {
    for (int i = 0; i < 4; i++) {
      put16(out + 4 * i, s[4 * r + i] >> 4);
      put16(out + 4 * i + 2, s[4 * r + i] & 15);
    }
  });
}
void c8(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  each_row<8, 4, 32, 2>(src, count, dst, stride, [](const uint8_t* s, uint32_t r, uint8_t* out) {
    for (int i = 0; i < 8; i++) put16(out + 2 * i, s[8 * r + i]);
  });
}
void c14x2(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  each_row<4, 4, 32, 2>(src, count, dst, stride, [](const uint8_t* s, uint32_t r, uint8_t* out) {
    // The index is 14 bits wide, so the top two bits are dropped: 0xC005 becomes 5.
    for (int i = 0; i < 4; i++) put16(out + 2 * i, be16(s + 8 * r + 2 * i) & 0x3FFF);
  });
}
void c4_palette(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t* pal) {
  each_row<8, 8, 32, 4>(src, count, dst, stride, [pal](const uint8_t* s, uint32_t r, uint8_t* out) {
    for (int i = 0; i < 4; i++) {
      // A nibble reaches 15, so `pal` needs 16 entries.
      put32(out + 8 * i, pal[s[4 * r + i] >> 4]);
      put32(out + 8 * i + 4, pal[s[4 * r + i] & 15]);
    }
  });
}
void c8_palette(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t* pal) {
  each_row<8, 4, 32, 4>(src, count, dst, stride, [pal](const uint8_t* s, uint32_t r, uint8_t* out) {
    // The byte is used unmasked, so `pal` needs 256 entries.
    for (int i = 0; i < 8; i++) put32(out + 4 * i, pal[s[8 * r + i]]);
  });
}
void c14x2_palette(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t* pal) {
  each_row<4, 4, 32, 4>(src, count, dst, stride, [pal](const uint8_t* s, uint32_t r, uint8_t* out) {
    // Without the mask, stray top bits would index past the 16384 entries the palette has to hold.
    for (int i = 0; i < 4; i++) put32(out + 4 * i, pal[be16(s + 8 * r + 2 * i) & 0x3FFF]);
  });
}

// [SECTION] Mip analysis

uint64_t squared_difference(const uint8_t* a, const uint8_t* b, uint64_t n) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n; i++) {
    const int32_t d = int32_t{a[i]} - b[i];
    // The difference is signed, but its square is at most 65025, so the cast loses nothing.
    sum += static_cast<uint32_t>(d * d);
  }
  return sum;
}

uint64_t reduce_row(const uint8_t* a, const uint8_t* b, uint8_t* dst, uint32_t count, const uint8_t* compare) {
  for (uint32_t x = 0; x < count; x++, a += 8, b += 8) {
    for (int ch = 0; ch < 4; ch++) {
      // Adding 2 before the shift rounds to nearest: 1, 2, 2, 2 sum to 7 and give 2. The largest
      // sum, 1020, gives 255, so the cast cannot wrap.
      dst[4 * x + ch] = static_cast<uint8_t>((a[ch] + a[4 + ch] + b[ch] + b[4 + ch] + 2) >> 2);
    }
  }
  // The comparison uses the rounded bytes just written to `dst`, so `compare` must not overlap it.
  // Widening `count` first keeps the byte count from overflowing 32 bits.
  return compare != nullptr ? squared_difference(dst, compare, 4 * uint64_t{count}) : 0;
}

constexpr Set kPortable = [] {
  // Value initialisation leaves unassigned slots null: C8, for instance, has no `rgba` kernel, so
  // callers must choose the array that suits the format.
  Set s{};
  s.name = "portable";
  s.rgba[GX_TF_I4] = i4;
  s.rgba[GX_TF_I8] = i8;
  s.rgba[GX_TF_IA4] = ia4;
  s.rgba[GX_TF_IA8] = ia8;
  s.rgba[GX_TF_RGB565] = rgb565;
  s.rgba[GX_TF_RGB5A3] = rgb5a3;
  s.rgba[GX_TF_RGBA8] = rgba8;
  s.rgba[GX_TF_CMPR] = cmpr;
  s.indices[GX_TF_C4] = c4;
  s.indices[GX_TF_C8] = c8;
  s.indices[GX_TF_C14X2] = c14x2;
  s.palette[GX_TF_C4] = c4_palette;
  s.palette[GX_TF_C8] = c8_palette;
  s.palette[GX_TF_C14X2] = c14x2_palette;
  s.reduce_row = reduce_row;
  s.squared_difference = squared_difference;
  return s;
}();

const Set* best() {
  // The AVX2 set starts as a copy of the portable one, so slots it does not replace, such as the
  // palette kernels, still work.
  const Set* fast = avx2();
  return fast != nullptr ? fast : &kPortable;
}

// Null means that no set has been chosen yet.
std::atomic<const Set*> g_active{nullptr};

} // namespace

const Set& portable() { return kPortable; }

const Set& active() {
  const Set* s = g_active.load(std::memory_order_relaxed);
  // Threads that meet here on first use each call best(), which gives them the same set. An
  // earlier select() skips this step.
  if (s == nullptr) {
    s = best();
    g_active.store(s, std::memory_order_relaxed);
  }
  return *s;
}

// Keeps the address rather than a copy, so `set` must outlive its use; the sets from portable()
// and avx2() have static storage.
void select(const Set& set) { g_active.store(&set, std::memory_order_relaxed); }

} // namespace easel::gfx::kernels
