// GX colour encodings expanded to RGBA8 (red in the low byte of the packed word): bit replication as the
// texture unit does it, and lookup tables of every 16-bit value.
#pragma once

#include <cstdint>

namespace easel::gfx::texel {

inline constexpr uint32_t rep3(uint32_t x) { return x << 5 | x << 2 | x >> 1; }
inline constexpr uint32_t rep4(uint32_t x) { return x * 17; }
inline constexpr uint32_t rep5(uint32_t x) { return x << 3 | x >> 2; }
inline constexpr uint32_t rep6(uint32_t x) { return x << 2 | x >> 4; }

/// Packs four channels so that the bytes in memory read R, G, B, A.
inline constexpr uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return r | g << 8 | b << 16 | a << 24;
}

inline constexpr uint32_t from_rgb565(uint32_t v) {
  return rgba(rep5(v >> 11), rep6((v >> 5) & 63), rep5(v & 31), 255);
}
inline constexpr uint32_t from_rgb5a3(uint32_t v) {
  if (v & 0x8000) return rgba(rep5((v >> 10) & 31), rep5((v >> 5) & 31), rep5(v & 31), 255);
  return rgba(rep4((v >> 8) & 15), rep4((v >> 4) & 15), rep4(v & 15), rep3((v >> 12) & 7));
}
/// IA8 as stored (first byte alpha, second intensity), given as the big-endian 16-bit value.
inline constexpr uint32_t from_ia8(uint32_t v) {
  const uint32_t i = v & 0xFF;
  return rgba(i, i, i, v >> 8);
}

/// (wa x a + wb x b) >> shift in each of the three colour channels; alpha 0.
inline constexpr uint32_t blend_rgb(uint32_t a, uint32_t b, uint32_t wa, uint32_t wb, uint32_t shift) {
  uint32_t out = 0;
  for (uint32_t c = 0; c < 24; c += 8) out |= (((a >> c & 0xFF) * wa + (b >> c & 0xFF) * wb) >> shift) << c;
  return out;
}

/// The four colours of a 2-bit block (CMPR, BC1) from its two RGB565 colours. In the three-colour mode
/// (c0 <= c1) the fourth is transparent: the average colour when `average_transparent` (CMPR), else black.
inline constexpr void block_palette(uint32_t c0, uint32_t c1, bool average_transparent, uint32_t pal[4]) {
  pal[0] = from_rgb565(c0);
  pal[1] = from_rgb565(c1);
  if (c0 > c1) {
    pal[2] = blend_rgb(pal[0], pal[1], 5, 3, 3) | 0xFF000000u;
    pal[3] = blend_rgb(pal[0], pal[1], 3, 5, 3) | 0xFF000000u;
  } else {
    const uint32_t avg = blend_rgb(pal[0], pal[1], 1, 1, 1);
    pal[2] = avg | 0xFF000000u;
    pal[3] = average_transparent ? avg : 0;
  }
}

/// 65536-entry tables of the two 16-bit colour encodings.
const uint32_t* rgb565_table();
const uint32_t* rgb5a3_table();

} // namespace easel::gfx::texel
