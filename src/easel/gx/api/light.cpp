// Light objects, their XF load, and the colour-channel setters.
#include "easel/gx/api/api_state.h"
#include "easel/gx/api/bits.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/writer.h"

#include <bit>
#include <cmath>

namespace easel::gx {
namespace {

// Builds light objects in host memory and turns them, along with the channel settings, into XF
// loads. The GXInitLight* setters only fill the object, so a change has no effect on the hardware
// until GXLoadLightObjImm sends it again. The spot and distance helpers convert a shape and a
// reference point into the a and k coefficients. Channel setters load at once, and
// for_each_channel expands a pair id into two loads.
uint32_t color_word(GXColor c) { return uint32_t{c.r} << 24 | uint32_t{c.g} << 16 | uint32_t{c.b} << 8 | c.a; }

// A channel id names one channel, or (GX_COLOR0A0, GX_COLOR1A1) a colour channel and its alpha.
template <typename F>
void for_each_channel(uint32_t channel, F&& f) {
  if (channel == GX_COLOR0A0) {
    f(GX_COLOR0);
    f(GX_ALPHA0);
  } else if (channel == GX_COLOR1A1) {
    f(GX_COLOR1);
    f(GX_ALPHA1);
  } else if (channel <= GX_ALPHA1) {
    // Ids 0 to 3 pass straight through. Anything else that is not a pair, such as GX_COLOR_NULL,
    // calls nothing.
    f(channel);
  }
}

} // namespace
} // namespace easel::gx

using namespace easel::gx;

