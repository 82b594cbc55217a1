// A Dawn instance, CPU adapter and device for the smoke tests, plus pixel readback.
#pragma once

#include <webgpu/webgpu.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace deps_test {

// Gives a test everything needed to draw offscreen and inspect the result. Gpu::open must come
// first: it creates instance, adapter, device and queue in turn, blocking in wait() on each
// asynchronous request. A test then renders into a texture from make_target, submits, and passes
// it to read_pixels, whose packed bytes rgba_at turns into comparable numbers. Validation errors
// raised along the way gather in Gpu::errors, which the test checks at the end.
inline WGPUStringView sv(const char* s) { return {s, WGPU_STRLEN}; }

// A length of WGPU_STRLEN marks a null-terminated string; any other length is exact, and the data
// then need not end in a null.
inline std::string str(WGPUStringView v) {
  if (v.data == nullptr) {
    return {};
  }
  return v.length == WGPU_STRLEN ? std::string(v.data) : std::string(v.data, v.length);
}

// Owns its four handles and releases them in reverse order of creation, skipping those never
// obtained. An opened Gpu must not be copied or moved: the device's error callback holds its
// address, and a copy would release the handles twice.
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

  // A failed ASSERT returns from this function only, so callers go on and must check the result
  // they waited for.
  void wait(WGPUFuture f) {
    WGPUFutureWaitInfo info{f, 0};
    ASSERT_EQ(wgpuInstanceWaitAny(instance, 1, &info, UINT64_MAX), WGPUWaitStatus_Success);
  }

  // Failures are fatal only inside this function; callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  void open() {
    WGPUInstanceDescriptor idesc{};
    // wait() passes a non-zero timeout, which an instance accepts only with this capability
    // enabled.
    idesc.capabilities.timedWaitAnyEnable = 1;
    instance = wgpuCreateInstance(&idesc);
    ASSERT_NE(instance, nullptr);

    WGPURequestAdapterOptions opts{};
    opts.backendType = WGPUBackendType_Vulkan;
    WGPURequestAdapterCallbackInfo acb{};
    // The callback then runs only inside wait(), so the handle is stored by the time wait()
    // returns.
    acb.mode = WGPUCallbackMode_WaitAnyOnly;
    // Without captures the lambda converts to a C function pointer; the place for the result
    // travels in userdata1.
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
    // Frees the strings held by info, so it follows the last use of info.device.
    wgpuAdapterInfoFreeMembers(info);

    WGPUDeviceDescriptor ddesc{};
    ddesc.label = sv("smoke device");
    // Errors are collected and not reported on the spot, as they can arrive during any later call.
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

// Copies an RGBA8 texture into a buffer and maps it; returns tightly packed pixels.
inline std::vector<uint8_t> read_pixels(Gpu& gpu, WGPUTexture tex, uint32_t w, uint32_t h) {
  // WebGPU wants the row pitch of such a copy to be a multiple of 256 bytes. A width of 64 gives
  // exactly 256, while a width of 65 gives 260 and is padded to 512.
  const uint32_t row = (w * 4 + 255) / 256 * 256;
  WGPUBufferDescriptor bdesc{};
  bdesc.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
  bdesc.size = uint64_t{row} * h;
  WGPUBuffer buf = wgpuDeviceCreateBuffer(gpu.device, &bdesc);
  WGPUCommandEncoder enc = wgpuDeviceCreateCommandEncoder(gpu.device, nullptr);
  WGPUTexelCopyTextureInfo src{};
  src.texture = tex;
  src.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferInfo dst{};
  dst.buffer = buf;
  dst.layout.bytesPerRow = row;
  dst.layout.rowsPerImage = h;
  WGPUExtent3D extent{w, h, 1};
  wgpuCommandEncoderCopyTextureToBuffer(enc, &src, &dst, &extent);
  WGPUCommandBuffer cmd = wgpuCommandEncoderFinish(enc, nullptr);
  wgpuQueueSubmit(gpu.queue, 1, &cmd);
  wgpuCommandBufferRelease(cmd);
  wgpuCommandEncoderRelease(enc);

  WGPUBufferMapCallbackInfo mcb{};
  mcb.mode = WGPUCallbackMode_WaitAnyOnly;
  WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
  mcb.callback = [](WGPUMapAsyncStatus s, WGPUStringView, void* u1, void*) {
    *static_cast<WGPUMapAsyncStatus*>(u1) = s;
  };
  mcb.userdata1 = &status;
  // Mapping completes only after the submitted copy has finished, so no separate wait for the
  // queue is needed.
  gpu.wait(wgpuBufferMapAsync(buf, WGPUMapMode_Read, 0, bdesc.size, mcb));
  // Stays empty if mapping fails, which is why callers assert the size before reading pixels.
  std::vector<uint8_t> out;
  if (status == WGPUMapAsyncStatus_Success) {
    const auto* px = static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(buf, 0, bdesc.size));
    out.resize(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
      // Takes only the w * 4 pixel bytes of each padded row.
      std::copy(px + size_t{y} * row, px + size_t{y} * row + w * 4, out.begin() + size_t{y} * w * 4);
    }
    wgpuBufferUnmap(buf);
  }
  wgpuBufferRelease(buf);
  return out;
}

// Pixel (x, y) of packed RGBA8 as 0xRRGGBBAA.
inline uint32_t rgba_at(const std::vector<uint8_t>& px, uint32_t w, uint32_t x, uint32_t y) {
  // There is no bounds check: x must be below w, and y below the height px was read with.
  const uint8_t* p = px.data() + (size_t{y} * w + x) * 4;
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The caller releases the texture. CopySrc is what allows read_pixels to copy from it.
inline WGPUTexture make_target(Gpu& gpu, uint32_t w, uint32_t h) {
  WGPUTextureDescriptor tdesc{};
  tdesc.label = sv("smoke target");
  tdesc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  tdesc.dimension = WGPUTextureDimension_2D;
  tdesc.size = {w, h, 1};
  tdesc.format = WGPUTextureFormat_RGBA8Unorm;
  tdesc.mipLevelCount = 1;
  tdesc.sampleCount = 1;
  return wgpuDeviceCreateTexture(gpu.device, &tdesc);
}

} // namespace deps_test
