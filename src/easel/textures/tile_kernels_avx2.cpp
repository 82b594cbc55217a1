// The AVX2 kernels of GX texture decoding: 16-bit colours expanded in vector lanes, CMPR palettes for a
// whole tile at once and its 2-bit indices looked up with a lane permute.
#include "easel/textures/tile_kernels.h"

#include "easel/textures/gx_texture_formats.h"

#include <cstring>
#include <immintrin.h>

// Everything below is compiled for AVX2 and runs only where avx2() says the processor has it; the rest of
// the program keeps the baseline instruction set.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace easel::gfx::kernels {
namespace {

using V = __m256i;

V load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
void store(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
void store_lo(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v)); }
void store_hi(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_extracti128_si256(v, 1)); }
__m128i load64(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
V u16(int v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }

// The big-endian 16-bit values of 32 bytes in host order.
V swap16(V v) {
  const V order = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9,
                                   8, 11, 10, 13, 12, 15, 14);
  return _mm256_shuffle_epi8(v, order);
}

// Four rows of 16 bytes: rows 0 and 2 in the halves of `even`, rows 1 and 3 in those of `odd` (the order in
// which in-lane unpacks and shuffles leave the rows of a 4x4 tile).
void store_rows(uint8_t* dst, size_t stride, V even, V odd) {
  store_lo(dst, even);
  store_lo(dst + stride, odd);
  store_hi(dst + 2 * stride, even);
  store_hi(dst + 3 * stride, odd);
}

// Four rows of 16 bytes: rows 0 and 1 in the halves of `top`, rows 2 and 3 in those of `bottom`.
void store_row_pairs(uint8_t* dst, size_t stride, V top, V bottom) {
  store_lo(dst, top);
  store_hi(dst + stride, top);
  store_lo(dst + 2 * stride, bottom);
  store_hi(dst + 3 * stride, bottom);
}

// Sixteen texels of a 4x4 tile as 16-bit (R | G << 8) and (B | A << 8) words, texel k in word k, stored as its
// four rows of four RGBA8 texels.
void store_4x4(uint8_t* dst, size_t stride, V rg, V ba) {
  store_rows(dst, stride, _mm256_unpacklo_epi16(rg, ba), _mm256_unpackhi_epi16(rg, ba));
}

// [SECTION] Intensity formats

void i4(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  // Texel 2i of a row is the high nibble of byte i.
  const V shifts = _mm256_setr_epi32(4, 0, 12, 8, 20, 16, 28, 24);
  const V nibble = _mm256_set1_epi32(15), spread = _mm256_set1_epi32(0x11111111);
  for (uint32_t t = 0; t < count; t++, src += 32, dst += 32) {
    for (uint32_t r = 0; r < 8; r++) {
      const V word = _mm256_set1_epi32(static_cast<int>(load32(src + 4 * r)));
      const V n = _mm256_and_si256(_mm256_srlv_epi32(word, shifts), nibble);
      store(dst + r * stride, _mm256_mullo_epi32(n, spread));
    }
  }
}

void i8(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  const V spread = _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 0, 0, 0, 0, 4, 4, 4, 4, 8, 8,
                                    8, 8, 12, 12, 12, 12);
  for (uint32_t t = 0; t < count; t++, src += 32, dst += 32) {
    for (uint32_t r = 0; r < 4; r++) {
      store(dst + r * stride, _mm256_shuffle_epi8(_mm256_cvtepu8_epi32(load64(src + 8 * r)), spread));
    }
  }
}

void ia4(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  // Intensity in the low nibble to R, G and B; alpha in the high nibble to A.
  const V low = _mm256_set1_epi32(15), high = _mm256_set1_epi32(0xF0), spread = _mm256_set1_epi32(0x00111111);
  for (uint32_t t = 0; t < count; t++, src += 32, dst += 32) {
    for (uint32_t r = 0; r < 4; r++) {
      const V b = _mm256_cvtepu8_epi32(load64(src + 8 * r));
      const V a = _mm256_and_si256(b, high);
      const V rgb = _mm256_mullo_epi32(_mm256_and_si256(b, low), spread);
      store(dst + r * stride, _mm256_or_si256(rgb, _mm256_or_si256(_mm256_slli_epi32(a, 24), _mm256_slli_epi32(a, 20))));
    }
  }
}

