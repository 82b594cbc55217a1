// Pixels drawn by generated modules on the software Vulkan driver against the CPU model of the console's
// pixel pipeline: TEV operations on both paths, the integer lerp weights, the unclamped register wrap, the
// alpha test, EFB quantisation with both dithers, and per-vertex lighting.
//
// Tolerances: the integer path is exact. The float path weighs the lerp with c / 255 where the hardware
// uses (c + c >> 7) / 256 (at most half a unit apart before the scale) and rounds once at the end, so it
// may differ by one unit, times the scale: 1 for x1 and /2, 2 for x2, 4 for x4 (its half bias is
// 127.5 units where the hardware adds 128, half a unit more before the scale). Lighting is computed per
// vertex in floats on both sides and interpolated: one unit.
#include "config_corpus.h"
#include "fifo_log.h"
#include "host_draws.h"
#include "gx_gpu.h"
#include "temp_dir.h"
#include "tev_model.h"

#include "easel/gx/api/gx_api.h"
#include "easel/gx/fifo.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/shader/shader_gen.h"
#include "easel/gx/shader_usage.h"
#include "easel/gx/state.h"
#include "easel/gx/uniforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace easel::gfx;
using namespace easel::gx;

namespace {

#define REQUIRE_DEVICE()                                                                                               \
  if (gxgpu::device() == nullptr) GTEST_SKIP() << "no WebGPU device"

void put_f32_be(std::vector<uint8_t>& out, float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(u >> s));
}

// The live GX state for a W x H target drawn in pixel coordinates: an orthographic projection, identity
// position and normal matrices, texture coordinates in texels of W x H textures.
void pixel_space_state(uint32_t w, uint32_t h) {
  gxcorpus::reset_gx_state();
  GXState& s = g_gxState;
  s.viewport = {0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h), 0.0f, 1.0f};
  s.effectiveViewport = s.viewport;
  std::memset(s.projMtx, 0, sizeof s.projMtx);
  s.projMtx[0][0] = 2.0f / w;
  s.projMtx[0][3] = -1.0f;
  s.projMtx[1][1] = -2.0f / h;
  s.projMtx[1][3] = 1.0f;
  s.projMtx[2][3] = -0.5f;
  s.projMtx[3][3] = 1.0f;
  s.projType = 1;
  for (PosNrmMatrix& m : s.posNrmMatrices) {
    std::memset(&m, 0, sizeof m);
    for (int i = 0; i < 3; i++) m.pos[i][i] = m.nrm[i][i] = 1.0f;
  }
  for (TexCoordScale& t : s.texCoordScales) t.scaleS = t.scaleT = 0;
  for (BoundTexture& b : s.boundTextures) {
    b.map.width = w;
    b.map.height = h;
    b.map.mode0 = 0;
  }
}

// Position (f32 x3) and texture coordinate 0 (f32 x2, texels), texture coordinate 0 generated unchanged.
ShaderConfig textured_config() {
  ShaderConfig c;
  c.attrs[GX_VA_POS] = {1, 3, 4, 0, 0, 0, 0, 0};
  c.attrs[GX_VA_TEX0] = {1, 2, 4, 12, 0, 0, 0, 0};
  c.vertexSize = 20;
  c.texGens[0] = {GX_TG_MTX2x4, GX_TG_TEX0, GX_IDENTITY, GX_PTIDENTITY, 0, 0};
  return c;
}

// A stage that copies texture map `map` into register `reg` (clamped).
void load_stage(TevStage& t, uint32_t map, uint32_t reg) {
  for (int i = 0; i < 3; i++) {
    t.colorIn[i] = 15;
    t.alphaIn[i] = 7;
  }
  t.colorIn[3] = 8;
  t.alphaIn[3] = 4;
  t.colorOp = {0, 0, 0, reg, 1};
  t.alphaOp = {0, 0, 0, reg, 1};
  t.texCoord = 0;
  t.texMap = map;
  t.channel = 0xFF;
  t.rasSwap = t.texSwap = 0;
}

// A full-target quad as two triangles.
std::vector<uint8_t> quad(uint32_t w, uint32_t h) {
  const float corners[6][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 1}};
  std::vector<uint8_t> v;
  for (const auto& c : corners) {
    put_f32_be(v, c[0] * w);
    put_f32_be(v, c[1] * h);
    put_f32_be(v, 0.0f);
    put_f32_be(v, c[0] * w);
    put_f32_be(v, c[1] * h);
  }
  return v;
}

struct Rendered {
  std::vector<uint8_t> px;
  std::string error;
};

Rendered draw(const ShaderConfig& c, uint32_t w, uint32_t h, const std::vector<uint8_t>& vertices, uint32_t vertex_count,
              const std::vector<gxgpu::Texture>& textures, const GxShaderOptions& opts, uint32_t clear = 0x00000000) {
  ShaderUsage usage{};
  build_shader_info(usage, c);
  gxgpu::Draw d;
  d.wgsl = build_wgsl_source(c, kGxVariantPlain, -1, opts);
  d.width = w;
  d.height = h;
  d.clear_rgba = clear;
  d.vertices = vertices;
  d.vertex_count = vertex_count;
  write_uniform_block(d.uniforms, usage, g_gxState);
  d.textures = textures;
  d.immediates = opts.immediates;
  Rendered r;
  r.px = gxgpu::render(d, &r.error);
  if (!r.error.empty()) r.error += "\n" + d.wgsl;
  return r;
}

