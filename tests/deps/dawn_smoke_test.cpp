// Dawn on the Vulkan software driver: draws a triangle offscreen and reads the pixels back.
#include <webgpu/webgpu.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

WGPUStringView sv(const char* s) { return {s, WGPU_STRLEN}; }

std::string str(WGPUStringView v) {
  if (v.data == nullptr) {
    return {};
  }
  return v.length == WGPU_STRLEN ? std::string(v.data) : std::string(v.data, v.length);
}

struct Gpu {
  WGPUInstance instance = nullptr;
  WGPUAdapter adapter = nullptr;
  WGPUDevice device = nullptr;
  WGPUQueue queue = nullptr;
  std::vector<std::string> errors;

  ~Gpu() {
    if (queue) wgpuQueueRelease(queue);
    if (device) wgpuDeviceRelease(device);
    if (adapter) wgpuAdapterRelease(adapter);
    if (instance) wgpuInstanceRelease(instance);
  }

  void wait(WGPUFuture f) {
    WGPUFutureWaitInfo info{f, 0};
    ASSERT_EQ(wgpuInstanceWaitAny(instance, 1, &info, UINT64_MAX), WGPUWaitStatus_Success);
  }

  void open() {
    WGPUInstanceDescriptor idesc{};
    idesc.capabilities.timedWaitAnyEnable = 1;
    instance = wgpuCreateInstance(&idesc);
    ASSERT_NE(instance, nullptr);

    WGPURequestAdapterOptions opts{};
    opts.backendType = WGPUBackendType_Vulkan;
    WGPURequestAdapterCallbackInfo acb{};
    acb.mode = WGPUCallbackMode_WaitAnyOnly;
    acb.callback = [](WGPURequestAdapterStatus status, WGPUAdapter a, WGPUStringView msg, void* u1, void*) {
      if (status == WGPURequestAdapterStatus_Success) {
        *static_cast<WGPUAdapter*>(u1) = a;
      } else {
        ADD_FAILURE() << "adapter request failed: " << str(msg);
      }
    };
    acb.userdata1 = &adapter;
    wait(wgpuInstanceRequestAdapter(instance, &opts, acb));
    ASSERT_NE(adapter, nullptr);

    WGPUAdapterInfo info{};
    ASSERT_EQ(wgpuAdapterGetInfo(adapter, &info), WGPUStatus_Success);
    EXPECT_EQ(info.backendType, WGPUBackendType_Vulkan);
    EXPECT_EQ(info.adapterType, WGPUAdapterType_CPU) << str(info.device);
    wgpuAdapterInfoFreeMembers(info);

    WGPUDeviceDescriptor ddesc{};
    ddesc.label = sv("smoke device");
    ddesc.uncapturedErrorCallbackInfo.callback = [](WGPUDevice const*, WGPUErrorType, WGPUStringView msg, void* u1,
                                                    void*) {
      static_cast<Gpu*>(u1)->errors.push_back(str(msg));
    };
    ddesc.uncapturedErrorCallbackInfo.userdata1 = this;
    WGPURequestDeviceCallbackInfo dcb{};
    dcb.mode = WGPUCallbackMode_WaitAnyOnly;
    dcb.callback = [](WGPURequestDeviceStatus status, WGPUDevice d, WGPUStringView msg, void* u1, void*) {
      if (status == WGPURequestDeviceStatus_Success) {
        *static_cast<WGPUDevice*>(u1) = d;
      } else {
        ADD_FAILURE() << "device request failed: " << str(msg);
      }
    };
    dcb.userdata1 = &device;
    wait(wgpuAdapterRequestDevice(adapter, &ddesc, dcb));
    ASSERT_NE(device, nullptr);
    queue = wgpuDeviceGetQueue(device);
  }
};

constexpr char kTriangle[] = R"(
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  var p = array<vec2f, 3>(vec2f(-0.5, -0.5), vec2f(0.5, -0.5), vec2f(0.0, 0.5));
  return vec4f(p[i], 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4f { return vec4f(1.0, 0.0, 0.0, 1.0); }
)";

} // namespace