void ia8(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  // Pairs (alpha, intensity) to (i, i, i, a): the first four texels of each half, then the last four.
  const V first = _mm256_setr_epi8(1, 1, 1, 0, 3, 3, 3, 2, 5, 5, 5, 4, 7, 7, 7, 6, 1, 1, 1, 0, 3, 3, 3, 2, 5, 5, 5, 4,
                                   7, 7, 7, 6);
  const V second = _mm256_add_epi8(first, _mm256_set1_epi8(8));
  for (uint32_t t = 0; t < count; t++, src += 32, dst += 16) {
    const V v = load(src);
    store_rows(dst, stride, _mm256_shuffle_epi8(v, first), _mm256_shuffle_epi8(v, second));
  }
}

// [SECTION] Direct colour formats

// RGB565 words to 8-bit channels by bit replication: (R | G << 8) and (B | 0xFF00).
void rgb565_words(V v, V& rg, V& ba) {
  const V r = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 8), u16(0xF8)), _mm256_srli_epi16(v, 13));
  const V g = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 3), u16(0xFC)),
                              _mm256_and_si256(_mm256_srli_epi16(v, 9), u16(3)));
  const V b = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(v, 3), u16(0xF8)),
                              _mm256_and_si256(_mm256_srli_epi16(v, 2), u16(7)));
  rg = _mm256_or_si256(r, _mm256_slli_epi16(g, 8));
  ba = _mm256_or_si256(b, u16(0xFF00));
}

void rgb565(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  for (uint32_t t = 0; t < count; t++, src += 32, dst += 16) {
    V rg, ba;
    rgb565_words(swap16(load(src)), rg, ba);
    store_4x4(dst, stride, rg, ba);
  }
}

void rgb5a3(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  for (uint32_t t = 0; t < count; t++, src += 32, dst += 16) {
    const V v = swap16(load(src));
    // Top bit set: 5-bit channels, opaque.
    const V r5 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 7), u16(0xF8)),
                                 _mm256_and_si256(_mm256_srli_epi16(v, 12), u16(7)));
    const V g5 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 2), u16(0xF8)),
                                 _mm256_and_si256(_mm256_srli_epi16(v, 7), u16(7)));
    const V b5 = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(v, 3), u16(0xF8)),
                                 _mm256_and_si256(_mm256_srli_epi16(v, 2), u16(7)));
    const V rg5 = _mm256_or_si256(r5, _mm256_slli_epi16(g5, 8));
    const V ba5 = _mm256_or_si256(b5, u16(0xFF00));
    // Top bit clear: 4-bit channels and a 3-bit alpha.
    const V r4 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 4), u16(0xF0)),
                                 _mm256_and_si256(_mm256_srli_epi16(v, 8), u16(0x0F)));
    const V g4 = _mm256_or_si256(_mm256_and_si256(v, u16(0xF0)), _mm256_and_si256(_mm256_srli_epi16(v, 4), u16(0x0F)));
    const V b4 = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(v, 4), u16(0xF0)), _mm256_and_si256(v, u16(0x0F)));
    const V a3 = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 7), u16(0xE0)),
                                                 _mm256_and_si256(_mm256_srli_epi16(v, 10), u16(0x1C))),
                                 _mm256_and_si256(_mm256_srli_epi16(v, 13), u16(3)));
    const V rg4 = _mm256_or_si256(r4, _mm256_slli_epi16(g4, 8));
    const V ba4 = _mm256_or_si256(b4, _mm256_slli_epi16(a3, 8));
    const V opaque = _mm256_srai_epi16(v, 15);
    store_4x4(dst, stride, _mm256_blendv_epi8(rg4, rg5, opaque), _mm256_blendv_epi8(ba4, ba5, opaque));
  }
}

