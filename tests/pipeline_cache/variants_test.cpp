// Variants without a device: the accuracy mask folded into a configuration, the pipelines one new
// configuration implies (main and single-sampled layouts, the early-Z pair) and the rebuild of every
// known configuration, read from the parked creation queue.
#include "cache_fixture.h"
#include "log_capture.h"

#include "easel/device/gpu.h"
#include "easel/gx/config_build.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/gpu/early_z.h"
#include "easel/pipeline_cache/pipelines.h"
#include "easel/pipeline_cache/variants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace easel::gfx;
namespace gx = easel::gx;

// The flag bytes the fold works on: byte 10 (integer TEV bit 3, dither bit 4, blend quantize bit 5)
// and byte 11 (EFB format in bits 4-5).
uint8_t byte_at(const gx::PipelineConfig& c, size_t i) { return reinterpret_cast<const uint8_t*>(&c)[i]; }

struct Flags {
  bool integer_tev, dither, blend_quantize;
  uint8_t efb_format;
};
Flags flags_of(const gx::PipelineConfig& c) {
  return {(byte_at(c, 10) & 0x08) != 0, (byte_at(c, 10) & 0x10) != 0, (byte_at(c, 10) & 0x20) != 0,
          static_cast<uint8_t>(byte_at(c, 11) >> 4 & 3)};
}

gx::PipelineConfig quantized(uint32_t blend_mode = 1, uint32_t src = 4, uint32_t dst = 5, uint32_t logic_op = 0) {
  gx::PipelineConfig c;
  c.shader.integerTev = 1;
  c.shader.ditherQuantize = 1;
  c.shader.blendQuantize = 1;
  c.shader.efbFormat = 1;
  c.blendMode = blend_mode;
  c.blendSrcFactor = src;
  c.blendDstFactor = dst;
  c.logicOp = logic_op;
  return c;
}

TEST(AccuracyFold, KeepsTheEfbFlagsOnlyWhereTheMaskAsksForThem) {
  struct Case {
    const char* name;
    gx::PipelineConfig config;
    uint32_t mask;
    Flags want;
  };
  gx::PipelineConfig rgb565 = quantized();
  rgb565.shader.efbFormat = 2;
  gx::PipelineConfig unblended = quantized();
  unblended.shader.blendQuantize = 0;
  const Case cases[] = {
      {"mask 0: no EFB depth, no integer TEV", quantized(), 0x0, {false, false, false, 0}},
      {"mask 1: integer TEV alone", quantized(), 0x1, {true, false, false, 0}},
      {"mask 2: EFB depth kept", quantized(), 0x2, {false, true, true, 1}},
      {"mask 0xA: a blended RGBA6 draw is resolved apart", quantized(), 0xA, {false, false, false, 0}},
      {"mask 0xA: a plain copy blend keeps its flags", quantized(1, 1, 0), 0xA, {false, true, true, 1}},
      {"mask 0xA: a copy logic op keeps its flags", quantized(2, 4, 5, 3), 0xA, {false, true, true, 1}},
      {"mask 0xA: another logic op is resolved apart", quantized(2, 4, 5, 4), 0xA, {false, false, false, 0}},
      {"mask 0xA: RGB565 keeps its flags", rgb565, 0xA, {false, true, true, 2}},
      {"mask 0xA: no blend quantize keeps the flags", unblended, 0xB, {true, true, false, 1}},
  };
  for (const Case& k : cases) {
    gx::PipelineConfig c = k.config;
    apply_accuracy_mask(c, k.mask);
    const Flags f = flags_of(c);
    EXPECT_EQ(f.integer_tev, k.want.integer_tev) << k.name;
    EXPECT_EQ(f.dither, k.want.dither) << k.name;
    EXPECT_EQ(f.blend_quantize, k.want.blend_quantize) << k.name;
    EXPECT_EQ(f.efb_format, k.want.efb_format) << k.name;
    // Nothing else changes.
    gx::PipelineConfig rest = c, before = k.config;
    for (gx::PipelineConfig* p : {&rest, &before}) {
      reinterpret_cast<uint8_t*>(p)[10] &= static_cast<uint8_t>(~0x38);
      reinterpret_cast<uint8_t*>(p)[11] &= static_cast<uint8_t>(~0x30);
    }
    EXPECT_TRUE(rest == before) << k.name;
  }
}

// The pipeline workers on a fresh cache folder, parked: requests stay in the queue for the test to read.
// Multisampling is on, so the single-sampled layout differs from the main one.
class Variants : public ::testing::Test {
protected:
  void SetUp() override {
    saved_samples_ = easel::webgpu::g_present_config.msaa_samples;
    easel::webgpu::g_present_config.msaa_samples = 4;
    set_pipeline_thread_count(1);
    start_pipeline_workers();
    detail::pause_workers(true);
    saved_accuracy_ = easel_gx_get_accuracy();
  }
  void TearDown() override {
    easel_gx_set_accuracy(saved_accuracy_);
    stop_pipeline_workers(); // still parked: the queued requests are dropped, none is created
    detail::pause_workers(false);
    set_pipeline_thread_count(0);
    easel::webgpu::g_present_config.msaa_samples = saved_samples_;
  }
  static RenderTargetLayout single_sampled() {
    RenderTargetLayout l;
    l.color_count = std::min(l.color_count, 1u);
    l.sample_count = 1;
    l.update_hash();
    return l;
  }
  // The ids of a configuration (folded and normalised as the variants do) on the main and the
  // single-sampled layout.
  static std::vector<uint64_t> ids(gx::PipelineConfig c, uint32_t accuracy, bool fold = true) {
    if (fold) apply_accuracy_mask(c, accuracy);
    gx::normalize_pipeline_config(c);
    const uint64_t h = hash_gx_config(c, 1);
    return {hash_u64(RenderTargetLayout().hash, h), hash_u64(single_sampled().hash, h)};
  }
  static std::vector<uint64_t> queued() { return detail::queued_ids(false); }