TEST(DawnSmoke, TriangleReadsBack) {
  Gpu gpu;
  ASSERT_NO_FATAL_FAILURE(gpu.open());
  constexpr uint32_t kSize = 64;
  constexpr uint32_t kRow = kSize * 4; // already a multiple of 256

  WGPUTextureDescriptor tdesc{};
  tdesc.label = sv("smoke target");
  tdesc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  tdesc.dimension = WGPUTextureDimension_2D;
  tdesc.size = {kSize, kSize, 1};
  tdesc.format = WGPUTextureFormat_RGBA8Unorm;
  tdesc.mipLevelCount = 1;
  tdesc.sampleCount = 1;
  WGPUTexture tex = wgpuDeviceCreateTexture(gpu.device, &tdesc);
  WGPUTextureView view = wgpuTextureCreateView(tex, nullptr);

  WGPUShaderSourceWGSL wgsl{};
  wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
  wgsl.code = sv(kTriangle);
  WGPUShaderModuleDescriptor sdesc{};
  sdesc.nextInChain = &wgsl.chain;
  WGPUShaderModule module = wgpuDeviceCreateShaderModule(gpu.device, &sdesc);

  WGPUColorTargetState target{};
  target.format = WGPUTextureFormat_RGBA8Unorm;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState frag{};
  frag.module = module;
  frag.entryPoint = sv("fs");
  frag.targetCount = 1;
  frag.targets = &target;
  WGPURenderPipelineDescriptor pdesc{};
  pdesc.vertex.module = module;
  pdesc.vertex.entryPoint = sv("vs");
  pdesc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  pdesc.multisample.count = 1;
  pdesc.multisample.mask = 0xFFFFFFFF;
  pdesc.fragment = &frag;
  WGPURenderPipeline pipeline = wgpuDeviceCreateRenderPipeline(gpu.device, &pdesc);

  WGPUBufferDescriptor bdesc{};
  bdesc.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
  bdesc.size = kRow * kSize;
  WGPUBuffer readback = wgpuDeviceCreateBuffer(gpu.device, &bdesc);

  WGPUCommandEncoder enc = wgpuDeviceCreateCommandEncoder(gpu.device, nullptr);
  WGPURenderPassColorAttachment color{};
  color.view = view;
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  color.clearValue = {0.0, 0.0, 1.0, 1.0};
  WGPURenderPassDescriptor rp{};
  rp.colorAttachmentCount = 1;
  rp.colorAttachments = &color;
  WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(enc, &rp);
  wgpuRenderPassEncoderSetPipeline(pass, pipeline);
  wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
  wgpuRenderPassEncoderEnd(pass);
  wgpuRenderPassEncoderRelease(pass);

  WGPUTexelCopyTextureInfo src{};
  src.texture = tex;
  src.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferInfo dst{};
  dst.buffer = readback;
  dst.layout.bytesPerRow = kRow;
  dst.layout.rowsPerImage = kSize;
  WGPUExtent3D extent{kSize, kSize, 1};
  wgpuCommandEncoderCopyTextureToBuffer(enc, &src, &dst, &extent);
  WGPUCommandBuffer cmd = wgpuCommandEncoderFinish(enc, nullptr);
  wgpuQueueSubmit(gpu.queue, 1, &cmd);

  WGPUBufferMapCallbackInfo mcb{};
  mcb.mode = WGPUCallbackMode_WaitAnyOnly;
  WGPUMapAsyncStatus map_status = WGPUMapAsyncStatus_Error;
  mcb.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void* u1, void*) {
    *static_cast<WGPUMapAsyncStatus*>(u1) = status;
  };
  mcb.userdata1 = &map_status;
  gpu.wait(wgpuBufferMapAsync(readback, WGPUMapMode_Read, 0, kRow * kSize, mcb));
  ASSERT_EQ(map_status, WGPUMapAsyncStatus_Success);
  const auto* px = static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(readback, 0, kRow * kSize));
  ASSERT_NE(px, nullptr);
  auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = px + y * kRow + x * 4;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  };
  EXPECT_EQ(at(kSize / 2, kSize / 2), 0xFF0000FFu) << "triangle centre";
  EXPECT_EQ(at(1, 1), 0x0000FFFFu) << "cleared corner";
  EXPECT_EQ(at(kSize - 2, 1), 0x0000FFFFu) << "cleared corner beside the apex";
  wgpuBufferUnmap(readback);
  EXPECT_TRUE(gpu.errors.empty()) << gpu.errors.front();

  wgpuCommandBufferRelease(cmd);
  wgpuCommandEncoderRelease(enc);
  wgpuBufferRelease(readback);
  wgpuRenderPipelineRelease(pipeline);
  wgpuShaderModuleRelease(module);
  wgpuTextureViewRelease(view);
  wgpuTextureRelease(tex);
}
