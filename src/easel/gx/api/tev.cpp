// TEV setters: stage inputs and operations, colour registers, konst selections, orders, swap tables,
// the alpha test and the z texture, as BP loads in the console's bit layouts.
#include "easel/gx/api/api_state.h"
#include "easel/gx/api/bits.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/writer.h"

namespace easel::gx {
namespace {

// Turns TEV setter calls into BP register words. Where several setters share a register,
// g_apiState holds its current word: a setter replaces its own bit fields and writes the whole
// word at once, so settings made earlier in the same word survive. Colour inputs share a word per
// stage with the colour operation, alpha inputs with the alpha operation and swap selects, and
// konst selections with the swap tables. GXSetTevOp is composed from the input and operation
// setters. The stage count and the coordinate scales are only marked dirty here, and GXBegin
// flushes dirty groups before its draw.
constexpr uint32_t kStages = 16;

// Colour and alpha inputs of the presets.
constexpr uint32_t CC_CPREV = 0, CC_TEXC = 8, CC_TEXA = 9, CC_RASC = 10, CC_ONE = 12, CC_ZERO = 15;
constexpr uint32_t CA_APREV = 0, CA_TEXA = 4, CA_RASA = 5, CA_ZERO = 7;

// Replaces the operation fields (bits 16 to 23) of a stage word and keeps the input fields below
// them, so inputs and operation can be set in either order. The colour and alpha words have these
// fields at the same bits, which lets both setters use it.
uint32_t encode_op(uint32_t word, uint32_t op, uint32_t bias, uint32_t scale, uint8_t clamp, uint32_t out_reg) {
  word &= ~(1u << 16 | 1u << 17 | 1u << 18 | 1u << 20 | 1u << 21);
  word |= (op & 1) << 18;
  if (op > 1) { // compare: bias field 3, the comparison in the scale field
    // The caller's bias and scale are ignored for a comparison. For op 11 the low bit has gone to
    // bit 18 already, and (11 & 6) / 2 = 1 goes to bits 20-21.
    word |= 3u << 16 | ((op & 6) / 2) << 20;
  } else {
    word |= (bias & 3) << 16 | (scale & 3) << 20;
  }
  word = set_bits(word, 19, 1, clamp != 0);
  return set_bits(word, 22, 2, out_reg);
}

// Each id owns two neighbouring registers, so id 1 writes 0xE2 and then 0xE3. Register colours and
// konst colours share these addresses, and only bit 23 tells them apart, so it has to be set in
// both words.
void write_color_pair(uint32_t id, uint32_t ra, uint32_t bg, bool konst) {
  const uint32_t k = konst ? 1u << 23 : 0;
  write_bp_load(bp_word(0xE0 + 2 * (id & 3), ra | k));
  write_bp_load(bp_word(0xE1 + 2 * (id & 3), bg | k));
}

} // namespace
} // namespace easel::gx

using namespace easel::gx;