gxgpu::Texture texture(uint32_t map, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  return {map, w, h, rgba};
}

int circular_distance(int a, int b) {
  const int d = std::abs(a - b) & 255;
  return std::min(d, 256 - d);
}

// ---------------------------------------------------------------------------------------------------
// TEV operations: four stages load a, b, c and d from textures into REG0, REG1, REG2 and PREV; the fifth
// combines them into PREV, and the output is what the model predicts.

constexpr uint32_t kW = 64, kH = 16;

struct TevCase {
  const char* name;
  tevmodel::Op op;
  bool c_is_128; ///< input c is 128 everywhere (the lerp weights)
};

struct Inputs {
  std::vector<uint8_t> tex[4]; ///< a, b, c, d
};

// Random inputs with the edge values frequent, so that compares see equal values.
Inputs random_inputs(uint32_t seed, bool c_is_128) {
  std::mt19937 rng(seed);
  static constexpr uint8_t kEdges[] = {0, 1, 127, 128, 129, 254, 255};
  Inputs in;
  for (int k = 0; k < 4; k++) {
    in.tex[k].resize(kW * kH * 4);
    for (uint8_t& v : in.tex[k]) v = rng() % 3 == 0 ? kEdges[rng() % 7] : static_cast<uint8_t>(rng());
  }
  // Equal colours in a quarter of the pixels.
  for (uint32_t p = 0; p < kW * kH; p += 4) std::memcpy(&in.tex[1][p * 4], &in.tex[0][p * 4], 4);
  if (c_is_128) std::fill(in.tex[2].begin(), in.tex[2].end(), 128);
  return in;
}

// `float_range`: the float path holds an unclamped result within +-4.0 (+-1020 units) where the hardware
// holds -1024..1023, so near those ends its low 8 bits differ by design.
uint32_t expected_tev(const Inputs& in, uint32_t p, const tevmodel::Op& op, bool float_range = false) {
  tevmodel::Rgb a, b, c, d;
  for (int i = 0; i < 3; i++) {
    a[i] = in.tex[0][p * 4 + i];
    b[i] = in.tex[1][p * 4 + i];
    c[i] = in.tex[2][p * 4 + i];
    d[i] = in.tex[3][p * 4 + i];
  }
  tevmodel::Rgb rgb = tevmodel::combine_color(a, b, c, d, op);
  int32_t alpha = tevmodel::combine_alpha(in.tex[0][p * 4 + 3], in.tex[1][p * 4 + 3], in.tex[2][p * 4 + 3],
                                          in.tex[3][p * 4 + 3], op, a, b);
  if (float_range) {
    for (int32_t& v : rgb) v = std::clamp(v, -1020, 1020);
    alpha = std::clamp(alpha, -1020, 1020);
  }
  // An unclamped result leaves the pipeline as its low 8 bits.
  return (uint32_t(tevmodel::wrap8(rgb[0])) << 24) | (uint32_t(tevmodel::wrap8(rgb[1])) << 16) |
         (uint32_t(tevmodel::wrap8(rgb[2])) << 8) | uint32_t(tevmodel::wrap8(alpha));
}

ShaderConfig tev_config(const tevmodel::Op& op, bool integer) {
  ShaderConfig c = textured_config();
  c.integerTev = integer;
  c.numTevStages = 5;
  load_stage(c.tevStages[0], 0, 1);
  load_stage(c.tevStages[1], 1, 2);
  load_stage(c.tevStages[2], 2, 3);
  load_stage(c.tevStages[3], 3, 0);
  TevStage& t = c.tevStages[4];
  const uint32_t colour_in[4] = {2, 4, 6, 0}, alpha_in[4] = {1, 2, 3, 0};
  for (int i = 0; i < 4; i++) {
    t.colorIn[i] = colour_in[i];
    t.alphaIn[i] = alpha_in[i];
  }
  t.colorOp = {op.op, op.bias, op.scale, 0, static_cast<uint8_t>(op.clamp)};
  t.alphaOp = t.colorOp;
  t.texMap = t.texCoord = t.channel = 0xFF;
  return c;
}

// Appends a stage that reads a register through input a only (so a reader's 8-bit wrap applies) and writes
// it clamped to PREV: colour selector `colour_a`, alpha selector `alpha_a`.
void read_through_input_a(ShaderConfig& c, uint32_t colour_a, uint32_t alpha_a) {
  TevStage& t = c.tevStages[c.numTevStages++];
  const uint32_t colour_in[4] = {colour_a, 15, 15, 15}, alpha_in[4] = {alpha_a, 7, 7, 7};
  for (int i = 0; i < 4; i++) {
    t.colorIn[i] = colour_in[i];
    t.alphaIn[i] = alpha_in[i];
  }
  t.colorOp = t.alphaOp = {0, 0, 0, 0, 1};
  t.texMap = t.texCoord = t.channel = 0xFF;
}

