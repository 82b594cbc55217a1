// A CPU model of the console's pixel pipeline, written from its documented rules rather than from the
// generated WGSL: the TEV combiner in 8-bit integer units, the register wrap, the alpha test, the EFB
// quantisation with ordered dither, and per-vertex lighting. Rendered pixels are checked against it.
#pragma once

#include <array>
#include <cstdint>

namespace tevmodel {

/// One combiner operation (colour or alpha part of a stage).
struct Op {
  uint32_t op = 0;    ///< 0 add, 1 subtract, 8-15 compares
  uint32_t bias = 0;  ///< 0 zero, 1 +half, 2 -half
  uint32_t scale = 0; ///< 0 x1, 1 x2, 2 x4, 3 /2
  bool clamp = true;
};

using Rgb = std::array<int32_t, 3>;

/// The lerp with the hardware's weights: c' = c + (c >> 7), a (256 - c') + b c', 8 fraction bits.
int32_t lerp(int32_t a, int32_t b, int32_t c);

/// Add or subtract with bias and scale. a, b, c are the 8-bit values read (0-255), d the register's full
/// value; the result is clamped to 0-255 or, unclamped, to the signed 11-bit range.
int32_t combine(int32_t a, int32_t b, int32_t c, int32_t d, const Op& op);

/// A colour part: add/subtract per component, compares 8-13 on the packed R, GR or BGR value of a and b
/// (all three components selected together), 14-15 per component.
Rgb combine_color(const Rgb& a, const Rgb& b, const Rgb& c, const Rgb& d, const Op& op);

/// An alpha part. Compares 8-13 compare the stage's colour inputs `ca`, `cb`; 14-15 the alpha inputs.
int32_t combine_alpha(int32_t a, int32_t b, int32_t c, int32_t d, const Op& op, const Rgb& ca, const Rgb& cb);

/// What an input a, b or c reads of a register value: its low 8 bits.
inline int32_t wrap8(int32_t v) { return v & 255; }

/// One alpha comparison (function 0-7 never, less, equal, lequal, greater, nequal, gequal, always).
bool alpha_compare(uint32_t function, int32_t alpha, int32_t ref);
/// The alpha test: two comparisons combined by op 0 AND, 1 OR, 2 XOR, 3 XNOR; true = the pixel is kept.
bool alpha_test(int32_t alpha, uint32_t comp0, int32_t ref0, uint32_t op, uint32_t comp1, int32_t ref1);

/// Ordered-dither offset of window pixel (x, y) in sixteenths of a quantisation step (4x4 pattern), or
/// in quarters (2x2 pattern).
int32_t dither_offset(uint32_t x, uint32_t y, bool pattern4x4);

/// An 8-bit channel stored in an EFB channel of `bits` bits and read back as 8 bits (bit replication),
/// after the ordered dither when `dither`.
int32_t quantize(int32_t v, uint32_t bits, bool dither, bool pattern4x4, uint32_t x, uint32_t y);

/// One light for per-vertex lighting (view space).
struct Light {
  std::array<float, 3> pos;
  std::array<float, 3> color; ///< 0-1
};

/// Per-vertex colour of a lit channel with the clamped diffuse function and no attenuation:
/// material x clamp(ambient + sum of light colour x max(0, N . L)).
std::array<float, 3> lit_vertex(const std::array<float, 3>& position, const std::array<float, 3>& normal,
                                const std::array<float, 3>& ambient, const std::array<float, 3>& material,
                                const Light* lights, uint32_t count);

} // namespace tevmodel
