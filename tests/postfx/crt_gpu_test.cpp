// The CRT filter's WGSL on Dawn's software Vulkan driver with validation on: every pass of every chain
// builds, the identity display copy leaves a picture unchanged, S-Video keeps luma and chroma apart,
// and mask kind 3 leaves the picture as a zero-strength mask does.
#include "gpu_harness.h"

#include "easel/frame/postfx.h"
#include "port/crt/crt_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace postfx = easel::postfx;

namespace {

int64_t fixed_clock() { return 1'000'000'000; }

std::vector<uint8_t> noise_image(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(rng());
  return px;
}

// The uniform block the driver would hand over for these settings.
port::Crt block_for(const port::CrtSettings& crt, const port::DisplayCopyState& copy = {}) {
  port::Crt block{};
  port::crtTubeParams(block, crt, copy);
  if (crt.enabled) port::crtFrameParams(block, crt, port::crtLineCount(crt));
  return block;
}

uint16_t to_half(float f) {
  // Exact for the values these tests use (normal numbers of few mantissa bits).
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const uint32_t sign = (bits >> 16) & 0x8000;
  const int exp = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  if ((bits & 0x7FFFFFFF) == 0) return static_cast<uint16_t>(sign);
  return static_cast<uint16_t>(sign | (exp << 10) | ((bits >> 13) & 0x3FF));
}

std::vector<uint8_t> half_image(uint32_t w, uint32_t h, float (*texel)(uint32_t x, uint32_t y, int c)) {
  std::vector<uint8_t> out(size_t{w} * h * 8);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) {
        const uint16_t v = to_half(c == 3 ? 1.0f : texel(x, y, c));
        std::memcpy(&out[((size_t{y} * w + x) * 4 + c) * 2], &v, 2);
      }
    }
  }
  return out;
}

} // namespace

TEST(CrtShader, EveryChainBuildsWithValidationOn) {
  REQUIRE_DEVICE();
  port::detail::resetForTest(fixed_clock);
  pfxgpu::take_log();
  pfxgpu::set_source(640, 480, WGPUTextureFormat_RGBA8Unorm, noise_image(640, 480, 7));
  port::CrtSettings crt;
  crt.enabled = true;
  port::crtApplySignal(crt, 3); // RF: every effect of the signal path in use
  crt.interference = 0.5f;
  crt.convergence_red_x = 0.5f;
  crt.curvature = 0.1f;
  const port::Crt block = block_for(crt);
  postfx::set_user_uniforms(&block, sizeof block);
  struct Case {
    int lines;
    bool copy, signal;
    size_t passes;
  } const cases[] = {{-1, true, false, 1}, {480, false, false, 9}, {240, true, false, 10},
                     {480, false, true, 13}, {240, true, true, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.passes << " passes");
    port::crtBuildChain(c.lines, c.copy, c.signal);
    const pfxgpu::Present out = pfxgpu::present(640, 480, {0, 0, 640, 480, 0, 1});
    EXPECT_TRUE(out.applied);
    EXPECT_EQ(postfx::detail::built_state().target_sizes.size(), c.passes);
    EXPECT_EQ(pfxgpu::count_log("Post-process chain ready (" + std::to_string(c.passes) + " passes)"), 1);
    const std::vector<std::string> errors = pfxgpu::take_errors();
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  // The signal path's sizes at 240 lines on a 4:3 frame: 679 x 240 from the encoder on.
  const postfx::detail::BuiltState built = postfx::detail::built_state();
  EXPECT_EQ(built.target_sizes[1], (postfx::Extent{679, 240}));
  EXPECT_EQ(built.target_sizes[4], (postfx::Extent{679, 240}));
  EXPECT_EQ(built.target_sizes[5], (postfx::Extent{320, 240}));
  for (const std::string& line : pfxgpu::take_log()) {
    EXPECT_EQ(line.find("warning"), std::string::npos) << line;
    EXPECT_EQ(line.find("error"), std::string::npos) << line;
  }
}

TEST(CrtShader, IdentityDisplayCopyLeavesThePictureUnchanged) {
  REQUIRE_DEVICE();
  port::detail::resetForTest(fixed_clock);
  const std::vector<uint8_t> picture = noise_image(64, 48, 3);
  pfxgpu::set_source(64, 48, WGPUTextureFormat_RGBA8Unorm, picture);
  port::DisplayCopyState copy;
  copy.efbLines = 48;
  port::CrtSettings crt;
  port::Crt block = block_for(crt, copy);
  ASSERT_EQ(block.dcopy[1], 1.0f);
  postfx::set_user_uniforms(&block, sizeof block);
  port::crtBuildChain(-1, true, false);
  // Drawn at an offset inside a larger surface: pixel (8 + x, 6 + y) is the picture's (x, y).
  pfxgpu::Present out = pfxgpu::present(80, 60, {8, 6, 64, 48, 0, 1});
  ASSERT_TRUE(out.applied);
  int differing = 0;
  for (uint32_t y = 0; y < 48; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      const uint8_t* p = &picture[(size_t{y} * 64 + x) * 4];
      const uint32_t want = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | 0xFF;
      if (out.at(8 + x, 6 + y) != want && differing++ < 5) {
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << out.at(8 + x, 6 + y) << " want " << want;
      }
    }
  }
  EXPECT_EQ(differing, 0);

  // The console's usual filter 8, 8, 10, 12, 10, 8, 8 blends the line above and below: alternate
  // black and white lines become an even grey.
  std::vector<uint8_t> stripes(64 * 48 * 4);
  for (uint32_t y = 0; y < 48; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      std::memset(&stripes[(size_t{y} * 64 + x) * 4], y % 2 ? 255 : 0, 3);
      stripes[(size_t{y} * 64 + x) * 4 + 3] = 255;
    }
  }
  pfxgpu::set_source(64, 48, WGPUTextureFormat_RGBA8Unorm, stripes);
  const port::DisplayCopyState filter{{8, 8, 10, 12, 10, 8, 8}, 0, 48};
  block = block_for(crt, filter);
  EXPECT_EQ(block.dcopy[0], 0.25f);
  postfx::set_user_uniforms(&block, sizeof block);
  out = pfxgpu::present(64, 48, {0, 0, 64, 48, 0, 1});
  for (uint32_t y : {5u, 6u, 20u}) EXPECT_NEAR(static_cast<int>(out.at(30, y) >> 24), 128, 1) << y;
}

