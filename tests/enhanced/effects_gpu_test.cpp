// The enhanced renderer's shaders on the software Vulkan driver with validation on: the effects module and
// every one of its pipelines, and the enhanced variants of the GX shader corpus.
#include "config_corpus.h"
#include "gx_gpu.h"

#include "easel/enhanced/effects.h"
#include "easel/gpu.h"
#include "easel/gx/shader/shader_gen.h"

#include <gtest/gtest.h>

#include <random>

using namespace easel::gfx;
namespace enh = easel::gfx::enhanced;

namespace {

#define REQUIRE_DEVICE()                                                                                               \
  if (!use_test_device()) GTEST_SKIP() << "no WebGPU device"

// The test device becomes the graphics layer's, with its instance (error scopes wait on it).
bool use_test_device() {
  gxgpu::Device* d = gxgpu::device();
  if (d == nullptr) return false;
  if (!easel::webgpu::g_instance) {
    wgpuInstanceAddRef(d->instance);
    easel::webgpu::g_instance.reset(d->instance);
  }
  return true;
}

TEST(EffectsModule, CompilesAndEveryPassBuilds) {
  REQUIRE_DEVICE();
  bool error = false;
  const std::string messages = gxgpu::compile_messages(enh::effects_wgsl(), &error);
  ASSERT_FALSE(error) << messages;
  ASSERT_TRUE(enh::create_effect_pipelines());
  enh::ensure_mask_pipelines(true);
  EXPECT_TRUE(enh::ensure_tile_flag_pipeline());
  EXPECT_TRUE(enh::ensure_shadow_map_pipeline());
  enh::ensure_glow_depth_pipeline();
  enh::ensure_composite_pipeline(WGPUTextureFormat_RGBA8Unorm, 1);
  const enh::EffectObjects& e = enh::effects();
  const std::pair<const char*, const easel::webgpu::RenderPipeline*> pipelines[] = {
      {"fs_bright", &e.bright},     {"fs_down", &e.down},         {"fs_up", &e.up},
      {"fs_vol", &e.vol},           {"fs_ao", &e.ao},             {"fs_aoblur", &e.aoblur},
      {"fs_beam", &e.beam_pass},    {"fs_beamblur", &e.beamblur}, {"fs_xlshadow", &e.xlshadow},
      {"fs_aomask", &e.aomask},     {"fs_aodenoise", &e.aodenoise}, {"fs_aodenoise2", &e.aodenoise2},
      {"fs_aoblur4", &e.aoblur4},   {"fs_dirty", &e.dirty},       {"fs_xlcube", &e.xlcube},
      {"fs_glowdepth", &e.glowdepth}, {"fs_composite", &e.composite},
  };
  for (const auto& [name, pipeline] : pipelines) EXPECT_TRUE(*pipeline) << name;
  EXPECT_EQ(gxgpu::compile_messages(""), "") << "device errors while building";
  // A second build does nothing more: the first answer stands.
  EXPECT_TRUE(enh::create_effect_pipelines());
}

// Random valid configurations in both enhanced variants, with and without a normal target, and as the
// renderer's depth pre-pass and shadow casters, compile in the form the device takes.
TEST(EnhancedVariants, CorpusCompiles) {
  REQUIRE_DEVICE();
  std::mt19937 rng(4646);
  const GxShaderOptions opts = current_gx_shader_options();
  int failures = 0;
  for (int i = 0; i < 600 && failures < 5; i++) {
    easel::gx::PipelineConfig c = gxcorpus::random_valid_config(rng);
    easel::gx::ShaderConfig& s = c.shader;
    s.enhancedDepthPass = 0;
    s.enhancedAuxPass = 0;
    s.enhancedVariant = static_cast<uint8_t>(1 + i % 2);
    int32_t normal = i % 3 == 0 ? 1 : -1;
    if (i % 5 == 3) {
      s.enhancedVariant = 0;
      s.enhancedDepthPass = 1;
    } else if (i % 5 == 4 && s.primitiveKind == 0) {
      s.enhancedVariant = 0;
      s.enhancedDepthPass = 1;
      s.enhancedAuxPass = 1;
      normal = -1;
    }
    const std::string text = build_wgsl_source(s, kGxVariantPlain, normal, opts);
    bool error = false;
    const std::string messages = gxgpu::compile_messages(text, &error);
    if (error) {
      failures++;
      ADD_FAILURE() << "configuration " << i << ":\n" << messages << "\n" << text;
    }
  }
}

} // namespace
