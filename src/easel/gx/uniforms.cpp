// The uniform block of a GX draw: the members its shader declares, in order, from the GX state.
#include "easel/gx/uniforms.h"

#include "easel/gx/backend.h"
#include "easel/gx/viewport.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace easel::gx {

namespace {

struct Writer {
  std::vector<uint8_t>& out;
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
  void f32(float v) { bytes(&v, 4); }
  void u32(uint32_t v) { bytes(&v, 4); }
  void vec4(float x, float y, float z, float w) {
    f32(x);
    f32(y);
    f32(z);
    f32(w);
  }
};

float line_offset(uint32_t v) {
  static constexpr float kOffsets[6] = {0.0f, 1.0f / 16, 1.0f / 8, 1.0f / 4, 1.0f / 2, 1.0f};
  return v >= 1 && v <= 5 ? kOffsets[v] : 0.0f;
}

// Width, height and LOD bias of the texture bound to one map.
void texture_size_bias(Writer& w, const GXState& s, uint32_t map) {
  const BoundTexture& bound = s.boundTextures[map];
  const TexMapSlot& slot = bound.map;
  uint32_t width = slot.width, height = slot.height;
  if (width == 0) width = slot.image0 == 0xFFFFFFFF ? 0 : (slot.image0 & 0x3FF) + 1;
  if (height == 0) height = slot.image0 == 0xFFFFFFFF ? 0 : ((slot.image0 >> 10) & 0x3FF) + 1;
  float bias = static_cast<float>(static_cast<int8_t>((slot.mode0 >> 9) & 0xFF)) * 0.03125f;
  uint32_t tex_width = 0;
  if (bound.texture && backend().custom_mip_width(*bound.texture, tex_width)) {
    // Mipmaps that are not reductions of the base level are chosen for the console's resolution: keep
    // choosing them as if the frame were that size.
    const float sx = s.effectiveViewport.width / std::max(1.0f, s.viewport.width);
    const float sy = s.effectiveViewport.height / std::max(1.0f, s.viewport.height);
    const float r = static_cast<float>(tex_width) / static_cast<float>(std::max(1u, width));
    bias += std::log2(std::min(sx, sy) / std::max(0.001f, r));
  }
  w.vec4(static_cast<float>(width), static_cast<float>(height), bias, 0.0f);
}

} // namespace

void viewport_clip_fix(const Viewport& v, uint32_t target_width, uint32_t target_height, float fix[6]) {
  fix[0] = fix[2] = fix[4] = 1.0f;
  fix[1] = fix[3] = fix[5] = 0.0f;
  const bool sized = target_width != 0 && target_height != 0;
  const TargetViewport t = clamp_viewport(v, sized ? static_cast<float>(target_width) : 0.0f,
                                          sized ? static_cast<float>(target_height) : 0.0f);
  if (sized) {
    const float x0 = t.x, y0 = t.y, w = t.width, h = t.height;
    if (w > 0 && v.width > 0 && (x0 != v.left || w != v.width)) {
      fix[0] = v.width / w;
      fix[1] = (2.0f * (v.left - x0) + v.width - w) / w;
    }
    if (h > 0 && v.height > 0 && (y0 != v.top || h != v.height)) {
      // Clip-space y points up, pixel rows down.
      fix[2] = v.height / h;
      fix[3] = (h - v.height - 2.0f * (v.top - y0)) / h;
    }
  }
  // Depth (reversed clip space, 0..w): the unclamped range a..b is what the draw's depths should span; the
  // clamped one is what WebGPU maps 0..w onto. Depths beyond 0..1 fall outside and are clipped.
  const float a = 1.0f - v.zfar, b = 1.0f - v.znear, range = t.max_depth - t.min_depth;
  if (std::isfinite(a) && std::isfinite(b) && range > 0 && (t.min_depth != a || t.max_depth != b)) {
    fix[4] = (b - a) / range;
    fix[5] = (a - t.min_depth) / range;
  }
}

