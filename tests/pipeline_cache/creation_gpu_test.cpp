// Creation under error scopes on the software Vulkan driver: a pipeline that fails validation becomes a failed
// entry recorded as bad whose draws are skipped and logged once, and errors on one creation thread are never
// charged to a configuration built on another thread at the same time.
#include "cache_fixture.h"
#include "gx_gpu.h"
#include "log_capture.h"

#include "easel/device/gpu.h"
#include "easel/pipeline_cache/cache_parts.h"
#include "easel/pipeline_cache/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace {

using namespace easel::gfx;

WGPUStringView sv(const char* s) { return {s, WGPU_STRLEN}; }

constexpr const char* kShader = R"(
@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f { return vec4f(0.0, 0.0, 0.0, 1.0); }
@fragment fn fs_main() -> @location(0) vec4f { return vec4f(1.0); }
)";

// A render pipeline into one RGBA8 target; `broken` names a fragment entry point that does not exist.
CompiledPipeline make_pipeline(bool broken) {
  WGPUDevice device = easel::webgpu::g_device.get();
  WGPUShaderSourceWGSL src{};
  src.chain.sType = WGPUSType_ShaderSourceWGSL;
  src.code = sv(kShader);
  WGPUShaderModuleDescriptor md{};
  md.nextInChain = &src.chain;
  WGPUShaderModule module = wgpuDeviceCreateShaderModule(device, &md);
  WGPUColorTargetState target{};
  target.format = WGPUTextureFormat_RGBA8Unorm;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState fragment{};
  fragment.module = module;
  fragment.entryPoint = sv(broken ? "no_such_entry" : "fs_main");
  fragment.targetCount = 1;
  fragment.targets = &target;
  WGPURenderPipelineDescriptor d{};
  d.vertex.module = module;
  d.vertex.entryPoint = sv("vs_main");
  d.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  d.multisample.count = 1;
  d.multisample.mask = 0xFFFFFFFF;
  d.fragment = &fragment;
  CompiledPipeline p;
  p.main = easel::webgpu::RenderPipeline(wgpuDeviceCreateRenderPipeline(device, &d));
  wgpuShaderModuleRelease(module);
  return p;
}

class Creation : public ::testing::Test {
protected:
  void SetUp() override {
    device_ = gxgpu::device();
    if (device_ == nullptr) GTEST_SKIP() << "no device";
    if (!easel::webgpu::g_instance) {
      wgpuInstanceAddRef(device_->instance);
      easel::webgpu::g_instance.reset(device_->instance);
    }
    pipeline_cache::set_pipeline_identity("test");
    start_pipeline_workers();
    // The creation threads share the device as the program's do, which only Dawn's device lock makes safe.
    ASSERT_TRUE(wgpuDeviceHasFeature(device_->device, WGPUFeatureName_ImplicitDeviceSynchronization))
        << "the test device lacks the implicit device synchronization the program's device has";
  }
  void TearDown() override {
    if (device_ != nullptr) stop_pipeline_workers();
  }
  gxgpu::Device* device_ = nullptr;
  pctest::CacheFolder folder_;
};

TEST_F(Creation, AValidationErrorGivesAFailedEntryAndTheSkippedDrawIsLoggedOnce) {
  LogCapture log;
  const uint64_t hash = 0xBAD0001, id = 0x1D0001;
  const auto factory = [=] {
    return create_pipeline_checked(ShaderType::GX, hash, [] { return make_pipeline(true); });
  };
  lookup_or_queue_pipeline(id, factory, PipelinePriority::Demand);
  while (!detail::creation_idle()) std::this_thread::yield();
  CompiledPipeline p;
  EXPECT_FALSE(find_pipeline(id, p, "draw"));
  EXPECT_FALSE(find_pipeline(id, p, "draw"));
  EXPECT_EQ(log.count("pipeline config 000000000bad0001 (type 1): creation failed, recorded as bad"), 1u) << log.all();
  EXPECT_EQ(log.count("recorded as bad: creation failed"), 1u);
  EXPECT_EQ(log.count("draw skipped: pipeline 00000000001d0001 creation failed"), 1u) << log.all();
  EXPECT_TRUE(is_pipeline_quarantined(hash));
  // A second request in this run queues nothing.
  lookup_or_queue_pipeline(id, factory, PipelinePriority::Demand);
  PipelineStats s{};
  get_pipeline_stats(&s);
  EXPECT_EQ(s.pending, 0u);
  EXPECT_GE(s.skipped_draws, 2u);

  // A good pipeline is built and found.
  lookup_or_queue_pipeline(0x600D, [] {
    return create_pipeline_checked(ShaderType::GX, 0x600D, [] { return make_pipeline(false); });
  }, PipelinePriority::Demand);
  EXPECT_TRUE(find_pipeline(0x600D, p, "draw"));
  EXPECT_NE(p.main.get(), nullptr);
}

TEST_F(Creation, ErrorsOnOneThreadAreNeverChargedToAnother) {
  LogCapture log;
  constexpr int kRounds = 40;
  std::barrier sync(2);
  std::atomic<int> good_failed{0};
  std::thread bad([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      create_pipeline_checked(ShaderType::GX, 0xB000 + i, [] { return make_pipeline(true); });
    }
  });
  std::thread good([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      if (!create_pipeline_checked(ShaderType::GX, 0x6000 + i, [] { return make_pipeline(false); }).main) good_failed++;
    }
  });
  bad.join();
  good.join();
  EXPECT_EQ(good_failed.load(), 0) << log.all();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_FALSE(is_pipeline_quarantined(0x6000 + i)) << i;
    EXPECT_TRUE(is_pipeline_quarantined(0xB000 + i)) << i;
  }
}

TEST_F(Creation, ACrashSuspectThatBuildsIsForgiven) {
  LogCapture log;
  record_bad_pipeline(ShaderType::GX, 0x5A5A, 2, "crashed");
  EXPECT_TRUE(create_pipeline_checked(ShaderType::GX, 0x5A5A, [] { return make_pipeline(false); }).main);
  EXPECT_EQ(bad_pipeline_reason(0x5A5A), 0u);
  EXPECT_EQ(log.count("built fine after a crash, quarantine lifted"), 1u);
  // A bad one is not even tried.
  record_bad_pipeline(ShaderType::GX, 0x5A5B, 1, "creation failed");
  bool ran = false;
  EXPECT_FALSE(create_pipeline_checked(ShaderType::GX, 0x5A5B, [&] {
    ran = true;
    return make_pipeline(false);
  }).main);
  EXPECT_FALSE(ran);
}

} // namespace