int float_tolerance(const tevmodel::Op& op) {
  if (op.op >= 8) return 0;
  static constexpr int kByScale[4] = {1, 2, 4, 1};
  return kByScale[op.scale & 3];
}

// Runs one case on both paths; returns the first mismatches as text.
std::string check_tev_case(const TevCase& tc, uint32_t seed) {
  const Inputs in = random_inputs(seed, tc.c_is_128);
  std::vector<gxgpu::Texture> textures;
  for (uint32_t k = 0; k < 4; k++) textures.push_back(texture(k, kW, kH, in.tex[k]));
  std::string failures;
  for (bool integer : {true, false}) {
    pixel_space_state(kW, kH);
    const Rendered r = draw(tev_config(tc.op, integer), kW, kH, quad(kW, kH), 6, textures, current_gx_shader_options());
    if (!r.error.empty()) return r.error;
    const int tolerance = integer ? 0 : float_tolerance(tc.op);
    int shown = 0;
    for (uint32_t p = 0; p < kW * kH && shown < 4; p++) {
      const uint32_t want = expected_tev(in, p, tc.op, !integer);
      const uint32_t got = gxgpu::rgba_at(r.px, kW, p % kW, p / kW);
      for (int sh = 24; sh >= 0; sh -= 8) {
        if (circular_distance(int(want >> sh) & 255, int(got >> sh) & 255) > tolerance) {
          char line[200];
          std::snprintf(line, sizeof line, "%s %s pixel %u: a %08X b %08X c %08X d %08X -> %08X, model %08X\n",
                        tc.name, integer ? "integer" : "float", p, gxgpu::rgba_at(in.tex[0], kW, p % kW, p / kW),
                        gxgpu::rgba_at(in.tex[1], kW, p % kW, p / kW), gxgpu::rgba_at(in.tex[2], kW, p % kW, p / kW),
                        gxgpu::rgba_at(in.tex[3], kW, p % kW, p / kW), got, want);
          failures += line;
          shown++;
          break;
        }
      }
    }
  }
  return failures;
}

} // namespace

TEST(PixelModel, TevOperations) {
  REQUIRE_DEVICE();
  static const TevCase kCases[] = {
      {"add", {0, 0, 0, true}, false},
      {"add +half x2", {0, 1, 1, true}, false},
      {"add -half x4", {0, 2, 2, true}, false},
      {"add /2", {0, 0, 3, true}, false},
      {"sub", {1, 0, 0, true}, false},
      {"sub -half /2", {1, 2, 3, true}, false},
      {"sub +half x2", {1, 1, 1, true}, false},
      {"add unclamped x4", {0, 1, 2, false}, false},
      {"sub unclamped", {1, 0, 0, false}, false},
      {"sub unclamped -half x2", {1, 2, 1, false}, false},
      {"lerp c=128", {0, 0, 0, true}, true},
      {"R8 greater", {8, 0, 0, true}, false},
      {"R8 equal", {9, 0, 0, true}, false},
      {"GR16 greater", {10, 0, 0, true}, false},
      {"GR16 equal", {11, 0, 0, true}, false},
      {"BGR24 greater", {12, 0, 0, true}, false},
      {"BGR24 equal", {13, 0, 0, true}, false},
      {"RGB8 greater", {14, 0, 0, true}, false},
      {"RGB8 equal", {15, 0, 0, true}, false},
      {"RGB8 greater unclamped", {14, 0, 0, false}, false},
  };
  uint32_t seed = 77;
  for (const TevCase& tc : kCases) EXPECT_EQ(check_tev_case(tc, seed++), "") << tc.name;
}

// The hardware's lerp at c = 128 weighs a by 127/256 and b by 129/256: a = 0, b = 200 gives 101, where an
// exact half would give 100.
TEST(PixelModel, IntegerLerpWeights) {
  REQUIRE_DEVICE();
  EXPECT_EQ((tevmodel::lerp(0, 200, 128) + 128) >> 8, 101);
  EXPECT_EQ((tevmodel::lerp(200, 0, 128) + 128) >> 8, 99);
  EXPECT_EQ(tevmodel::lerp(17, 99, 255), 99 * 256);
  EXPECT_EQ(tevmodel::lerp(17, 99, 0), 17 * 256);
  Inputs in = random_inputs(5, true);
  const uint8_t a[4] = {0, 200, 10, 0}, b[4] = {200, 0, 10, 255};
  std::memcpy(in.tex[0].data(), a, 4);
  std::memcpy(in.tex[1].data(), b, 4);
  std::fill_n(in.tex[3].begin(), 4, 0);
  std::vector<gxgpu::Texture> textures;
  for (uint32_t k = 0; k < 4; k++) textures.push_back(texture(k, kW, kH, in.tex[k]));
  pixel_space_state(kW, kH);
  const Rendered r = draw(tev_config({0, 0, 0, true}, true), kW, kH, quad(kW, kH), 6, textures, current_gx_shader_options());
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(gxgpu::rgba_at(r.px, kW, 0, 0), 0x65630A80u); // 101, 99, 10, 128
}