// Two 32-byte halves: (alpha, red) pairs, then (green, blue) pairs.
void rgba8(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  const V rotate = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6, 7, 4, 9,
                                    10, 11, 8, 13, 14, 15, 12);
  for (uint32_t t = 0; t < count; t++, src += 64, dst += 16) {
    const V ar = load(src), gb = load(src + 32);
    store_rows(dst, stride, _mm256_shuffle_epi8(_mm256_unpacklo_epi16(ar, gb), rotate),
               _mm256_shuffle_epi8(_mm256_unpackhi_epi16(ar, gb), rotate));
  }
}

// [SECTION] CMPR

// Four 4x4 sub-blocks of 8 bytes (top-left, top-right, bottom-left, bottom-right): colours c0 and c1
// big-endian, then one byte of 2-bit indices per row, leftmost texel in the top bits.
void cmpr(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  // c0 of the four sub-blocks in the low half, c1 in the high half, as 32-bit values.
  const V first_words = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const V colours = _mm256_setr_epi8(1, 0, -1, -1, 5, 4, -1, -1, 9, 8, -1, -1, 13, 12, -1, -1, 3, 2, -1, -1, 7, 6, -1,
                                     -1, 11, 10, -1, -1, 15, 14, -1, -1);
  const V p2_then_p3 = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  // Per row pair, the shift that brings each texel's index to the low bits.
  const V rows01 = _mm256_setr_epi32(6, 4, 2, 0, 14, 12, 10, 8);
  const V rows23 = _mm256_setr_epi32(22, 20, 18, 16, 30, 28, 26, 24);
  // The palette of sub-block 0 (2) sits in words 0, 4, 1, 5 (2, 6, 3, 7) of its pair's vector.
  const V pick_even = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
  const V pick_odd = _mm256_setr_epi32(2, 6, 3, 7, 2, 6, 3, 7);
  const V no_alpha = _mm256_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0);
  for (uint32_t t = 0; t < count; t++, src += 32, dst += 32) {
    const V c = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(load(src), first_words), colours);
    // Four-colour mode where c0 > c1 (both below 2^16: the signed compare is exact).
    const V swapped = _mm256_permute2x128_si256(c, c, 1);
    const V four = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(_mm256_cmpgt_epi32(c, swapped)));
    // c0 and c1 as RGBA8: (R | G << 8) in the low word, (B | A << 8) in the high word.
    const V r = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(c, 8), _mm256_set1_epi32(0xF8)),
                                _mm256_srli_epi32(c, 13));
    const V g = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(c, 3), _mm256_set1_epi32(0xFC)),
                                _mm256_and_si256(_mm256_srli_epi32(c, 9), _mm256_set1_epi32(3)));
    const V b = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi32(c, 3), _mm256_set1_epi32(0xF8)),
                                _mm256_and_si256(_mm256_srli_epi32(c, 2), _mm256_set1_epi32(7)));
    const V p01 = _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(g, 8)),
                                  _mm256_or_si256(_mm256_slli_epi32(b, 16), _mm256_set1_epi32(static_cast<int>(0xFF000000u))));
    // Channels as 16-bit lanes: p0 of the four sub-blocks, then p1.
    const V p0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(p01));
    const V p1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(p01, 1));
    const V p0x3 = _mm256_add_epi16(p0, _mm256_add_epi16(p0, p0)), p1x3 = _mm256_add_epi16(p1, _mm256_add_epi16(p1, p1));
    const V p2_four = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(p0x3, _mm256_add_epi16(p0, p0)), p1x3), 3);
    const V p3_four = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(p1x3, _mm256_add_epi16(p1, p1)), p0x3), 3);
    const V average = _mm256_srli_epi16(_mm256_add_epi16(p0, p1), 1);
    // Three-colour mode: p2 the average, p3 the average with alpha 0 (alpha stays 255 in the sums above).
    const V p2 = _mm256_blendv_epi8(average, p2_four, four);
    const V p3 = _mm256_blendv_epi8(_mm256_and_si256(average, no_alpha), p3_four, four);
    // Lanes: (p2 of 0, 1, p3 of 0, 1 | p2 of 2, 3, p3 of 2, 3), reordered to (p2 of 0-3 | p3 of 0-3).
    const V p23 = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(p2, p3), p2_then_p3);
    // (p0, p2, p0, p2 | p1, p3, p1, p3) of sub-blocks 0, 1 and of 2, 3.
    const V pair01 = _mm256_unpacklo_epi32(p01, p23);
    const V pair23 = _mm256_unpackhi_epi32(p01, p23);
    const V palettes[4] = {
        _mm256_permutevar8x32_epi32(pair01, pick_even), _mm256_permutevar8x32_epi32(pair01, pick_odd),
        _mm256_permutevar8x32_epi32(pair23, pick_even), _mm256_permutevar8x32_epi32(pair23, pick_odd)};
    for (uint32_t sb = 0; sb < 4; sb++) {
      // The permute reads the low three bits of each index: the palette repeats in both halves, so the
      // third bit (the next texel's low bit) does not matter.
      const V word = _mm256_set1_epi32(static_cast<int>(load32(src + 8 * sb + 4)));
      const V top = _mm256_permutevar8x32_epi32(palettes[sb], _mm256_srlv_epi32(word, rows01));
      const V bottom = _mm256_permutevar8x32_epi32(palettes[sb], _mm256_srlv_epi32(word, rows23));
      store_row_pairs(dst + (sb >> 1) * 4 * stride + (sb & 1) * 16, stride, top, bottom);
    }
  }
}

