// BP, CP and XF register handlers: raw shadows, written sets, decoded fields and dirty bits.
//
// [SECTION] helpers  [SECTION] BP handlers  [SECTION] CP handlers  [SECTION] XF handlers
// [SECTION] tables   [SECTION] entry points
#include "easel/gx/registers.h"

#include "easel/gx/backend.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/processor.h"
#include "easel/gx/state.h"
#include "easel/gx/vertex_layout.h"
#include "easel/gx/viewport.h"
#include "easel/log.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace easel::gx::command_processor {
namespace {

// Decodes BP, CP and XF register writes from the command stream into the shared state g_gxState.
// The entry points write_bp, write_cp and load_xf compare a word with its raw shadow, normally
// drop it if that register already holds it, and otherwise store it, raise the dirty bits listed
// in the handler table and call the handler, which unpacks the bit fields. The tables are built at
// compile time and indexed by register number. Some values live in two register files, so a
// handler that sets one clears the written bit of its twin, and the twin's next write is not
// dropped as unchanged. XF matrices, lights, the viewport and the projection bypass the tables and
// go straight to the state or its setters.
constexpr LogModule Log{"easel::gx::fifo"};

// [SECTION] helpers

inline uint32_t bits(uint32_t v, uint32_t lo, uint32_t count) { return (v >> lo) & ((1u << count) - 1); }
// Moves the field's top bit up to bit 31 and shifts back with the sign, so at width 11 the value
// 0x3FF stays 1023, 0x400 becomes -1024 and 0x7FF becomes -1. The width must be 1 to 32, because a
// shift by 32 is undefined.
inline int32_t sext(uint32_t v, uint32_t width) {
  const uint32_t shift = 32 - width;
  return static_cast<int32_t>(v << shift) >> shift;
}
inline float unorm8(uint32_t v) { return static_cast<float>(v & 0xFF) / 255.0f; }

GXState& st() { return g_gxState; }

// [SECTION] BP handlers

constexpr uint8_t kBpGenMode = 0x00;
constexpr uint8_t kBpCopyExecute = 0x52;
constexpr uint8_t kBpMask = 0xFE;
constexpr uint8_t kXfNumChans = 0x09;
constexpr uint8_t kXfMatIndexA = 0x18;
constexpr uint8_t kXfNumTexGens = 0x3F;
constexpr uint8_t kCpMatIndexA = 0x30;

// The stage count is stored less one, so a field of 0 means one TEV stage and 15 means sixteen;
// the other counts are stored as they are. Cull codes go through a table because the register has
// its own order, with 1 for back and 2 for front.
void bp_gen_mode(uint32_t, uint32_t v) {
  GXState& s = st();
  s.numTexGens = static_cast<uint8_t>(bits(v, 0, 4));
  s.numChans = static_cast<uint8_t>(bits(v, 4, 3));
  s.numTevStages = static_cast<uint8_t>(bits(v, 10, 4) + 1);
  static constexpr uint32_t kCull[4] = {GX_CULL_NONE, GX_CULL_BACK, GX_CULL_FRONT, GX_CULL_ALL};
  s.cullMode = kCull[bits(v, 14, 2)];
  s.numIndStages = static_cast<uint8_t>(bits(v, 16, 3));
  // The XF registers hold the same counts: their next write must take effect.
  clear_bit(s.xfWritten, kXfNumChans);
  clear_bit(s.xfWritten, kXfNumTexGens);
}

// Registers 0x06 to 0x0E hold three matrices of three columns each, so register 10 is column 1 of
// matrix 1. The 11-bit entries are signed with ten fraction bits: 0x200 is 0.5 and 0x400 is -1.0.
void bp_ind_mtx(uint32_t reg, uint32_t v) {
  IndMtx& m = st().indMtx[(reg - 6) / 3];
  const uint32_t col = (reg - 6) % 3;
  m.mtx[col][0] = static_cast<float>(sext(bits(v, 0, 11), 11)) / 1024.0f;
  m.mtx[col][1] = static_cast<float>(sext(bits(v, 11, 11), 11)) / 1024.0f;
  // The scale exponent is split over the columns: column 0 carries bits 0-1, column 1 bits 2-3 and
  // column 2 bit 4. Each write replaces its own part and keeps the rest, so the exponent is final
  // only after all the changed columns have arrived. Parts 1, 0 and 1 make 17, which is exponent 0
  // after the bias.
  uint32_t scale = m.scaleBits;
  if (col == 0) scale = (scale & ~3u) | bits(v, 22, 2);
  else if (col == 1) scale = (scale & ~0xCu) | bits(v, 22, 2) << 2;
  else scale = (scale & ~0x10u) | bits(v, 22, 1) << 4;
  m.scaleBits = static_cast<uint8_t>(scale);
  m.scaleExp = static_cast<int8_t>(static_cast<int32_t>(scale) - 17);
}

void bp_ind_cmd(uint32_t reg, uint32_t v) {
  TevStage& t = st().tevStages[reg - 0x10];
  t.indStage = bits(v, 0, 2);
  t.indFormat = bits(v, 2, 2);
  t.indBias = bits(v, 4, 3);
  t.indAlphaSel = bits(v, 7, 2);
  t.indMatrix = bits(v, 9, 4);
  t.indWrapS = bits(v, 13, 3);
  t.indWrapT = bits(v, 16, 3);
  t.indUtcLod = static_cast<uint8_t>(bits(v, 19, 1));
  t.indAddPrev = static_cast<uint8_t>(bits(v, 20, 1));
}

// Works from the shadows rather than its arguments, because the rectangle needs both corner
// registers and either may be written first. This relies on write_bp storing the merged word
// before it calls the handler. Right and bottom are inclusive: left 342 and right 981 give x 0 and
// width 640, and a right edge below the left gives width 0.
void bp_scissor(uint32_t, uint32_t) {
  const GXState& s = st();
  const int32_t top = static_cast<int32_t>(bits(s.bpRegs[0x20], 0, 11));
  const int32_t left = static_cast<int32_t>(bits(s.bpRegs[0x20], 12, 11));
  const int32_t bottom = static_cast<int32_t>(bits(s.bpRegs[0x21], 0, 11));
  const int32_t right = static_cast<int32_t>(bits(s.bpRegs[0x21], 12, 11));
  // The registers hold coordinates offset by 342.
  set_scissor({left - 342, top - 342, right < left ? 0 : right - left + 1, bottom < top ? 0 : bottom - top + 1});
}

void bp_line_point_size(uint32_t, uint32_t v) {
  GXState& s = st();
  s.lineWidth = static_cast<uint8_t>(bits(v, 0, 8));
  s.pointSize = static_cast<uint8_t>(bits(v, 8, 8));
  s.lineTexOffset = bits(v, 16, 3);
  s.pointTexOffset = bits(v, 19, 3);
  s.lineHalfAspect = static_cast<uint8_t>(bits(v, 22, 1));
}

// Each register serves two stages: 0x25 sets stages 0 and 1, 0x26 sets stages 2 and 3.
void bp_ind_scale(uint32_t reg, uint32_t v) {
  const uint32_t stage = 2 * (reg - 0x25);
  IndStage* ind = st().indStages;
  ind[stage].scaleS = bits(v, 0, 4);
  ind[stage].scaleT = bits(v, 4, 4);
  ind[stage + 1].scaleS = bits(v, 8, 4);
  ind[stage + 1].scaleT = bits(v, 12, 4);
}

void bp_ind_order(uint32_t, uint32_t v) {
  for (uint32_t i = 0; i < 4; i++) {
    st().indStages[i].texMap = bits(v, 6 * i, 3);
    st().indStages[i].texCoord = bits(v, 6 * i + 3, 3);
  }
}

// Each register packs two stages, 12 bits apart, so 0x29 sets stage 2 from its low half and stage
// 3 from its high half.
void bp_tev_order(uint32_t reg, uint32_t v) {
  static constexpr uint32_t kChannel[8] = {GX_COLOR0A0, GX_COLOR1A1, GX_COLOR0A0, GX_COLOR1A1,
                                           GX_COLOR0A0, GX_ALPHA_BUMP, GX_ALPHA_BUMPN, GX_COLOR_ZERO};
  for (uint32_t half = 0; half < 2; half++) {
    TevStage& t = st().tevStages[2 * (reg - 0x28) + half];
    const uint32_t base = 12 * half;
    // With the enable bit clear the map becomes 0xFF, which no 3-bit map number can equal; the
    // coordinate and channel are still decoded.
    t.texMap = bits(v, base + 6, 1) ? bits(v, base, 3) : 0xFF;
    t.texCoord = bits(v, base + 3, 3);
    t.channel = kChannel[bits(v, base + 7, 3)];
  }
}

// Registers come in pairs, even for S and odd for T, so 0x35 sets the T half of entry 2. The line
// and point offset flags exist only in the even word, and an odd write leaves them alone.
void bp_tex_coord_size(uint32_t reg, uint32_t v) {
  TexCoordScale& c = st().texCoordScales[(reg - 0x30) / 2];
  if ((reg & 1) == 0) {
    c.scaleS = static_cast<uint16_t>(bits(v, 0, 16));
    c.biasS = static_cast<uint8_t>(bits(v, 16, 1));
    c.cylWrapS = static_cast<uint8_t>(bits(v, 17, 1));
    c.lineOffset = static_cast<uint8_t>(bits(v, 18, 1));
    c.pointOffset = static_cast<uint8_t>(bits(v, 19, 1));
  } else {
    c.scaleT = static_cast<uint16_t>(bits(v, 0, 16));
    c.biasT = static_cast<uint8_t>(bits(v, 16, 1));
    c.cylWrapT = static_cast<uint8_t>(bits(v, 17, 1));
  }
}

void bp_zmode(uint32_t, uint32_t v) {
  GXState& s = st();
  s.depthCompare = static_cast<uint8_t>(bits(v, 0, 1));
  s.depthFunc = bits(v, 1, 3);
  s.depthUpdate = static_cast<uint8_t>(bits(v, 4, 1));
}

void bp_cmode0(uint32_t, uint32_t v) {
  GXState& s = st();
  // The mode bits can be set together, so their order here is the priority: subtract, then blend,
  // then logic. A word with bits 0 and 11 both set selects subtract.
  s.blendMode = bits(v, 11, 1) ? GX_BM_SUBTRACT : bits(v, 0, 1) ? GX_BM_BLEND : bits(v, 1, 1) ? GX_BM_LOGIC : GX_BM_NONE;
  s.dither = static_cast<uint8_t>(bits(v, 2, 1));
  s.colorUpdate = static_cast<uint8_t>(bits(v, 3, 1));
  s.alphaUpdate = static_cast<uint8_t>(bits(v, 4, 1));
  s.blendDstFactor = bits(v, 5, 3);
  s.blendSrcFactor = bits(v, 8, 3);
  s.logicOp = bits(v, 12, 4);
}

// The format depends on two registers, so bp_cmode1 and bp_pe_control both call this with their
// new word and the other's shadow, and the result is the same whichever is written last. Codes 0
// to 3 pass through unchanged, and code 4 takes its subtype from cmode1, so subtype 1 gives
// GX_PF_Y8 + 1. Subtype 3 falls back to GX_PF_Y8 and codes 6 and 7 to GX_PF_RGB8_Z24, each with a
// warning.
uint32_t resolve_pixel_format(uint32_t control, uint32_t cmode1) {
  const uint32_t f = bits(control, 0, 3);
  if (f <= 3) return f;
  if (f == 4) {
    const uint32_t sub = bits(cmode1, 9, 2);
    if (sub == 3) {
      Log.report(EASEL_LOG_WARNING, "command_processor: unsupported cmode1 pixel subtype {}", sub);
      return GX_PF_Y8;
    }
    return GX_PF_Y8 + sub;
  }
  if (f == 5) return GX_PF_YUV420;
  Log.report(EASEL_LOG_WARNING, "command_processor: unsupported PE pixel format {}", f);
  return GX_PF_RGB8_Z24;
}

void bp_cmode1(uint32_t, uint32_t v) {
  GXState& s = st();
  // Disabled is stored as -1 because 0 is itself a valid constant alpha.
  s.dstAlpha = bits(v, 8, 1) ? static_cast<int32_t>(bits(v, 0, 8)) : -1;
  s.pixelFormat = resolve_pixel_format(s.bpRegs[0x43], v);
}

void bp_pe_control(uint32_t, uint32_t v) {
  GXState& s = st();
  s.pixelFormat = resolve_pixel_format(v, s.bpRegs[0x42]);
  s.zFormat = bits(v, 3, 3);
  s.zCompLoc = static_cast<uint8_t>(bits(v, 6, 1));
}

// The clear color is split over two registers, with red and alpha here and blue and green in
// bp_clear_gb; each handler leaves the other's channels as they were.
void bp_clear_ar(uint32_t, uint32_t v) {
  st().clearColor[0] = unorm8(v);
  st().clearColor[3] = unorm8(v >> 8);
}
void bp_clear_gb(uint32_t, uint32_t v) {
  st().clearColor[2] = unorm8(v);
  st().clearColor[1] = unorm8(v >> 8);
}
void bp_clear_z(uint32_t, uint32_t v) { st().clearDepth = bits(v, 0, 24); }
void bp_copy_execute(uint32_t, uint32_t v) { copy_execute(v); }

// Seven 6-bit coefficients are spread over two registers: 0x53 holds the first four and 0x54 the
// last three.
void bp_copy_filter(uint32_t reg, uint32_t v) {
  const uint32_t first = reg == 0x53 ? 0 : 4;
  const uint32_t count = reg == 0x53 ? 4 : 3;
  for (uint32_t i = 0; i < count; i++) st().copyVFilter[first + i] = static_cast<uint8_t>(bits(v, 6 * i, 6));
}

void bp_load_tlut(uint32_t, uint32_t v) {
  const uint32_t slot = bits(v, 0, 10);
  // The slot field can hold up to 1023, so this bound keeps the index inside the 20 slots that are
  // accepted; loads to higher slots are ignored.
  if (slot >= 20) return;
  gfx::TlutSlot& t = st().tluts[slot];
  // Register 0x64 has no handler and lives only in its shadow, so the stream must write it before
  // the 0x65 write that arrives here.
  t.loadWord = st().bpRegs[0x64];
  t.entryCount = static_cast<uint16_t>(bits(v, 10, 10) + 1);
}

// Maps 0-3 use the register groups below 0xA0 and maps 4-7 the matching groups from 0xA0 up: 0x8A
// is map 2 and 0xA9 is map 5.
uint32_t tex_map_of(uint32_t reg) { return (reg & 3) + (reg >= 0xA0 ? 4 : 0); }
void bp_tex_mode0(uint32_t reg, uint32_t v) { st().texMaps[tex_map_of(reg)].mode0 = v; }
void bp_tex_mode1(uint32_t reg, uint32_t v) { st().texMaps[tex_map_of(reg)].mode1 = v; }
// Runs only when the word differs from the shadow, so repeating the same image0 word keeps the
// texture the slot already holds.
void bp_tex_image0(uint32_t reg, uint32_t v) {
  TexMapSlot& m = st().texMaps[tex_map_of(reg)];
  m.image0 = v;
  // The slot holds no texture until the next texture-load extension command.
  m.width = 0;
  m.height = 0;
  m.format = 0xFFFFFFFF;
}
void bp_tex_image3(uint32_t reg, uint32_t v) { st().texMaps[tex_map_of(reg)].image3 = v; }

// Bias 3 is not a bias but the mark of compare mode, where the scale bits choose the kind of
// comparison instead. Scale 1 with sub 1 then gives op 11, and bias and scale are stored as 0 so
// that the borrowed bits are not applied as arithmetic.
void decode_tev_op(TevOp& op, uint32_t v) {
  const uint32_t bias = bits(v, 16, 2);
  const uint32_t sub = bits(v, 18, 1);
  const uint32_t scale = bits(v, 20, 2);
  op.clamp = static_cast<uint8_t>(bits(v, 19, 1));
  op.outReg = bits(v, 22, 2);
  if (bias == 3) { // compare mode
    op.op = 8 + 2 * scale + sub;
    op.bias = 0;
    op.scale = 0;
  } else {
    op.op = sub;
    op.bias = bias;
    op.scale = scale;
  }
}

// Even registers carry a stage's color inputs and odd ones its alpha inputs, so 0xC5 is the alpha
// half of stage 2. Inputs are packed with the first in the highest field, and the odd word also
// holds the stage's two swap-table selections.
void bp_tev_env(uint32_t reg, uint32_t v) {
  TevStage& t = st().tevStages[(reg - 0xC0) / 2];
  if ((reg & 1) == 0) {
    t.colorIn[0] = bits(v, 12, 4);
    t.colorIn[1] = bits(v, 8, 4);
    t.colorIn[2] = bits(v, 4, 4);
    t.colorIn[3] = bits(v, 0, 4);
    decode_tev_op(t.colorOp, v);
  } else {
    t.rasSwap = bits(v, 0, 2);
    t.texSwap = bits(v, 2, 2);
    t.alphaIn[0] = bits(v, 13, 3);
    t.alphaIn[1] = bits(v, 10, 3);
    t.alphaIn[2] = bits(v, 7, 3);
    t.alphaIn[3] = bits(v, 4, 3);
    decode_tev_op(t.alphaOp, v);
  }
}

void bp_tev_register(uint32_t reg, uint32_t v) {
  const uint32_t index = (reg - 0xE0) / 2;
  const bool odd = reg & 1;
  // Even register: red and alpha; odd: blue and green.
  const uint32_t lo_channel = odd ? 2 : 0;
  const uint32_t hi_channel = odd ? 1 : 3;
  // Bit 23 chooses between the constant colors and the TEV registers, which share these register
  // numbers and one shadow word. Since the bit is part of the compared word, switching between the
  // two kinds is never dropped as unchanged.
  if (bits(v, 23, 1)) {
    float* k = st().kColors[index];
    k[lo_channel] = unorm8(bits(v, 0, 8));
    k[hi_channel] = unorm8(bits(v, 12, 8));
  } else {
    float* c = st().tevRegs[index];
    // TEV registers are signed 11-bit values on the 8-bit color scale, so they reach from about
    // -4.0 to 4.0, with 255 standing for 1.0; the constants above are plain 0 to 1.
    c[lo_channel] = static_cast<float>(sext(bits(v, 0, 11), 11)) / 255.0f;
    c[hi_channel] = static_cast<float>(sext(bits(v, 12, 11), 11)) / 255.0f;
  }
}

void bp_fog_range(uint32_t, uint32_t v) {
  GXState& s = st();
  s.fogRangeCenter = static_cast<int16_t>(static_cast<int32_t>(bits(v, 0, 10)) - 342);
  const uint8_t enabled = static_cast<uint8_t>(bits(v, 10, 1));
  // The table raises only the uniform bit for this register. Switching the range adjustment on or
  // off also needs the pipeline bit, so the old flag must be compared before it is overwritten.
  if (enabled != s.fogRangeEnabled) s.dirty |= kDirtyPipeline;
  s.fogRangeEnabled = enabled;
}

// Five registers hold two 12-bit entries each; 0xEB fills entries 4 and 5.
void bp_fog_range_k(uint32_t reg, uint32_t v) {
  const uint32_t i = 2 * (reg - 0xE9);
  st().fogRangeK[i] = static_cast<uint16_t>(bits(v, 0, 12));
  st().fogRangeK[i + 1] = static_cast<uint16_t>(bits(v, 12, 12));
}

// The low 20 bits of the word are the top 20 bits of a float, so 0x3F800 becomes 0x3F800000, or
// 1.0, and the register number in the top byte is shifted out. The value is then multiplied by 2
// to the power of the shift unless bit 3 of fogType is set. The inputs come from three registers,
// and each of their handlers calls this so that write order does not matter.
void recompute_fog_a() {
  GXState& s = st();
  const double a = std::bit_cast<float>(s.fogARaw << 12);
  const int shift = static_cast<int>(bits(s.fogBShiftRaw, 0, 5));
  s.fogA = static_cast<float>((s.fogType & 8) ? a : std::ldexp(a, shift));
}

// Needs both the magnitude and the shift registers, so both handlers call it. A magnitude of
// 8388638 with shift 1 gives exactly 1.0.
void recompute_fog_b() {
  GXState& s = st();
  const int shift = static_cast<int>(bits(s.fogBShiftRaw, 0, 5));
  // The magnitude is scaled by 8388638 on both sides, not 2^23.
  s.fogB = static_cast<float>(std::ldexp(static_cast<double>(bits(s.fogBMagRaw, 0, 24)) / 8388638.0, shift - 1));
}

void bp_fog_a(uint32_t, uint32_t v) {
  st().fogARaw = v;
  recompute_fog_a();
}
void bp_fog_b_mag(uint32_t, uint32_t v) {
  st().fogBMagRaw = v;
  recompute_fog_b();
}
void bp_fog_b_shift(uint32_t, uint32_t v) {
  st().fogBShiftRaw = v;
  recompute_fog_a();
  recompute_fog_b();
}
void bp_fog_type(uint32_t, uint32_t v) {
  GXState& s = st();
  s.fogType = bits(v, 21, 3) | (bits(v, 20, 1) ? 8u : 0u);
  // The type decides whether the shift applies to fogA, so a new type must rebuild it even when
  // the fog A word has not changed.
  recompute_fog_a();
  s.fogC = v << 12;
}
void bp_fog_color(uint32_t, uint32_t v) {
  float* c = st().fogColor;
  c[0] = unorm8(v >> 16);
  c[1] = unorm8(v >> 8);
  c[2] = unorm8(v);
  c[3] = 1.0f;
}
void bp_alpha_compare(uint32_t, uint32_t v) {
  st().alphaCompare = {bits(v, 16, 3), bits(v, 0, 8), bits(v, 22, 2), bits(v, 19, 3), bits(v, 8, 8)};
}
void bp_ztex_bias(uint32_t, uint32_t v) { st().zTexBias = bits(v, 0, 24); }
void bp_ztex_env(uint32_t, uint32_t v) {
  st().zTexFormat = static_cast<uint8_t>(bits(v, 0, 2));
  st().zTexOp = static_cast<uint8_t>(bits(v, 2, 2));
}

// Each register does two unrelated jobs: its low four bits fill half of a swap table and the rest
// holds the constant selections of two stages. For 0xF9, i is 3, which means blue and alpha of
// table 1 and stages 6 and 7.
void bp_konst_sel(uint32_t reg, uint32_t v) {
  const uint32_t i = reg - 0xF6;
  TevSwap& swap = st().tevSwapTable[i / 2];
  if ((i & 1) == 0) {
    swap.red = bits(v, 0, 2);
    swap.green = bits(v, 2, 2);
  } else {
    swap.blue = bits(v, 0, 2);
    swap.alpha = bits(v, 2, 2);
  }
  TevStage* t = st().tevStages;
  t[2 * i].kcSel = bits(v, 4, 5);
  t[2 * i].kaSel = bits(v, 9, 5);
  t[2 * i + 1].kcSel = bits(v, 14, 5);
  t[2 * i + 1].kaSel = bits(v, 19, 5);
}

// [SECTION] CP handlers

void cp_mat_index_a(uint32_t, uint32_t v) {
  // The index counts matrix rows, three to a matrix, so 30 selects matrix 10.
  st().currentPnMtx = bits(v, 0, 6) / 3;
  // Without this, XF index 0, then CP index 3, then XF index 0 again would leave matrix 1
  // selected, because the last word equals the XF shadow and would be dropped.
  clear_bit(st().xfWritten, kXfMatIndexA);
}

void cp_vcd_lo(uint32_t, uint32_t v) {
  decode_vertex_descriptor_lo(v, st().vtxDesc);
  // The descriptor and format handlers all reset this cache key, so a layout derived from the old
  // settings is not taken for the current one.
  st().cachedVtxFmt = kNoVertexFormat;
}

void cp_vcd_hi(uint32_t, uint32_t v) {
  decode_vertex_descriptor_hi(v, st().vtxDesc);
  st().cachedVtxFmt = kNoVertexFormat;
}

// A vertex format is spread over three words, A at 0x70, B at 0x80 and C at 0x90, each plus the
// format number 0 to 7; each handler decodes only its own part.
void cp_vat_a(uint32_t reg, uint32_t v) {
  decode_vertex_format_a(v, st().vtxFmts[reg - 0x70]);
  st().cachedVtxFmt = kNoVertexFormat;
}

void cp_vat_b(uint32_t reg, uint32_t v) {
  decode_vertex_format_b(v, st().vtxFmts[reg - 0x80]);
  st().cachedVtxFmt = kNoVertexFormat;
}

void cp_vat_c(uint32_t reg, uint32_t v) {
  decode_vertex_format_c(v, st().vtxFmts[reg - 0x90]);
  st().cachedVtxFmt = kNoVertexFormat;
}

void cp_array_base(uint32_t, uint32_t) { report_array_base_load(); }

// The array table is indexed by vertex attribute rather than from zero, so 0xB0 sets entry 9 and
// 0xBF entry 24.
void cp_array_stride(uint32_t reg, uint32_t v) { st().arrays[reg - 0xA7].stride = static_cast<uint8_t>(bits(v, 0, 8)); }

// [SECTION] XF handlers

void xf_num_chans(uint32_t, uint32_t v) {
  st().numChans = static_cast<uint8_t>(bits(v, 0, 8));
  clear_bit(st().bpWritten, kBpGenMode);
}

void store_rgba(float* out, uint32_t v) {
  out[0] = unorm8(v >> 24);
  out[1] = unorm8(v >> 16);
  out[2] = unorm8(v >> 8);
  out[3] = unorm8(v);
}

// Registers 0x0A and 0x0B are ambient, 0x0C and 0x0D material. Each word is stored twice because
// xf_channel_ctrl keeps a channel's color and alpha controls as separate entries, two apart: 0x0D
// writes the material color of entries 1 and 3.
void xf_channel_color(uint32_t reg, uint32_t v) {
  const uint32_t c = reg & 1;
  const bool ambient = reg <= 0x0B;
  for (uint32_t entry : {c, c + 2}) store_rgba(ambient ? st().chanColors[entry].ambColor : st().chanColors[entry].matColor, v);
}

void xf_channel_ctrl(uint32_t reg, uint32_t v) {
  const uint32_t c = reg - 0x0E;
  ColorChannelConfig& cfg = st().chanCtrl[c];
  cfg.matSrc = bits(v, 0, 1);
  cfg.lightingEnabled = static_cast<uint8_t>(bits(v, 1, 1));
  cfg.ambSrc = bits(v, 6, 1);
  cfg.diffFn = bits(v, 7, 2);
  // Bit 10 is tested first: when it is clear the result is GX_AF_SPEC whatever bit 9 says, and
  // only when it is set does bit 9 choose between spot and none.
  cfg.attnFn = !bits(v, 10, 1) ? GX_AF_SPEC : bits(v, 9, 1) ? GX_AF_SPOT : GX_AF_NONE;
  // The eight light bits are not contiguous: lights 0-3 sit at bits 2-5 and lights 4-7 at bits
  // 11-14.
  st().chanColors[c].lightMask = bits(v, 2, 4) | bits(v, 11, 4) << 4;
}

void set_texgen_matrix(uint32_t gen, uint32_t matrix) {
  // The table marks only the arrays dirty for matrix index A, so the pipeline bit is raised here,
  // and only on a real change. Selecting another position matrix alone therefore does not touch
  // the pipeline.
  if (st().texGens[gen].matrix != matrix) st().dirty |= kDirtyPipeline;
  st().texGens[gen].matrix = matrix;
}

void xf_mat_index_a(uint32_t, uint32_t v) {
  st().currentPnMtx = bits(v, 0, 6) / 3;
  clear_bit(st().cpWritten, kCpMatIndexA);
  for (uint32_t i = 0; i < 4; i++) set_texgen_matrix(i, bits(v, 6 + 6 * i, 6));
}

// Sets generators 4 to 7 directly, without set_texgen_matrix, because the table already raises the
// pipeline bit for this register.
void xf_mat_index_b(uint32_t, uint32_t v) {
  for (uint32_t i = 0; i < 4; i++) st().texGens[4 + i].matrix = bits(v, 6 * i, 6);
}

void xf_num_tex_gens(uint32_t, uint32_t v) {
  st().numTexGens = static_cast<uint8_t>(bits(v, 0, 8));
  clear_bit(st().bpWritten, kBpGenMode);
}

void xf_tex_mtx_info(uint32_t reg, uint32_t v) {
  if (reg > 0x47) return; // 0x48-0x4F share the entry and change nothing
  TexGen& g = st().texGens[reg - 0x40];
  const uint32_t kind = bits(v, 4, 3);
  const uint32_t row = bits(v, 7, 5);
  g.embossSource = static_cast<uint8_t>(bits(v, 12, 3));
  switch (kind) {
  case 0: g.type = bits(v, 1, 1) ? GX_TG_MTX3x4 : GX_TG_MTX2x4; break;
  case 1: g.type = GX_TG_BUMP0 + bits(v, 15, 3); break;
  case 2:
  case 3:
    g.type = GX_TG_SRTG;
    g.source = kind == 2 ? GX_TG_COLOR0 : GX_TG_COLOR1;
    // Returns before the row lookup below, which would overwrite the color source just chosen.
    return;
  default: break;
  }
  static constexpr uint32_t kRowSource[13] = {GX_TG_POS,     GX_TG_NRM,    GX_TG_COLOR0, GX_TG_BINRM, GX_TG_TANGENT,
                                              GX_TG_TEX0,    GX_TG_TEX0 + 1, GX_TG_TEX0 + 2, GX_TG_TEX0 + 3,
                                              GX_TG_TEX0 + 4, GX_TG_TEX0 + 5, GX_TG_TEX0 + 6, GX_TG_TEX0 + 7};
  // Rows 13 to 31 have no source, so the generator keeps the one it had.
  if (row < 13) g.source = kRowSource[row];
}

void xf_post_mtx_info(uint32_t reg, uint32_t v) {
  TexGen& g = st().texGens[reg - 0x50];
  g.postMatrix = bits(v, 0, 6) + GX_PTTEXMTX0;
  g.normalize = static_cast<uint8_t>(bits(v, 8, 1));
}

// [SECTION] tables

using Table256 = std::array<RegisterHandler, 256>;

// The range is inclusive. Registers that are never filled have no handler and no dirty bits: a
// write to them is kept in the shadow and does nothing more.
constexpr void fill(Table256& t, uint32_t first, uint32_t last, void (*h)(uint32_t, uint32_t), uint8_t dirty,
                    uint8_t always = 0) {
  for (uint32_t r = first; r <= last; r++) t[r] = {h, dirty, always};
}

constexpr Table256 make_bp_handlers() {
  Table256 t{};
  fill(t, 0x00, 0x00, bp_gen_mode, kDirtyPipeline);
  fill(t, 0x06, 0x0E, bp_ind_mtx, kDirtyUniforms);
  fill(t, 0x10, 0x1F, bp_ind_cmd, kDirtyPipeline);
  fill(t, 0x20, 0x21, bp_scissor, 0);
  fill(t, 0x22, 0x22, bp_line_point_size, kDirtyUniforms);
  fill(t, 0x25, 0x26, bp_ind_scale, kDirtyPipeline);
  fill(t, 0x27, 0x27, bp_ind_order, kDirtyPipeline);
  fill(t, 0x28, 0x2F, bp_tev_order, kDirtyPipeline);
  fill(t, 0x30, 0x3F, bp_tex_coord_size, kDirtyUniforms);
  fill(t, 0x40, 0x40, bp_zmode, kDirtyPipeline);
  fill(t, 0x41, 0x41, bp_cmode0, kDirtyPipeline);
  fill(t, 0x42, 0x42, bp_cmode1, kDirtyPipeline);
  fill(t, 0x43, 0x43, bp_pe_control, kDirtyPipeline);
  fill(t, 0x4F, 0x4F, bp_clear_ar, 0);
  fill(t, 0x50, 0x50, bp_clear_gb, 0);
  fill(t, 0x51, 0x51, bp_clear_z, 0);
  // A copy is an action rather than a state, so it is marked to run even when the word repeats;
  // otherwise a second identical copy would be lost.
  fill(t, kBpCopyExecute, kBpCopyExecute, bp_copy_execute, 0, 1);
  fill(t, 0x53, 0x54, bp_copy_filter, 0);
  // Also runs on a repeated word, because register 0x64 may have changed in between and the same
  // load then means different data.
  fill(t, 0x65, 0x65, bp_load_tlut, kDirtyTextures, 1);
  fill(t, 0x80, 0x83, bp_tex_mode0, kDirtyTextures);
  fill(t, 0xA0, 0xA3, bp_tex_mode0, kDirtyTextures);
  fill(t, 0x84, 0x87, bp_tex_mode1, kDirtyTextures);
  fill(t, 0xA4, 0xA7, bp_tex_mode1, kDirtyTextures);
  fill(t, 0x88, 0x8B, bp_tex_image0, kDirtyTextures);
  fill(t, 0xA8, 0xAB, bp_tex_image0, kDirtyTextures);
  fill(t, 0x94, 0x97, bp_tex_image3, kDirtyTextures);
  fill(t, 0xB4, 0xB7, bp_tex_image3, kDirtyTextures);
  fill(t, 0xC0, 0xDF, bp_tev_env, kDirtyPipeline);
  fill(t, 0xE0, 0xE7, bp_tev_register, kDirtyUniforms);
  fill(t, 0xE8, 0xE8, bp_fog_range, kDirtyUniforms);
  fill(t, 0xE9, 0xED, bp_fog_range_k, kDirtyUniforms);
  fill(t, 0xEE, 0xEE, bp_fog_a, kDirtyUniforms);
  fill(t, 0xEF, 0xEF, bp_fog_b_mag, kDirtyUniforms);
  fill(t, 0xF0, 0xF0, bp_fog_b_shift, kDirtyUniforms);
  fill(t, 0xF1, 0xF1, bp_fog_type, kDirtyPipeline | kDirtyUniforms);
  fill(t, 0xF2, 0xF2, bp_fog_color, kDirtyUniforms);
  fill(t, 0xF3, 0xF3, bp_alpha_compare, kDirtyPipeline);
  fill(t, 0xF4, 0xF4, bp_ztex_bias, kDirtyUniforms);
  fill(t, 0xF5, 0xF5, bp_ztex_env, kDirtyPipeline | kDirtyUniforms);
  fill(t, 0xF6, 0xFD, bp_konst_sel, kDirtyPipeline);
  return t;
}

constexpr Table256 make_cp_handlers() {
  Table256 t{};
  fill(t, kCpMatIndexA, kCpMatIndexA, cp_mat_index_a, kDirtyArrays);
  fill(t, 0x50, 0x50, cp_vcd_lo, kDirtyPipeline);
  fill(t, 0x60, 0x60, cp_vcd_hi, kDirtyPipeline);
  fill(t, 0x70, 0x77, cp_vat_a, kDirtyPipeline);
  fill(t, 0x80, 0x87, cp_vat_b, kDirtyPipeline);
  fill(t, 0x90, 0x97, cp_vat_c, kDirtyPipeline);
  // Marked to run each time, so write_cp keeps no shadow of these loads and each one reaches the
  // report.
  fill(t, 0xA0, 0xAF, cp_array_base, 0, 1);
  fill(t, 0xB0, 0xBF, cp_array_stride, kDirtyPipeline);
  return t;
}

// Covers registers 0x00 to 0x57, the same limit at which load_xf stops, so its index stays inside
// the array. 0x1A to 0x26 have no entry because load_xf takes the viewport and projection as whole
// blocks.
constexpr std::array<RegisterHandler, 88> make_xf_handlers() {
  std::array<RegisterHandler, 88> t{};
  auto set = [&t](uint32_t first, uint32_t last, void (*h)(uint32_t, uint32_t), uint8_t dirty) {
    for (uint32_t r = first; r <= last; r++) t[r] = {h, dirty, 0};
  };
  set(kXfNumChans, kXfNumChans, xf_num_chans, 0);
  set(0x0A, 0x0D, xf_channel_color, kDirtyUniforms);
  set(0x0E, 0x11, xf_channel_ctrl, kDirtyPipeline | kDirtyUniforms);
  set(kXfMatIndexA, kXfMatIndexA, xf_mat_index_a, kDirtyArrays);
  set(0x19, 0x19, xf_mat_index_b, kDirtyPipeline);
  set(kXfNumTexGens, kXfNumTexGens, xf_num_tex_gens, kDirtyPipeline);
  set(0x40, 0x4F, xf_tex_mtx_info, kDirtyPipeline);
  set(0x50, 0x57, xf_post_mtx_info, kDirtyPipeline);
  return t;
}

constexpr Table256 bp_handlers = make_bp_handlers();
constexpr Table256 cp_handlers = make_cp_handlers();
constexpr std::array<RegisterHandler, 88> xf_handlers = make_xf_handlers();

// [SECTION] XF memory and blocks

inline uint32_t load_word(const uint8_t* p, bool swap) {
  uint32_t w;
  // Copied rather than read through a cast pointer, since words in the stream need not be aligned.
  std::memcpy(&w, p, 4);
  return swap ? __builtin_bswap32(w) : w;
}

// Compares and stores one float element as a bit pattern; returns whether it changed.
inline bool store_element(float& dst, uint32_t w) {
  // Comparing bit patterns makes a repeated NaN count as unchanged, which a float comparison would
  // not, and keeps 0.0 and -0.0 apart.
  if (std::bit_cast<uint32_t>(dst) == w) return false;
  dst = std::bit_cast<float>(w);
  return true;
}

// One word of XF memory at `address`; returns whether anything changed. Addresses outside the
// memory ranges are dropped.
bool store_xf_word(uint32_t address, uint32_t w) {
  GXState& s = st();
  // Ten position matrices of three rows by four columns; address 17 is matrix 1, row 1, column 1.
  if (address < 120) return store_element(s.posNrmMatrices[address / 12].pos[address % 12 / 4][address % 4], w);
  if (address < 240) {
    const uint32_t a = address - 120;
    return store_element(s.texMatrices[a / 12][a % 12 / 4][a % 4], w);
  }
  if (address >= 0x400 && address < 0x45A) {
    const uint32_t a = address - 0x400;
    // Normal matrices are three by three, nine words each, and share their entries with the
    // position matrices: 0x40B is matrix 1, row 0, column 2.
    const uint32_t k = a % 9;
    return store_element(s.posNrmMatrices[a / 9].nrm[k / 3][k % 3], w);
  }
  if (address >= 0x500 && address < 0x5F0) {
    const uint32_t a = address - 0x500;
    return store_element(s.postMatrices[a / 12][a % 12 / 4][a % 4], w);
  }
  if (address >= 0x600 && address < 0x680) {
    Light& l = s.lights[(address - 0x600) / 16];
    const uint32_t word = address & 15;
    // The first three words of a light's sixteen have no field in the state and are dropped.
    if (word < 3) return false;
    if (word == 3) {
      float color[4];
      store_rgba(color, w);
      if (std::memcmp(color, l.color, sizeof color) == 0) return false;
      std::memcpy(l.color, color, sizeof color);
      return true;
    }
    if (word < 7) return store_element(l.cosAtt[word - 4], w);
    if (word < 10) return store_element(l.distAtt[word - 7], w);
    if (word < 13) return store_element(l.pos[word - 10], w);
    return store_element(l.dir[word - 13], w);
  }
  return false;
}

// Must list the same ranges as store_xf_word. It is asked only about a block's first address;
// later words that fall in a gap are dropped by store_xf_word.
bool is_xf_memory(uint32_t address) {
  return address < 240 || (address >= 0x400 && address < 0x45A) || (address >= 0x500 && address < 0x5F0) ||
         (address >= 0x600 && address < 0x680);
}

// Takes six words: half width, negated half height, depth range, center x, center y and far depth.
// Words 320, -240, 16777215, 660, 580 and 16777215 give origin 0,0, size 640 by 480 and depths 0
// to 1. Neither the shadow nor the written set is used, so the setter is called for every block.
void viewport_block(const uint8_t* words) {
  const float wd = std::bit_cast<float>(load_word(words, true));
  const float ht = std::bit_cast<float>(load_word(words + 4, true));
  const float z_range = std::bit_cast<float>(load_word(words + 8, true));
  const float x_orig = std::bit_cast<float>(load_word(words + 12, true));
  const float y_orig = std::bit_cast<float>(load_word(words + 16, true));
  const float far_z = std::bit_cast<float>(load_word(words + 20, true));
  // The host viewport setter adds an origin offset of 340.
  set_viewport({x_orig - wd - 340.0f, y_orig + ht - 340.0f, 2.0f * wd, -2.0f * ht, (far_z - z_range) / 16777215.0f,
                far_z / 16777215.0f});
}

void projection_block(const uint8_t* words) {
  GXState& s = st();
  bool changed = false;
  uint32_t w[7];
  for (uint32_t i = 0; i < 7; i++) {
    w[i] = load_word(words + 4 * i, true);
    const uint32_t r = 0x20 + i;
    // All seven words are compared and stored before anything is rebuilt, since a change in any
    // one of them alters the matrix.
    if (!test_bit(s.xfWritten, r) || s.xfRegs[r] != w[i]) {
      changed = true;
      set_bit(s.xfWritten, r);
      s.xfRegs[r] = w[i];
    }
  }
  if (!changed) return;
  float p[6];
  for (int i = 0; i < 6; i++) p[i] = std::bit_cast<float>(w[i]);
  // The two projection types fill different cells, so the matrix must be cleared or a switch of
  // type would leave the old type's offsets and last row behind.
  std::memset(s.projMtx, 0, sizeof s.projMtx);
  s.projMtx[0][0] = p[0];
  s.projMtx[1][1] = p[2];
  s.projMtx[2][2] = p[4];
  s.projMtx[2][3] = p[5];
  if (w[6] == 1) { // orthographic
    s.projMtx[0][3] = p[1];
    s.projMtx[1][3] = p[3];
    s.projMtx[3][3] = 1.0f;
  } else {
    s.projMtx[0][2] = p[1];
    s.projMtx[1][2] = p[3];
    s.projMtx[3][2] = -1.0f;
  }
  s.projType = w[6];
  s.dirty |= kDirtyUniforms;
}

} // namespace

