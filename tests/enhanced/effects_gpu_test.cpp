// The enhanced renderer's shaders on the software Vulkan driver with validation on: the effects module and
// every one of its pipelines, and the enhanced variants of the GX shader corpus.
#include "config_corpus.h"
#include "gx_gpu.h"
#include "log_capture.h"

#include "easel/device/gpu.h"
#include "easel/enhanced/effects.h"
#include "easel/enhanced/enhanced.h"
#include "easel/frame/frame_core.h"
#include "easel/gx/shader/shader_gen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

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

TEST(EffectTargets, RecreatedWhenSizeFormatOrUsageChange) {
  REQUIRE_DEVICE();
  enh::EffectTarget t;
  EXPECT_TRUE(enh::ensure_target(t, 0, 0, WGPUTextureFormat_RGBA8Unorm, enh::kBind | enh::kRender, "Test target"));
  EXPECT_EQ(t.width, 1u) << "0x0 becomes 1x1";
  EXPECT_EQ(t.height, 1u);
  EXPECT_FALSE(enh::ensure_target(t, 1, 1, WGPUTextureFormat_RGBA8Unorm, enh::kBind | enh::kRender, "Test target"));
  EXPECT_TRUE(enh::ensure_target(t, 1, 1, WGPUTextureFormat_RGBA8Unorm, enh::kBind | enh::kRender | enh::kCopy,
                                 "Test target"))
      << "a new usage";
  EXPECT_TRUE(enh::ensure_target(t, 1, 1, WGPUTextureFormat_R32Float, enh::kBind | enh::kRender | enh::kCopy,
                                 "Test target"))
      << "a new format";
  EXPECT_TRUE(enh::ensure_target(t, 64, 48, WGPUTextureFormat_R32Float, enh::kBind | enh::kRender | enh::kCopy,
                                 "Test target"))
      << "a new size";

  // Larger than the device allows: clamped, said once.
  LogCapture log;
  WGPULimits& limits = shared_resources()->limits;
  const uint32_t saved = limits.maxTextureDimension2D;
  limits.maxTextureDimension2D = 32;
  enh::ensure_target(t, 64, 16, WGPUTextureFormat_R32Float, enh::kBind, "Test atlas");
  enh::ensure_target(t, 16, 40, WGPUTextureFormat_R32Float, enh::kBind, "Test atlas");
  limits.maxTextureDimension2D = saved;
  EXPECT_EQ(t.width, 16u);
  EXPECT_EQ(t.height, 32u);
  EXPECT_EQ(log.count("exceeds the device"), 1u);
  EXPECT_EQ(gxgpu::compile_messages(""), "") << "device errors";
}

// The prewarm body builds the targets the parameters need only while no enhanced pass was encoded yet.
TEST(Prewarm, ALatePrewarmCreatesNoTarget) {
  REQUIRE_DEVICE();
  enh::PrewarmRecord r;
  r.params.enabled = true;
  r.params.bloom = true;
  r.params.bloom_intensity = 1;
  r.params.bloom_emissive = 1;
  r.width = 64;
  r.height = 48;
  r.color_format = WGPUTextureFormat_RGBA8Unorm;
  const bool saved = enh::state().encoded.load();
  {
    enh::release_gpu_objects();
    enh::state().encoded = false;
    LogCapture log;
    enh::prewarm_body(r);
    EXPECT_EQ(log.count("(10 render targets at 64x48)"), 1u) << "scene depth, three glow targets, six bloom levels";
    EXPECT_EQ(enh::effects().bloom[0].width, 32u);
  }
  {
    enh::release_gpu_objects();
    enh::state().encoded = true;
    LogCapture log;
    enh::prewarm_body(r);
    EXPECT_EQ(log.count("(0 render targets at 64x48)"), 1u);
    EXPECT_FALSE(enh::effects().bloom[0].texture);
  }
  enh::state().encoded = saved;
  EXPECT_EQ(gxgpu::compile_messages(""), "") << "device errors";
}

// A restart asked for by the prewarm itself (its completion starts a new rebuild) is handed to another
// thread; one join waits for both.
TEST(Prewarm, ARestartFromThePrewarmThreadIsDeferredAndJoined) {
  REQUIRE_DEVICE();
  enh::EnhancedParams p;
  p.enabled = true;
  enh::set_params(&p);
  std::atomic<int> done{0};
  std::atomic<bool> restarted{false}, asked{false};
  ASSERT_TRUE(enh::start_prewarm([&] {
    ++done;
    restarted = enh::start_prewarm([&] { ++done; });
    asked = true;
  }));
  // Nobody joins the first prewarm before it asks for the restart.
  while (!asked) std::this_thread::yield();
  enh::join_prewarm();
  EXPECT_TRUE(restarted.load());
  EXPECT_EQ(done.load(), 2) << "the join waited for the restarted prewarm too";
  // Switched off: no prewarm starts.
  enh::EnhancedParams off;
  enh::set_params(&off);
  EXPECT_FALSE(enh::start_prewarm([&] { ++done; }));
  enh::set_params(&p);
  enh::switches().prewarm_off = true;
  EXPECT_FALSE(enh::start_prewarm([&] { ++done; }));
  enh::switches().prewarm_off = false;
  enh::join_prewarm();
  EXPECT_EQ(done.load(), 2);
  enh::set_params(&off);
}

} // namespace