// [SECTION] Colour-index formats

void c4(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  const V low = _mm256_set1_epi8(15);
  for (uint32_t t = 0; t < count; t++, src += 32, dst += 16) {
    const V v = load(src);
    const V hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low), lo = _mm256_and_si256(v, low);
    const V a = _mm256_unpacklo_epi8(hi, lo); // rows 0, 1 | rows 4, 5
    const V b = _mm256_unpackhi_epi8(hi, lo); // rows 2, 3 | rows 6, 7
    const V rows[4] = {_mm256_cvtepu8_epi16(_mm256_castsi256_si128(a)), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(b)),
                       _mm256_cvtepu8_epi16(_mm256_extracti128_si256(a, 1)),
                       _mm256_cvtepu8_epi16(_mm256_extracti128_si256(b, 1))};
    store_row_pairs(dst, stride, rows[0], rows[1]);
    store_row_pairs(dst + 4 * stride, stride, rows[2], rows[3]);
  }
}

void c8(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  for (uint32_t t = 0; t < count; t++, src += 32, dst += 16) {
    const V top = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    const V bottom = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)));
    store_row_pairs(dst, stride, top, bottom);
  }
}

void c14x2(const uint8_t* src, uint32_t count, uint8_t* dst, size_t stride, const uint32_t*) {
  for (uint32_t t = 0; t < count; t++, src += 32, dst += 8) {
    const V v = _mm256_and_si256(swap16(load(src)), u16(0x3FFF));
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), lo);
    _mm_storeh_pd(reinterpret_cast<double*>(dst + stride), _mm_castsi128_pd(lo));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * stride), hi);
    _mm_storeh_pd(reinterpret_cast<double*>(dst + 3 * stride), _mm_castsi128_pd(hi));
  }
}

// [SECTION] Mip analysis

// Sums of 32-bit lanes as one 64-bit value.
uint64_t lane_sum(V acc) {
  const V wide = _mm256_add_epi64(_mm256_unpacklo_epi32(acc, _mm256_setzero_si256()),
                                  _mm256_unpackhi_epi32(acc, _mm256_setzero_si256()));
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<V*>(lanes), wide);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Squares of the differences of 16-bit values, summed in pairs into 32-bit lanes.
V squares16(V x, V y) {
  const V d = _mm256_sub_epi16(x, y);
  return _mm256_madd_epi16(d, d);
}

// A 32-bit lane gains at most 2 x 2 x 255^2 per step: steps between flushes to 64 bits.
constexpr uint32_t kStepsPerFlush = 4096;