extern "C" {

// Stage 0 has no earlier stage to read, so it takes the rasterised colour; later stages take the
// previous result. An unknown mode leaves the inputs as they were but still resets both
// operations.
void GXSetTevOp(uint32_t stage, uint32_t mode) {
  const uint32_t c = stage == 0 ? CC_RASC : CC_CPREV;
  const uint32_t a = stage == 0 ? CA_RASA : CA_APREV;
  switch (mode) {
  case 0: // modulate
    // A stage computes d + (1 - c) * a + c * b, so with a and d zero this leaves texture times
    // incoming colour.
    GXSetTevColorIn(stage, CC_ZERO, CC_TEXC, c, CC_ZERO);
    GXSetTevAlphaIn(stage, CA_ZERO, CA_TEXA, a, CA_ZERO);
    break;
  case 1: // decal
    // Texture alpha as the c input blends from the incoming colour to the texel, while the
    // incoming alpha passes through d unchanged.
    GXSetTevColorIn(stage, c, CC_TEXC, CC_TEXA, CC_ZERO);
    GXSetTevAlphaIn(stage, CA_ZERO, CA_ZERO, CA_ZERO, a);
    break;
  case 2: // blend
    // With b at one the result is incoming * (1 - texel) + texel, channel by channel.
    GXSetTevColorIn(stage, c, CC_ONE, CC_TEXC, CC_ZERO);
    GXSetTevAlphaIn(stage, CA_ZERO, CA_TEXA, a, CA_ZERO);
    break;
  case 3: // replace
    GXSetTevColorIn(stage, CC_ZERO, CC_ZERO, CC_ZERO, CC_TEXC);
    GXSetTevAlphaIn(stage, CA_ZERO, CA_ZERO, CA_ZERO, CA_TEXA);
    break;
  case 4: // pass colour
    GXSetTevColorIn(stage, CC_ZERO, CC_ZERO, CC_ZERO, c);
    GXSetTevAlphaIn(stage, CA_ZERO, CA_ZERO, CA_ZERO, a);
    break;
  default: break;
  }
  // Plain add, no bias, scale 1, clamped, into register 0, which is where the next stage's CPREV
  // and APREV read from.
  GXSetTevColorOp(stage, 0, 0, 0, 1, 0);
  GXSetTevAlphaOp(stage, 0, 0, 0, 1, 0);
}

// Packs d, c, b and a upwards from bit 0, four bits each. Modulate in stage 1 passes 15, 8, 0, 15
// and gives 0xF80F in the low half.
void GXSetTevColorIn(uint32_t stage, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  uint32_t& w = g_apiState.tevColorEnv[stage % kStages];
  w = set_bits(set_bits(set_bits(set_bits(w, 12, 4, a), 8, 4, b), 4, 4, c), 0, 4, d);
  write_bp_load(w);
}

// Alpha inputs are three bits wide and start at bit 4, because the low four bits of this word
// belong to GXSetTevSwapMode.
void GXSetTevAlphaIn(uint32_t stage, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  uint32_t& w = g_apiState.tevAlphaEnv[stage % kStages];
  w = set_bits(set_bits(set_bits(set_bits(w, 13, 3, a), 10, 3, b), 7, 3, c), 4, 3, d);
  write_bp_load(w);
}

void GXSetTevColorOp(uint32_t stage, uint32_t op, uint32_t bias, uint32_t scale, uint8_t clamp, uint32_t out_reg) {
  uint32_t& w = g_apiState.tevColorEnv[stage % kStages];
  w = encode_op(w, op, bias, scale, clamp, out_reg);
  write_bp_load(w);
}

void GXSetTevAlphaOp(uint32_t stage, uint32_t op, uint32_t bias, uint32_t scale, uint8_t clamp, uint32_t out_reg) {
  uint32_t& w = g_apiState.tevAlphaEnv[stage % kStages];
  w = encode_op(w, op, bias, scale, clamp, out_reg);
  write_bp_load(w);
}

void GXSetTevColor(uint32_t id, GXColor c) {
  write_color_pair(id, c.r | uint32_t{c.a} << 12, c.b | uint32_t{c.g} << 12, false);
}

void GXSetTevColorS10(uint32_t id, GXColorS10 c) {
  // Keeps the low 11 bits as two's complement: -1 becomes 0x7FF and -1024 becomes 0x400. Values
  // outside -1024..1023 wrap.
  auto s11 = [](int16_t v) { return static_cast<uint32_t>(v) & 0x7FF; };
  write_color_pair(id, s11(c.r) | s11(c.a) << 12, s11(c.b) | s11(c.g) << 12, false);
}

void GXSetTevKColor(uint32_t id, GXColor c) {
  write_color_pair(id, c.r | uint32_t{c.a} << 12, c.b | uint32_t{c.g} << 12, true);
}

// The arguments fill the whole register, so no copy is kept. For comp0 4, ref0 128, op 0, comp1 7
// and ref1 0 the value is 0x3C0080.
void GXSetAlphaCompare(uint32_t comp0, uint8_t ref0, uint32_t op, uint32_t comp1, uint8_t ref1) {
  write_bp_load(bp_word(0xF3, ref0 | uint32_t{ref1} << 8 | (comp0 & 7) << 16 | (comp1 & 7) << 19 | (op & 3) << 22));
}

void GXSetTevOrder(uint32_t stage, uint32_t coord, uint32_t map, uint32_t color) {
  GXApiState& a = g_apiState;
  stage %= kStages;
  // The unreduced map is kept, with its 0x100 flag or 0xFF, since the register field below loses
  // both.
  a.stageTexMap[stage] = map;
  const uint32_t map_field = (map & ~0x100u) >= 8 ? 0 : map & ~0x100u;
  const uint32_t coord_field = coord >= 8 ? 0 : coord;
  // Map 0xFF and a map carrying the 0x100 flag both switch texturing off; the flag still leaves
  // the map number in its field.
  const uint32_t enable = map != 0xFF && !(map & 0x100);
  uint32_t channel = 7; // GX_COLOR_NULL and GX_COLOR_ZERO
  switch (color) {
  case GX_COLOR0: case GX_ALPHA0: case GX_COLOR0A0: channel = 0; break;
  case GX_COLOR1: case GX_ALPHA1: case GX_COLOR1A1: channel = 1; break;
  case GX_ALPHA_BUMP: channel = 5; break;
  case GX_ALPHA_BUMPN: channel = 6; break;
  default: break;
  }
  const uint32_t fields = map_field | coord_field << 3 | enable << 6 | channel << 7;
  uint32_t& w = a.tevOrder[stage / 2];
  // Two stages share a word: stage 3 goes to word 1, bits 12 to 21, and stage 2 keeps bits 0 to 9.
  w = stage % 2 == 0 ? set_bits(w, 0, 10, fields) : set_bits(w, 12, 10, fields);
  write_bp_load(w);
  mark_dirty(kGroupTexCoordScales);
}

void GXSetZTexture(uint32_t op, uint32_t format, uint32_t bias) {
  write_bp_load(bp_word(0xF4, bias));
  // Format 0x11 becomes code 0, 0x13 becomes 1, and any other value becomes 2.
  const uint32_t code = format == 0x11 ? 0 : format == 0x13 ? 1 : 2;
  write_bp_load(bp_word(0xF5, code | (op & 3) << 2));
}

void GXSetNumTevStages(uint8_t count) {
  GXApiState& a = g_apiState;
  // The field holds the count less one, so 16 stages fit four bits as 15. GXSetNumTexGens edits
  // bits 0 to 3 of the same word.
  a.generationMode = set_bits(a.generationMode, 10, 4, count - 1u);
  mark_dirty(kGroupGenerationMode);
}

void GXSetTevKColorSel(uint32_t stage, uint32_t sel) {
  uint32_t& w = g_apiState.tevKonstSel[(stage % kStages) / 2];
  // Each word serves two stages above the four swap table bits: the even stage has colour at bit 4
  // and alpha at bit 9, the odd one colour at bit 14 and alpha at bit 19.
  w = stage % 2 == 0 ? set_bits(w, 4, 5, sel) : set_bits(w, 14, 5, sel);
  write_bp_load(w);
}

void GXSetTevKAlphaSel(uint32_t stage, uint32_t sel) {
  uint32_t& w = g_apiState.tevKonstSel[(stage % kStages) / 2];
  w = stage % 2 == 0 ? set_bits(w, 9, 5, sel) : set_bits(w, 19, 5, sel);
  write_bp_load(w);
}

void GXSetTevSwapMode(uint32_t stage, uint32_t ras_sel, uint32_t tex_sel) {
  uint32_t& w = g_apiState.tevAlphaEnv[stage % kStages];
  w = set_bits(set_bits(w, 0, 2, ras_sel), 2, 2, tex_sel);
  write_bp_load(w);
}

void GXSetTevSwapModeTable(uint32_t table, uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha) {
  GXApiState& a = g_apiState;
  // A table is spread over two words, red and green in the first, blue and alpha in the second.
  // Table 1 uses words 2 and 3, which also carry the konst selections of stages 4 to 7.
  uint32_t& first = a.tevKonstSel[2 * (table & 3)];
  first = set_bits(set_bits(first, 0, 2, red), 2, 2, green);
  write_bp_load(first);
  uint32_t& second = a.tevKonstSel[2 * (table & 3) + 1];
  second = set_bits(set_bits(second, 0, 2, blue), 2, 2, alpha);
  write_bp_load(second);
}

} // extern "C"
