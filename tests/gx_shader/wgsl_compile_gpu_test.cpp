// Generated modules compiled by Dawn's WGSL compiler with validation on: a one-stage configuration, both
// forms of the Immediate block, the variants, and a seeded corpus of valid configurations.
#include "config_corpus.h"
#include "gx_gpu.h"

#include "easel/gx/config_build.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/shader/shader_gen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

using namespace easel::gfx;
using namespace easel::gx;

namespace {

#define REQUIRE_DEVICE()                                                                                               \
  if (gxgpu::device() == nullptr) GTEST_SKIP() << "no WebGPU device"

ShaderConfig one_stage() {
  ShaderConfig c;
  c.numTevStages = 1;
  c.tevStages[0].colorIn[3] = 10;
  c.tevStages[0].alphaIn[3] = 5;
  c.tevStages[0].channel = GX_COLOR0A0;
  c.attrs[GX_VA_POS] = {1, 3, 4, 0, 0, 0, 0, 0};
  c.attrs[GX_VA_CLR0] = {1, 1, 5, 12, 0, 0, 0, 0};
  c.vertexSize = 16;
  return c;
}

// Seeds of the corpus; TK_GX_CORPUS_SEED and TK_GX_CORPUS_SIZE run a longer or another one.
uint32_t corpus_seed() {
  const char* v = std::getenv("TK_GX_CORPUS_SEED");
  return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 1234;
}
int corpus_size() {
  const char* v = std::getenv("TK_GX_CORPUS_SIZE");
  return v ? std::atoi(v) : 4000;
}

} // namespace

TEST(WgslCompile, OneStageConfigurationInTheDeviceForm) {
  REQUIRE_DEVICE();
  const GxShaderOptions opts = current_gx_shader_options();
  EXPECT_EQ(opts.immediates, gxgpu::device()->immediate_size >= 64);
  bool error = false;
  const std::string messages = gxgpu::compile_messages(build_wgsl_source(one_stage(), 0, -1), &error);
  EXPECT_FALSE(error) << messages;
  // The module the graphics layer makes, with its label.
  const RenderTargetLayout layout = RenderTargetLayout::empty();
  WGPUShaderModule module = create_gx_shader_module(one_stage(), layout, 0);
  ASSERT_NE(module, nullptr);
  wgpuShaderModuleRelease(module);
  EXPECT_GT(creation_time(0), 0u);
  EXPECT_GT(creation_time(1), 0u);
}

TEST(WgslCompile, ImmediateFormCompilesAsAModule) {
  REQUIRE_DEVICE();
  GxShaderOptions opts = current_gx_shader_options();
  opts.immediates = true;
  bool error = false;
  const std::string messages = gxgpu::compile_messages(build_wgsl_source(one_stage(), 0, -1, opts), &error);
  EXPECT_FALSE(error) << messages;
}

TEST(WgslCompile, Variants) {
  const bool dual_expected = std::getenv("TK_EXPECT_DUAL_SOURCE") != nullptr;
  if (dual_expected) ASSERT_NE(gxgpu::device(), nullptr) << "this run needs its device";
  REQUIRE_DEVICE();
  ShaderConfig c = one_stage();
  c.attrs[GX_VA_NRM] = {1, 3, 4, 16, 0, 0, 0, 0};
  c.vertexSize = 28;
  for (int32_t normal : {-1, 1}) {
    bool error = false;
    EXPECT_FALSE(error) << gxgpu::compile_messages(build_wgsl_source(c, kGxVariantOpaqueAlpha, normal), &error);
    EXPECT_FALSE(error);
  }
  if (!gxgpu::device()->dual_source) {
    ASSERT_FALSE(dual_expected) << "this run's device must blend two sources";
    GTEST_SKIP() << "the device has no dual-source blending (SwiftShader)";
  }
  bool error = false;
  const std::string messages = gxgpu::compile_messages(build_wgsl_source(c, kGxVariantDualSource, 1), &error);
  EXPECT_FALSE(error) << messages;
}

// Thousands of random configurations within the stored-configuration rules, and configurations built
// from random GX states, all compile in the form the device takes. The corpus is one sequence cut
// into shards, each a test of its own: every shard draws the whole sequence (cheap) and compiles
// only its own configurations (the costly part), so the shards together compile what one run would.
constexpr int kCorpusShards = 8;

class WgslCorpus : public ::testing::TestWithParam<int> {};

TEST_P(WgslCorpus, Compiles) {
  REQUIRE_DEVICE();
  const int shard = GetParam();
  std::mt19937 rng(corpus_seed());
  const int count = corpus_size();
  const int first = count * shard / kCorpusShards, end = count * (shard + 1) / kCorpusShards;
  const GxShaderOptions opts = current_gx_shader_options();
  int failures = 0;
  for (int i = 0; i < end && failures < 5; i++) {
    PipelineConfig c;
    if (i % 5 == 4) {
      const uint8_t primitive = gxcorpus::random_gx_state(rng);
      easel_gx_set_accuracy(rng() & 0x0B);
      populate_pipeline_config(c, primitive, rng() & 7);
      normalize_pipeline_config(c);
    } else {
      c = gxcorpus::random_valid_config(rng);
    }
    const uint8_t variant = static_cast<uint8_t>(rng() % 2);
    const int32_t normal = rng() % 4 == 0 ? 1 : -1;
    if (i < first) continue;
    const std::string text = build_wgsl_source(c.shader, variant, normal, opts);
    bool error = false;
    const std::string messages = gxgpu::compile_messages(text, &error);
    if (error) {
      failures++;
      ADD_FAILURE() << "configuration " << i << " (seed " << corpus_seed() << "):\n" << messages << "\n" << text;
    }
  }
  easel_gx_set_accuracy(3);
}

INSTANTIATE_TEST_SUITE_P(Shards, WgslCorpus, ::testing::Range(0, kCorpusShards));