extern "C" {

void GXInitLightAttn(GXLightObj* l, float a0, float a1, float a2, float k0, float k1, float k2) {
  GXInitLightAttnA(l, a0, a1, a2);
  GXInitLightAttnK(l, k0, k1, k2);
}

void GXInitLightAttnA(GXLightObj* l, float a0, float a1, float a2) {
  l->a[0] = a0;
  l->a[1] = a1;
  l->a[2] = a2;
}

void GXInitLightAttnK(GXLightObj* l, float k0, float k1, float k2) {
  l->k[0] = k0;
  l->k[1] = k1;
  l->k[2] = k2;
}

// Picks a0, a1, a2 for the polynomial a0 + a1*x + a2*x*x, where x is the cosine of the angle off
// the light's axis. With a cutoff of 60 degrees cr is 0.5, so the cos shape gives -1, 2, 0: zero
// at the cutoff and one on the axis.
void GXInitLightSpot(GXLightObj* l, float cutoff, uint32_t spot_fn) {
  // A cutoff of 0 would make cr equal 1 and the divisors below zero. Off keeps 1, 0, 0, a constant
  // factor of one.
  if (cutoff > 90.0f || cutoff <= 0.0f) spot_fn = 0; // GX_SP_OFF
  const float r = cutoff * 3.1415927f / 180.0f;
  const float cr = std::cos(r);
  const float d = (1.0f - cr) * (1.0f - cr);
  float a0 = 1.0f, a1 = 0.0f, a2 = 0.0f;
  switch (spot_fn) {
  case 1: // flat
    // A slope of 1000 from zero at the cutoff reaches one when the cosine is just 0.001 larger,
    // which gives a nearly hard edge.
    a0 = -1000.0f * cr;
    a1 = 1000.0f;
    break;
  case 2: // cos
    a0 = -cr / (1.0f - cr);
    a1 = 1.0f / (1.0f - cr);
    break;
  case 3: // cos2
    a1 = -cr / (1.0f - cr);
    a2 = 1.0f / (1.0f - cr);
    break;
  case 4: // sharp
    // For cr = 0.5 this gives -3, 8, -4, which is zero at the cutoff and one on the axis.
    a0 = cr * (cr - 2.0f) / d;
    a1 = 2.0f / d;
    a2 = -1.0f / d;
    break;
  case 5: // ring 1
    a0 = -4.0f * cr / d;
    a1 = 4.0f * (1.0f + cr) / d;
    a2 = -4.0f / d;
    break;
  case 6: // ring 2
    a0 = 1.0f - 2.0f * cr * cr / d;
    a1 = 4.0f * cr / d;
    a2 = -2.0f / d;
    break;
  default: break;
  }
  GXInitLightAttnA(l, a0, a1, a2);
}

// Solves 1 / (k0 + k1*d + k2*d*d) so that it equals ref_brightness at ref_distance, with k0 fixed
// at 1. For brightness 0.5 at distance 10 the three curves give k1 = 0.1, or k1 = 0.05 with k2 =
// 0.005, or k2 = 0.01; each makes the divisor 2.
void GXInitLightDistAttn(GXLightObj* l, float ref_distance, float ref_brightness, uint32_t dist_fn) {
  if (ref_brightness <= 0.0f || ref_brightness >= 1.0f || ref_distance < 0.0f) dist_fn = 0; // GX_DA_OFF
  const float b = ref_brightness, r = ref_distance;
  float k1 = 0.0f, k2 = 0.0f;
  switch (dist_fn) {
  case 1: k1 = (1.0f - b) / (b * r); break;
  case 2:
    k1 = 0.5f * (1.0f - b) / (b * r);
    k2 = 0.5f * (1.0f - b) / (b * r * r);
    break;
  case 3: k2 = (1.0f - b) / (b * r * r); break;
  default: break;
  }
  GXInitLightAttnK(l, 1.0f, k1, k2);
}

void GXInitLightPos(GXLightObj* l, float x, float y, float z) {
  l->pos[0] = x;
  l->pos[1] = y;
  l->pos[2] = z;
}

void GXInitLightDir(GXLightObj* l, float nx, float ny, float nz) {
  // Stored negated; GXGetLightDir negates again, so the caller reads back what it passed.
  l->dir[0] = -nx;
  l->dir[1] = -ny;
  l->dir[2] = -nz;
}

void GXInitSpecularDir(GXLightObj* l, float nx, float ny, float nz) {
  // The stored direction is the half vector between the direction to the light, -n, and +z. For n
  // = (0, 0, -1), hz is 2 and the result is (0, 0, 1). For n = (0, 0, 1) the sum has no length,
  // and h = 0 stores a zero vector instead of dividing by zero.
  const float hz = 1.0f - nz;
  const float len = std::sqrt(nx * nx + ny * ny + hz * hz);
  const float h = len == 0.0f ? 0.0f : 1.0f / len;
  // Places the light 2^20 units back along its direction, so its rays are almost parallel.
  GXInitLightPos(l, nx * -1048576.0f, ny * -1048576.0f, nz * -1048576.0f);
  l->dir[0] = -nx * h;
  l->dir[1] = -ny * h;
  l->dir[2] = hz * h;
}

void GXInitSpecularDirHA(GXLightObj* l, float nx, float ny, float nz, float hx, float hy, float hz) {
  // The caller's half vector is stored as given, without normalising.
  GXInitLightPos(l, nx * -1048576.0f, ny * -1048576.0f, nz * -1048576.0f);
  l->dir[0] = hx;
  l->dir[1] = hy;
  l->dir[2] = hz;
}

void GXInitLightColor(GXLightObj* l, GXColor color) { l->color = color; }

void GXGetLightAttnA(const GXLightObj* l, float* a0, float* a1, float* a2) {
  *a0 = l->a[0];
  *a1 = l->a[1];
  *a2 = l->a[2];
}

void GXGetLightAttnK(const GXLightObj* l, float* k0, float* k1, float* k2) {
  *k0 = l->k[0];
  *k1 = l->k[1];
  *k2 = l->k[2];
}

void GXGetLightPos(const GXLightObj* l, float* x, float* y, float* z) {
  *x = l->pos[0];
  *y = l->pos[1];
  *z = l->pos[2];
}

void GXGetLightDir(const GXLightObj* l, float* nx, float* ny, float* nz) {
  *nx = -l->dir[0];
  *ny = -l->dir[1];
  *nz = -l->dir[2];
}

void GXGetLightColor(const GXLightObj* l, GXColor* color) { *color = l->color; }

void GXLoadLightObjImm(const GXLightObj* l, uint32_t id) {
  // A mask without a light names no slot.
  if ((id & 0xFF) == 0) return;
  // The highest set bit picks the slot: id 0x04 gives slot 2 and address 0x620. The zero test
  // above is required because __builtin_clz(0) is undefined.
  const uint32_t slot = 31 - __builtin_clz(id & 0xFF);
  // The header announces 16 words, and exactly 16 must follow: three zeros, the colour, and twelve
  // floats.
  write_xf_header(static_cast<uint16_t>(0x600 + 16 * slot), 16);
  write_u32(0);
  write_u32(0);
  write_u32(0);
  write_u32(color_word(l->color));
  for (float v : l->a) write_f32(v);
  for (float v : l->k) write_f32(v);
  for (float v : l->pos) write_f32(v);
  for (float v : l->dir) write_f32(v);
}

void GXSetNumChans(uint8_t count) {
  GXApiState& a = g_apiState;
  // The count is loaded to XF now, while its copy in the generation mode word is only marked
  // dirty.
  a.generationMode = set_bits(a.generationMode, 4, 3, count);
  write_xf_load(0x1009, count);
  mark_dirty(kGroupGenerationMode);
}

void GXSetChanAmbColor(uint32_t channel, GXColor color) {
  // c & 1 folds an alpha id onto its colour's register: ids 0 and 2 both use 0x100A.
  for_each_channel(channel, [&](uint32_t c) { write_xf_load(static_cast<uint16_t>(0x100A + (c & 1)), color_word(color)); });
}

void GXSetChanMatColor(uint32_t channel, GXColor color) {
  for_each_channel(channel, [&](uint32_t c) { write_xf_load(static_cast<uint16_t>(0x100C + (c & 1)), color_word(color)); });
}

void GXSetChanCtrl(uint32_t channel, uint8_t enable, uint32_t amb_src, uint32_t mat_src, uint32_t light_mask,
                   uint32_t diff_fn, uint32_t attn_fn) {
  // The eight light bits are split: lights 0 to 3 go to bits 2 to 5, and lights 4 to 7 to bits 11
  // to 14. A mask of 0x81 therefore sets bits 2 and 14.
  uint32_t word = (mat_src & 1) | uint32_t{enable != 0} << 1 | (light_mask & 0xF) << 2 | (amb_src & 1) << 6;
  // Specular attenuation forces the diffuse function to 0, whatever the caller passed.
  word |= (attn_fn != GX_AF_SPEC ? diff_fn & 3 : 0) << 7;
  word |= uint32_t{attn_fn != GX_AF_NONE} << 9;
  word |= uint32_t{attn_fn != GX_AF_SPEC} << 10;
  word |= (light_mask >> 4 & 0xF) << 11;
  for_each_channel(channel, [&](uint32_t c) { write_xf_load(static_cast<uint16_t>(0x100E + c), word); });
}

} // extern "C"