// A stage that leaves REG0 unclamped out of range, and a stage that reads it as input a: the reader sees
// the low 8 bits.
TEST(PixelModel, UnclampedRegisterWraps) {
  REQUIRE_DEVICE();
  const tevmodel::Op ops[] = {{0, 1, 2, false}, {1, 2, 1, false}, {1, 0, 0, false}};
  uint32_t seed = 300;
  for (const tevmodel::Op& op : ops) {
    const Inputs in = random_inputs(seed++, false);
    std::vector<gxgpu::Texture> textures;
    for (uint32_t k = 0; k < 4; k++) textures.push_back(texture(k, kW, kH, in.tex[k]));
    for (bool integer : {true, false}) {
      ShaderConfig c = tev_config(op, integer);
      c.tevStages[4].colorOp.outReg = c.tevStages[4].alphaOp.outReg = 1;
      read_through_input_a(c, 2, 1);
      pixel_space_state(kW, kH);
      const Rendered r = draw(c, kW, kH, quad(kW, kH), 6, textures, current_gx_shader_options());
      ASSERT_EQ(r.error, "");
      int bad = 0;
      for (uint32_t p = 0; p < kW * kH && bad < 3; p++) {
        // Only the model's out-of-range values matter here; the in-range ones are covered above.
        const uint32_t want = expected_tev(in, p, op, !integer);
        const uint32_t got = gxgpu::rgba_at(r.px, kW, p % kW, p / kW);
        for (int sh = 24; sh >= 0; sh -= 8) {
          if (circular_distance(int(want >> sh) & 255, int(got >> sh) & 255) > (integer ? 0 : float_tolerance(op))) {
            ADD_FAILURE() << (integer ? "integer" : "float") << " op " << op.op << " pixel " << p << ": " << std::hex << got
                          << " model " << want;
            bad++;
            break;
          }
        }
      }
    }
  }
}

// Every alpha against boundary and middle references, for every function, and the four ways of combining
// two comparisons.
TEST(PixelModel, AlphaTest) {
  REQUIRE_DEVICE();
  constexpr uint32_t w = 256, h = 1;
  std::vector<uint8_t> ramp(w * 4);
  for (uint32_t x = 0; x < w; x++) {
    ramp[x * 4] = static_cast<uint8_t>(x);
    ramp[x * 4 + 1] = static_cast<uint8_t>(255 - x);
    ramp[x * 4 + 2] = 128;
    ramp[x * 4 + 3] = static_cast<uint8_t>(x);
  }
  struct Test {
    uint32_t comp0, ref0, op, comp1, ref1;
  };
  std::vector<Test> tests;
  for (uint32_t f = 0; f < 8; f++) {
    for (uint32_t ref : {0u, 1u, 100u, 128u, 254u, 255u}) tests.push_back({f, ref, 0, GX_ALWAYS, 0});
  }
  for (uint32_t op = 0; op < 4; op++) {
    tests.push_back({4, 100, op, 1, 200}); // greater 100 with less 200
    tests.push_back({6, 0, op, 2, 50});    // a constant-true comparison with equal 50
    tests.push_back({1, 0, op, 5, 7});     // a constant-false comparison with not-equal 7
  }
  const GxShaderOptions opts = current_gx_shader_options();
  for (const Test& t : tests) {
    ShaderConfig c = textured_config();
    c.numTevStages = 1;
    load_stage(c.tevStages[0], 0, 0);
    c.alphaCompare = {t.comp0, t.ref0, t.op, t.comp1, t.ref1};
    pixel_space_state(w, h);
    const Rendered r = draw(c, w, h, quad(w, h), 6, {texture(0, w, h, ramp)}, opts);
    ASSERT_EQ(r.error, "");
    int bad = 0;
    for (uint32_t x = 0; x < w && bad < 3; x++) {
      const bool kept = tevmodel::alpha_test(int32_t(x), t.comp0, int32_t(t.ref0), t.op, t.comp1, int32_t(t.ref1));
      const uint32_t want = kept ? gxgpu::rgba_at(ramp, w, x, 0) : 0u;
      const uint32_t got = gxgpu::rgba_at(r.px, w, x, 0);
      if (got != want) {
        ADD_FAILURE() << "comp " << t.comp0 << "/" << t.ref0 << " op " << t.op << " comp " << t.comp1 << "/" << t.ref1
                      << " alpha " << x << ": " << std::hex << got << " model " << want;
        bad++;
      }
    }
  }
}