// [SECTION] entry points

void write_bp(uint32_t value) {
  GXState& s = st();
  const uint32_t reg = value >> 24;
  // A write to the mask register is itself not masked; it only sets up the next write.
  if (reg == kBpMask) {
    s.bpRegs[kBpMask] = value & 0xFFFFFF;
    return;
  }
  // The mask applies to exactly one following write, even one that turns out unchanged.
  const uint32_t mask = s.bpRegs[kBpMask] & 0xFFFFFF;
  s.bpRegs[kBpMask] = 0xFFFFFF;
  const uint32_t old = s.bpRegs[reg];
  // Only the mask's bits are replaced: old 0x123456, value 0xABCDEF and mask 0x0000FF give
  // 0x1234EF. The register number is put back on top because the unmasked part of the word may
  // have lost it.
  const uint32_t merged = (((value & mask) | (old & ~mask)) & 0xFFFFFF) | (reg << 24);
  const RegisterHandler& h = bp_handlers[reg];
  // The written bit lets the first write through even if it happens to equal the initial shadow,
  // and lets handlers force a later write through by clearing it.
  if (test_bit(s.bpWritten, reg) && merged == old && h.always != 1) return;
  set_bit(s.bpWritten, reg);
  // Stored before the handler runs, because bp_scissor reads its own register back from the
  // shadow.
  s.bpRegs[reg] = merged;
  s.dirty |= h.dirty;
  if (h.handler) h.handler(reg, merged);
}

