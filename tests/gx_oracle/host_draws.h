// Test support: host GX API set-ups and draws shared by the streams that the emulator's player and our
// own GPU path both draw, in 640x480 pixel coordinates.
#pragma once

#include "easel/gx/api/gx_api.h"
#include "easel/gx/fifo.h"
#include "easel/gx/gx_enums.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace gxoracle {

/// GXInit and a 2D set-up: an orthographic projection of 640x480 pixels, identity position matrix, no
/// culling, no depth test.
inline void setup_2d() {
  using namespace easel::gx;
  GXInit(nullptr, 0);
  const float ortho[4][4] = {{2.0f / 640, 0, 0, -1}, {0, -2.0f / 480, 0, 1}, {0, 0, -1, -1}, {0, 0, 0, 1}};
  GXSetProjection(ortho, 1);
  const float identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  GXLoadPosMtxImm(identity, 0);
  GXSetCurrentMtx(0);
  GXSetCullMode(GX_CULL_NONE);
  GXSetZMode(0, GX_ALWAYS, 0);
}

/// Position and colour per vertex, the rasterised colour passed through one TEV stage.
inline void color_format() {
  using namespace easel::gx;
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
  GXSetNumChans(1);
  GXSetChanCtrl(GX_COLOR0A0, 0, 0, 1, 0, 0, GX_AF_NONE);
  GXSetNumTexGens(0);
  GXSetNumTevStages(1);
  GXSetTevOrder(0, 0xFF, 0xFF, GX_COLOR0A0);
  GXSetTevOp(0, 4); // pass the rasterised colour
}

/// color_format() and a triangle with a red corner at (320,60), a green one at (580,420) and a blue one
/// at (60,420).
inline void rgb_triangle() {
  using namespace easel::gx;
  color_format();
  GXBegin(GX_TRIANGLES, 0, 3);
  GXPosition3f32(320, 60, -0.5f);
  GXColor4u8(255, 0, 0, 255);
  GXPosition3f32(580, 420, -0.5f);
  GXColor4u8(0, 255, 0, 255);
  GXPosition3f32(60, 420, -0.5f);
  GXColor4u8(0, 0, 255, 255);
  GXEnd();
}

/// Position and one texture coordinate per vertex; stage 0 shows texture map 0 as it is.
inline void texture_format() {
  using namespace easel::gx;
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(0, GX_VA_TEX0, GX_TEX_ST, GX_F32, 0);
  GXSetNumChans(0);
  GXSetNumTexGens(1);
  GXSetTexCoordGen2(0, GX_TG_MTX2x4, GX_TG_TEX0, GX_IDENTITY, 0, GX_PTIDENTITY);
  GXSetNumTevStages(1);
  GXSetTevOrder(0, 0, 0, GX_COLOR_NULL);
  GXSetTevOp(0, 3); // replace: the texel
}

/// A quad covering the whole texture once (texture_format's vertices).
inline void textured_quad(float x0, float y0, float x1, float y1) {
  using namespace easel::gx;
  GXBegin(GX_QUADS, 0, 4);
  const float xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
  const float ss[4] = {0, 1, 1, 0}, ts[4] = {0, 0, 1, 1};
  for (int i = 0; i < 4; ++i) {
    GXPosition3f32(xs[i], ys[i], -0.5f);
    GXTexCoord2f32(ss[i], ts[i]);
  }
  GXEnd();
}

/// A 4x4 I8 texture (one 8x4 tile of `texels`), clamped and sampled nearest, shown on a quad from
/// (100,100) to (540,380).
inline void i8_texture_quad(const uint8_t (&texels)[32]) {
  using namespace easel::gx;
  texture_format();
  GXTexObj tex;
  GXInitTexObj(&tex, texels, 4, 4, 1, 0, 0, 0); // I8, clamped
  GXInitTexObjLOD(&tex, 0, 0, 0, 0, 0, 0, 0, 0); // nearest
  GXLoadTexObj(&tex, 0);
  textured_quad(100, 100, 540, 380);
}

/// Records what setup_2d() and then `draw` write into the FIFO (which must be set up).
inline std::vector<uint8_t> record_2d(const std::function<void()>& draw, size_t capacity = 1 << 20) {
  using namespace easel::gx;
  std::vector<uint8_t> buffer(capacity);
  fifo::begin_record(buffer.data(), static_cast<uint32_t>(buffer.size()));
  setup_2d();
  draw();
  buffer.resize(fifo::end_record());
  return buffer;
}

} // namespace gxoracle