// A 0-255 ramp in every channel stored in RGBA6 and RGB565, without dither and with the 4x4 and 2x2
// ordered dithers, with the alpha reduced or kept.
TEST(PixelModel, EfbQuantisation) {
  REQUIRE_DEVICE();
  constexpr uint32_t w = 256, h = 4;
  std::vector<uint8_t> ramp(w * h * 4);
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      uint8_t* p = &ramp[(y * w + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(x);
      p[2] = static_cast<uint8_t>(255 - x);
      p[3] = static_cast<uint8_t>(x);
    }
  }
  struct Test {
    uint32_t format; ///< 1 RGBA6, 2 RGB565
    bool dither, pattern4x4, keep_alpha;
  };
  static constexpr Test kTests[] = {
      {1, false, true, false}, {1, false, true, true}, {1, true, true, false}, {1, true, false, false},
      {1, true, true, true},   {2, false, true, false}, {2, true, true, false}, {2, true, false, false},
  };
  for (const Test& t : kTests) {
    ShaderConfig c = textured_config();
    c.numTevStages = 1;
    load_stage(c.tevStages[0], 0, 0);
    c.efbFormat = t.format;
    c.ditherQuantize = t.dither;
    c.blendQuantize = t.keep_alpha;
    GxShaderOptions opts = current_gx_shader_options();
    opts.dither4x4 = t.pattern4x4;
    pixel_space_state(w, h);
    const Rendered r = draw(c, w, h, quad(w, h), 6, {texture(0, w, h, ramp)}, opts);
    ASSERT_EQ(r.error, "");
    const uint32_t bits[3] = {t.format == 2 ? 5u : 6u, t.format == 2 ? 6u : 6u, t.format == 2 ? 5u : 6u};
    const bool keep = t.format == 2 || t.keep_alpha;
    int bad = 0;
    for (uint32_t y = 0; y < h && bad < 3; y++) {
      for (uint32_t x = 0; x < w && bad < 3; x++) {
        const uint8_t* in = &ramp[(y * w + x) * 4];
        uint32_t want = 0;
        for (int i = 0; i < 3; i++) {
          want = want << 8 | uint32_t(tevmodel::quantize(in[i], bits[i], t.dither, t.pattern4x4, x, y));
        }
        want = want << 8 | (keep ? in[3] : uint32_t(tevmodel::quantize(in[3], 6, false, false, x, y)));
        const uint32_t got = gxgpu::rgba_at(r.px, w, x, y);
        if (got != want) {
          ADD_FAILURE() << "format " << t.format << " dither " << t.dither << " 4x4 " << t.pattern4x4 << " keep "
                        << t.keep_alpha << " (" << x << ", " << y << "): " << std::hex << got << " model " << want;
          bad++;
        }
      }
    }
  }
}

// A triangle lit per vertex by one point light, with a different normal at each corner: the pixels are
// the model's vertex colours interpolated across the triangle.
TEST(PixelModel, PerVertexLighting) {
  REQUIRE_DEVICE();
  constexpr uint32_t w = 64, h = 64;
  const float pos[3][3] = {{4, 4, 0}, {60, 10, 0}, {14, 60, 0}};
  const float s = 1.0f / std::sqrt(2.0f);
  const float nrm[3][3] = {{0, 0, 1}, {s, 0, s}, {0, -s, s}};
  const tevmodel::Light light{{{40.0f, 20.0f, 30.0f}}, {{1.0f, 0.8f, 0.6f}}};
  const std::array<float, 3> ambient{0.1f, 0.15f, 0.05f}, material{0.9f, 0.7f, 1.0f};

  ShaderConfig c;
  c.attrs[GX_VA_POS] = {1, 3, 4, 0, 0, 0, 0, 0};
  c.attrs[GX_VA_NRM] = {1, 3, 4, 12, 0, 0, 0, 0};
  c.vertexSize = 24;
  c.numTevStages = 1;
  TevStage& t = c.tevStages[0];
  const uint32_t colour_in[4] = {15, 15, 15, 10}, alpha_in[4] = {7, 7, 7, 5};
  for (int i = 0; i < 4; i++) {
    t.colorIn[i] = colour_in[i];
    t.alphaIn[i] = alpha_in[i];
  }
  t.colorOp = t.alphaOp = {0, 0, 0, 0, 1};
  t.texMap = t.texCoord = 0xFF;
  t.channel = GX_COLOR0A0;
  c.channels[0] = {0, 0, 2, GX_AF_NONE, 1}; // register material and ambient, clamped diffuse, lit
  c.channels[2] = {0, 0, 0, GX_AF_NONE, 0};

  pixel_space_state(w, h);
  GXState& st = g_gxState;
  st.chanCtrl[0] = c.channels[0];
  st.chanCtrl[2] = c.channels[2];
  for (int i = 0; i < 3; i++) {
    st.chanColors[0].matColor[i] = material[i];
    st.chanColors[0].ambColor[i] = ambient[i];
  }
  st.chanColors[0].lightMask = 1;
  st.chanColors[2].matColor[3] = 1.0f;
  std::memset(&st.lights[0], 0, sizeof st.lights[0]);
  for (int i = 0; i < 3; i++) {
    st.lights[0].pos[i] = light.pos[i];
    st.lights[0].color[i] = light.color[i];
  }
  st.lights[0].color[3] = 1.0f;

  std::vector<uint8_t> vertices;
  std::array<float, 3> colours[3];
  for (int v = 0; v < 3; v++) {
    for (float f : pos[v]) put_f32_be(vertices, f);
    for (float f : nrm[v]) put_f32_be(vertices, f);
    colours[v] = tevmodel::lit_vertex({pos[v][0], pos[v][1], pos[v][2]}, {nrm[v][0], nrm[v][1], nrm[v][2]}, ambient,
                                      material, &light, 1);
  }
  const Rendered r = draw(c, w, h, vertices, 3, {}, current_gx_shader_options());
  ASSERT_EQ(r.error, "");

  // Barycentric interpolation at pixel centres well inside the triangle.
  const float area = (pos[1][0] - pos[0][0]) * (pos[2][1] - pos[0][1]) - (pos[2][0] - pos[0][0]) * (pos[1][1] - pos[0][1]);
  int checked = 0, bad = 0;
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      const float px = x + 0.5f, py = y + 0.5f;
      float l[3];
      for (int v = 0; v < 3; v++) {
        const float* p1 = pos[(v + 1) % 3];
        const float* p2 = pos[(v + 2) % 3];
        l[v] = ((p2[0] - p1[0]) * (py - p1[1]) - (p2[1] - p1[1]) * (px - p1[0])) / area;
      }
      if (l[0] < 0.03f || l[1] < 0.03f || l[2] < 0.03f) continue;
      checked++;
      const uint32_t got = gxgpu::rgba_at(r.px, w, x, y);
      for (int i = 0; i < 3; i++) {
        const float value = l[0] * colours[0][i] + l[1] * colours[1][i] + l[2] * colours[2][i];
        const int want = int(std::lround(value * 255.0f));
        const int have = int(got >> (24 - 8 * i)) & 255;
        if (std::abs(want - have) > 1 && bad++ < 3) {
          ADD_FAILURE() << "(" << x << ", " << y << ") channel " << i << ": " << have << " model " << want;
        }
      }
      if ((got & 255) != 255 && bad++ < 3) ADD_FAILURE() << "(" << x << ", " << y << ") alpha " << (got & 255);
    }
  }
  EXPECT_GT(checked, 500);
  // The corners differ: the light reaches them at different angles.
  EXPECT_GT(std::abs(colours[1][0] - colours[2][0]), 0.1f);
}

