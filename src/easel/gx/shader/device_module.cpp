// The GX shader modules on the renderer's device: the generator's options from the device and the
// environment, and the WebGPU module made from the generated text.
#include "easel/gx/shader/emitters.h"

#include "easel/device/gpu.h"

#include <fmt/format.h>

#include <chrono>

namespace easel::gfx {

using namespace gx;

namespace {

// Steady-clock time has an arbitrary start, so only differences between two calls mean anything.
uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

} // namespace

GxShaderOptions current_gx_shader_options() {
  GxShaderOptions o;
  // The device's granted immediate size decides the Immediate block's form (this Dawn build grants 16).
  WGPULimits limits{};
  // The device test short-circuits, so without a device no query is made and immediates stays off.
  // It also stays off when the query fails or the granted size cannot hold a whole GxImmediate.
  o.immediates = webgpu::g_device && wgpuDeviceGetLimits(webgpu::g_device.get(), &limits) == WGPUStatus_Success &&
                 limits.maxImmediateSize >= sizeof(GxImmediate);
  o.clip_distances = webgpu::g_has_clip_distances;
  o.dither4x4 = read_dither4x4_setting();
  o.pixel_snap = read_pixel_snap_setting();
  o.div2_trunc = read_tev_div2_setting();
  o.enh_tevkey = read_enh_tevkey_setting();
  return o;
}

// Options are read afresh on each call. They are part of the key because they change the generated
// text for the same config.
uint64_t gx_shader_key(const ShaderConfig& config, const RenderTargetLayout& layout, uint8_t variant) {
  return gx_shader_key(config, find_normal_target(layout), variant, current_gx_shader_options());
}

std::string build_wgsl_source(const ShaderConfig& config, uint8_t variant, int32_t normal_target) {
  return build_wgsl_source(config, variant, normal_target, current_gx_shader_options());
}

WGPUShaderModule create_gx_shader_module(const ShaderConfig& config, const RenderTargetLayout& layout, uint8_t variant) {
  // One snapshot of the options and one normal target serve both text and key, so the key in the
  // label describes exactly the text compiled.
  const GxShaderOptions opts = current_gx_shader_options();
  const int32_t normal_target = find_normal_target(layout);
  const uint64_t t0 = now_ns();
  const std::string text = build_wgsl_source(config, variant, normal_target, opts);
  // Slot 0 collects text generation time, slot 1 module creation; computing the key and label
  // counts towards neither.
  add_creation_time(0, now_ns() - t0);
  const uint64_t key = gx_shader_key(config, normal_target, variant, opts);
  const std::string label = fmt::format("GX Shader {:x}", key);

  const uint64_t t1 = now_ns();
  WGPUShaderSourceWGSL wgsl{};
  wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
  // Only pointers are stored here, so `text` and `label` must stay alive and unchanged until the
  // create call returns. WGPU_STRLEN marks them as null-terminated.
  wgsl.code = {text.c_str(), WGPU_STRLEN};
  WGPUShaderModuleDescriptor desc{};
  desc.nextInChain = &wgsl.chain;
  desc.label = {label.c_str(), WGPU_STRLEN};
  // The device is used without a test, so it must exist by now. The caller owns the returned
  // module reference and has to release it.
  WGPUShaderModule module = wgpuDeviceCreateShaderModule(webgpu::g_device.get(), &desc);
  add_creation_time(1, now_ns() - t1);
  return module;
}

} // namespace easel::gfx
