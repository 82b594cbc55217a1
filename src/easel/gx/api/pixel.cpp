// Pixel-engine setters: fog and its range adjustment, blending, write masks, the depth test, the pixel
// format, dithering, destination alpha and the field settings.
#include "easel/gx/api/api_state.h"
#include "easel/gx/api/bits.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/writer.h"
#include "easel/log.h"

#include <bit>
#include <cmath>

namespace easel::gx {
namespace {

// Encodes pixel-engine settings as BP register loads. Fog, its range table and the field mask are
// built from their arguments alone, while blending, depth, pixel format and destination alpha edit
// words kept in g_apiState, so that setters sharing a register preserve each other's bits. Most
// setters load their word immediately; GXSetPixelFmt also changes the generation mode, which is
// only marked dirty here.
uint32_t fog_color_word(GXColor c) { return uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b; }

} // namespace
} // namespace easel::gx

using namespace easel::gx;

extern "C" {

void GXSetFog(uint32_t type, float start_z, float end_z, float near_z, float far_z, GXColor color) {
  const bool ortho = type & 8;
  // Equal planes would divide by zero. Perspective fog then keeps a = 0, b = 0.5, c = 0 and a
  // shift of 1; orthographic fog sends zeros.
  const bool degenerate = far_z == near_z || end_z == start_z;
  float a = 0.0f, c = 0.0f;
  uint32_t magnitude = 0, shift = 0;
  if (!ortho) {
    float b = 0.5f;
    int e = 0;
    float big_a = 0.0f;
    if (!degenerate) {
      big_a = far_z * near_z / ((far_z - near_z) * (end_z - start_z));
      b = far_z / (far_z - near_z);
      c = start_z / (end_z - start_z);
      // Normalise B into [0.5, 1] with a power-of-two exponent.
      while (b > 1.0f) {
        b *= 0.5f;
        e++;
      }
      // The b > 0 test ends the loop for a zero or negative b, which doubling could never bring up
      // to 0.5.
      while (b > 0.0f && b < 0.5f) {
        b *= 2.0f;
        e--;
      }
    }
    // The shift is one more than the exponent, and a is divided by the same power of two to match.
    // GXInit's near 0.1, far 1, start 0, end 1 give b = 1.111, halved once to 0.556, so shift is 2
    // and a is 0.111 / 4 = 0.0278.
    shift = static_cast<uint32_t>(e + 1);
    a = big_a / static_cast<float>(std::ldexp(1.0, e + 1));
    // Both sides scale the magnitude by 8388638, not 2^23.
    magnitude = static_cast<uint32_t>(static_cast<int64_t>(static_cast<double>(b) * 8388638.0)) & 0xFFFFFF;
  } else if (!degenerate) {
    a = (far_z - near_z) / (end_z - start_z);
    c = (start_z - near_z) / (end_z - start_z);
  }
  // Dropping 12 bits keeps the sign, the exponent and the top 11 mantissa bits, 20 bits in all.
  write_bp_load(bp_word(0xEE, std::bit_cast<uint32_t>(a) >> 12));
  write_bp_load(bp_word(0xEF, magnitude));
  write_bp_load(bp_word(0xF0, shift));
  // c fills the low 20 bits, so the orthographic flag sits at bit 20 and the fog type starts at
  // bit 21.
  write_bp_load(bp_word(0xF1, (std::bit_cast<uint32_t>(c) >> 12) | (type >> 3 & 1) << 20 | (type & 7) << 21));
  write_bp_load(bp_word(0xF2, fog_color_word(color)));
}

void GXSetFogColor(GXColor color) { write_bp_load(bp_word(0xF2, fog_color_word(color))); }

void GXSetFogRangeAdj(uint8_t enable, uint16_t center, const GXFogAdjTable* table) {
  if (enable && table) {
    for (uint32_t i = 0; i < 5; i++) {
      // Ten table entries go out as five words, the even entry in the low 12 bits and the odd one
      // above it.
      write_bp_load(bp_word(0xE9 + i, (table->r[2 * i] & 0xFFFu) | (table->r[2 * i + 1] & 0xFFFu) << 12));
    }
  }
  // The centre is biased by 342, and bit 10 is cleared so that it holds only the enable flag:
  // centre 320 gives 0x296, or 0x696 when enabled.
  write_bp_load(bp_word(0xE8, ((center + 342u) & ~0x400u) + (enable ? 0x400u : 0u)));
}

void GXSetBlendMode(uint32_t type, uint32_t src_factor, uint32_t dst_factor, uint32_t logic_op) {
  uint32_t& w = g_apiState.blendControl;
  // Subtract needs the blend enable bit as well as its own bit 11.
  w = set_bits(w, 0, 1, type == GX_BM_BLEND || type == GX_BM_SUBTRACT);
  w = set_bits(w, 1, 1, type == GX_BM_LOGIC);
  w = set_bits(w, 11, 1, type == GX_BM_SUBTRACT);
  w = set_bits(w, 8, 3, src_factor);
  w = set_bits(w, 5, 3, dst_factor);
  w = set_bits(w, 12, 4, logic_op);
  write_bp_load(w);
}

static void set_blend_bit(uint32_t bit, uint8_t enable) {
  uint32_t& w = g_apiState.blendControl;
  w = set_bits(w, bit, 1, enable != 0);
  write_bp_load(w);
}

void GXSetColorUpdate(uint8_t enable) { set_blend_bit(3, enable); }
void GXSetAlphaUpdate(uint8_t enable) { set_blend_bit(4, enable); }
void GXSetDither(uint8_t enable) { set_blend_bit(2, enable); }

void GXSetZMode(uint8_t compare, uint32_t func, uint8_t update) {
  uint32_t& w = g_apiState.depthControl;
  // GXInit's compare on, GX_LEQUAL (3) and update on give 1 + 6 + 16 = 0x17 in the low bits.
  w = set_bits(set_bits(set_bits(w, 0, 1, compare != 0), 1, 3, func), 4, 1, update != 0);
  write_bp_load(w);
}

void GXSetZCompLoc(uint8_t before_tex) {
  uint32_t& w = g_apiState.pixelControl;
  w = set_bits(w, 6, 1, before_tex != 0);
  write_bp_load(w);
}

void GXSetPixelFmt(uint32_t pixel_format, uint32_t z_format) {
  GXApiState& a = g_apiState;
  uint32_t code;
  bool yuv = false;
  if (pixel_format <= GX_PF_Z24) {
    code = pixel_format;
  } else if (pixel_format <= GX_PF_V8) {
    // Y8, U8 and V8 share code 4. The constant alpha word tells them apart below, with 0, 1 or 2
    // in bits 9 and 10.
    code = 4;
    yuv = true;
  } else if (pixel_format == GX_PF_YUV420) {
    code = 5;
  } else {
    // code is not assigned on this path, so the lines below rely on fatal not returning.
    easel::LogModule{"easel::gx"}.fatal("GXSetPixelFmt: unsupported pixel format {}", pixel_format);
  }
  const uint32_t control = set_bits(set_bits(a.pixelControl, 0, 3, code), 3, 3, z_format);
  if (control != a.pixelControl) {
    a.pixelControl = control;
    write_bp_load(control);
  }
  a.generationMode = set_bits(a.generationMode, 9, 1, pixel_format == GX_PF_RGB565_Z16);
  mark_dirty(kGroupGenerationMode);
  if (yuv) {
    a.constantAlpha = set_bits(a.constantAlpha, 9, 2, pixel_format & 3);
    write_bp_load(a.constantAlpha);
  }
}

void GXSetDstAlpha(uint8_t enable, uint8_t alpha) {
  uint32_t& w = g_apiState.constantAlpha;
  // Edits bits 0 to 8 only, which preserves the plane selection GXSetPixelFmt keeps in bits 9 and
  // 10.
  w = set_bits(set_bits(w, 0, 8, alpha), 8, 1, enable != 0);
  write_bp_load(w);
}

void GXSetFieldMask(uint8_t odd_mask, uint8_t even_mask) {
  write_bp_load(bp_word(0x44, uint32_t{even_mask != 0} | uint32_t{odd_mask != 0} << 1));
}

void GXSetFieldMode(uint8_t field_mode, uint8_t half_aspect_ratio) {
  GXApiState& a = g_apiState;
  // Bit 22 sits above the line and point sizes and their offsets in the same word, so the shadow
  // copy is edited and resent whole.
  a.linePointSize = set_bits(a.linePointSize, 22, 1, half_aspect_ratio != 0);
  write_bp_load(a.linePointSize);
  write_ind_mask();
  write_bp_load(bp_word(0x68, field_mode != 0));
  write_ind_mask();
}

} // extern "C"
