// Dear ImGui draws a frame through its WebGPU back end on Dawn; the pixels show the window.
#include "dawn_gpu.h"

#include <imgui.h>
#include <imgui_impl_wgpu.h>

using namespace deps_test;

// One ImGui frame goes from widget calls to draw data to a render pass on an offscreen texture,
// with no platform back end or window. Order matters: context, then back end, then the back end's
// NewFrame before ImGui's, then Render before the draw data is fetched. Colours are chosen so that
// window body, background and text can be told apart in the pixels.
TEST(ImGuiSmoke, FrameRendersThroughWebGpu) {
  Gpu gpu;
  ASSERT_NO_FATAL_FAILURE(gpu.open());
  constexpr uint32_t kW = 320, kH = 240;
  WGPUTexture tex = make_target(gpu, kW, kH);
  WGPUTextureView view = wgpuTextureCreateView(tex, nullptr);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Keeps ImGui from loading or saving window settings on disk, which could carry a layout over
  // between runs.
  io.IniFilename = nullptr;
  // Normally a platform back end supplies this; here it must be set by hand before NewFrame.
  io.DisplaySize = ImVec2(kW, kH);
  ImGui_ImplWGPU_InitInfo init;
  init.Device = gpu.device;
  init.NumFramesInFlight = 1;
  init.RenderTargetFormat = WGPUTextureFormat_RGBA8Unorm;
  ASSERT_TRUE(ImGui_ImplWGPU_Init(&init));

  ImGui_ImplWGPU_NewFrame();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(10, 10));
  ImGui::SetNextWindowSize(ImVec2(200, 100));
  // Opaque green makes the body pixel exact, with nothing blended in. Begin draws the background,
  // so the push has to come before it.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 1, 0, 1));
  ImGui::Begin("Smoke");
  ImGui::Text("Hello from the smoke test");
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::Render();

  WGPUCommandEncoder enc = wgpuDeviceCreateCommandEncoder(gpu.device, nullptr);
  WGPURenderPassColorAttachment color{};
  color.view = view;
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  color.clearValue = {0.0, 0.0, 0.0, 1.0};
  WGPURenderPassDescriptor rp{};
  rp.colorAttachmentCount = 1;
  rp.colorAttachments = &color;
  WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(enc, &rp);
  ImGui_ImplWGPU_RenderDrawData(ImGui::GetDrawData(), pass);
  wgpuRenderPassEncoderEnd(pass);
  wgpuRenderPassEncoderRelease(pass);
  WGPUCommandBuffer cmd = wgpuCommandEncoderFinish(enc, nullptr);
  wgpuQueueSubmit(gpu.queue, 1, &cmd);
  wgpuCommandBufferRelease(cmd);
  wgpuCommandEncoderRelease(enc);

  std::vector<uint8_t> px = read_pixels(gpu, tex, kW, kH);
  ASSERT_EQ(px.size(), size_t{kW} * kH * 4);
  // The window covers x 10..209 and y 10..109; this point lies in the body, below the single line
  // of text.
  EXPECT_EQ(rgba_at(px, kW, 150, 90), 0x00FF00FFu) << "window body";
  EXPECT_EQ(rgba_at(px, kW, 300, 200), 0x000000FFu) << "outside the window";
  // The title bar and the text put other colours inside the window.
  size_t text_pixels = 0;
  for (uint32_t y = 10; y < 110; ++y) {
    for (uint32_t x = 10; x < 210; ++x) {
      uint32_t c = rgba_at(px, kW, x, y);
      // Adds 1 for a pixel that is neither body green nor the cleared black.
      text_pixels += c != 0x00FF00FFu && c != 0x000000FFu;
    }
  }
  EXPECT_GT(text_pixels, 100u);
  EXPECT_TRUE(gpu.errors.empty()) << gpu.errors.front();

  // The back end keeps its state in the ImGui context and its resources on the device, so it shuts
  // down before either goes away.
  ImGui_ImplWGPU_Shutdown();
  ImGui::DestroyContext();
  wgpuTextureViewRelease(view);
  wgpuTextureRelease(tex);
}
