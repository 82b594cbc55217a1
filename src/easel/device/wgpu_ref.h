// Owning, reference-counted handles of WebGPU objects.
#pragma once

#include <webgpu/webgpu.h>

#include <utility>

namespace easel::webgpu {

/// Holds one reference; storing a new handle releases the old one.
template <typename T, void (*AddRef)(T), void (*Release)(T)>
class Ref {
public:
  // An empty Ref holds null and owns nothing; copying, moving or destroying it never reaches
  // AddRef or Release.
  Ref() = default;
  /// Takes over a reference the caller owns.
  explicit Ref(T handle) : h_(handle) {}
  Ref(const Ref& o) : h_(o.h_) {
    // The copy owns a reference of its own, so both Refs release the object independently.
    if (h_) AddRef(h_);
  }
  // Moves the reference without touching the count. The source is left null, so its destructor has
  // nothing to release.
  Ref(Ref&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Ref& operator=(const Ref& o) {
    if (this != &o) {
      // The new reference is counted before reset releases the old one. With both Refs on the same
      // object the count goes 2, 3, 2 and cannot reach zero in between.
      if (o.h_) AddRef(o.h_);
      reset(o.h_);
    }
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    // The source is emptied before the old handle is released, so the moved reference has one
    // owner at any time.
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  ~Ref() { reset(); }

  /// Releases the held reference and takes over `handle`.
  void reset(T handle = nullptr) {
    // The new handle is stored before the old one is released. No reference is added: passing
    // another Ref's get() would give one reference two owners, and passing the handle already held
    // needs an extra reference to give up.
    T old = std::exchange(h_, handle);
    if (old) Release(old);
  }
  // The result is borrowed. It stays valid only while some reference lives, and the caller must
  // not release it.
  T get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

private:
  T h_ = nullptr;
};

using Instance = Ref<WGPUInstance, wgpuInstanceAddRef, wgpuInstanceRelease>;
using Adapter = Ref<WGPUAdapter, wgpuAdapterAddRef, wgpuAdapterRelease>;
using Device = Ref<WGPUDevice, wgpuDeviceAddRef, wgpuDeviceRelease>;
using Queue = Ref<WGPUQueue, wgpuQueueAddRef, wgpuQueueRelease>;
using Surface = Ref<WGPUSurface, wgpuSurfaceAddRef, wgpuSurfaceRelease>;
using Texture = Ref<WGPUTexture, wgpuTextureAddRef, wgpuTextureRelease>;
using TextureView = Ref<WGPUTextureView, wgpuTextureViewAddRef, wgpuTextureViewRelease>;
using Sampler = Ref<WGPUSampler, wgpuSamplerAddRef, wgpuSamplerRelease>;
using Buffer = Ref<WGPUBuffer, wgpuBufferAddRef, wgpuBufferRelease>;
using BindGroup = Ref<WGPUBindGroup, wgpuBindGroupAddRef, wgpuBindGroupRelease>;
using BindGroupLayout = Ref<WGPUBindGroupLayout, wgpuBindGroupLayoutAddRef, wgpuBindGroupLayoutRelease>;
using PipelineLayout = Ref<WGPUPipelineLayout, wgpuPipelineLayoutAddRef, wgpuPipelineLayoutRelease>;
using RenderPipeline = Ref<WGPURenderPipeline, wgpuRenderPipelineAddRef, wgpuRenderPipelineRelease>;
using ShaderModule = Ref<WGPUShaderModule, wgpuShaderModuleAddRef, wgpuShaderModuleRelease>;
using CommandEncoder = Ref<WGPUCommandEncoder, wgpuCommandEncoderAddRef, wgpuCommandEncoderRelease>;
using CommandBuffer = Ref<WGPUCommandBuffer, wgpuCommandBufferAddRef, wgpuCommandBufferRelease>;
using RenderPassEncoder = Ref<WGPURenderPassEncoder, wgpuRenderPassEncoderAddRef, wgpuRenderPassEncoderRelease>;
using ComputePipeline = Ref<WGPUComputePipeline, wgpuComputePipelineAddRef, wgpuComputePipelineRelease>;
using ComputePassEncoder = Ref<WGPUComputePassEncoder, wgpuComputePassEncoderAddRef, wgpuComputePassEncoderRelease>;
using QuerySet = Ref<WGPUQuerySet, wgpuQuerySetAddRef, wgpuQuerySetRelease>;

/// A string view of a NUL-terminated text.
inline WGPUStringView sv(const char* s) { return {s, WGPU_STRLEN}; }

} // namespace easel::webgpu