// ---------------------------------------------------------------------------------------------------
// The same cases drawn by the emulator's FIFO player (OpenGL backend) from the console form of host GX
// API streams, against ours.
//
// The stream feeds a, b, c and d through the initial values of REG0-REG2 and PREV, one small quad per
// input set, where our draws read them from textures; a second stage reads PREV through input a (so the
// register wrap applies) and shows the colour, or the alpha as grey, since the dumped frames have no
// alpha. The frames are exact at pixel centres (no filtering, an RGB8 EFB). The emulator computes the TEV
// in integers: it must agree exactly with our integer path and with the model; our float path may differ
// from it by the float tolerance above.

namespace {

constexpr uint32_t kQuadW = 8, kBandH = 12, kSetsPerCase = 640 / kQuadW;

// Records what `draw` writes after GXInit, in 640 x 480 pixel coordinates, as one finished frame.
std::optional<gxoracle::ConsoleFrame> record_frame(const std::function<void()>& draw, std::string* error) {
  setenv("EASEL_FIFO_INLINE", "1", 1);
  easel::gx::fifo::init();
  const std::vector<uint8_t> stream = gxoracle::record_2d(
      [&] {
        GXClearVtxDesc();
        GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
        GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
        GXSetNumChans(0);
        GXSetNumTexGens(0);
        draw();
      },
      8 << 20);
  auto frame = gxoracle::console_frame(stream, 13, 37, 99, error);
  gxcorpus::reset_gx_state();
  return frame;
}

void quad_at(float x0, float y0, float x1, float y1) {
  GXBegin(GX_QUADS, 0, 4);
  GXPosition3f32(x0, y0, -0.5f);
  GXPosition3f32(x1, y0, -0.5f);
  GXPosition3f32(x1, y1, -0.5f);
  GXPosition3f32(x0, y1, -0.5f);
  GXEnd();
}

GXColor colour_of(const uint8_t* rgba) { return {rgba[0], rgba[1], rgba[2], rgba[3]}; }

// Replays the frames; empty when the player failed (the failure is recorded).
std::vector<gxoracle::Image> replay(const std::vector<gxoracle::ConsoleFrame>& log, const tktest::TempDir& dir) {
  std::string output;
  auto frames = gxoracle::replay_frames(log, dir.path(), &output);
  EXPECT_FALSE(frames.empty()) << "the player dumped no frame:\n" << output;
  return frames;
}

#define REQUIRE_ORACLE()                                                                                               \
  if (!gxoracle::player()) GTEST_SKIP() << "no X display or no emulator: the oracle cannot run"

} // namespace

