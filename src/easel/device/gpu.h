// The device layer: WebGPU instance, adapter, device, surface, render targets and present pipelines.
#pragma once

#include "easel/device/wgpu_ref.h"
#include "easel/easel.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace easel::webgpu {

// [SECTION] Device (instance, adapter, device, queue)

extern Instance g_instance;
extern Adapter g_adapter;
/// Adapter info; its strings belong to Dawn and are freed before it is filled again.
extern WGPUAdapterInfo g_adapter_info;
extern WGPUBackendType g_backend_type;
extern Device g_device;
extern Queue g_queue;
extern bool g_has_core_features;
extern bool g_has_dual_source_blending;
extern bool g_has_clip_distances;
extern bool g_has_bc_compression;
extern bool g_has_astc_compression;
extern bool g_has_texture_swizzle;
/// Counts the devices made: what depends on a device's limits is decided once per device.
extern std::atomic<uint64_t> g_device_generation;
/// Set last by a successful initialize, cleared first by shutdown; makes device errors fatal.
extern std::atomic<bool> g_initialized;

/// Brings up instance, adapter, device, surface, present pipelines and render targets for one backend.
bool initialize(EaselBackend backend, bool allow_cpu_adapter);
void shutdown();
WGPUBackendType to_wgpu_backend(EaselBackend backend);
/// Whether this platform has the backend at all (Linux: Vulkan, OpenGL, OpenGL ES and null).
bool platform_has_backend(EaselBackend backend);

/// The window's surface (a new reference; empty when there is none). The main thread replaces it and
/// the render worker drops it when it is lost, so every access goes through these.
Surface surface();
bool has_surface();
/// Stores a surface (or none), releasing the previous one.
void set_surface(Surface surface);
/// True when the device runs without any surface: the null backend on a window that has no native
/// handle (SDL's offscreen or dummy video driver). Frames are recorded and encoded, never presented.
bool headless();
/// The largest side of a 2D texture the device takes (render targets and the surface alike), or 0
/// without a device.
uint32_t max_texture_side();

/// Times one pipeline creation when EASEL_CREATE_LOG is set.
struct CreateTimer {
  explicit CreateTimer(const char* label);
  void finish();
  const char* label;
  int64_t start;
};
bool create_log_enabled();

/// Pops the device's innermost error scope and waits for its answer without a time limit: the
/// error's message, empty when the scope saw none.
std::string pop_error_scope();

namespace detail {
/// The log level of a Dawn message kind; unknown kinds are warnings.
EaselLogLevel dawn_message_level(WGPULoggingType type);
/// The Dawn toggles the device is asked to enable.
std::vector<const char*> device_toggles(bool cpu_adapter);
/// A software rasterizer, by adapter type, vendor or driver text (the GL backend reports llvmpipe as
/// an adapter of unknown type).
bool is_software_adapter(const WGPUAdapterInfo& info);
/// Fault injection: the next creation of the render targets at start-up fails with this message, as
/// if the device had reported it (empty: none). Sizes past the device's limit no longer fail.
void fail_next_render_targets(std::string message);
} // namespace detail

// [SECTION] Surface, render targets and present pipelines

/// One render target: texture, view, size, format and sampler (owned).
struct TargetTexture {
  Texture texture;
  TextureView view;
  WGPUExtent3D size{0, 1, 1};
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
  Sampler sampler;
};

struct PresentConfig {
  WGPUSurfaceConfiguration surface{};
  WGPUTextureFormat depth_format = WGPUTextureFormat_Depth32Float;
  uint32_t msaa_samples = 1;
  uint16_t max_anisotropy = 16;
  bool scene_normals = false;
};

/// A viewport: x, y, width, height, minimum and maximum depth.
struct Viewport {
  float x, y, width, height, min_depth, max_depth;
};

extern PresentConfig g_present_config;
extern TargetTexture g_render_target;
extern TargetTexture g_resolve_target;
extern TargetTexture g_depth_target;
extern TargetTexture g_normals_target;
extern TargetTexture g_resample_target;
extern BindGroupLayout g_xfb_layout;
extern RenderPipeline g_xfb_pipeline;
extern RenderPipeline g_xfb_premultiplied_pipeline;
extern BindGroup g_xfb_bind_group;
extern BindGroupLayout g_resample_layout;
extern RenderPipeline g_resample_pipeline;
extern Buffer g_resample_uniforms;
extern uint32_t g_sample_count_mask;
extern bool g_vsync;

bool create_surface();
/// Whether the WebGPU library makes surfaces for Wayland windows. The Dawn build the project installs refuses
/// them ("Unsupported sType"): its windows must be X11 ones, XWayland's on a Wayland desktop.
constexpr bool kWaylandSurfaces = false;
/// A surface for the window's native (X11 or Wayland) handle; null with SDL's error text set otherwise.
WGPUSurface create_surface_from_window(SDL_Window* window, WGPUInstance instance);
/// Whether the window has a native handle a surface can be made from.
bool window_has_native_handle(SDL_Window* window);
/// Waits for the render worker, then resizes the swap chain and the targets.
void create_render_targets(uint32_t fb_width, uint32_t fb_height, uint32_t surface_width, uint32_t surface_height,
                           bool force);
void resize_swapchain(uint32_t fb_width, uint32_t fb_height, uint32_t surface_width, uint32_t surface_height,
                      bool force);
bool refresh_surface(bool recreate);
void release_surface();
/// The target holding the finished single-sampled frame.
const TargetTexture& current_render_target();
bool ensure_scene_normals();
Viewport fit_present_rect(uint32_t surface_width, uint32_t surface_height, uint32_t frame_width,
                          uint32_t frame_height);
BindGroup create_xfb_bind_group(const TargetTexture& target);
/// Scales the frame to the present rectangle; render worker only.
const TargetTexture& prepare_present_resample(WGPUCommandEncoder encoder, const Viewport& rect);
/// The texture the present blit samples: the frame itself where a resample would not change a
/// pixel, else the resampled frame; render worker only.
const TargetTexture& present_source(WGPUCommandEncoder encoder, const Viewport& rect);
/// Whether `present_source` needs the resample pass for a frame of `frame_w` x `frame_h`.
bool present_resample_needed(uint32_t mode, uint32_t frame_w, uint32_t frame_h, const Viewport& rect);
void set_present_resample_mode(uint32_t mode);
uint32_t get_present_resample_mode();
void set_vsync(bool vsync);

/// Prefers linear RGBA8/BGRA8 (an sRGB form only when its linear form is offered too), else the first format.
WGPUTextureFormat choose_surface_format(const WGPUTextureFormat* formats, size_t count);
WGPUPresentMode choose_present_mode(const WGPUPresentMode* modes, size_t count, bool vsync, WGPUBackendType backend);

struct SampleCountChoice {
  uint32_t count;
  uint32_t mask;
};
/// The largest allowed MSAA count not above the request.
SampleCountChoice choose_sample_count(uint32_t requested, bool core_features, WGPUBackendType backend);

} // namespace easel::webgpu

/// Formats a WebGPU string view (WGPU_STRLEN: NUL-terminated; null: empty).
template <>
struct fmt::formatter<WGPUStringView> : fmt::formatter<fmt::string_view> {
  template <typename Ctx>
  auto format(WGPUStringView v, Ctx& ctx) const {
    fmt::string_view s;
    if (v.data != nullptr) s = v.length == WGPU_STRLEN ? fmt::string_view(v.data) : fmt::string_view(v.data, v.length);
    return fmt::formatter<fmt::string_view>::format(s, ctx);
  }
};
