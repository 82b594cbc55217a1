// Random arguments through every setter of the host API, then the processor: the GX state holds what
// the setter was given. One table of setters; each row draws its own arguments in their valid ranges.
#include "api_test_util.h"
#include "easel/gx/gx_enums.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <random>

using namespace easel::gx;

namespace {

// One generator is shared by the whole table, and its fixed seed makes the integer draws the same
// on each run, so a failing row name and index can be reproduced. Adding, removing or reordering a
// draw shifts the values of whatever comes after it.
struct Rng {
  std::mt19937 engine{7};
  // Gives 0 to n - 1, so n must not be zero: r(16) covers 0 to 15, and 1 + r(16) covers 1 to 16.
  uint32_t operator()(uint32_t n) { return static_cast<uint32_t>(engine() % n); }
  uint8_t byte() { return static_cast<uint8_t>(engine()); }
  float real(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(engine); }
  // A braced list is evaluated left to right, so the four channels take their bytes in a fixed
  // order.
  GXColor color() { return {byte(), byte(), byte(), byte()}; }
};

using Check = std::function<void()>;
// A row works in two phases: run draws values and calls setters while a frame is open, and the
// returned check is called once the stream has been drained. The check outlives run's locals, so
// it has to capture them by value.
struct Row {
  const char* name;
  std::function<Check(Rng&)> run; ///< calls the setter, returns the check of the processed state
};

// The checks call this when they run, so they see the state after processing and not a copy taken
// when the setter was called.
const GXState& st() { return g_gxState; }
// Maps the byte range onto 0 to 1: 255 becomes 1.0 and 51 becomes 0.2.
float u8f(uint8_t v) { return v / 255.0f; }

// got must point to at least four floats in red, green, blue, alpha order.
void expect_rgba(const float* got, GXColor c) {
  EXPECT_FLOAT_EQ(got[0], u8f(c.r));
  EXPECT_FLOAT_EQ(got[1], u8f(c.g));
  EXPECT_FLOAT_EQ(got[2], u8f(c.b));
  EXPECT_FLOAT_EQ(got[3], u8f(c.a));
}

// Draws from the ten operation codes listed and skips 2 to 7. Codes 0 and 1 are the ones whose
// bias and scale are expected back; the row below expects zero for both with the codes from 8 up.
uint32_t tev_op(Rng& r) {
  const uint32_t ops[] = {0, 1, 8, 9, 10, 11, 12, 13, 14, 15};
  return ops[r(10)];
}

// memory must outlive the returned rows and must not be resized, because two of them capture its
// address as a plain integer.
std::vector<Row> rows(std::vector<uint8_t>& memory) {
  const uint64_t base = reinterpret_cast<uint64_t>(memory.data());
  return {
      {"TEV colour inputs", [](Rng& r) -> Check {
         const uint32_t s = r(16), a = r(16), b = r(16), c = r(16), d = r(16);
         GXSetTevColorIn(s, a, b, c, d);
         // Comparing whole vectors prints all four inputs on a mismatch, which shows a swapped
         // pair at once.
         return [=] { EXPECT_EQ(std::vector<uint32_t>(st().tevStages[s].colorIn, st().tevStages[s].colorIn + 4), (std::vector<uint32_t>{a, b, c, d})); };
       }},
      {"TEV alpha inputs", [](Rng& r) -> Check {
         const uint32_t s = r(16), a = r(8), b = r(8), c = r(8), d = r(8);
         GXSetTevAlphaIn(s, a, b, c, d);
         return [=] { EXPECT_EQ(std::vector<uint32_t>(st().tevStages[s].alphaIn, st().tevStages[s].alphaIn + 4), (std::vector<uint32_t>{a, b, c, d})); };
       }},
      {"TEV operations", [](Rng& r) -> Check {
         const uint32_t s = r(16), op = tev_op(r), bias = r(3), scale = r(4), out = r(4), aop = tev_op(r);
         const uint8_t clamp = static_cast<uint8_t>(r(2));
         GXSetTevColorOp(s, op, bias, scale, clamp, out);
         // The alpha operation gets the opposite clamp and the mirrored output register, so a
         // mix-up with the colour operation shows: out = 1 gives alpha register 2, and no value
         // from 0 to 3 equals its own mirror.
         GXSetTevAlphaOp(s, aop, bias, scale, !clamp, 3 - out);
         return [=] {
           const TevOp& c = st().tevStages[s].colorOp;
           EXPECT_EQ(c.op, op);
           // Operations above 1 read back with bias and scale zero, whatever was passed: op 8 with
           // bias 2 and scale 3 gives 0 and 0, while op 1 keeps 2 and 3.
           EXPECT_EQ(c.bias, op > 1 ? 0 : bias);
           EXPECT_EQ(c.scale, op > 1 ? 0 : scale);
           EXPECT_EQ(c.outReg, out);
           EXPECT_EQ(c.clamp, clamp);
           EXPECT_EQ(st().tevStages[s].alphaOp.op, aop);
           EXPECT_EQ(st().tevStages[s].alphaOp.outReg, 3 - out);
         };
       }},
      {"TEV colours", [](Rng& r) -> Check {
         const uint32_t id = r(4), kid = r(4);
         const GXColor c = r.color(), k = r.color();
         // The subtraction wraps in unsigned arithmetic and the cast brings it back to a signed
         // value: a draw of 0 gives -1024 and a draw of 2047 gives 1023.
         const GXColorS10 s10 = {static_cast<int16_t>(r(2048) - 1024), static_cast<int16_t>(r(2048) - 1024),
                                 static_cast<int16_t>(r(2048) - 1024), static_cast<int16_t>(r(2048) - 1024)};
         // Both setters write the same colour register, so just one of them runs in an iteration;
         // calling both would hide the first one's result.
         const bool use_s10 = r(2);
         if (use_s10) GXSetTevColorS10(id, s10);
         else GXSetTevColor(id, c);
         // kid is drawn apart from id, so the two often differ, and when they match the check
         // shows that the constant colours and the registers are stored separately.
         GXSetTevKColor(kid, k);
         return [=] {
           if (use_s10) {
             // Signed components are divided by 255 without clamping, so the state can leave the 0
             // to 1 range: 1023 becomes about 4.01 and -1024 about -4.02.
             EXPECT_FLOAT_EQ(st().tevRegs[id][0], s10.r / 255.0f);
             EXPECT_FLOAT_EQ(st().tevRegs[id][3], s10.a / 255.0f);
             EXPECT_FLOAT_EQ(st().tevRegs[id][1], s10.g / 255.0f);
           } else {
             expect_rgba(st().tevRegs[id], c);
           }
           expect_rgba(st().kColors[kid], k);
         };
       }},
      {"alpha compare", [](Rng& r) -> Check {
         const uint32_t c0 = r(8), c1 = r(8), op = r(4);
         const uint8_t r0 = r.byte(), r1 = r.byte();
         GXSetAlphaCompare(c0, r0, op, c1, r1);
         return [=] {
           const AlphaCompare& a = st().alphaCompare;
           EXPECT_EQ(std::vector<uint32_t>({a.comp0, a.ref0, a.op, a.comp1, a.ref1}), std::vector<uint32_t>({c0, r0, op, c1, r1}));
         };
       }},
      {"TEV order", [](Rng& r) -> Check {
         const uint32_t s = r(16), coord = r(2) ? r(8) : 0xFF;
         // Covers three kinds of map: a plain index, the null value 0xFF, and an index with bit
         // 0x100 set. The last two are both expected as 0xFF, so 0x103 does not read back as map
         // 3.
         const uint32_t maps[] = {r(8), 0xFF, r(8) | 0x100};
         const uint32_t map = maps[r(3)];
         const uint32_t colors[] = {GX_COLOR0, GX_COLOR1, GX_ALPHA0, GX_ALPHA1, GX_COLOR0A0, GX_COLOR1A1,
                                    GX_COLOR_ZERO, GX_ALPHA_BUMP, GX_ALPHA_BUMPN, GX_COLOR_NULL};
         const uint32_t color = colors[r(10)];
         GXSetTevOrder(s, coord, map, color);
         return [=] {
           const TevStage& t = st().tevStages[s];
           // A null coordinate reads back as 0, so the state alone cannot tell it from coordinate
           // 0.
           EXPECT_EQ(t.texCoord, coord == 0xFF ? 0 : coord);
           EXPECT_EQ(t.texMap, (map & 0x100) || map == 0xFF ? 0xFF : map);
           // Colour-only and alpha-only names collapse into their combined channel, for example
           // GX_ALPHA1 into GX_COLOR1A1. The two bump channels stay distinct, and what remains,
           // GX_COLOR_NULL included, becomes GX_COLOR_ZERO.
           const uint32_t expected = color == GX_COLOR0 || color == GX_ALPHA0 || color == GX_COLOR0A0 ? GX_COLOR0A0
                                     : color == GX_COLOR1 || color == GX_ALPHA1 || color == GX_COLOR1A1 ? GX_COLOR1A1
                                     : color == GX_ALPHA_BUMP || color == GX_ALPHA_BUMPN ? color
                                                                                        : GX_COLOR_ZERO;
           EXPECT_EQ(t.channel, expected);
         };
       }},
      {"konst selections, swaps and tables", [](Rng& r) -> Check {
         const uint32_t s = r(16), kc = r(32), ka = r(32), ras = r(4), tex = r(4), table = r(4);
         const uint32_t ch[4] = {r(4), r(4), r(4), r(4)};
         GXSetTevKColorSel(s, kc);
         GXSetTevKAlphaSel(s, ka);
         GXSetTevSwapMode(s, ras, tex);
         GXSetTevSwapModeTable(table, ch[0], ch[1], ch[2], ch[3]);
         // The fields are read after all four setters have run, so a setter that overwrote a
         // neighbour's field would be caught too. The array ch is copied into the closure as a
         // whole.
         return [=] {
           EXPECT_EQ(st().tevStages[s].kcSel, kc);
           EXPECT_EQ(st().tevStages[s].kaSel, ka);
           EXPECT_EQ(st().tevStages[s].rasSwap, ras);
           EXPECT_EQ(st().tevStages[s].texSwap, tex);
           const TevSwap& w = st().tevSwapTable[table];
           EXPECT_EQ(std::vector<uint32_t>({w.red, w.green, w.blue, w.alpha}), std::vector<uint32_t>(ch, ch + 4));
         };
       }},
      {"z texture and counts", [](Rng& r) -> Check {
         // Picks one of three formats with equal chance, and a bias that fills the full 24 bits.
         const uint32_t op = r(3), fmt = r(3) == 0 ? 0x11 : r(2) ? 0x13 : 0x16, bias = r(1u << 24);
         const uint8_t stages = static_cast<uint8_t>(1 + r(16)), chans = static_cast<uint8_t>(r(3)),
                       gens = static_cast<uint8_t>(r(9)), ind = static_cast<uint8_t>(r(5));
         GXSetZTexture(op, fmt, bias);
         // The stage count is held as pending state when set; it reaches the processor because
         // processed() calls GXFlush before it drains.
         GXSetNumTevStages(stages);
         GXSetNumChans(chans);
         GXSetNumTexGens(gens);
         GXSetNumIndStages(ind);
         return [=] {
           EXPECT_EQ(st().zTexBias, bias);
           EXPECT_EQ(st().zTexOp, op);
           // The state keeps a compact index in place of the argument: 0x11 becomes 0, 0x13
           // becomes 1 and 0x16 becomes 2.
           EXPECT_EQ(st().zTexFormat, fmt == 0x11 ? 0 : fmt == 0x13 ? 1 : 2);
           EXPECT_EQ(st().numTevStages, stages);
           EXPECT_EQ(st().numChans, chans);
           EXPECT_EQ(st().numTexGens, gens);
           EXPECT_EQ(st().numIndStages, ind);
         };
       }},
      {"blend, masks, depth", [](Rng& r) -> Check {
         const uint32_t type = r(4), src = r(8), dst = r(8), logic = r(16), func = r(8);
         const uint8_t cu = static_cast<uint8_t>(r(2)), au = static_cast<uint8_t>(r(2)), dither = static_cast<uint8_t>(r(2)),
                       zc = static_cast<uint8_t>(r(2)), zu = static_cast<uint8_t>(r(2)), loc = static_cast<uint8_t>(r(2));
         GXSetBlendMode(type, src, dst, logic);
         GXSetColorUpdate(cu);
         GXSetAlphaUpdate(au);
         GXSetDither(dither);
         GXSetZMode(zc, func, zu);
         GXSetZCompLoc(loc);
         return [=] {
           // Factors and logic operation are expected back for each blend type, including those
           // that make no use of them.
           EXPECT_EQ(st().blendMode, type);
           EXPECT_EQ(st().blendSrcFactor, src);
           EXPECT_EQ(st().blendDstFactor, dst);
           EXPECT_EQ(st().logicOp, logic);
           EXPECT_EQ(st().colorUpdate, cu);
           EXPECT_EQ(st().alphaUpdate, au);
           EXPECT_EQ(st().dither, dither);
           EXPECT_EQ(st().depthCompare, zc);
           EXPECT_EQ(st().depthFunc, func);
           EXPECT_EQ(st().depthUpdate, zu);
           EXPECT_EQ(st().zCompLoc, loc);
         };
       }},
      {"pixel format and destination alpha", [](Rng& r) -> Check {
         const uint32_t pix = r(8), z = r(8);
         const uint8_t on = static_cast<uint8_t>(r(2)), alpha = r.byte();
         GXSetPixelFmt(pix, z);
         GXSetDstAlpha(on, alpha);
         return [=] {
           EXPECT_EQ(st().pixelFormat, pix);
           EXPECT_EQ(st().zFormat, z);
           // Disabled is stored as -1, which keeps it apart from an enabled alpha of 0. Both arms
           // of the conditional are int, so -1 is not turned into 255.
           EXPECT_EQ(st().dstAlpha, on ? alpha : -1);
         };
       }},
      {"fog colour, type and range", [](Rng& r) -> Check {
         const GXColor c = r.color();
         const uint32_t type = r(16);
         GXFogAdjTable t;
         for (uint16_t& k : t.r) k = static_cast<uint16_t>(r(4096));
         const uint16_t center = static_cast<uint16_t>(r(600));
         const uint8_t on = static_cast<uint8_t>(r(2));
         // The distances are fixed valid values, because this row compares only the type and the
         // colour from this call.
         GXSetFog(type, 0, 1, 0.1f, 1, c);
         GXSetFogRangeAdj(on, center, &t);
         return [=] {
           EXPECT_EQ(st().fogType, type);
           EXPECT_FLOAT_EQ(st().fogColor[1], u8f(c.g));
           EXPECT_EQ(st().fogRangeEnabled, on);
           EXPECT_EQ(st().fogRangeCenter, static_cast<int16_t>(center & 0x3FF));
           // The ten coefficients are compared only when the range adjustment is on; with it off
           // the row makes no claim about them.
           if (on) EXPECT_EQ(std::vector<uint16_t>(st().fogRangeK, st().fogRangeK + 10), std::vector<uint16_t>(t.r, t.r + 10));
         };
       }},
      {"scissor and cull", [](Rng& r) -> Check {
         // Width and height start at 1, and the rectangle may reach far to the right: left 999
         // with width 700 ends at 1699 and is still expected back unclipped.
         const uint32_t left = r(1000), top = r(1000), w = 1 + r(700), h = 1 + r(700), cull = r(4);
         GXSetScissor(left, top, w, h);
         GXSetCullMode(cull);
         return [=] {
           EXPECT_EQ(st().scissor.left, static_cast<int32_t>(left));
           EXPECT_EQ(st().scissor.top, static_cast<int32_t>(top));
           EXPECT_EQ(st().scissor.width, static_cast<int32_t>(w));
           EXPECT_EQ(st().scissor.height, static_cast<int32_t>(h));
           EXPECT_EQ(st().cullMode, cull);
         };
       }},
      {"indirect stages and matrices", [](Rng& r) -> Check {
         // Matrix ids run from 1 to 3 and are stored from index 0, hence id - 1 in the check.
         const uint32_t ind = r(4), coord = r(8), map = r(8), ss = r(16), ts = r(16), id = 1 + r(3);
         // The draw is made signed before the subtraction, giving exponents from -17 to 14.
         const int8_t exp = static_cast<int8_t>(static_cast<int32_t>(r(32)) - 17);
         float offsets[2][3];
         // Entries are whole multiples of 1/1024 between -1023/1024 and 1023/1024. A float holds
         // these exactly, so the drawn value itself adds no rounding.
         for (auto& row : offsets)
           for (float& v : row) v = static_cast<float>(static_cast<int32_t>(r(2047)) - 1023) / 1024.0f;
         GXSetIndTexOrder(ind, coord, map);
         GXSetIndTexCoordScale(ind, ss, ts);
         GXSetIndTexMtx(id, offsets, exp);
         const uint32_t stage = r(16), fmt = r(4), bias = r(8), msel = r(16), ws = r(8), wt = r(8), asel = r(4);
         const uint8_t add = static_cast<uint8_t>(r(2)), lod = static_cast<uint8_t>(r(2));
         GXSetTevIndirect(stage, ind, fmt, bias, msel, ws, wt, add, lod, asel);
         return [=] {
           EXPECT_EQ(st().indStages[ind].texCoord, coord);
           EXPECT_EQ(st().indStages[ind].texMap, map);
           EXPECT_EQ(st().indStages[ind].scaleS, ss);
           EXPECT_EQ(st().indStages[ind].scaleT, ts);
           // The state stores the matrix transposed: offsets[0][2] is found at mtx[2][0], and
           // offsets[1][2] at mtx[2][1].
           const IndMtx& m = st().indMtx[id - 1];
           for (int c = 0; c < 3; c++) {
             EXPECT_FLOAT_EQ(m.mtx[c][0], offsets[0][c]);
             EXPECT_FLOAT_EQ(m.mtx[c][1], offsets[1][c]);
           }
           EXPECT_EQ(m.scaleExp, exp);
           const TevStage& t = st().tevStages[stage];
           // Both lists put the alpha selection before the add and lod flags, unlike the setter's
           // argument order; a new field has to go in the same place in both.
           EXPECT_EQ(std::vector<uint32_t>({t.indStage, t.indFormat, t.indBias, t.indMatrix, t.indWrapS, t.indWrapT,
                                            t.indAlphaSel, t.indAddPrev, t.indUtcLod}),
                     std::vector<uint32_t>({ind, fmt, bias, msel, ws, wt, asel, add, lod}));
         };
       }},
      {"channel colours and controls", [](Rng& r) -> Check {
         const uint32_t chan = r(6), amb = r(2), mat = r(2), mask = r(256), diff = r(3), attn = r(3);
         const uint8_t on = static_cast<uint8_t>(r(2));
         const GXColor a = r.color(), m = r.color();
         GXSetChanAmbColor(chan, a);
         GXSetChanMatColor(chan, m);
         GXSetChanCtrl(chan, on, amb, mat, mask, diff, attn);
         return [=] {
           // A combined channel must update its colour and alpha entries alike: GX_COLOR0A0 is
           // checked at 0 and 2, GX_COLOR1A1 at 1 and 3, and a single channel only at its own
           // index.
           for (uint32_t c : chan == GX_COLOR0A0 ? std::vector<uint32_t>{0, 2} : chan == GX_COLOR1A1 ? std::vector<uint32_t>{1, 3} : std::vector<uint32_t>{chan}) {
             expect_rgba(st().chanColors[c].ambColor, a);
             expect_rgba(st().chanColors[c].matColor, m);
             EXPECT_EQ(st().chanColors[c].lightMask, mask);
             const ColorChannelConfig& k = st().chanCtrl[c];
             EXPECT_EQ(k.lightingEnabled, on);
             EXPECT_EQ(k.ambSrc, amb);
             EXPECT_EQ(k.matSrc, mat);
             EXPECT_EQ(k.attnFn, attn);
             // Specular attenuation forces the diffuse function to 0, so a drawn diff of 2 reads
             // back as 2 only with the other attenuation functions.
             EXPECT_EQ(k.diffFn, attn == GX_AF_SPEC ? 0 : diff);
           }
         };
       }},
      {"lights", [](Rng& r) -> Check {
         GXLightObj l{};
         const uint32_t slot = r(8);
         GXInitLightColor(&l, r.color());
         // The order in which these arguments are drawn is unspecified in C++. That does no harm
         // here, because the check compares with what the light object holds and not with separate
         // copies of the draws.
         GXInitLightAttn(&l, r.real(-2, 2), r.real(-2, 2), r.real(-2, 2), r.real(0, 2), r.real(0, 2), r.real(0, 2));
         GXInitLightPos(&l, r.real(-100, 100), r.real(-100, 100), r.real(-100, 100));
         GXInitLightDir(&l, r.real(-1, 1), r.real(-1, 1), r.real(-1, 1));
         // The light is chosen by a mask with one bit set, so slot 5 is passed as 0x20 and read
         // back from lights[5].
         GXLoadLightObjImm(&l, 1u << slot);
         return [=] {
           const Light& got = st().lights[slot];
           expect_rgba(got.color, l.color);
           for (int i = 0; i < 3; i++) {
             // Exact equality is intended: loading has to carry the object's floats over
             // unchanged, whatever the init calls stored in them.
             EXPECT_EQ(got.cosAtt[i], l.a[i]);
             EXPECT_EQ(got.distAtt[i], l.k[i]);
             EXPECT_EQ(got.pos[i], l.pos[i]);
             EXPECT_EQ(got.dir[i], l.dir[i]);
           }
         };
       }},
      {"texture-coordinate generators", [](Rng& r) -> Check {
         // Matrix ids go in steps of three rows: 0 to 60 for the first matrix and 64 to 121 for
         // the post matrix.
         const uint32_t c = r(8), matrix = 3 * r(21), post = 64 + 3 * r(20);
         const uint8_t normalize = static_cast<uint8_t>(r(2));
         const uint32_t kind = r(3);
         // Each of the three kinds has an equal chance: a matrix type (0 or 1), the colour-based
         // type, or one of eight bump types.
         const uint32_t type = kind == 0 ? r(2) : kind == 1 ? GX_TG_SRTG : GX_TG_BUMP0 + r(8);
         const uint32_t sources[] = {GX_TG_POS, GX_TG_NRM, GX_TG_BINRM, GX_TG_TANGENT, GX_TG_TEX0 + r(8), GX_TG_COLOR0, GX_TG_COLOR1};
         // The source has to suit the type: a colour for GX_TG_SRTG, an earlier generator's
         // coordinate for bump types, and one of the seven listed sources for the matrix types.
         // GX_TG_SRTG is tested first because its value also lies above GX_TG_BUMP0.
         const uint32_t source = type == GX_TG_SRTG ? GX_TG_COLOR0 + r(2) : type >= GX_TG_BUMP0 ? GX_TG_TEXCOORD0 + r(7) : sources[r(7)];
         GXSetTexCoordGen2(c, type, source, matrix, normalize, post);
         return [=] {
           const TexGen& g = st().texGens[c];
           EXPECT_EQ(g.type, type);
           EXPECT_EQ(g.matrix, matrix);
           EXPECT_EQ(g.postMatrix, post);
           EXPECT_EQ(g.normalize, normalize);
           if (type == GX_TG_SRTG) EXPECT_EQ(g.source, source);
           else if (type >= GX_TG_BUMP0) EXPECT_EQ(g.embossSource, source - GX_TG_TEXCOORD0);
           else if (source != GX_TG_COLOR1) EXPECT_EQ(g.source, source) << "colour 1 shares colour 0's row";
         };
       }},
      {"lines, points and texture offsets", [](Rng& r) -> Check {
         const uint8_t w = r.byte(), p = r.byte();
         const uint32_t lo = r(8), po = r(8), c = r(8);
         const uint8_t le = static_cast<uint8_t>(r(2)), pe = static_cast<uint8_t>(r(2));
         GXSetLineWidth(w, lo);
         GXSetPointSize(p, po);
         // The offset sizes set above are global, while these two enable flags belong to one
         // coordinate.
         GXEnableTexOffsets(c, le, pe);
         return [=] {
           EXPECT_EQ(st().lineWidth, w);
           EXPECT_EQ(st().pointSize, p);
           EXPECT_EQ(st().lineTexOffset, lo);
           EXPECT_EQ(st().pointTexOffset, po);
           EXPECT_EQ(st().texCoordScales[c].lineOffset, le);
           EXPECT_EQ(st().texCoordScales[c].pointOffset, pe);
         };
       }},
      {"manual coordinate scales", [](Rng& r) -> Check {
         const uint32_t c = r(8);
         const uint16_t s = static_cast<uint16_t>(1 + r(1024)), t = static_cast<uint16_t>(1 + r(1024));
         GXSetTexCoordScaleManually(c, 1, s, t);
         return [=] {
           // Scales are stored less one, so the drawn range of 1 to 1024 becomes 0 to 1023.
           EXPECT_EQ(st().texCoordScales[c].scaleS, s - 1);
           EXPECT_EQ(st().texCoordScales[c].scaleT, t - 1);
         };
       }},
      {"matrices and the current matrix", [](Rng& r) -> Check {
         float m[3][4];
         for (auto& row : m)
           for (float& v : row) v = r.real(-10, 10);
         const uint32_t pos = r(10), tex = r(10), post = r(20);
         // The same values go to four places, addressed by row number at three rows per matrix:
         // pos 4 is id 12, tex 2 is id 36 and post 5 is id 79. The state is indexed by matrix, so
         // the checks use the undivided draws.
         GXLoadPosMtxImm(m, 3 * pos);
         GXLoadNrmMtxImm(m, 3 * pos);
         GXLoadTexMtxImm(m, 30 + 3 * tex, r(2));
         GXLoadTexMtxImm(m, 64 + 3 * post, 0);
         GXSetCurrentMtx(3 * pos);
         return [=] {
           const PosNrmMatrix& p = st().posNrmMatrices[pos];
           for (int row = 0; row < 3; row++) {
             for (int col = 0; col < 4; col++) {
               EXPECT_EQ(p.pos[row][col], m[row][col]);
               EXPECT_EQ(st().postMatrices[post][row][col], m[row][col]);
               // The normal matrix takes only the left three columns of the 3x4 input.
               if (col < 3) EXPECT_EQ(p.nrm[row][col], m[row][col]);
               // The load type varies between 0 and 1, and a 2x4 load carries only two rows, so
               // the third row is not compared.
               if (row < 2) EXPECT_EQ(st().texMatrices[tex][row][col], m[row][col]);
             }
           }
           EXPECT_EQ(st().currentPnMtx, pos);
         };
       }},
      {"projection and viewport", [](Rng& r) -> Check {
         float m[4][4] = {};
         for (auto& row : m)
           for (float& v : row) v = r.real(-4, 4);
         const uint32_t type = r(2);
         const float l = r.real(0, 320), t = r.real(0, 240), w = r.real(16, 640), h = r.real(16, 480);
         GXSetProjection(m, type);
         GXSetViewport(l, t, w, h, 0, 1);
         return [=] {
           const auto& p = st().projMtx;
           EXPECT_EQ(p[0][0], m[0][0]);
           EXPECT_EQ(p[2][3], m[2][3]);
           // The projection type decides which column of the first row matters: the fourth for
           // type 1, the third for type 0.
           EXPECT_EQ(type == 1 ? p[0][3] : p[0][2], type == 1 ? m[0][3] : m[0][2]);
           // This corner follows from the type and not from the random value in m[3][3].
           EXPECT_EQ(p[3][3], type == 1 ? 1.0f : 0.0f);
           // The viewport is allowed a small rounding error, while the matrix entries above must
           // be equal.
           EXPECT_NEAR(st().viewport.left, l, 1e-3f);
           EXPECT_NEAR(st().viewport.top, t, 1e-3f);
           EXPECT_NEAR(st().viewport.width, w, 1e-3f);
           EXPECT_NEAR(st().viewport.height, h, 1e-3f);
         };
       }},
      {"vertex descriptor and formats", [](Rng& r) -> Check {
         // Clears the attribute enabled by the previous iteration, so the descriptor holds just
         // the one set below.
         GXClearVtxDesc();
         // type starts at 1 because 0 would mean that the attribute is absent.
         const uint32_t attr = GX_VA_POS + r(12), type = 1 + r(3), fmt = r(8);
         // Colours have six component formats and the other attributes five, so the range of ctype
         // depends on attr.
         const uint32_t cnt = r(2), ctype = attr == GX_VA_CLR0 || attr == GX_VA_CLR1 ? r(6) : r(5), frac = r(32);
         GXSetVtxDesc(attr, type);
         GXSetVtxAttrFmt(fmt, attr, cnt, ctype, static_cast<uint8_t>(frac));
         return [=] {
           EXPECT_EQ(st().vtxDesc[attr], type);
           const VtxAttrFmt& f = st().vtxFmts[fmt][attr];
           EXPECT_EQ(f.cnt, cnt);
           EXPECT_EQ(f.type, ctype);
           // Normals and colours have no fraction field in the vertex format, so frac is compared
           // only for positions and texture coordinates.
           if (attr != GX_VA_NRM && attr != GX_VA_CLR0 && attr != GX_VA_CLR1) EXPECT_EQ(f.frac, frac);
         };
       }},
      {"arrays", [base](Rng& r) -> Check {
         const uint32_t attr = GX_VA_POS + r(12);
         // Start and size are both below 1024, so the array ends within the first 2046 bytes of
         // the registered memory.
         const uint64_t data = base + r(1024);
         const uint32_t size = r(1024);
         const uint8_t stride = r.byte(), order = static_cast<uint8_t>(r(2));
         GXSetArray(attr, reinterpret_cast<const void*>(data), size, stride, order);
         return [=] {
           const VertexArray& a = st().arrays[attr];
           EXPECT_EQ(a.data, data);
           EXPECT_EQ(a.size, size);
           EXPECT_EQ(a.stride, stride);
           EXPECT_EQ(a.hostOrder, order);
         };
       }},
      {"texture and palette loads", [base](Rng& r) -> Check {
         GXTexObj t;
         const uint16_t w = static_cast<uint16_t>(1 + r(64)), h = static_cast<uint16_t>(1 + r(64));
         const uint32_t formats[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 14};
         const uint32_t fmt = formats[r(11)], map = r(8), name = r(20);
         // Wrap modes and the mipmap flag are drawn inside the call, in unspecified order; the
         // check therefore takes its expectations from the texture object.
         GXInitTexObj(&t, reinterpret_cast<const void*>(base), w, h, fmt, r(3), r(3), static_cast<uint8_t>(r(2)));
         GXLoadTexObj(&t, map);
         GXTlutObj tl;
         const uint16_t entries = static_cast<uint16_t>(1 + r(256));
         // The palette may overlap the texture's bytes. Only addresses and descriptions are
         // compared, so the contents do not matter.
         GXInitTlutObj(&tl, reinterpret_cast<const void*>(base + 2048), r(3), entries);
         GXLoadTlut(&tl, name);
         // The closure copies both objects after they were loaded, so ids and modes are compared
         // with the objects as the load calls left them.
         return [=] {
           const TexMapSlot& m = st().texMaps[map];
           EXPECT_EQ(m.data, base);
           EXPECT_EQ(m.width, w);
           EXPECT_EQ(m.height, h);
           EXPECT_EQ(m.format, fmt);
           EXPECT_EQ(m.id, t.id);
           // Only the lowest flag bit and the low 24 bits of mode0 are compared; the row says
           // nothing about the other bits.
           EXPECT_EQ(m.flags & 1, t.flags & 1);
           EXPECT_EQ(m.mode0 & 0xFFFFFF, t.mode0 & 0xFFFFFF);
           const easel::gfx::TlutSlot& p = st().tluts[name];
           EXPECT_EQ(p.data, base + 2048);
           EXPECT_EQ(p.entryCount, entries);
           EXPECT_EQ(p.id, tl.id);
           EXPECT_EQ(p.format, tl.format);
         };
       }},
      {"copy setters", [](Rng& r) -> Check {
         const GXColor c = r.color();
         const uint32_t z = r(1u << 24);
         uint8_t filter[7];
         for (uint8_t& k : filter) k = static_cast<uint8_t>(r(64));
         // Sizes can be 0, and a zero height must read back as 0 like any other value.
         const uint16_t sl = static_cast<uint16_t>(r(640)), stp = static_cast<uint16_t>(r(480)),
                        sw = static_cast<uint16_t>(r(640)), sh = static_cast<uint16_t>(r(480));
         const uint16_t dw = static_cast<uint16_t>(r(640)), dh = static_cast<uint16_t>(r(480));
         const uint32_t dfmt = r(16);
         GXSetCopyClear(c, z);
         // The sample pattern is null while the first argument is 0; the seven filter weights stay
         // below 64.
         GXSetCopyFilter(0, nullptr, 1, filter);
         GXSetTexCopySrc(sl, stp, sw, sh);
         GXSetTexCopyDst(dw, dh, dfmt, 0);
         return [=] {
           expect_rgba(st().clearColor, c);
           EXPECT_EQ(st().clearDepth, z);
           EXPECT_EQ(std::vector<uint8_t>(st().copyVFilter, st().copyVFilter + 7), std::vector<uint8_t>(filter, filter + 7));
           EXPECT_EQ(st().copySource.left, sl);
           EXPECT_EQ(st().copySource.height, sh);
           EXPECT_EQ(st().copyDestWidth, dw);
           EXPECT_EQ(st().copyDestHeight, dh);
           EXPECT_EQ(st().copyDestFormat, dfmt);
         };
       }},
  };
}

TEST(SetterProperty, RandomArgumentsReachTheState) {
  std::vector<uint8_t> memory(65536); // room for the largest texture drawn (64x64 RGBA8)
  gxapi::zero_api_state();
  gxtest::reset_gx();
  // The range is registered before any row runs, since the array and texture rows put addresses
  // inside memory into the stream.
  register_host_range(memory.data(), memory.size());
  // GXInit has to go through the processor as well: the next processed() starts with an empty
  // FIFO, so defaults that were only written would be lost and the shadow state would disagree
  // with g_gxState.
  gxapi::processed([] { GXInit(nullptr, 0); });
  Rng rng;
  for (const Row& row : rows(memory)) {
    // Nothing is reset between iterations, so a setter must also replace the values left by the
    // previous draw, for example by clearing a flag that was on.
    for (int i = 0; i < 150; i++) {
      SCOPED_TRACE(::testing::Message() << row.name << " #" << i);
      Check check;
      // The setter runs inside the frame, but its check is kept for after the drain, when the
      // written commands have become state.
      gxapi::processed([&] { check = row.run(rng); });
      check();
      // Stops at the first failing iteration, so one broken setter does not repeat its message up
      // to 150 times.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Matching state is not enough: the processor must also have got through the whole stream
  // without counting an error.
  EXPECT_EQ(stream_error_count(), 0u);
  clear_host_ranges();
}

} // namespace