template <bool Measure>
uint64_t reduce(const uint8_t* a, const uint8_t* b, uint8_t* dst, uint32_t count, const uint8_t* compare) {
  // Each channel of texels 2x and 2x + 1 side by side, so that one multiply-add sums the pair.
  const V pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7, 8, 12,
                                   9, 13, 10, 14, 11, 15);
  const V ones = _mm256_set1_epi8(1);
  // (s * 2^13) rounded at bit 15 is (s + 2) >> 2 for the sums of four bytes.
  const V quarter = u16(1 << 13);
  const auto sums = [&](const uint8_t* top, const uint8_t* bottom) {
    const V t = _mm256_maddubs_epi16(_mm256_shuffle_epi8(load(top), pairs), ones);
    const V u = _mm256_maddubs_epi16(_mm256_shuffle_epi8(load(bottom), pairs), ones);
    return _mm256_mulhrs_epi16(_mm256_add_epi16(t, u), quarter); // outputs 0, 1 | 2, 3
  };
  // Four texels as 16-bit channels in the order of `sums`.
  const auto widen = [](const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  };
  uint64_t squares = 0;
  uint32_t x = 0;
  while (x + 8 <= count) {
    V acc = _mm256_setzero_si256();
    for (uint32_t steps = 0; steps < kStepsPerFlush && x + 8 <= count; steps++, x += 8) {
      const V low = sums(a, b), high = sums(a + 32, b + 32);
      store(dst, _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8)); // 0, 1, 4, 5 | 2, 3, 6, 7
      if constexpr (Measure) {
        acc = _mm256_add_epi32(acc, _mm256_add_epi32(squares16(widen(compare), low), squares16(widen(compare + 16), high)));
        compare += 32;
      }
      a += 64, b += 64, dst += 32;
    }
    if constexpr (Measure) squares += lane_sum(acc);
  }
  for (; x < count; x++, a += 8, b += 8, dst += 4) {
    for (int ch = 0; ch < 4; ch++) {
      dst[ch] = static_cast<uint8_t>((a[ch] + a[4 + ch] + b[ch] + b[4 + ch] + 2) >> 2);
      if constexpr (Measure) {
        const int32_t d = int32_t{dst[ch]} - compare[ch];
        squares += static_cast<uint32_t>(d * d);
      }
    }
    if constexpr (Measure) compare += 4;
  }
  return squares;
}

uint64_t reduce_row(const uint8_t* a, const uint8_t* b, uint8_t* dst, uint32_t count, const uint8_t* compare) {
  return compare != nullptr ? reduce<true>(a, b, dst, count, compare) : reduce<false>(a, b, dst, count, nullptr);
}

uint64_t squared_difference(const uint8_t* a, const uint8_t* b, uint64_t n) {
  const V zero = _mm256_setzero_si256();
  uint64_t sum = 0;
  uint64_t i = 0;
  while (n - i >= 32) {
    V acc = zero;
    for (uint32_t steps = 0; steps < kStepsPerFlush && n - i >= 32; steps++, i += 32) {
      const V x = load(a + i), y = load(b + i);
      acc = _mm256_add_epi32(acc, _mm256_add_epi32(squares16(_mm256_unpacklo_epi8(x, zero), _mm256_unpacklo_epi8(y, zero)),
                                                   squares16(_mm256_unpackhi_epi8(x, zero), _mm256_unpackhi_epi8(y, zero))));
    }
    sum += lane_sum(acc);
  }
  for (; i < n; i++) {
    const int32_t d = int32_t{a[i]} - b[i];
    sum += static_cast<uint32_t>(d * d);
  }
  return sum;
}

} // namespace
} // namespace easel::gfx::kernels

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// The check and the table run on every processor: baseline instructions only.
namespace easel::gfx::kernels {

const Set* avx2() {
  static const Set* set = [] () -> const Set* {
    // Checks the processor and that the operating system saves the wide registers.
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) return nullptr;
    static Set s = portable();
    s.name = "avx2";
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
    s.reduce_row = reduce_row;
    s.squared_difference = squared_difference;
    return &s;
  }();
  return set;
}

} // namespace easel::gfx::kernels