void write_uniform_block(std::vector<uint8_t>& out, const ShaderUsage& u, const GXState& s) {
  out.clear();
  if (out.capacity() < u.uniformSize) out.reserve(std::max<size_t>(u.uniformSize, 2 * out.capacity()));
  Writer w{out};
  const uint32_t kind = (u.flags >> kUsageLineKindShift) & 3;

  // Viewports.
  w.f32(s.effectiveViewport.width);
  w.f32(s.effectiveViewport.height);
  w.f32(s.viewport.width);
  w.f32(s.viewport.height);
  w.vec4(s.viewport.left, s.viewport.top, 0.0f, 0.0f);

  // Line and point parameters (sizes in sixths of a pixel), wireframe colour.
  if (kind != 0) {
    uint32_t mask = 0;
    if (kind == 3) {
      w.f32(s.pointSize / 6.0f);
      w.f32(1.0f);
      w.f32(line_offset(s.pointTexOffset));
      for (uint32_t k = 0; k < 8; k++) mask |= (s.texCoordScales[k].pointOffset & 1u) << k;
    } else {
      w.f32(s.lineWidth / 6.0f);
      w.f32(s.lineHalfAspect ? 0.5f : 1.0f);
      w.f32(line_offset(s.lineTexOffset));
      for (uint32_t k = 0; k < 8; k++) mask |= (s.texCoordScales[k].lineOffset & 1u) << k;
    }
    w.u32(mask);
  }
  if (u.flags & kUsageWireframe) {
    const uint32_t c = s.wireframeColor;
    w.vec4((c >> 24) / 255.0f, ((c >> 16) & 0xFF) / 255.0f, ((c >> 8) & 0xFF) / 255.0f, (c & 0xFF) / 255.0f);
  }

  // Projection (depth reversed: row 2 negated), position and texture matrices, normal matrices. A
  // viewport reaching outside the render target or depths 0..1 is clamped when the pass is encoded; the
  // projection then maps onto the clamped rectangle and range so that the picture and its depths stay where
  // the viewport puts them.
  float fix[6]; // x, y and z: scale and offset in clip space
  const RenderSizes sizes = backend().render_sizes();
  viewport_clip_fix(s.effectiveViewport, sizes.target_width, sizes.target_height, fix);
  for (uint32_t r = 0; r < 4; r++) {
    for (uint32_t c = 0; c < 4; c++) {
      float v = r == 2 ? -s.projMtx[r][c] : s.projMtx[r][c];
      if (r < 3 && (fix[2 * r] != 1.0f || fix[2 * r + 1] != 0.0f)) v = fix[2 * r] * v + fix[2 * r + 1] * s.projMtx[3][c];
      w.f32(v);
    }
  }
  for (const PosNrmMatrix& m : s.posNrmMatrices) w.bytes(m.pos, sizeof m.pos);
  w.bytes(s.texMatrices, sizeof s.texMatrices);
  for (const PosNrmMatrix& m : s.posNrmMatrices) w.bytes(m.nrm, sizeof m.nrm);

  // TEV registers whose value on entry is read.
  for (uint32_t r = 0; r < 4; r++) {
    if (u.loadedTevRegs & (1u << r)) w.bytes(s.tevRegs[r], 16);
  }

  // Lights and the light masks of COLOR0, COLOR1, ALPHA0, ALPHA1.
  if (u.flags & kUsageLighting) {
    static_assert(sizeof s.lights == 640);
    w.bytes(s.lights, sizeof s.lights);
    for (const ChannelColors& c : s.chanColors) w.u32(c.lightMask);
  }

  // Register colours of the used channels.
  for (uint32_t ch = 0; ch < 2; ch++) {
    if ((u.usedChannels & (1u << ch)) == 0) continue;
    for (uint32_t e : {ch, ch + 2}) {
      const ColorChannelConfig& ctrl = s.chanCtrl[e];
      if (ctrl.lightingEnabled == 1 && ctrl.ambSrc == 0) w.bytes(s.chanColors[e].ambColor, 16);
      if (ctrl.matSrc == 0) w.bytes(s.chanColors[e].matColor, 16);
    }
  }

  // Konstant colours, post-transform matrices.
  for (uint32_t k = 0; k < 4; k++) {
    if (u.usedKColors & (1u << k)) w.bytes(s.kColors[k], 16);
  }
  if (u.usedPostMatrices != 0) w.bytes(s.postMatrices, sizeof s.postMatrices);

  // Fog. The range factors go in pairs with the two halves swapped, as the console stores them.
  if (u.flags & kUsageFog) {
    w.bytes(s.fogColor, 16);
    w.f32(s.fogA);
    w.f32(s.fogB);
    w.u32(s.fogC);
    w.f32(2.0f * (s.fogRangeCenter - s.viewport.left) / std::max(1.0f, s.viewport.width) - 1.0f +
          2.0f * s.effectiveViewport.left / std::max(1.0f, s.effectiveViewport.width));
    for (uint32_t i = 0; i < 10; i += 2) {
      w.f32(s.fogRangeK[i + 1] / 64.0f);
      w.f32(s.fogRangeK[i] / 64.0f);
    }
    w.f32(0.0f);
    w.f32(0.0f);
  }

  // Texture-coordinate scales.
  for (const TexCoordScale& t : s.texCoordScales) w.vec4(t.scaleS + 1.0f, t.scaleT + 1.0f, 0.0f, 0.0f);

  // Indirect matrices: column 0 holds matrix columns 0 and 1, column 1 matrix column 2 and the scale.
  if (u.usedIndMatrices != 0) {
    for (const IndMtx& m : s.indMtx) {
      w.vec4(m.mtx[0][0], m.mtx[0][1], m.mtx[1][0], m.mtx[1][1]);
      w.vec4(m.mtx[2][0], m.mtx[2][1], std::ldexp(1.0f, m.scaleExp), 0.0f);
    }
  }

  // Texture sizes and biases, Z-texture bias, enhanced lighting.
  for (uint32_t j = 0; j < 8; j++) {
    if (u.sampledTextures & (1u << j)) texture_size_bias(w, s, j);
  }
  if (u.flags & kUsageZTexture) {
    w.u32(s.zTexBias & 0xFFFFFF);
    w.u32(0);
    w.u32(0);
    w.u32(0);
  }
  if (u.flags & kUsageEnhanced) {
    uint8_t block[80];
    backend().enhanced_uniforms(block);
    w.bytes(block, sizeof block);
  }
}

uint64_t build_uniforms(const ShaderUsage& usage) {
  // One staging buffer for every build: it only grows, so after the first frames nothing allocates.
  static std::vector<uint8_t> staging;
  write_uniform_block(staging, usage, g_gxState);
  const StorageRange r = backend().push_uniform(staging.data(), static_cast<uint32_t>(staging.size()));
  if (r.size == 0) return 0;
  return (uint64_t{r.size} << 32) | r.offset;
}

} // namespace easel::gx