void write_cp(uint8_t reg, uint32_t value) {
  GXState& s = st();
  const RegisterHandler& h = cp_handlers[reg];
  // Registers marked as always running leave the shadow and written set untouched.
  if (h.always == 0) {
    if (test_bit(s.cpWritten, reg) && s.cpRegs[reg] == value) return;
    set_bit(s.cpWritten, reg);
    s.cpRegs[reg] = value;
  }
  s.dirty |= h.dirty;
  if (h.handler) h.handler(reg, value);
}

// Returns false only when the block starts outside XF memory; true says the block was taken, not
// that anything changed. The uniform bit is raised once for the whole block, and only if some
// element differs.
bool write_xf_memory(uint32_t address, const void* data, uint32_t count, bool swap) {
  if (!is_xf_memory(address)) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  bool changed = false;
  // Words past the last memory address are dropped; words in the gaps between ranges likewise.
  const uint32_t end = count > 0x1000 - address ? 0x1000 : address + count;
  for (uint32_t a = address; a < end; a++, p += 4) changed |= store_xf_word(a, load_word(p, swap));
  if (changed) st().dirty |= kDirtyUniforms;
  return true;
}

void load_xf(uint16_t address, const uint8_t* words, uint32_t count) {
  // A block starting in memory ends here and never runs on into the registers, and one starting in
  // a gap below 0x1000 is dropped whole.
  if (write_xf_memory(address, words, count, true) || address < 0x1000 || count == 0) return;
  GXState& s = st();
  for (uint32_t i = 0; i < count;) {
    const uint32_t r = address + i - 0x1000;
    const uint32_t left = count - i;
    // The viewport is applied only as a complete block of six. Thirteen words from 0x1A set the
    // viewport and then, with r at 0x20 and seven words left, the projection too.
    if (r == 0x1A && left >= 6) {
      viewport_block(words + 4 * i);
      i += 6;
      continue;
    }
    if (r == 0x20 && left >= 7) {
      projection_block(words + 4 * i);
      i += 7;
      continue;
    }
    if (r > 0x57) break; // every later word is past the registers too
    if (r >= 0x1A && r <= 0x26) {
      i++; // a partial viewport or projection write has no effect
      continue;
    }
    const uint32_t w = load_word(words + 4 * i, true);
    i++;
    if (test_bit(s.xfWritten, r) && s.xfRegs[r] == w) continue;
    set_bit(s.xfWritten, r);
    s.xfRegs[r] = w;
    s.dirty |= xf_handlers[r].dirty;
    if (xf_handlers[r].handler) xf_handlers[r].handler(r, w);
  }
}

void copy_execute(uint32_t value) {
  GXState& s = st();
  // Comes before any state is touched, so a suppressed copy also leaves copyClamp as it was.
  if (s.copiesSuppressed) return;
  // When called through write_bp, the value still carries the register number in its top byte,
  // which does not matter because only bits 0, 1, 11 and 14 are read.
  s.copyClamp = static_cast<uint8_t>(value & 3);
  if (value & (1u << 14)) {
    Log.report(EASEL_LOG_WARNING, "STUB: display copy is not implemented");
    return;
  }
  backend().copy_efb_to_texture(s.copyDest, (value >> 11) & 1);
}

} // namespace easel::gx::command_processor