TEST(EmulatorOracle, TevOperationsAndRegisterWrap) {
  REQUIRE_DEVICE();
  REQUIRE_ORACLE();
  static const TevCase kCases[] = {
      {"add", {0, 0, 0, true}, false},            {"add +half x2", {0, 1, 1, true}, false},
      {"add -half x4", {0, 2, 2, true}, false},   {"add /2", {0, 0, 3, true}, false},
      {"sub -half /2", {1, 2, 3, true}, false},   {"add unclamped x4", {0, 1, 2, false}, false},
      {"sub unclamped", {1, 0, 0, false}, false}, {"lerp c=128", {0, 0, 0, true}, true},
      {"R8 greater", {8, 0, 0, true}, false},     {"R8 equal", {9, 0, 0, true}, false},
      {"GR16 greater", {10, 0, 0, true}, false},  {"GR16 equal", {11, 0, 0, true}, false},
      {"BGR24 greater", {12, 0, 0, true}, false}, {"BGR24 equal", {13, 0, 0, true}, false},
      {"RGB8 greater", {14, 0, 0, true}, false},  {"RGB8 equal", {15, 0, 0, true}, false},
  };
  constexpr size_t kCaseCount = sizeof kCases / sizeof kCases[0];
  static_assert(kCaseCount * 2 * kBandH <= 480);

  // One input set per quad; the same sets as kSetsPerCase x 1 textures for our draws.
  std::vector<Inputs> inputs;
  for (size_t k = 0; k < kCaseCount; k++) {
    inputs.push_back(random_inputs(static_cast<uint32_t>(900 + k), kCases[k].c_is_128));
    for (auto& t : inputs.back().tex) t.resize(kSetsPerCase * 4);
  }
  std::string error;
  const auto frame = record_frame(
      [&] {
        GXSetNumTevStages(2);
        GXSetTevOrder(0, 0xFF, 0xFF, GX_COLOR_NULL);
        GXSetTevOrder(1, 0xFF, 0xFF, GX_COLOR_NULL);
        GXSetAlphaCompare(GX_ALWAYS, 0, 0, GX_ALWAYS, 0);
        for (size_t k = 0; k < kCaseCount; k++) {
          const tevmodel::Op& op = kCases[k].op;
          for (uint32_t band = 0; band < 2; band++) {
            const float y0 = static_cast<float>((k * 2 + band) * kBandH);
            GXSetTevColorIn(0, 2, 4, 6, 0);
            GXSetTevAlphaIn(0, 1, 2, 3, 0);
            GXSetTevColorOp(0, op.op, op.bias, op.scale, op.clamp, 0);
            GXSetTevAlphaOp(0, op.op, op.bias, op.scale, op.clamp, 0);
            // Stage 1 shows PREV's colour (band 0) or alpha (band 1) through input a.
            GXSetTevColorIn(1, band == 0 ? 0 : 1, 15, 15, 15);
            GXSetTevAlphaIn(1, 0, 7, 7, 7);
            GXSetTevColorOp(1, 0, 0, 0, 1, 0);
            GXSetTevAlphaOp(1, 0, 0, 0, 1, 0);
            for (uint32_t q = 0; q < kSetsPerCase; q++) {
              GXSetTevColor(1, colour_of(&inputs[k].tex[0][q * 4]));
              GXSetTevColor(2, colour_of(&inputs[k].tex[1][q * 4]));
              GXSetTevColor(3, colour_of(&inputs[k].tex[2][q * 4]));
              GXSetTevColor(0, colour_of(&inputs[k].tex[3][q * 4]));
              quad_at(float(q * kQuadW), y0, float((q + 1) * kQuadW), y0 + kBandH);
            }
          }
        }
      },
      &error);
  ASSERT_TRUE(frame) << error;
  tktest::TempDir dir{"gx-shader-oracle"};
  const auto frames = replay({*frame}, dir);
  ASSERT_FALSE(frames.empty());

  int model_disagreements = 0;
  for (size_t k = 0; k < kCaseCount; k++) {
    const tevmodel::Op& op = kCases[k].op;
    std::vector<gxgpu::Texture> textures;
    for (uint32_t t = 0; t < 4; t++) textures.push_back(texture(t, kSetsPerCase, 1, inputs[k].tex[t]));
    for (bool integer : {true, false}) {
      ShaderConfig c = tev_config(op, integer);
      read_through_input_a(c, 0, 0);
      pixel_space_state(kSetsPerCase, 1);
      const Rendered ours = draw(c, kSetsPerCase, 1, quad(kSetsPerCase, 1), 6, textures, current_gx_shader_options());
      ASSERT_EQ(ours.error, "");
      const int tolerance = integer ? 0 : float_tolerance(op);
      int shown = 0;
      for (uint32_t q = 0; q < kSetsPerCase; q++) {
        const uint32_t cx = q * kQuadW + kQuadW / 2, cy = static_cast<uint32_t>(k * 2) * kBandH + kBandH / 2;
        const uint8_t* colour = frames[0].at(cx, cy);
        const uint8_t* grey = frames[0].at(cx, cy + kBandH);
        const uint32_t emulator = (uint32_t(colour[0]) << 24) | (uint32_t(colour[1]) << 16) | (uint32_t(colour[2]) << 8) | grey[0];
        const uint32_t mine = gxgpu::rgba_at(ours.px, kSetsPerCase, q, 0);
        const uint32_t model = expected_tev(inputs[k], q, op);
        if (integer && emulator != model && model_disagreements++ < 5) {
          ADD_FAILURE() << kCases[k].name << " set " << q << ": emulator " << std::hex << emulator << " model " << model;
        }
        for (int sh = 24; sh >= 0; sh -= 8) {
          if (circular_distance(int(emulator >> sh & 255), int(mine >> sh & 255)) > tolerance) {
            if (shown++ < 3) {
              ADD_FAILURE() << kCases[k].name << (integer ? " integer" : " float") << " set " << q << ": emulator "
                            << std::hex << emulator << " ours " << mine << " model " << model;
            }
            break;
          }
        }
      }
    }
  }
}