// "ntsc_separate" alone, its float output copied exactly into a float surface: S-Video keeps luma and
// chroma apart, while composite turns luma detail at the subcarrier's frequency into colour (rainbows).
TEST(CrtShader, SVideoHasNoCrosstalk) {
  REQUIRE_DEVICE();
  port::detail::resetForTest(fixed_clock);
  static constexpr char kExtra[] = R"(
@fragment
fn test_out(v: EaselPostFxVertex) -> @location(0) vec4f { return textureLoad(tex0, vec2i(floor(v.position.xy)), 0); }
)";
  const std::string source = std::string(port::crtShaderSource()) + kExtra;
  postfx::PassDesc passes[2];
  passes[0].entry_point = "ntsc_separate";
  passes[0].float_target = true;
  passes[0].input_count = 1;
  passes[1].entry_point = "test_out";
  passes[1].input_count = 1;
  passes[1].inputs[0] = 1;
  postfx::set_chain(source.c_str(), passes, 2);
  pfxgpu::set_surface_format(WGPUTextureFormat_RGBA32Float);

  // Luma only, a pattern at the subcarrier's frequency; and chroma only, two colours side by side.
  const std::vector<uint8_t> luma_only = half_image(64, 8, [](uint32_t x, uint32_t, int c) {
    return c == 0 ? (x % 4 < 2 ? 0.75f : 0.25f) : 0.0f;
  });
  const std::vector<uint8_t> chroma_only = half_image(64, 8, [](uint32_t x, uint32_t, int c) {
    const bool left = x < 32; // a vertical colour edge
    return c == 0 ? 0.5f : c == 1 ? (left ? 0.25f : -0.25f) : c == 2 ? (left ? -0.125f : 0.25f) : 1.0f;
  });
  struct Result {
    float max_chroma_from_luma = 0;
    float max_luma_error = 0;
  };
  auto run = [&](int signal) {
    port::CrtSettings crt;
    crt.enabled = true;
    port::crtApplySignal(crt, signal);
    const port::Crt block = block_for(crt);
    postfx::set_user_uniforms(&block, sizeof block);
    Result r;
    pfxgpu::set_source(64, 8, WGPUTextureFormat_RGBA16Float, luma_only);
    pfxgpu::Present out = pfxgpu::present(64, 8, {0, 0, 64, 8, 0, 1});
    EXPECT_TRUE(out.applied);
    for (uint32_t x = 20; x < 44; ++x) {
      r.max_chroma_from_luma =
          std::max({r.max_chroma_from_luma, std::abs(out.channel(x, 3, 1)), std::abs(out.channel(x, 3, 2))});
    }
    pfxgpu::set_source(64, 8, WGPUTextureFormat_RGBA16Float, chroma_only);
    out = pfxgpu::present(64, 8, {0, 0, 64, 8, 0, 1});
    EXPECT_TRUE(out.applied);
    for (uint32_t x = 20; x < 44; ++x) r.max_luma_error = std::max(r.max_luma_error, std::abs(out.channel(x, 3, 0) - 0.5f));
    return r;
  };
  const Result svideo = run(1);
  EXPECT_EQ(svideo.max_chroma_from_luma, 0.0f);
  EXPECT_EQ(svideo.max_luma_error, 0.0f);
  const Result composite = run(2);
  EXPECT_GT(composite.max_chroma_from_luma, 0.1f) << "composite decodes fine luma as colour";
  EXPECT_GT(composite.max_luma_error, 0.01f) << "and leaves chroma in luma at colour edges (dot crawl)";
  const std::vector<std::string> errors = pfxgpu::take_errors();
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST(CrtShader, MaskKindThreeIsNoMask) {
  REQUIRE_DEVICE();
  port::detail::resetForTest(fixed_clock);
  pfxgpu::set_source(320, 240, WGPUTextureFormat_RGBA8Unorm, noise_image(320, 240, 11));
  port::crtBuildChain(480, false, false);
  auto frame = [](port::CrtMask kind, float strength) {
    port::CrtSettings crt;
    crt.enabled = true;
    crt.mask = kind;
    crt.mask_strength = strength;
    const port::Crt block = block_for(crt);
    postfx::set_user_uniforms(&block, sizeof block);
    const pfxgpu::Present out = pfxgpu::present(320, 240, {0, 0, 320, 240, 0, 1});
    EXPECT_TRUE(out.applied);
    return out.rgba;
  };
  const std::vector<uint8_t> none = frame(port::CrtMask::None, 0.75f);
  EXPECT_EQ(none, frame(port::CrtMask::ApertureGrille, 0.0f)) << "kind 3 is the same as strength 0";
  EXPECT_NE(none, frame(port::CrtMask::ApertureGrille, 0.75f)) << "a real mask changes the picture";
  EXPECT_TRUE(pfxgpu::take_errors().empty());
}
