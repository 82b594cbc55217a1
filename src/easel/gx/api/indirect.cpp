// Scissor, culling, clipping, co-planar mode and indirect texturing setters.
#include "easel/gx/api/api_state.h"
#include "easel/gx/api/bits.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/writer.h"

namespace easel::gx {
namespace {

// Indirect constants.
constexpr uint32_t ITF_8 = 0, ITB_NONE = 0, ITB_STU = 7, ITM_OFF = 0, ITW_OFF = 0, ITW_0 = 6, ITBA_OFF = 0;

// The wrap code of an indirect tile size: 16 to 256 as powers of two, else wrap 0.
uint32_t tile_wrap(uint16_t size) {
  // Sizes without a code, such as 0 or 48, take the default and select wrap 0 rather than being
  // rounded.
  switch (size) {
  case 256: return 1;
  case 128: return 2;
  case 64: return 3;
  case 32: return 4;
  case 16: return 5;
  default: return ITW_0;
  }
}

} // namespace
} // namespace easel::gx

using namespace easel::gx;

extern "C" {

// Both corners are sent at once instead of being marked dirty.
void GXSetScissor(uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
  GXApiState& a = g_apiState;
  // The registers hold coordinates offset by 342.
  a.scissorTopLeft = set_bits(set_bits(a.scissorTopLeft, 0, 11, top + 342), 12, 11, left + 342);
  // The bottom-right corner is inclusive, hence 341 rather than 342. A 640 by 480 scissor at the
  // origin stores 342, 342 and 981, 821.
  a.scissorBottomRight =
      set_bits(set_bits(a.scissorBottomRight, 0, 11, top + height + 341), 12, 11, left + width + 341);
  write_bp_load(a.scissorTopLeft);
  write_bp_load(a.scissorBottomRight);
}

void GXSetCullMode(uint32_t mode) {
  static constexpr uint32_t kRegister[4] = {0, 2, 1, 3}; // front and back exchanged
  GXApiState& a = g_apiState;
  // Changes two bits of a word shared with the indirect stage count and the co-planar bit. The
  // word is marked dirty, so several setters can change it before one flush.
  a.generationMode = set_bits(a.generationMode, 14, 2, kRegister[mode & 3]);
  mark_dirty(kGroupGenerationMode);
}

void GXSetClipMode(uint32_t mode) { write_xf_load(0x1005, mode); }

// Sent immediately, unlike the other setters of this word.
void GXSetCoPlanar(uint8_t enable) {
  GXApiState& a = g_apiState;
  a.generationMode = set_bits(a.generationMode, 19, 1, enable != 0);
  // The mask applies to the next BP load, whichever register that is, so no other load may come
  // between these two lines. Pending cull or stage-count changes in the word are masked out here
  // and still rely on their dirty mark.
  write_bp_load(0xFE080000); // only bit 19 of the next BP load changes
  write_bp_load(a.generationMode);
}

void GXSetNumIndStages(uint8_t count) {
  GXApiState& a = g_apiState;
  a.generationMode = set_bits(a.generationMode, 16, 3, count);
  mark_dirty(kGroupIndirectMask | kGroupGenerationMode);
}

void GXSetIndTexOrder(uint32_t ind_stage, uint32_t tex_coord, uint32_t tex_map) {
  GXApiState& a = g_apiState;
  // Each stage has six bits, the map below the coordinate: stage 1 puts them at bits 6 and 9. For
  // a stage past 3 the word is resent unchanged.
  if (ind_stage < 4) {
    a.indirectOrder = set_bits(set_bits(a.indirectOrder, 6 * ind_stage, 3, tex_map), 6 * ind_stage + 3, 3, tex_coord);
  }
  write_bp_load(a.indirectOrder);
  mark_dirty(kGroupTexCoordScales | kGroupIndirectMask);
}

void GXSetIndTexCoordScale(uint32_t ind_stage, uint32_t scale_s, uint32_t scale_t) {
  GXApiState& a = g_apiState;
  // The signed view makes ids from 0x80000000 up negative, so they select the first word and fail
  // the range check below.
  const int32_t stage = static_cast<int32_t>(ind_stage);
  uint32_t& w = a.indTexScale[stage >= 2 ? 1 : 0];
  if (stage >= 0 && stage <= 3) {
    // Two stages share a word, eight bits each: stage 3 uses the second word with S at bit 8 and T
    // at bit 12.
    const uint32_t lo = (stage & 1) * 8;
    w = set_bits(set_bits(w, lo, 4, scale_s), lo + 4, 4, scale_t);
  }
  write_bp_load(w);
}

void GXSetIndTexMtx(uint32_t mtx_id, const float offsets[2][3], int8_t scale_exp) {
  if (mtx_id < 1 || mtx_id > 3) return; // only GX_ITM_0..2 have registers
  // The biased exponent is cut into three 2-bit pieces, one per column, low bits first. An
  // exponent of 10 gives 27, sent as 3, 2 and 1.
  const uint32_t s = static_cast<uint32_t>(scale_exp + 17);
  // Signed fixed point in 11 bits with 10 fraction bits: 0.5 becomes 512 and -0.5 becomes 0x600.
  // Entries must lie from -1 up to just below 1, as 1.0 would take the bit pattern of -1.
  auto fixed = [](float v) { return static_cast<uint32_t>(static_cast<int32_t>(v * 1024.0f)) & 0x7FF; };
  // Each matrix has three consecutive registers, one per column: id 1 starts at 6, id 2 at 9 and
  // id 3 at 12.
  const uint32_t reg = 3 * mtx_id + 3;
  for (uint32_t col = 0; col < 3; col++) {
    const uint32_t word = fixed(offsets[0][col]) | fixed(offsets[1][col]) << 11 | (s >> (2 * col) & 3) << 22;
    write_bp_load(bp_word(reg + col, word));
  }
}

// Packs every setting of one stage into its register, 0x10 to 0x1F. The other stage helpers end up
// here, so each call replaces the stage's whole indirect setup.
void GXSetTevIndirect(uint32_t tev_stage, uint32_t ind_stage, uint32_t format, uint32_t bias_sel, uint32_t matrix_sel,
                      uint32_t wrap_s, uint32_t wrap_t, uint8_t add_prev, uint8_t utc_lod, uint32_t alpha_sel) {
  const uint32_t word = (ind_stage & 3) | (format & 3) << 2 | (bias_sel & 7) << 4 | (alpha_sel & 3) << 7 |
                        (matrix_sel & 0xF) << 9 | (wrap_s & 7) << 13 | (wrap_t & 7) << 16 |
                        uint32_t{utc_lod != 0} << 19 | uint32_t{add_prev != 0} << 20;
  write_bp_load(bp_word(0x10 + (tev_stage & 15), word));
}

// All the constants passed are zero, so the stage's register value becomes 0.
void GXSetTevDirect(uint32_t tev_stage) {
  GXSetTevIndirect(tev_stage, 0, ITF_8, ITB_NONE, ITM_OFF, ITW_OFF, ITW_OFF, 0, 0, ITBA_OFF);
}

void GXSetTevIndWarp(uint32_t tev_stage, uint32_t ind_stage, uint8_t signed_offsets, uint8_t replace_mode,
                     uint32_t matrix_sel) {
  const uint32_t wrap = replace_mode ? ITW_0 : ITW_OFF;
  GXSetTevIndirect(tev_stage, ind_stage, ITF_8, signed_offsets ? ITB_STU : ITB_NONE, matrix_sel, wrap, wrap, 0, 0,
                   ITBA_OFF);
}

// Wrap 0 drops the stage's regular coordinate and add_prev brings in the previous stage's, so the
// same texel position is used again.
void GXSetTevIndRepeat(uint32_t tev_stage) {
  GXSetTevIndirect(tev_stage, 0, ITF_8, ITB_NONE, ITM_OFF, ITW_0, ITW_0, 1, 0, ITBA_OFF);
}

void GXSetTevIndBumpXYZ(uint32_t tev_stage, uint32_t ind_stage, uint32_t matrix_sel) {
  GXSetTevIndirect(tev_stage, ind_stage, ITF_8, ITB_STU, matrix_sel, ITW_OFF, ITW_OFF, 0, 0, ITBA_OFF);
}

// Occupies three consecutive stages, so tev_stage + 1 and + 2 must be free for it. Matrix 2
// becomes selector 6 for the S step and 10 for the T step; an id outside 1 to 3 turns the matrix
// off in both.
void GXSetTevIndBumpST(uint32_t tev_stage, uint32_t ind_stage, uint32_t matrix_sel) {
  const bool known = matrix_sel >= 1 && matrix_sel <= 3;
  const uint32_t s = known ? matrix_sel + 4 : ITM_OFF;
  const uint32_t t = known ? matrix_sel + 8 : ITM_OFF;
  GXSetTevIndirect(tev_stage, ind_stage, ITF_8, ITB_STU, s, ITW_OFF, ITW_OFF, 0, 0, ITBA_OFF);
  GXSetTevIndirect(tev_stage + 1, ind_stage, ITF_8, ITB_STU, t, ITW_OFF, ITW_OFF, 1, 0, ITBA_OFF);
  GXSetTevIndirect(tev_stage + 2, ind_stage, ITF_8, ITB_NONE, ITM_OFF, ITW_OFF, ITW_OFF, 1, 0, ITBA_OFF);
}

void GXSetTevIndTile(uint32_t tev_stage, uint32_t ind_stage, uint16_t tile_size_s, uint16_t tile_size_t,
                     uint16_t tile_spacing_s, uint16_t tile_spacing_t, uint32_t format, uint32_t matrix_sel,
                     uint32_t bias_sel, uint32_t alpha_sel) {
  const float offsets[2][3] = {{tile_spacing_s / 1024.0f, 0, 0}, {0, tile_spacing_t / 1024.0f, 0}};
  // Overwrites the indirect matrix named by matrix_sel, so other stages sharing it are affected.
  // The scale of 2 to the 10th cancels the division by 1024: a spacing of 64 is stored as 0.0625
  // and acts as 64 again. Spacings must stay below 1024 to fit the fixed-point entries.
  GXSetIndTexMtx(matrix_sel, offsets, 10);
  GXSetTevIndirect(tev_stage, ind_stage, format, bias_sel, matrix_sel, tile_wrap(tile_size_s), tile_wrap(tile_size_t),
                   0, 1, alpha_sel);
}

} // extern "C"