  pctest::CacheFolder folder_;
  uint32_t saved_samples_ = 1, saved_accuracy_ = 0;
};

// A configuration whose alpha test discards (alpha below 128 passes none): its depth can be written
// before its colour.
gx::PipelineConfig alpha_tested() {
  gx::PipelineConfig c = quantized();
  c.depthCompare = 1;
  c.depthUpdate = 1;
  c.depthFunc = 1;
  c.shader.alphaCompare.comp0 = 6; // >= 128
  c.shader.alphaCompare.ref0 = 128;
  c.shader.alphaCompare.comp1 = 7;
  c.shader.alphaCompare.op = 0;
  return c;
}

TEST_F(Variants, ANewConfigurationIsQueuedFoldedOnTheMainAndSingleSampledLayouts) {
  ASSERT_NE(RenderTargetLayout().hash, single_sampled().hash);
  const gx::PipelineConfig a = quantized();
  gx::PipelineConfig b = a;
  b.shader.ditherQuantize = 0;
  // Without the EFB colour depth, the two differ only in a flag the fold clears: one pair of ids.
  queue_gx_variants(a, 0x0, 0, nullptr);
  EXPECT_EQ(queued(), ids(a, 0x0));
  queue_gx_variants(b, 0x0, 0, nullptr);
  EXPECT_EQ(queued(), ids(a, 0x0));
  ASSERT_NE(ids(a, 0x0), ids(a, 0x0, false)) << "the fold changes this configuration";
  // With it, the dither flag is kept: b's pair is queued as well.
  queue_gx_variants(a, 0x2, 0, nullptr);
  queue_gx_variants(b, 0x2, 0, nullptr);
  std::vector<uint64_t> want = ids(a, 0x0);
  for (const gx::PipelineConfig* c : {&a, static_cast<const gx::PipelineConfig*>(&b)})
    for (uint64_t id : ids(*c, 0x2)) want.push_back(id);
  EXPECT_EQ(queued(), want);
}

TEST_F(Variants, TheEarlyZPairIsQueuedOnlyWhenTheMaskAsksForIt) {
  const gx::PipelineConfig c = alpha_tested();
  queue_gx_variants(c, 0x2, 0, nullptr);
  EXPECT_EQ(queued(), ids(c, 0x2));

  queue_gx_variants(c, 0x12, 0, nullptr);
  gx::PipelineConfig folded = c;
  apply_accuracy_mask(folded, 0x12);
  gx::normalize_pipeline_config(folded);
  gx::PipelineConfig depth, colour;
  ASSERT_TRUE(gx::split_early_z_config(folded, depth, colour));
  // The configuration itself folds as before (its ids are queued already); the pair follows.
  ASSERT_EQ(ids(c, 0x12), ids(c, 0x2));
  std::vector<uint64_t> want = ids(c, 0x2);
  for (const auto* part : {&depth, &colour})
    for (uint64_t id : ids(*part, 0, false)) want.push_back(id);
  EXPECT_EQ(queued(), want);
}

TEST_F(Variants, TheRebuildQueuesEarliestUsedFirstAndNothingTwice) {
  easel_gx_set_accuracy(0x2);
  gx::PipelineConfig late = quantized(), early = quantized();
  late.depthFunc = 3;
  early.depthFunc = 5;
  const ClearPipelineConfig clear{5, 1, 1, 1, 0};
  note_gx_config_use(late, 200, false);
  note_gx_config_use(early, 10, false);
  note_clear_config_use(clear, 100, false);
  PipelineStats before{};
  get_pipeline_stats(&before);

  LogCapture log;
  rebuild_pipeline_cache();
  std::vector<uint64_t> want = ids(early, 0x2);
  for (const RenderTargetLayout& l : {RenderTargetLayout(), single_sampled()})
    want.push_back(hash_u64(l.hash, hash_clear_config(clear)));
  for (uint64_t id : ids(late, 0x2)) want.push_back(id);
  EXPECT_EQ(queued(), want);
  EXPECT_EQ(log.count("3 known configs -> 2 configs for accuracy 0x2 enhanced 0x0, 6 new pipelines queued"), 1u)
      << log.all();

  // The same shaping state again: nothing new; the frame tick's check does not rebuild.
  rebuild_pipeline_cache();
  EXPECT_EQ(queued(), want);
  EXPECT_EQ(log.count("0 new pipelines queued"), 1u) << log.all();
  rebuild_check();
  PipelineStats after{};
  get_pipeline_stats(&after);
  EXPECT_EQ(after.rebuild_count, before.rebuild_count + 2);

  // A changed accuracy mask rebuilds at the next check, with the configurations folded anew.
  easel_gx_set_accuracy(0x0);
  rebuild_check();
  get_pipeline_stats(&after);
  EXPECT_EQ(after.rebuild_count, before.rebuild_count + 3);
  const std::vector<uint64_t> now = queued();
  for (const auto* c : {&early, &late})
    for (uint64_t id : ids(*c, 0x0)) EXPECT_NE(std::find(now.begin(), now.end(), id), now.end());
}

} // namespace
