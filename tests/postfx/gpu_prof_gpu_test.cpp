// The GPU profiler on Dawn's software Vulkan driver: real timestamps of passes and encoder zones read
// back into a report, and the 511-zone limit of a frame.
#include "gpu_harness.h"

#include "easel/device/gpu_prof.h"
#include "support/cleared_pass.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace prof = easel::webgpu::gpu_prof;
using namespace easel::webgpu;

namespace {

Texture g_target;
TextureView g_view;

void clear_pass(WGPUCommandEncoder enc, const WGPUPassTimestampWrites* timestamps) {
  RenderPassEncoder pass(tktest::beginClearedPass(enc, g_view.get(), {0, 0, 0, 0}, timestamps));
  wgpuRenderPassEncoderEnd(pass.get());
}

// One frame as the render worker records it: three numbered passes and a zone with a pass inside.
void frame(WGPUCommandEncoder enc, void*) {
  prof::begin_frame(enc);
  clear_pass(enc, prof::pass_timestamps("Render pass 1"));
  clear_pass(enc, prof::pass_timestamps("Render pass 2"));
  clear_pass(enc, prof::pass_timestamps("Render pass 3"));
  const prof::Zone zone = prof::begin_zone(enc, "EFB blend6 copy");
  clear_pass(enc, prof::pass_timestamps("Depth peek"));
  prof::end_zone(zone);
  prof::end_frame(enc);
}

} // namespace

TEST(GpuProfiler, RealTimestampsReachTheReport) {
  setenv("EASEL_GPU_PROFILE", "0.000001", 1); // read once: a report for every frame after the first
  REQUIRE_DEVICE();
  pfxgpu::take_log();
  prof::initialize();
  if (!wgpuDeviceHasFeature(g_device.get(), WGPUFeatureName_TimestampQuery)) {
    EXPECT_EQ(pfxgpu::count_log("info easel::webgpu::gpu_prof: Timestamp queries unsupported; GPU profiling disabled"),
              1);
    EXPECT_FALSE(prof::enabled());
    GTEST_SKIP() << "the adapter has no timestamp queries";
  }
  ASSERT_TRUE(prof::enabled());
  EXPECT_EQ(pfxgpu::count_log("GPU profiling enabled (511 zones max)"), 1);
  WGPUTextureDescriptor td{};
  td.usage = WGPUTextureUsage_RenderAttachment;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {1024, 1024, 1}; // a clear that takes measurable time
  td.format = WGPUTextureFormat_RGBA8Unorm;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  g_target.reset(wgpuDeviceCreateTexture(g_device.get(), &td));
  g_view.reset(wgpuTextureCreateView(g_target.get(), nullptr));

  for (int i = 0; i < 20 && prof::detail::counters().reports < 2; ++i) {
    pfxgpu::submit_and_wait(frame, nullptr);
    prof::poll();
  }
  ASSERT_GE(prof::detail::counters().reports, 2u);
  std::string report;
  for (const std::string& line : pfxgpu::take_log()) {
    if (line.find("GPU profile: 1 frames") != std::string::npos) report = line;
  }
  ASSERT_FALSE(report.empty());
  std::printf("%s\n", report.c_str());
  EXPECT_NE(report.find("x3.0"), std::string::npos) << "three render passes in one group";
  EXPECT_NE(report.find("\n  EFB blend6 copy"), std::string::npos);
  EXPECT_NE(report.find("\n  Depth peek"), std::string::npos);
  EXPECT_NE(report.find("top passes:"), std::string::npos);

  // The 512th zone of a frame and every later one go untimed.
  CommandEncoder enc(wgpuDeviceCreateCommandEncoder(g_device.get(), nullptr));
  prof::begin_frame(enc.get());
  for (uint32_t i = 0; i < prof::kMaxZones; ++i) ASSERT_NE(prof::pass_timestamps("Render pass"), nullptr) << i;
  EXPECT_EQ(prof::pass_timestamps("Render pass"), nullptr);
  EXPECT_EQ(prof::begin_zone(enc.get(), "late").encoder, nullptr);
  prof::end_frame(enc.get());
  prof::shutdown();
  EXPECT_FALSE(prof::enabled());
  EXPECT_EQ(prof::pass_timestamps("after shutdown"), nullptr);
  EXPECT_TRUE(pfxgpu::take_errors().empty());
}
