// Creation under error scopes on the software Vulkan driver: a pipeline that fails validation becomes a failed
// entry recorded as bad whose draws are skipped and logged once, and errors on one creation thread are never
// charged to a configuration built on another thread at the same time. A draw whose pipeline is finished
// while its lookup is under way gets it, on creation threads and without them.
#include "cache_fixture.h"
#include "gx_gpu.h"
#include "log_capture.h"

#include "easel/activity.h"
#include "easel/device/gpu.h"
#include "easel/pipeline_cache/cache_parts.h"
#include "easel/pipeline_cache/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <mutex>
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

// The lookup of a missed pipeline held between its first look and its wait until the creation threads
// finished that pipeline: a wait that takes "not queued" for "never requested" drops the draw.
class LookupGap : public Creation {
protected:
  void SetUp() override {
    setenv("EASEL_TEST_LOOKUP_GAP_MS", "60000", 1);
    Creation::SetUp();
  }
  void TearDown() override {
    Creation::TearDown();
    unsetenv("EASEL_TEST_LOOKUP_GAP_MS");
  }
};

TEST_F(LookupGap, APipelineFinishedBetweenTheLookupsTwoLooksIsDrawn) {
  LogCapture log;
  constexpr uint64_t kCount = 4, kFirst = 0x6A900;
  PipelineStats before{};
  get_pipeline_stats(&before);
  detail::pause_workers(true);
  for (uint64_t id = kFirst; id < kFirst + kCount; ++id) {
    lookup_or_queue_pipeline(id, [id] {
      return create_pipeline_checked(ShaderType::GX, id, [] { return make_pipeline(false); });
    }, PipelinePriority::Demand);
  }
  std::atomic<uint64_t> drawn{0};
  std::thread draws([&] {
    for (uint64_t id = kFirst; id < kFirst + kCount; ++id) {
      CompiledPipeline p;
      if (find_pipeline(id, p, "draw") && p.main) drawn++;
    }
  });
  // The first lookup missed for sure; its pipeline is built only now, while the lookup stands aside.
  while (log.count("EASEL_TEST_LOOKUP_GAP_MS: the lookup of pipeline 000000000006a900 stands aside") == 0) {
    std::this_thread::yield();
  }
  detail::pause_workers(false);
  draws.join();
  EXPECT_EQ(drawn.load(), kCount) << log.all();
  EXPECT_EQ(log.count("skipped"), 0u) << log.all();
  PipelineStats after{};
  get_pipeline_stats(&after);
  EXPECT_EQ(after.skipped_draws, before.skipped_draws);
}

// Without creation threads the frame's inline pump runs a queued creation on the recording thread while a
// draw on another thread looks its pipeline up: the draw waits for that creation instead of being skipped.
class InlineLookup : public Creation {
protected:
  void SetUp() override {
    detail::set_force_inline(true);
    Creation::SetUp();
  }
  void TearDown() override {
    Creation::TearDown();
    detail::set_force_inline(false);
  }
};

TEST_F(InlineLookup, ADrawWaitsForTheCreationTheInlinePumpIsRunning) {
  LogCapture log;
  // The frame's inline budget spent, so that the next request is queued.
  for (uint64_t id = 1; id <= 5; ++id) lookup_or_queue_pipeline(id, [] { return CompiledPipeline{}; }, PipelinePriority::Demand);
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  constexpr uint64_t kId = 0x1A11E;
  lookup_or_queue_pipeline(kId, [&] {
    {
      std::unique_lock lk(m);
      started = true;
      cv.notify_all();
      // Let go after a minute should the test never release it, so that it fails instead of hanging.
      cv.wait_for(lk, std::chrono::seconds(60), [&] { return release; });
    }
    return create_pipeline_checked(ShaderType::GX, kId, [] { return make_pipeline(false); });
  }, PipelinePriority::Demand);
  ASSERT_EQ(detail::queued_ids(true), (std::vector<uint64_t>{kId}));
  pipeline_frame_tick();
  std::thread pump([] { pump_pipelines_inline(); });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return started; });
  }
  std::atomic<bool> done{false}, drawn{false};
  std::thread draw([&] {
    CompiledPipeline p;
    drawn = find_pipeline(kId, p, "draw") && p.main;
    done = true;
  });
  // The creation is let go once the draw's lookup is past its first look (the wait marks its activity), or has
  // ended.
  while (!done.load() && easel::g_activity[easel::kActivityFifo].label.load() == nullptr) std::this_thread::yield();
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  draw.join();
  pump.join();
  EXPECT_TRUE(drawn.load()) << log.all();
  EXPECT_EQ(log.count("skipped"), 0u) << log.all();
}

} // namespace
