// Per-pixel enhanced lighting drawn on the software Vulkan driver against a CPU reference of its formulas:
// a quad facing the camera lit per pixel by one GX spot light and by extra point lights (coloured,
// specular, fire-coloured, and one exactly its radius away that adds nothing).
//
// Tolerance: two units of 255 per channel. Both sides evaluate the same float formulas per pixel; the GPU
// interpolates the view-space position across the quad and rounds once into the 8-bit target.
#include "config_corpus.h"
#include "gx_gpu.h"

#include "easel/device/gpu.h"
#include "easel/enhanced/enhanced.h"
#include "easel/enhanced/renderer_state.h"
#include "easel/gx/backend.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/shader/shader_gen.h"
#include "easel/gx/shader_usage.h"
#include "easel/gx/state.h"
#include "easel/gx/uniforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

using namespace easel::gx;
namespace enh = easel::gfx::enhanced;

namespace {

using Vec = std::array<float, 3>;

Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec scale(const Vec& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Vec normalize(const Vec& a) { return scale(a, 1.0f / std::sqrt(dot(a, a))); }

// The extra lights' colour at p with normal n, as the shader prelude computes it for a non-ghost,
// non-character surface without shadows or room boxes.
Vec extra_lights(const std::vector<enh::EnhancedLight>& lights, const Vec& p, const Vec& n, float scale_all) {
  Vec sum{0, 0, 0};
  const Vec v = normalize(scale(p, -1));
  for (const enh::EnhancedLight& l : lights) {
    const Vec d = sub({l.position[0], l.position[1], l.position[2]}, p);
    const float r = std::max(l.radius, 1.0f);
    const float d2 = dot(d, d);
    if (d2 >= r * r) continue;
    const Vec ld = scale(d, 1.0f / std::sqrt(std::max(d2, 1e-6f)));
    const float x2 = d2 / (r * r);
    const float fall = (1 - x2) * (1 - x2) / (1 + 8 * x2);
    const float ndl = std::max(dot(n, ld), 0.0f);
    Vec col = scale({l.color[0], l.color[1], l.color[2]}, l.intensity);
    if (l.flags & enh::kLightFire) {
      const float x = std::sqrt(x2);
      col[1] *= 1.2f + (0.62f - 1.2f) * x;
      col[2] *= 1.5f + (0.35f - 1.5f) * x;
    }
    for (int i = 0; i < 3; ++i) sum[i] += col[i] * ndl * fall;
    if (l.flags & enh::kLightSpecular) {
      const float s = 0.35f * std::pow(std::max(dot(n, normalize({ld[0] + v[0], ld[1] + v[1], ld[2] + v[2]})), 0.0f), 24.0f);
      for (int i = 0; i < 3; ++i) sum[i] += col[i] * fall * s;
    }
  }
  return scale(sum, scale_all);
}

enh::EnhancedLight point(Vec at, Vec colour, float radius, float intensity, uint32_t flags) {
  enh::EnhancedLight l{};
  std::memcpy(l.position, at.data(), sizeof l.position);
  std::memcpy(l.color, colour.data(), sizeof l.color);
  l.radius = radius;
  l.intensity = intensity;
  l.flags = flags;
  return l;
}

void put_f32_be(std::vector<uint8_t>& out, float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(u >> s));
}

// Takes the light records the uniform builder uploads, as the frame's storage buffer would.
class CaptureBackend : public GxBackend {
public:
  StorageRange push_storage(const void* data, uint32_t size) override {
    const uint32_t offset = static_cast<uint32_t>((storage.size() + 255) & ~size_t{255});
    storage.resize(offset);
    storage.insert(storage.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return {offset, size};
  }
  void enhanced_uniforms(uint8_t out[80]) override { enh::shader_uniforms(out); }
  std::vector<uint8_t> storage;
};

TEST(PerPixelLighting, LitQuadMatchesTheCpuReference) {
  if (gxgpu::device() == nullptr) GTEST_SKIP() << "no WebGPU device";
  constexpr uint32_t W = 64, H = 64;
  constexpr float kPlane = -100.0f;

  // The renderer: per-pixel lighting and extra lights, nothing else.
  enh::EnhancedParams p;
  p.enabled = true;
  p.per_pixel_lighting = true;
  p.extra_lights = true;
  p.extra_light_intensity = 1.0f;
  p.extra_light_saturation = 1.0f;
  p.shadow_darkness = 1.0f;
  enh::set_params(&p);
  enh::sync_params();
  const std::vector<enh::EnhancedLight> lights = {
      point({-40, 30, -80}, {1.0f, 0.2f, 0.1f}, 90, 1.2f, 0),
      point({50, -20, -90}, {0.1f, 0.8f, 0.3f}, 60, 1.0f, enh::kLightSpecular),
      point({0, -60, -70}, {0.9f, 0.6f, 0.2f}, 70, 0.8f, enh::kLightFire),
      // Exactly its radius above the plane: no pixel lies inside its reach.
      point({30, 40, kPlane + 45}, {1, 1, 1}, 45, 5.0f, 0),
  };
  enh::set_lights(lights.data(), static_cast<uint32_t>(lights.size()));

  // A perspective camera (90 degrees, near 1, far 1000) at the origin looking down -z.
  gxcorpus::reset_gx_state();
  GXState& s = g_gxState;
  s.viewport = {0, 0, float(W), float(H), 0, 1};
  s.effectiveViewport = s.viewport;
  std::memset(s.projMtx, 0, sizeof s.projMtx);
  s.projMtx[0][0] = 1;
  s.projMtx[1][1] = 1;
  s.projMtx[2][2] = -1.0f / 999.0f;
  s.projMtx[2][3] = -1000.0f / 999.0f;
  s.projMtx[3][2] = -1;
  s.projType = 0;
  // COLOR0: white material, a little ambient, clamped diffuse, spot attenuation, light 0.
  const ColorChannelConfig colour{0, 0, 2, GX_AF_SPOT, 1}, alpha{0, 0, 0, GX_AF_NONE, 0};
  s.chanCtrl[0] = colour;
  s.chanCtrl[2] = alpha;
  const Vec ambient{0.05f, 0.06f, 0.07f};
  for (int i = 0; i < 3; i++) {
    s.chanColors[0].matColor[i] = 1.0f;
    s.chanColors[0].ambColor[i] = ambient[i];
  }
  s.chanColors[0].lightMask = 1;
  s.chanColors[2].matColor[3] = 1.0f;
  Light& spot = s.lights[0];
  std::memset(&spot, 0, sizeof spot);
  const Vec spot_pos{10, 5, -50}, spot_dir{0, 0, 1}, spot_colour{0.6f, 0.5f, 0.4f};
  const float cos_att[3] = {-4, 5, 0}, dist_att[3] = {0.5f, 0.005f, 0};
  for (int i = 0; i < 3; i++) {
    spot.pos[i] = spot_pos[i];
    spot.dir[i] = spot_dir[i];
    spot.color[i] = spot_colour[i];
    spot.cosAtt[i] = cos_att[i];
    spot.distAtt[i] = dist_att[i];
  }
  spot.color[3] = 1;

  // Position, normal and a texture coordinate; one stage: white texture times COLOR0 (textured and lit:
  // the enhanced variant).
  ShaderConfig c;
  c.attrs[GX_VA_POS] = {1, 3, 4, 0, 0, 0, 0, 0};
  c.attrs[GX_VA_NRM] = {1, 3, 4, 12, 0, 0, 0, 0};
  c.attrs[GX_VA_TEX0] = {1, 2, 4, 24, 0, 0, 0, 0};
  c.vertexSize = 32;
  c.texGens[0] = {GX_TG_MTX2x4, GX_TG_TEX0, GX_IDENTITY, GX_PTIDENTITY, 0, 0};
  c.numTevStages = 1;
  TevStage& t = c.tevStages[0];
  const uint32_t colour_in[4] = {15, 8, 10, 15}, alpha_in[4] = {7, 7, 7, 5};
  for (int i = 0; i < 4; i++) {
    t.colorIn[i] = colour_in[i];
    t.alphaIn[i] = alpha_in[i];
  }
  t.colorOp = t.alphaOp = {0, 0, 0, 0, 1};
  t.texCoord = 0;
  t.texMap = 0;
  t.channel = GX_COLOR0A0;
  c.channels[0] = colour;
  c.channels[2] = alpha;
  c.enhancedVariant = 1;
  EXPECT_EQ(enh::shader_variant(c, 1, false, false), 1) << "a lit, textured draw of the main view";

  // The quad in its model space, placed facing the camera 100 units ahead by matrix slot 0 (its normal
  // turned by the normal matrix): once as it stands, once a quarter turn about y from the plane x = 0
  // whose normal is +x. The reference lights the placed quad.
  struct Case {
    const char* name;
    float pos[3][4], nrm[3][3];
    // A view-space corner (x, y) in model space, and the model-space normal.
    std::array<float, 3> (*corner)(float x, float y);
    std::array<float, 3> normal;
  };
  const Case cases[] = {
      {"as it stands",
       {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}},
       {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
       [](float x, float y) { return std::array<float, 3>{x, y, kPlane}; },
       {0, 0, 1}},
      {"turned by its model matrix",
       {{0, 0, -1, 0}, {0, 1, 0, 0}, {1, 0, 0, kPlane}},
       {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
       [](float x, float y) { return std::array<float, 3>{0, y, -x}; },
       {1, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    enh::reset_frame_state(); // the light records are uploaded again for this draw
    for (PosNrmMatrix& m : s.posNrmMatrices) {
      std::memset(&m, 0, sizeof m);
      for (int i = 0; i < 3; i++) m.pos[i][i] = m.nrm[i][i] = 1.0f;
    }
    std::memcpy(s.posNrmMatrices[0].pos, k.pos, sizeof k.pos);
    for (int i = 0; i < 3; i++) {
      for (int j = 0; j < 3; j++) s.posNrmMatrices[0].nrm[i][j] = k.nrm[i][j];
    }
    s.currentPnMtx = 0;
    std::vector<uint8_t> vertices;
    const float corners[6][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, -1}, {1, 1}, {-1, 1}};
    for (const auto& c2 : corners) {
      const std::array<float, 3> at = k.corner(c2[0] * 120.0f, c2[1] * 120.0f);
      for (float f : {at[0], at[1], at[2], k.normal[0], k.normal[1], k.normal[2], 0.5f, 0.5f}) put_f32_be(vertices, f);
    }

    CaptureBackend capture;
    set_backend(&capture);
    ShaderUsage usage{};
    build_shader_info(usage, c);
    gxgpu::Draw d;
    // Vertices stay where they are (no snap to the console's twelfths of a pixel): the reference places each
    // pixel's surface point from the camera alone.
    easel::gfx::GxShaderOptions opts = easel::gfx::current_gx_shader_options();
    opts.pixel_snap = false;
    d.wgsl = easel::gfx::build_wgsl_source(c, easel::gfx::kGxVariantPlain, -1, opts);
    d.width = W;
    d.height = H;
    d.vertices = vertices;
    d.vertex_count = 6;
    write_uniform_block(d.uniforms, usage, s);
    set_backend(nullptr);
    d.arrays = capture.storage;
    d.uses_mbuf = true;
    d.immediates = opts.immediates;
    d.textures = {{0, 4, 4, std::vector<uint8_t>(4 * 4 * 4, 255)}};
    ASSERT_FALSE(capture.storage.empty()) << "the light records were uploaded";
    std::string error;
    const std::vector<uint8_t> px = gxgpu::render(d, &error);
    ASSERT_EQ(error, "") << d.wgsl;

    int bad = 0;
    float most_extra = 0;
    for (uint32_t y = 0; y < H; y++) {
      for (uint32_t x = 0; x < W; x++) {
        const Vec pos{100.0f * ((x + 0.5f) / 32.0f - 1), 100.0f * (1 - (y + 0.5f) / 32.0f), kPlane};
        const Vec n{0, 0, 1};
        const Vec to_spot = sub(spot_pos, pos);
        const float dist = std::sqrt(dot(to_spot, to_spot));
        const Vec l = scale(to_spot, 1 / dist);
        const float cosine = std::max(0.0f, dot(l, spot_dir));
        const float attn = std::max(0.0f, (cos_att[0] + cos_att[1] * cosine) / (dist_att[0] + dist_att[1] * dist));
        const float diffuse = std::max(0.0f, dot(l, n));
        const Vec extra = extra_lights(lights, pos, n, 1.0f);
        most_extra = std::max({most_extra, extra[0], extra[1], extra[2]});
        const uint32_t got = gxgpu::rgba_at(px, W, x, y);
        for (int i = 0; i < 3; i++) {
          const float lit = std::clamp(ambient[i] + attn * diffuse * spot_colour[i], 0.0f, 1.0f);
          const int want = int(std::lround(std::clamp(lit + extra[i], 0.0f, 1.0f) * 255.0f));
          const int have = int(got >> (24 - 8 * i)) & 255;
          if (std::abs(want - have) > 2 && bad++ < 5) {
            ADD_FAILURE() << "(" << x << ", " << y << ") channel " << i << ": " << have << ", reference " << want;
          }
        }
      }
    }
    EXPECT_GT(most_extra, 0.3f) << "the extra lights reach the quad";
  }
}

} // namespace
