// GXInit: the host API's shadow state reset, a few raw loads and the default setters in their fixed
// order, with display-dependent values from a built-in 640x480 render mode.
#include "easel/gx/api/api_state.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/writer.h"

#include <cstring>

namespace easel::gx {
namespace {

// Brings the host API to a known starting state. GXInit binds one file-level FIFO object to the
// caller's buffer, rebuilds the shadow words in g_apiState, then runs the public setters with
// default arguments. The reset must come before the setters, because setters such as
// GXSetBlendMode change fields inside a shadow word and load the whole word, register number
// included. The returned pointer refers to that same static object on each call.
GXFifoObj g_fifo_object;

struct RenderMode {
  uint16_t fb_width = 640;
  uint16_t efb_height = 480;
  uint16_t xfb_height = 480;
  uint16_t vi_height = 480;
  uint8_t field_rendering = 0;
  uint8_t aa = 0;
  uint8_t sample_pattern[12][2] = {{6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6},
                                   {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}};
  uint8_t vfilter[7] = {8, 8, 10, 12, 10, 8, 8};
};
constexpr RenderMode kMode{};

constexpr float kIdentity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};

// Touches only g_apiState and loads nothing. Most words set here carry their register number in
// the top byte and zero in the fields, so a word missing its number would later be loaded to the
// wrong register.
void reset_shadow_words() {
  GXApiState& a = g_apiState;
  std::memset(&a, 0, sizeof a);
  a.saveStateInDisplayList = 1;
  a.generationMode = 0;
  a.texMapMask = 0x0F0000FF; // register 0x0F, all eight maps
  a.linePointSize = 0x22000000;
  for (uint32_t s = 0; s < 16; s++) {
    // Colour and alpha registers alternate: stage 5 gets 0xCA and 0xCB. Order and konst words are
    // shared by two stages, so stages 4 and 5 both write entry 2, with the same 0x2A and 0xF8 each
    // time.
    a.tevColorEnv[s] = (0xC0 + 2 * s) << 24;
    a.tevAlphaEnv[s] = (0xC1 + 2 * s) << 24;
    a.tevOrder[s / 2] = (0x28 + s / 2) << 24;
    a.tevKonstSel[s / 2] = (a.tevKonstSel[s / 2] & 0xFFFFFF) | (0xF6 + s / 2) << 24;
    a.stageTexMap[s] = 0xFF;
  }
  a.indirectOrder = 0x27000000;
  for (uint32_t n = 0; n < 8; n++) {
    a.texCoordScaleS[n] = (0x30 + 2 * n) << 24;
    a.texCoordScaleT[n] = (0x31 + 2 * n) << 24;
  }
  a.scissorTopLeft = 0x20000000;
  a.scissorBottomRight = 0x21000000;
  a.blendControl = 0x41000000;
  a.constantAlpha = 0x42000000;
  a.depthControl = 0x40000000;
  a.pixelControl = 0x43000000;
  a.indTexScale[0] = 0x25000000;
  a.indTexScale[1] = 0x26000000;
  a.copyControl &= ~(3u << 7);
  a.dirtyGroups = 0;
  a.dirtyVtxFmts = 0;
}

} // namespace
} // namespace easel::gx

using namespace easel::gx;