TEST(EmulatorOracle, AlphaTest) {
  REQUIRE_DEVICE();
  REQUIRE_ORACLE();
  struct Test {
    uint32_t comp0, ref0, op, comp1, ref1;
  };
  std::vector<Test> tests;
  for (uint32_t fn = 0; fn < 8; fn++) {
    for (uint32_t ref : {0u, 1u, 128u, 254u, 255u}) tests.push_back({fn, ref, 0, GX_ALWAYS, 0});
  }
  for (uint32_t op = 0; op < 4; op++) {
    tests.push_back({4, 100, op, 1, 200});
    tests.push_back({6, 0, op, 2, 50});
  }
  // The player drops what follows some ten thousand draws of a frame: two frames of 24 rows.
  constexpr uint32_t kRowH = 8, kRows = 24;
  ASSERT_LE(tests.size(), 2 * kRows);
  std::vector<gxoracle::ConsoleFrame> log;
  for (size_t first = 0; first < tests.size(); first += kRows) {
    std::string error;
    const auto frame = record_frame(
        [&] {
          // REG0's colour with PREV's alpha, one quad per alpha value.
          GXSetNumTevStages(1);
          GXSetTevOrder(0, 0xFF, 0xFF, GX_COLOR_NULL);
          GXSetTevColorIn(0, 15, 15, 15, 2);
          GXSetTevAlphaIn(0, 7, 7, 7, 0);
          GXSetTevColorOp(0, 0, 0, 0, 1, 0);
          GXSetTevAlphaOp(0, 0, 0, 0, 1, 0);
          GXSetTevColor(1, {200, 60, 30, 255});
          for (size_t i = first; i < std::min(tests.size(), first + kRows); i++) {
            const Test& t = tests[i];
            const float y = static_cast<float>((i - first) * kRowH);
            GXSetAlphaCompare(t.comp0, static_cast<uint8_t>(t.ref0), t.op, t.comp1, static_cast<uint8_t>(t.ref1));
            for (uint32_t alpha = 0; alpha < 256; alpha++) {
              GXSetTevColor(0, {0, 0, 0, static_cast<uint8_t>(alpha)});
              quad_at(float(alpha * 2), y, float(alpha * 2 + 2), y + kRowH);
            }
          }
        },
        &error);
    ASSERT_TRUE(frame) << error;
    log.push_back(*frame);
  }
  tktest::TempDir dir{"gx-shader-oracle"};
  const auto frames = replay(log, dir);
  ASSERT_GE(frames.size(), log.size());

  std::vector<uint8_t> ramp(256 * 4);
  for (uint32_t x = 0; x < 256; x++) {
    const uint8_t texel[4] = {200, 60, 30, static_cast<uint8_t>(x)};
    std::memcpy(&ramp[x * 4], texel, 4);
  }
  for (size_t i = 0; i < tests.size(); i++) {
    const Test& t = tests[i];
    ShaderConfig c = textured_config();
    c.numTevStages = 1;
    load_stage(c.tevStages[0], 0, 0);
    c.alphaCompare = {t.comp0, t.ref0, t.op, t.comp1, t.ref1};
    pixel_space_state(256, 1);
    const Rendered ours = draw(c, 256, 1, quad(256, 1), 6, {texture(0, 256, 1, ramp)}, current_gx_shader_options());
    ASSERT_EQ(ours.error, "");
    int shown = 0;
    for (uint32_t alpha = 0; alpha < 256; alpha++) {
      const uint8_t* px = frames[i / kRows].at(alpha * 2 + 1, static_cast<uint32_t>(i % kRows) * kRowH + kRowH / 2);
      const bool emulator_kept = px[0] == 200 && px[1] == 60 && px[2] == 30;
      const bool background = px[0] == 13 && px[1] == 37 && px[2] == 99;
      if (!emulator_kept && !background && shown++ < 3) {
        ADD_FAILURE() << "unexpected colour " << int(px[0]) << " " << int(px[1]) << " " << int(px[2]);
      }
      const bool ours_kept = gxgpu::rgba_at(ours.px, 256, alpha, 0) != 0;
      const bool model = tevmodel::alpha_test(int32_t(alpha), t.comp0, int32_t(t.ref0), t.op, t.comp1, int32_t(t.ref1));
      if ((emulator_kept != ours_kept || emulator_kept != model) && shown++ < 3) {
        ADD_FAILURE() << "comp " << t.comp0 << "/" << t.ref0 << " op " << t.op << " comp " << t.comp1 << "/" << t.ref1
                      << " alpha " << alpha << ": emulator " << emulator_kept << " ours " << ours_kept << " model " << model;
      }
    }
  }
}
