// CPU model of the console TEV, alpha test and EFB output used to check rendered pixels.
#include "tev_model.h"

#include <algorithm>
#include <cmath>

namespace tevmodel {

namespace {

int32_t clamp_result(int32_t v, bool clamp8) { return clamp8 ? std::clamp(v, 0, 255) : std::clamp(v, -1024, 1023); }

// The bias is in 8-bit units, where 128 stands for one half; any other code gives no bias.
int32_t bias_value(uint32_t bias) { return bias == 1 ? 128 : bias == 2 ? -128 : 0; }

// The packed compare value of modes 8-13: R, GR (G high) or BGR (B high).
int32_t packed(const Rgb& v, uint32_t op) {
  if (op <= 9) return v[0];
  if (op <= 11) return v[1] * 256 + v[0];
  return v[2] * 65536 + v[1] * 256 + v[0];
}

// Even compare modes test greater-than and odd ones equality, so 12 is BGR greater and 13 is BGR
// equal.
bool greater(uint32_t op) { return (op & 1) == 0; }

} // namespace

int32_t lerp(int32_t a, int32_t b, int32_t c) {
  // Stretches 0-255 to 0-256 so that c = 255 gives exactly b * 256. The step falls at 128: 127
  // stays 127, 128 becomes 129.
  const int32_t cc = c + (c >> 7);
  return a * (256 - cc) + b * cc;
}

int32_t combine(int32_t a, int32_t b, int32_t c, int32_t d, const Op& op) {
  const int32_t l = lerp(a, b, c);
  const bool sub = op.op == 1;
  if (op.scale == 3) {
    // Halving works on the integer lerp: the sum is halved by an arithmetic shift, without rounding.
    const int32_t lf = l >> 8;
    // The fraction is dropped before the sign is applied, and the shift rounds down. With d = 0
    // and a lerp of 255, add gives 255 >> 1 = 127 and subtract gives -255 >> 1 = -128.
    return clamp_result((d + bias_value(op.bias) + (sub ? -lf : lf)) >> 1, op.clamp);
  }
  const int32_t v = d * 256 + bias_value(op.bias) * 256 + (sub ? -l : l);
  // Scaling comes before rounding, so the lerp's fraction still counts. With d = 10 and l = 128
  // (one half), x1 gives 2816 >> 8 = 11 and x2 gives 5504 >> 8 = 21.
  return clamp_result((v * (1 << op.scale) + 128) >> 8, op.clamp);
}

Rgb combine_color(const Rgb& a, const Rgb& b, const Rgb& c, const Rgb& d, const Op& op) {
  Rgb out{};
  if (op.op <= 1) {
    for (int i = 0; i < 3; i++) out[i] = combine(a[i], b[i], c[i], d[i], op);
    return out;
  }
  if (op.op >= 14) {
    for (int i = 0; i < 3; i++) {
      const bool hit = greater(op.op) ? a[i] > b[i] : a[i] == b[i];
      out[i] = clamp_result(d[i] + (hit ? c[i] : 0), op.clamp);
    }
    return out;
  }
  // One verdict serves the three components, and the highest packed one dominates: in mode 10, G =
  // 1, R = 0 packs to 256 and beats G = 0, R = 255.
  const int32_t pa = packed(a, op.op), pb = packed(b, op.op);
  const bool hit = greater(op.op) ? pa > pb : pa == pb;
  for (int i = 0; i < 3; i++) out[i] = clamp_result(d[i] + (hit ? c[i] : 0), op.clamp);
  return out;
}

int32_t combine_alpha(int32_t a, int32_t b, int32_t c, int32_t d, const Op& op, const Rgb& ca, const Rgb& cb) {
  if (op.op <= 1) return combine(a, b, c, d, op);
  bool hit;
  if (op.op >= 14) {
    hit = greater(op.op) ? a > b : a == b;
  } else {
    // The alpha inputs a and b play no part here; the colour inputs decide whether the alpha c is
    // added.
    const int32_t pa = packed(ca, op.op), pb = packed(cb, op.op);
    hit = greater(op.op) ? pa > pb : pa == pb;
  }
  return clamp_result(d + (hit ? c : 0), op.clamp);
}

bool alpha_compare(uint32_t function, int32_t alpha, int32_t ref) {
  switch (function) {
  case 0: return false;
  case 1: return alpha < ref;
  case 2: return alpha == ref;
  case 3: return alpha <= ref;
  case 4: return alpha > ref;
  case 5: return alpha != ref;
  case 6: return alpha >= ref;
  default: return true;
  }
}

bool alpha_test(int32_t alpha, uint32_t comp0, int32_t ref0, uint32_t op, uint32_t comp1, int32_t ref1) {
  const bool p = alpha_compare(comp0, alpha, ref0), q = alpha_compare(comp1, alpha, ref1);
  switch (op) {
  case 0: return p && q;
  case 1: return p || q;
  case 2: return p != q;
  default: return p == q;
  }
}

int32_t dither_offset(uint32_t x, uint32_t y, bool pattern4x4) {
  // Bayer matrices by (y, x).
  static constexpr int32_t k4[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  static constexpr int32_t k2[2][2] = {{0, 2}, {3, 1}};
  // Masking the coordinates repeats the matrix across the window.
  return pattern4x4 ? k4[y & 3][x & 3] : k2[y & 1][x & 1];
}

int32_t quantize(int32_t v, uint32_t bits, bool dither, bool pattern4x4, uint32_t x, uint32_t y) {
  if (dither) {
    // The offset is a fraction of one quantisation step; the value is first scaled down by one step's
    // share so that 255 plus the largest offset still fits in 8 bits.
    const int32_t step = 1 << (8 - bits);
    const int32_t denom = pattern4x4 ? 16 : 4;
    // For 6 bits, 255 becomes 255 - 3 = 252, and the largest 4x4 offset is 4 * 15 / 16 = 3, so the
    // sum ends at 255.
    v = v - (v >> bits) + step * dither_offset(x, y, pattern4x4) / denom;
  }
  const int32_t q = v >> (8 - bits);
  // The top bits refill the low ones, so full scale survives: 6-bit 63 gives 252 | 3 = 255. The
  // second shift needs bits to be 4 to 8.
  return (q << (8 - bits)) | (q >> (2 * bits - 8));
}

std::array<float, 3> lit_vertex(const std::array<float, 3>& position, const std::array<float, 3>& normal,
                                const std::array<float, 3>& ambient, const std::array<float, 3>& material,
                                const Light* lights, uint32_t count) {
  std::array<float, 3> sum = ambient;
  for (uint32_t i = 0; i < count; i++) {
    float l[3], len2 = 0.0f;
    for (int k = 0; k < 3; k++) {
      l[k] = lights[i].pos[k] - position[k];
      len2 += l[k] * l[k];
    }
    const float len = std::sqrt(len2);
    float ndotl = 0.0f;
    for (int k = 0; k < 3; k++) ndotl += normal[k] * l[k] / len;
    // Clamped per light, so a light behind the surface cannot darken what the others add.
    ndotl = std::max(0.0f, ndotl);
    for (int k = 0; k < 3; k++) sum[k] += lights[i].color[k] * ndotl;
  }
  std::array<float, 3> out{};
  // The light sum is limited before the material multiplies it, so the result does not exceed the
  // material colour.
  for (int k = 0; k < 3; k++) out[k] = material[k] * std::clamp(sum[k], 0.0f, 1.0f);
  return out;
}

} // namespace tevmodel