extern "C" {

GXFifoObj* GXInit(void* base, uint32_t size) {
  GXApiState& a = g_apiState;
  GXInitFifoBase(&g_fifo_object, base, size);
  GXSetCPUFifo(&g_fifo_object);
  GXSetGPFifo(&g_fifo_object);
  reset_shadow_words();
  for (uint32_t f = 0; f < 8; f++) {
    // These top bits lie outside the fields GXGetVtxAttrFmt decodes, so setting them does not
    // alter a reported format. Only the B word is loaded here.
    a.vtxFmtA[f] |= 1u << 30;
    a.vtxFmtB[f] |= 1u << 31;
    write_cp_load(static_cast<uint8_t>(0x80 + f), a.vtxFmtB[f]);
  }
  write_xf_load(0x1000, 0x3F);
  write_xf_load(0x1012, 1);
  write_bp_load(0x5800000F);

  const GXColor grey = {64, 64, 64, 255};
  GXSetCopyClear(grey, 0xFFFFFF);
  // Each coordinate passes its own texture input through GX_IDENTITY and GX_PTIDENTITY. Both slots
  // receive kIdentity further down.
  for (uint32_t c = 0; c < 8; c++) GXSetTexCoordGen2(c, GX_TG_MTX2x4, GX_TG_TEX0 + c, GX_IDENTITY, 0, GX_PTIDENTITY);
  GXSetNumTexGens(1);
  GXClearVtxDesc();
  GXInvalidateVtxCache();
  GXSetLineWidth(6, 0);
  GXSetPointSize(6, 0);
  for (uint32_t c = 0; c < 8; c++) GXEnableTexOffsets(c, 0, 0);
  GXLoadPosMtxImm(kIdentity, 0);
  GXLoadNrmMtxImm(kIdentity, 0);
  GXSetCurrentMtx(0);
  GXLoadTexMtxImm(kIdentity, GX_IDENTITY, 0);
  GXLoadTexMtxImm(kIdentity, GX_PTIDENTITY, 0);
  GXSetViewport(0, 0, kMode.fb_width, kMode.xfb_height, 0, 1);
  GXSetCoPlanar(0);
  GXSetCullMode(GX_CULL_BACK);
  GXSetClipMode(0);
  GXSetScissor(0, 0, kMode.fb_width, kMode.efb_height);
  GXSetNumChans(0);
  const GXColor black = {0, 0, 0, 0}, white = {255, 255, 255, 255};
  for (uint32_t channel : {GX_COLOR0A0, GX_COLOR1A1}) {
    // Lighting is off and the material source is 1, which GXSetChanCtrl packs as 0x401. The pair
    // ids make each call reach a colour channel and its alpha.
    GXSetChanCtrl(channel, 0, 0, 1, 0, 0, GX_AF_NONE);
    GXSetChanAmbColor(channel, black);
    GXSetChanMatColor(channel, white);
  }
  GXInvalidateTexAll();
  for (uint32_t s = 0; s < 8; s++) GXSetTevOrder(s, s, s, GX_COLOR0A0);
  for (uint32_t s = 8; s < 16; s++) GXSetTevOrder(s, 0xFF, 0xFF, GX_COLOR_NULL);
  GXSetNumTevStages(1);
  GXSetTevOp(0, 3); // GX_REPLACE
  GXSetAlphaCompare(GX_ALWAYS, 0, 0, GX_ALWAYS, 0);
  GXSetZTexture(0, 0x11, 0);
  for (uint32_t s = 0; s < 16; s++) {
    GXSetTevKColorSel(s, 6); // GX_TEV_KCSEL_1_4
    GXSetTevKAlphaSel(s, 0); // GX_TEV_KASEL_1
    GXSetTevSwapMode(s, 0, 0);
  }
  // Table 0 keeps the channel order; tables 1, 2 and 3 copy red, green or blue into all three
  // colour outputs and leave alpha in place.
  GXSetTevSwapModeTable(0, 0, 1, 2, 3);
  GXSetTevSwapModeTable(1, 0, 0, 0, 3);
  GXSetTevSwapModeTable(2, 1, 1, 1, 3);
  GXSetTevSwapModeTable(3, 2, 2, 2, 3);
  for (uint32_t s = 0; s < 16; s++) GXSetTevDirect(s);
  GXSetNumIndStages(0);
  for (uint32_t i = 0; i < 4; i++) GXSetIndTexCoordScale(i, 0, 0);
  GXSetFog(0, 0.0f, 1.0f, 0.1f, 1.0f, black);
  GXSetFogRangeAdj(0, 0, nullptr);
  // This call and the colour, alpha and dither setters below edit one shared word. Together they
  // cover its low 16 bits, which end as 0x04BC: factors 4 and 5, with bits 2, 3 and 4 set.
  GXSetBlendMode(GX_BM_NONE, GX_BL_SRCALPHA, GX_BL_INVSRCALPHA, 0);
  GXSetColorUpdate(1);
  GXSetAlphaUpdate(1);
  GXSetZMode(1, GX_LEQUAL, 1);
  GXSetZCompLoc(1);
  GXSetDither(1);
  GXSetDstAlpha(0, 0);
  // GXSetPixelFmt loads the pixel control word only if it changes. GXSetZCompLoc has already
  // loaded that word above, so the register is current either way.
  GXSetPixelFmt(GX_PF_RGB8_Z24, 0);
  GXSetFieldMask(1, 1);
  // 480 is not 2 * 480, so the half aspect flag is 0.
  GXSetFieldMode(kMode.field_rendering != 0, kMode.vi_height == 2 * kMode.xfb_height);
  GXSetDispCopySrc(0, 0, kMode.fb_width, kMode.efb_height);
  GXSetDispCopyDst(kMode.fb_width, kMode.efb_height);
  GXSetDispCopyYScale(static_cast<float>(kMode.xfb_height) / static_cast<float>(kMode.efb_height));
  GXSetCopyFilter(kMode.aa != 0, kMode.sample_pattern, 1, kMode.vfilter);
  GXSetDispCopyGamma(0);
  return &g_fifo_object;
}

} // extern "C"
