// The device layer's second half: surface, swap chain, render targets and the present pipelines.
#include "easel/device/gpu.h"

#include "easel/device/gpu_prof.h"
#include "easel/device/webgpu_names.h"
#include "easel/frame/frame_core.h"
#include "easel/frame/present_record.h"
#include "easel/frame/recording.h"
#include "easel/frame/render_worker.h"
#include "easel/window.h"

#include <cmath>
#include <cstring>
#include <string>

namespace easel::webgpu {

namespace {
// Sets up what a finished frame needs to reach the window, and rebuilds it when the size or
// surface changes. create_surface comes first unless the device is headless; init_presentation
// then picks the format, present mode and sample count and builds the fullscreen pipelines, and
// init_render_targets makes the textures. That order matters because pipelines and textures read
// their format from g_present_config, and the copy bind group needs g_xfb_layout. At present time
// present_source hands back the current render target or a resampled copy of it. Targets are
// replaced in resize_swapchain, whose callers here first wait for the render worker to go idle.
constexpr LogModule Log{"easel::gpu"};

// Kept after init because set_vsync chooses again from the same list of present modes. It stays
// zeroed on a headless device, so the mode count is 0 there and choose_present_mode answers Fifo.
WGPUSurfaceCapabilities g_capabilities{};
// 1 selects area averaging, 0 bilinear; set_present_resample_mode folds other values to 0.
uint32_t g_present_resample_mode = 0;

// The member arrays belong to the WebGPU library and go back through its own free call.
void free_capabilities() {
  if (g_capabilities.formats || g_capabilities.presentModes || g_capabilities.alphaModes) {
    wgpuSurfaceCapabilitiesFreeMembers(g_capabilities);
  }
  // Clearing the pointers makes a second call do nothing instead of freeing the same arrays twice.
  g_capabilities = {};
}

// One oversized triangle covers the screen without a vertex buffer. Its corners reach -3 and 3 in
// clip space and 2 in uv, so at the visible right edge, x = 1, interpolation gives u = 1, and at
// the bottom edge, y = -1, v = 1. VsOut is declared here, so this text has to be joined in front
// of a fragment source.
constexpr char kFullscreenVertex[] = R"(
struct VsOut {
  @builtin(position) pos: vec4f,
  @location(0) uv: vec2f,
};

@vertex fn vs_main(@builtin(vertex_index) i: u32) -> VsOut {
  var pos = array<vec2f, 3>(vec2f(-1.0, 1.0), vec2f(-1.0, -3.0), vec2f(3.0, 1.0));
  var uv = array<vec2f, 3>(vec2f(0.0, 0.0), vec2f(0.0, 2.0), vec2f(2.0, 0.0));
  var out: VsOut;
  out.pos = vec4f(pos[i], 0.0, 1.0);
  out.uv = uv[i];
  return out;
}
)";

// Both entry points read the same two bindings, which lets one layout and one bind group serve
// both pipelines. fs_opaque forces alpha to 1 whatever the frame left there; the premultiplied
// variant passes alpha on for blending.
constexpr char kXfbFragment[] = R"(
@group(0) @binding(0) var samp: sampler;
@group(0) @binding(1) var tex: texture_2d<f32>;

@fragment fn fs_opaque(in: VsOut) -> @location(0) vec4f {
  return vec4f(textureSample(tex, samp, in.uv).rgb, 1.0);
}

@fragment fn fs_premultiplied_alpha(in: VsOut) -> @location(0) vec4f {
  return textureSample(tex, samp, in.uv);
}
)";

// In mode 1 a pixel's footprint is mapped back to source texels, and each texel counts by its
// overlap. Going from 1920 to 1280 wide, pixel 0 covers 0 to 1.5, so texel 0 weighs 1 and texel 1
// weighs 0.5; dividing by the total normalises the sum. The loops read at most 16 by 16 texels.
// Because in.pos is in framebuffer coordinates, the viewport has to start at 0,0 and match
// params.width and params.height.
constexpr char kResampleFragment[] = R"(
struct Params {
  mode: u32,
  width: f32,
  height: f32,
};
@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var samp: sampler;
@group(0) @binding(2) var tex: texture_2d<f32>;

@fragment fn fs_main(in: VsOut) -> @location(0) vec4f {
  var color: vec3f;
  if (params.mode == 1u) {
    // Area averaging: each source texel weighted by its overlap with the output pixel's footprint.
    let t = max(vec2f(params.width, params.height), vec2f(1.0, 1.0));
    let dims = vec2i(textureDimensions(tex));
    let s = vec2f(dims);
    let smin = clamp((in.pos.xy - 0.5) / t, vec2f(0.0), vec2f(1.0)) * s;
    let smax = clamp((in.pos.xy + 0.5) / t, vec2f(0.0), vec2f(1.0)) * s;
    let first = vec2i(floor(smin));
    let last = vec2i(ceil(smax));
    var sum = vec3f(0.0);
    var total = 0.0;
    for (var dy = 0; dy < 16; dy++) {
      let y = first.y + dy;
      if (y >= last.y) { break; }
      let wy = max(min(smax.y, f32(y + 1)) - max(smin.y, f32(y)), 0.0);
      for (var dx = 0; dx < 16; dx++) {
        let x = first.x + dx;
        if (x >= last.x) { break; }
        let wx = max(min(smax.x, f32(x + 1)) - max(smin.x, f32(x)), 0.0);
        let coord = clamp(vec2i(x, y), vec2i(0, 0), dims - vec2i(1, 1));
        sum += textureLoad(tex, coord, 0).rgb * (wx * wy);
        total += wx * wy;
      }
    }
    color = sum / max(total, 0.000001);
  } else {
    color = textureSample(tex, samp, in.uv).rgb;
  }
  return vec4f(color, 1.0);
}
)";

// The descriptor only points at the caller's text and carries its length, so wgsl must stay alive
// until the create call returns. The callers pass a temporary string, which lives to the end of
// their statement.
ShaderModule make_module(const char* label, const std::string& wgsl) {
  WGPUShaderSourceWGSL src{};
  src.chain.sType = WGPUSType_ShaderSourceWGSL;
  src.code = {wgsl.data(), wgsl.size()};
  WGPUShaderModuleDescriptor desc{};
  desc.nextInChain = &src.chain;
  desc.label = sv(label);
  return ShaderModule(wgpuDeviceCreateShaderModule(g_device.get(), &desc));
}

// The vertex and fragment stages come from the same module, with vs_main as the fixed vertex
// entry. A null blend makes the draw overwrite its target. The pipeline layout is a local handle:
// the finished pipeline holds its own reference, so dropping ours on return is fine.
RenderPipeline make_fullscreen_pipeline(const char* label, WGPUShaderModule module, const char* fs,
                                        WGPUBindGroupLayout layout, const WGPUBlendState* blend) {
  CreateTimer timer(label);
  PipelineLayout pl;
  WGPUPipelineLayoutDescriptor pld{};
  pld.bindGroupLayoutCount = 1;
  pld.bindGroupLayouts = &layout;
  pl.reset(wgpuDeviceCreatePipelineLayout(g_device.get(), &pld));
  WGPUColorTargetState target{};
  // The format is baked into the pipeline, so g_present_config.surface.format must be set before
  // this runs. It also ties the pipeline to attachments of that format; the resample target is
  // created with the same one.
  target.format = g_present_config.surface.format;
  target.blend = blend;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState frag{};
  frag.module = module;
  frag.entryPoint = sv(fs);
  frag.targetCount = 1;
  frag.targets = &target;
  WGPURenderPipelineDescriptor desc{};
  desc.label = sv(label);
  desc.layout = pl.get();
  desc.vertex.module = module;
  desc.vertex.entryPoint = sv("vs_main");
  desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  // These passes draw to single-sample attachments even when the scene itself is rendered with
  // MSAA.
  desc.multisample.count = 1;
  desc.multisample.mask = 0xFFFFFFFF;
  desc.fragment = &frag;
  RenderPipeline p(wgpuDeviceCreateRenderPipeline(g_device.get(), &desc));
  timer.finish();
  return p;
}

// A filtering sampler is valid only beside a texture declared filterable, which is why
// texture_entry asks for Float and not UnfilterableFloat.
WGPUBindGroupLayoutEntry sampler_entry(uint32_t binding) {
  WGPUBindGroupLayoutEntry e{};
  e.binding = binding;
  e.visibility = WGPUShaderStage_Fragment;
  e.sampler.type = WGPUSamplerBindingType_Filtering;
  return e;
}

WGPUBindGroupLayoutEntry texture_entry(uint32_t binding) {
  WGPUBindGroupLayoutEntry e{};
  e.binding = binding;
  e.visibility = WGPUShaderStage_Fragment;
  e.texture.sampleType = WGPUTextureSampleType_Float;
  e.texture.viewDimension = WGPUTextureViewDimension_2D;
  return e;
}

// Binding 0 is the sampler and binding 1 the texture, matching the WGSL above and
// create_xfb_bind_group; the three have to change together.
void create_xfb_copy_pipelines() {
  ShaderModule module = make_module("XFB Copy Module", std::string(kFullscreenVertex) + kXfbFragment);
  WGPUBindGroupLayoutEntry entries[] = {sampler_entry(0), texture_entry(1)};
  WGPUBindGroupLayoutDescriptor bld{};
  bld.entryCount = 2;
  bld.entries = entries;
  g_xfb_layout.reset(wgpuDeviceCreateBindGroupLayout(g_device.get(), &bld));
  g_xfb_pipeline = make_fullscreen_pipeline("XFB Copy Pipeline", module.get(), "fs_opaque", g_xfb_layout.get(), nullptr);
  WGPUBlendState blend{};
  // Source colour is already multiplied by alpha, so it is added whole and only the destination is
  // scaled. For example, source 0.25 at alpha 0.5 over 0.8 gives 0.25 + 0.8 * 0.5 = 0.65.
  blend.color = {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrcAlpha};
  blend.alpha = blend.color;
  g_xfb_premultiplied_pipeline = make_fullscreen_pipeline("XFB Premultiplied Alpha Copy Pipeline", module.get(),
                                                          "fs_premultiplied_alpha", g_xfb_layout.get(), &blend);
}

// Here the uniform takes binding 0 and pushes sampler and texture to 1 and 2, so a bind group made
// for the copy pipelines does not fit this one.
void create_present_resample_pipeline() {
  ShaderModule module = make_module("Present Resample Module", std::string(kFullscreenVertex) + kResampleFragment);
  WGPUBindGroupLayoutEntry uniform{};
  uniform.binding = 0;
  uniform.visibility = WGPUShaderStage_Fragment;
  uniform.buffer.type = WGPUBufferBindingType_Uniform;
  WGPUBindGroupLayoutEntry entries[] = {uniform, sampler_entry(1), texture_entry(2)};
  WGPUBindGroupLayoutDescriptor bld{};
  bld.entryCount = 3;
  bld.entries = entries;
  g_resample_layout.reset(wgpuDeviceCreateBindGroupLayout(g_device.get(), &bld));
  g_resample_pipeline =
      make_fullscreen_pipeline("Present Resample Pipeline", module.get(), "fs_main", g_resample_layout.get(), nullptr);
  WGPUBufferDescriptor bd{};
  bd.label = sv("Present Resample Uniform Buffer");
  bd.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
  // Params fills the first 12 bytes, three 4-byte values; prepare_present_resample binds all 16.
  bd.size = 16;
  g_resample_uniforms.reset(wgpuDeviceCreateBuffer(g_device.get(), &bd));
}

// Clamping to the edge keeps bilinear reads at uv 0 or 1 from mixing in texels of the opposite
// border.
Sampler make_linear_sampler(const char* label) {
  WGPUSamplerDescriptor sd{};
  sd.label = sv(label);
  sd.addressModeU = sd.addressModeV = sd.addressModeW = WGPUAddressMode_ClampToEdge;
  sd.magFilter = sd.minFilter = WGPUFilterMode_Linear;
  sd.mipmapFilter = WGPUMipmapFilterMode_Linear;
  sd.lodMinClamp = 0.0f;
  sd.lodMaxClamp = 1000.0f;
  sd.maxAnisotropy = 1;
  return Sampler(wgpuDeviceCreateSampler(g_device.get(), &sd));
}

// Colour targets share the surface format, so the pipelines built for the surface can also draw
// into them. A zero size is reported as fatal, which is why resize_swapchain returns early on zero
// sizes before it gets here.
TargetTexture create_render_texture(uint32_t width, uint32_t height, bool multisampled) {
  const WGPUTextureFormat format = g_present_config.surface.format;
  if (width == 0 || height == 0) {
    Log.fatal("Invalid render texture size! {}x{}, multisampled {}, format {}", width, height, multisampled,
              static_cast<uint32_t>(format));
  }
  TargetTexture t;
  WGPUTextureDescriptor td{};
  td.label = sv("Render texture");
  td.usage = WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding |
             WGPUTextureUsage_RenderAttachment;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {width, height, 1};
  td.format = format;
  td.mipLevelCount = 1;
  // With MSAA off msaa_samples is 1, so a multisampled request then yields an ordinary texture.
  td.sampleCount = multisampled ? g_present_config.msaa_samples : 1;
  t.texture.reset(wgpuDeviceCreateTexture(g_device.get(), &td));
  t.view.reset(wgpuTextureCreateView(t.texture.get(), nullptr));
  t.size = td.size;
  t.format = format;
  t.sampler = make_linear_sampler("Render texture sampler");
  return t;
}

// The sample count follows msaa_samples because colour and depth attachments of one render pass
// must agree on it.
TargetTexture create_depth_texture(uint32_t width, uint32_t height) {
  TargetTexture t;
  WGPUTextureDescriptor td{};
  td.label = sv("Depth texture");
  td.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {width, height, 1};
  td.format = g_present_config.depth_format;
  td.mipLevelCount = 1;
  td.sampleCount = g_present_config.msaa_samples;
  t.texture.reset(wgpuDeviceCreateTexture(g_device.get(), &td));
  WGPUTextureViewDescriptor vd{};
  vd.label = sv("Depth texture view");
  vd.format = td.format;
  vd.dimension = WGPUTextureViewDimension_2D;
  // The undefined counts mean all remaining levels and layers, here one of each.
  vd.mipLevelCount = WGPU_MIP_LEVEL_COUNT_UNDEFINED;
  vd.arrayLayerCount = WGPU_ARRAY_LAYER_COUNT_UNDEFINED;
  vd.aspect = WGPUTextureAspect_All;
  t.view.reset(wgpuTextureCreateView(t.texture.get(), &vd));
  t.size = td.size;
  t.format = td.format;
  t.sampler = make_linear_sampler("Depth sampler");
  return t;
}

// Single-sampled by design, so it can only be attached beside a render target without MSAA;
// ensure_scene_normals checks that first. It can be rendered to and copied from but not bound for
// sampling, and it gets no sampler.
TargetTexture create_normals_texture(uint32_t width, uint32_t height) {
  TargetTexture t;
  WGPUTextureDescriptor td{};
  td.label = sv("Scene normals");
  td.usage = WGPUTextureUsage_CopySrc | WGPUTextureUsage_RenderAttachment;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {width, height, 1};
  td.format = WGPUTextureFormat_RGB10A2Unorm;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  t.texture.reset(wgpuDeviceCreateTexture(g_device.get(), &td));
  t.view.reset(wgpuTextureCreateView(t.texture.get(), nullptr));
  t.size = td.size;
  t.format = td.format;
  return t;
}

} // namespace

PresentConfig g_present_config;

// Pops the innermost error scope and blocks until its result is in. The text is empty when the
// scope caught nothing, so an error that arrives without a message is given the text "error" to
// keep the two apart. There must be a matching push for each call.
std::string pop_error_scope() {
  struct ScopeResult {
    bool done = false;
    std::string message;
  } r;
  WGPUPopErrorScopeCallbackInfo cb{};
  // This mode delivers the callback only from inside wgpuInstanceWaitAny, so it runs on this
  // thread while r, a local on this stack, is still alive.
  cb.mode = WGPUCallbackMode_WaitAnyOnly;
  cb.callback = [](WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void* u1,
                   void*) noexcept {
    auto* res = static_cast<ScopeResult*>(u1);
    res->done = true;
    if (status == WGPUPopErrorScopeStatus_Success && type != WGPUErrorType_NoError) {
      res->message = fmt::format("{}", message);
      if (res->message.empty()) res->message = "error";
    }
  };
  cb.userdata1 = &r;
  WGPUFutureWaitInfo info{wgpuDevicePopErrorScope(g_device.get(), cb), 0};
  wgpuInstanceWaitAny(g_instance.get(), 1, &info, UINT64_MAX);
  return r.message;
}

// Frames are drawn into g_render_target. With MSAA the single-sample picture is in
// g_resolve_target instead; current_render_target makes that choice for the rest of the code.
TargetTexture g_render_target;
TargetTexture g_resolve_target;
TargetTexture g_depth_target;
TargetTexture g_normals_target;
TargetTexture g_resample_target;
BindGroupLayout g_xfb_layout;
RenderPipeline g_xfb_pipeline;
RenderPipeline g_xfb_premultiplied_pipeline;
// Refers to the view of one particular target, so it goes stale when the targets are replaced and
// is rebuilt at the end of resize_swapchain.
BindGroup g_xfb_bind_group;
BindGroupLayout g_resample_layout;
RenderPipeline g_resample_pipeline;
Buffer g_resample_uniforms;
// Each set bit is itself a sample count: 5 is 1 and 4, 15 is 1, 2, 4 and 8.
uint32_t g_sample_count_mask = 1;
bool g_vsync = true;

namespace {

// The native handles of the window, or false with SDL's error text saying why there are none.
struct NativeWindow {
  WGPUSurfaceSourceXlibWindow xlib{};
  WGPUSurfaceSourceWaylandSurface wayland{};
  // Points at the chain member of xlib or wayland inside this same struct, and stays null until
  // native_window succeeds. A copy would still point into the original, so fill the struct and use
  // it in place.
  WGPUChainedStruct* chain = nullptr;
};

// Failures leave their reason in SDL's error text, which create_surface reads back for its log
// line.
bool native_window(SDL_Window* window, NativeWindow& out) {
  if (window == nullptr) {
    SDL_SetError("no window");
    return false;
  }
  SDL_PropertiesID props = SDL_GetWindowProperties(window);
  const char* driver = SDL_GetCurrentVideoDriver();
  // The handle type follows the video driver SDL is running on, not the platform, since a Linux
  // build can meet either one at run time.
  if (driver && std::strcmp(driver, "x11") == 0) {
    out.xlib.chain.sType = WGPUSType_SurfaceSourceXlibWindow;
    out.xlib.display = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr);
    out.xlib.window = static_cast<uint64_t>(SDL_GetNumberProperty(props, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
    if (out.xlib.display == nullptr || out.xlib.window == 0) {
      SDL_SetError("the X11 window has no display or window handle");
      return false;
    }
    out.chain = &out.xlib.chain;
    return true;
  }
  if (driver && std::strcmp(driver, "wayland") == 0) {
    out.wayland.chain.sType = WGPUSType_SurfaceSourceWaylandSurface;
    out.wayland.display = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_WAYLAND_DISPLAY_POINTER, nullptr);
    out.wayland.surface = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_WAYLAND_SURFACE_POINTER, nullptr);
    if (out.wayland.display == nullptr || out.wayland.surface == nullptr) {
      SDL_SetError("the Wayland window has no display or surface handle");
      return false;
    }
    out.chain = &out.wayland.chain;
    return true;
  }
  SDL_SetError("the '%s' video driver has no native window to present to", driver ? driver : "(none)");
  return false;
}

} // namespace

bool window_has_native_handle(SDL_Window* window) {
  NativeWindow native;
  return native_window(window, native);
}

// Returns a surface the caller owns, or null with SDL's error text set for the failures checked
// here. The descriptor chain points into the local native struct, which outlives the create call.
WGPUSurface create_surface_from_window(SDL_Window* window, WGPUInstance instance) {
  NativeWindow native;
  if (!native_window(window, native)) return nullptr;
  if (instance == nullptr) {
    SDL_SetError("no WebGPU instance");
    return nullptr;
  }
  WGPUSurfaceDescriptor desc{};
  desc.label = sv("Surface");
  desc.nextInChain = native.chain;
  return wgpuInstanceCreateSurface(instance, &desc);
}

bool create_surface() {
  // The old surface is dropped before a new one is made for the window, and a failure below
  // therefore leaves no surface set instead of an outdated one.
  set_surface({});
  SDL_Window* window = window::get_sdl_window();
  if (window == nullptr) {
    Log.report(EASEL_LOG_ERROR, "Failed to create surface: no window");
    return false;
  }
  Surface s(create_surface_from_window(window, g_instance.get()));
  if (!s) {
    Log.report(EASEL_LOG_ERROR, "Failed to create surface: {}", SDL_GetError());
    return false;
  }
  set_surface(std::move(s));
  return true;
}

// Walks the list in the surface's own order of preference and takes the first entry that is, or
// can be swapped for, a linear 8-bit format. Offered BGRA8UnormSrgb, RGBA16Float and BGRA8Unorm,
// it returns BGRA8Unorm at the first step. With no such entry the first format wins, even an sRGB
// one, and an empty list gives Undefined.
WGPUTextureFormat choose_surface_format(const WGPUTextureFormat* formats, size_t count) {
  auto offered = [&](WGPUTextureFormat f) {
    for (size_t i = 0; i < count; ++i) {
      if (formats[i] == f) return true;
    }
    return false;
  };
  for (size_t i = 0; i < count; ++i) {
    WGPUTextureFormat f = formats[i];
    if (f == WGPUTextureFormat_RGBA8Unorm || f == WGPUTextureFormat_BGRA8Unorm) return f;
    // The linear form of an sRGB format only when the surface offers it as well.
    if (f == WGPUTextureFormat_RGBA8UnormSrgb && offered(WGPUTextureFormat_RGBA8Unorm)) {
      return WGPUTextureFormat_RGBA8Unorm;
    }
    if (f == WGPUTextureFormat_BGRA8UnormSrgb && offered(WGPUTextureFormat_BGRA8Unorm)) {
      return WGPUTextureFormat_BGRA8Unorm;
    }
  }
  return count > 0 ? formats[0] : WGPUTextureFormat_Undefined;
}

// Fifo is the fallback throughout because WebGPU surfaces have to support it.
WGPUPresentMode choose_present_mode(const WGPUPresentMode* modes, size_t count, bool vsync, WGPUBackendType backend) {
  auto offered = [&](WGPUPresentMode m) {
    for (size_t i = 0; i < count; ++i) {
      if (modes[i] == m) return true;
    }
    return false;
  };
  if (count == 0) return WGPUPresentMode_Fifo;
  // FifoRelaxed waits for vertical blank like Fifo, but shows a late frame at once, trading a
  // possible tear for less stutter.
  if (vsync) return offered(WGPUPresentMode_FifoRelaxed) ? WGPUPresentMode_FifoRelaxed : WGPUPresentMode_Fifo;
  // Without vsync Mailbox is preferred, as it replaces the queued frame without tearing. On Metal
  // it is passed over, and Immediate is tried next.
  if (offered(WGPUPresentMode_Mailbox) && backend != WGPUBackendType_Metal) return WGPUPresentMode_Mailbox;
  if (offered(WGPUPresentMode_Immediate)) return WGPUPresentMode_Immediate;
  return WGPUPresentMode_Fifo;
}

// Rounds the request down to a count this code uses for the backend and returns it with the mask
// of usable counts. On D3D12 a request for 6 gives 4; elsewhere 2 gives 1 and 8 gives 4. Without
// core features, or on the Null backend, only 1 is left.
SampleCountChoice choose_sample_count(uint32_t requested, bool core_features, WGPUBackendType backend) {
  if (requested == 0) requested = 1;
  if (!core_features || backend == WGPUBackendType_Null) return {1, 1};
  if (backend == WGPUBackendType_D3D12) {
    return {requested >= 8 ? 8u : requested >= 4 ? 4u : requested >= 2 ? 2u : 1u, 15};
  }
  return {requested >= 4 ? 4u : 1u, 5};
}

// Needs the device and adapter, and a surface unless headless. The failing checks all come before
// g_present_config is touched, so a false return leaves the previous configuration as it was.
// Textures are not made here; init_render_targets does that next.
bool init_presentation(const EaselWindowSize& size) {
  // Capabilities (a headless device has no surface: it renders in the common 8-bit format).
  free_capabilities();
  if (!headless()) {
    const Surface s = surface();
    const WGPUStatus st = wgpuSurfaceGetCapabilities(s.get(), g_adapter.get(), &g_capabilities);
    if (st != WGPUStatus_Success) {
      Log.report(EASEL_LOG_ERROR, "Failed to get surface capabilities: {}", name_of(st));
      return false;
    }
    if (g_capabilities.formatCount == 0) {
      Log.report(EASEL_LOG_ERROR, "Surface has no formats");
      return false;
    }
    if (g_capabilities.presentModeCount == 0) {
      Log.report(EASEL_LOG_ERROR, "Surface has no present modes");
      return false;
    }
  }
  // Format and present mode.
  const EaselConfig& cfg = config();
  g_vsync = cfg.vsync;
  const WGPUTextureFormat format = headless() ? WGPUTextureFormat_BGRA8Unorm
                                              : choose_surface_format(g_capabilities.formats,
                                                                      g_capabilities.formatCount);
  const WGPUPresentMode mode =
      choose_present_mode(g_capabilities.presentModes, g_capabilities.presentModeCount, g_vsync, g_backend_type);
  Log.report(EASEL_LOG_INFO, "Using surface format {}, present mode {}", name_of(format), name_of(mode));

  // MSAA.
  const uint32_t requested = cfg.msaa_samples == 0 ? 1 : cfg.msaa_samples;
  const SampleCountChoice msaa = choose_sample_count(requested, g_has_core_features, g_backend_type);
  g_sample_count_mask = msaa.mask;
  if (msaa.count != requested) {
    Log.report(EASEL_LOG_WARNING, "MSAA {}x is not supported on this device ({}{}); using {}", requested,
               name_of(g_backend_type), g_has_core_features ? "" : ", compatibility mode",
               msaa.count == 1 ? std::string("no MSAA") : fmt::format("{}x", msaa.count));
  } else if (requested >= 2) {
    Log.report(EASEL_LOG_INFO, "MSAA {}x", msaa.count);
  }
  // Writes the granted count back, so later readers of the config see what is in use and not what
  // was asked for.
  mutable_config().msaa_samples = msaa.count;

  // The present configuration and pipelines.
  g_present_config = {};
  g_present_config.surface.format = format;
  g_present_config.surface.usage = WGPUTextureUsage_RenderAttachment;
  // The present record reads each presented picture back from the swap chain itself.
  if (present_record::on() && g_backend_type != WGPUBackendType_Null) {
    // Asking for a usage the surface does not list would make its configuration invalid, so
    // CopySrc is added only when reported.
    if (g_capabilities.usages & WGPUTextureUsage_CopySrc) {
      g_present_config.surface.usage |= WGPUTextureUsage_CopySrc;
    } else {
      Log.report(EASEL_LOG_ERROR, "The surface cannot be copied from: the present record gets no pictures");
    }
  }
  // The surface takes the native window size, while the render targets take fb_width and
  // fb_height; the two may differ, and the present step scales between them.
  g_present_config.surface.width = static_cast<uint32_t>(size.native_fb_width);
  g_present_config.surface.height = static_cast<uint32_t>(size.native_fb_height);
  g_present_config.surface.alphaMode = WGPUCompositeAlphaMode_Auto;
  g_present_config.surface.presentMode = mode;
  g_present_config.depth_format = WGPUTextureFormat_Depth32Float;
  g_present_config.msaa_samples = msaa.count;
  g_present_config.max_anisotropy = cfg.max_texture_anisotropy;
  g_present_config.scene_normals = false;
  // Both calls read the surface format set above, so they have to stay behind it.
  create_xfb_copy_pipelines();
  create_present_resample_pipeline();
  return true;
}

namespace {
// Holds a pretend error message for init_render_targets, which uses it up on one attempt.
std::string g_render_target_fault;
} // namespace

void detail::fail_next_render_targets(std::string message) { g_render_target_fault = std::move(message); }

// Tries to build the targets and, if that fails with MSAA, tries once more without it. The second
// pass has a count of 1, so another failure returns false and the loop ends.
bool init_render_targets(const EaselWindowSize& size) {
  for (;;) {
    // Each scope catches one kind of error, so three are stacked to cover out-of-memory, internal
    // and validation errors.
    wgpuDevicePushErrorScope(g_device.get(), WGPUErrorFilter_OutOfMemory);
    wgpuDevicePushErrorScope(g_device.get(), WGPUErrorFilter_Internal);
    wgpuDevicePushErrorScope(g_device.get(), WGPUErrorFilter_Validation);
    // Force is needed for the retry: the first attempt has already stored these sizes, and without
    // it resize_swapchain would see nothing to change and keep the failed textures.
    create_render_targets(static_cast<uint32_t>(size.fb_width), static_cast<uint32_t>(size.fb_height),
                          static_cast<uint32_t>(size.native_fb_width), static_cast<uint32_t>(size.native_fb_height),
                          true);
    std::string message;
    // All three scopes are popped even once a message is found, because a leftover one would
    // swallow later errors. They come off in reverse order, so a validation message takes
    // precedence.
    for (int i = 0; i < 3; ++i) {
      std::string m = pop_error_scope();
      if (message.empty()) message = m;
    }
    // A real error wins over the planted one, and the exchange clears it so that the retry can
    // succeed.
    if (message.empty()) message = std::exchange(g_render_target_fault, {});
    if (message.empty()) return true;
    const uint32_t count = g_present_config.msaa_samples;
    if (count > 1) {
      Log.report(EASEL_LOG_ERROR, "Creating the {}x MSAA render targets failed ({}); continuing without MSAA", count,
                 message);
      // Removes the failed count and those above it while keeping bit 1. For 4, (4 - 1) | 1 is 3,
      // and 5 & 3 leaves 1; for 8, 15 & 7 leaves 1, 2 and 4.
      g_sample_count_mask &= (count - 1) | 1;
      g_present_config.msaa_samples = 1;
      mutable_config().msaa_samples = 1;
      continue;
    }
    // Without targets nothing can be drawn: this backend is unusable, so let the caller try the next.
    Log.report(EASEL_LOG_ERROR, "Creating the render targets failed: {}", message);
    return false;
  }
}

// Drops the pipelines, targets and capabilities but not the surface, which release_surface
// handles. After this init_presentation has to run again before new targets can be made.
void release_presentation() {
  g_xfb_layout.reset();
  g_xfb_pipeline.reset();
  g_xfb_premultiplied_pipeline.reset();
  g_xfb_bind_group.reset();
  g_resample_layout.reset();
  g_resample_pipeline.reset();
  g_resample_uniforms.reset();
  g_resample_target = {};
  g_render_target = {};
  g_resolve_target = {};
  g_depth_target = {};
  g_normals_target = {};
  g_present_config.scene_normals = false;
  free_capabilities();
}

// Waits first because the worker may still be using the textures about to be replaced.
void create_render_targets(uint32_t fb_width, uint32_t fb_height, uint32_t surface_width, uint32_t surface_height,
                           bool force) {
  gfx::render_worker::wait_idle();
  resize_swapchain(fb_width, fb_height, surface_width, surface_height, force);
}

// Does not wait for the render worker itself; create_render_targets and refresh_surface do so
// before calling. With a zero size, no device, or a missing surface on a device that is not
// headless, it returns and leaves the existing targets alone.
void resize_swapchain(uint32_t fw, uint32_t fh, uint32_t sw, uint32_t sh, bool force) {
  const Surface s = surface();
  if ((!s && !headless()) || !g_device || fw == 0 || fh == 0 || sw == 0 || sh == 0) return;
  WGPUSurfaceConfiguration& sc = g_present_config.surface;
  // The cached copies are thrown away when any of the four sizes changes. A forced rebuild at
  // unchanged sizes keeps them, and an unforced one at unchanged sizes stops here.
  if (sw == sc.width && sh == sc.height && fw == g_render_target.size.width) {
    if (fh == g_render_target.size.height && !force) return;
    if (fh != g_render_target.size.height) {
      gfx::clear_texture_copies();
      gfx::clear_offscreen_caches();
    }
  } else {
    gfx::clear_texture_copies();
    gfx::clear_offscreen_caches();
  }
  sc.width = sw;
  sc.height = sh;
  if (s) {
    // The stored configuration carries a plain device pointer only for the duration of the call,
    // so g_present_config never holds on to a device that may later be released.
    sc.device = g_device.get();
    wgpuSurfaceConfigure(s.get(), &sc);
    sc.device = nullptr;
  }
  g_render_target = create_render_texture(fw, fh, true);
  g_resolve_target = create_render_texture(fw, fh, false);
  g_depth_target = create_depth_texture(fw, fh);
  if (g_present_config.scene_normals) g_normals_target = create_normals_texture(fw, fh);
  // Must come after the new textures, since the bind group takes the view and sampler of whichever
  // target is now current.
  g_xfb_bind_group = create_xfb_bind_group(current_render_target());
}

// Brings the surface back in line with the window. True means there is a surface, or none is
// needed because the device is headless; false means nothing can be presented for now.
bool refresh_surface(bool recreate) {
  gfx::render_worker::wait_idle();
  if (!g_instance || !g_device) return false;
  if (!window::is_presentable()) {
    set_surface({});
    return false;
  }
  // Evaluated left to right, so create_surface runs only when there is no surface yet or the
  // caller asked for a new one.
  if (headless() || (!recreate && has_surface()) || create_surface()) {
    const EaselWindowSize size = window::get_window_size();
    // A window with a zero size keeps its old targets and still counts as success. Otherwise the
    // resize is forced, because a new surface has to be configured even when the size has not
    // changed.
    if (size.fb_width != 0 && size.fb_height != 0) {
      resize_swapchain(static_cast<uint32_t>(size.fb_width), static_cast<uint32_t>(size.fb_height),
                       static_cast<uint32_t>(size.native_fb_width), static_cast<uint32_t>(size.native_fb_height),
                       true);
    }
    return true;
  }
  return false;
}

void release_surface() {
  gfx::render_worker::wait_idle();
  set_surface({});
}

const TargetTexture& current_render_target() {
  return g_present_config.msaa_samples >= 2 ? g_resolve_target : g_render_target;
}

// Creates the normals texture on first demand; afterwards resize_swapchain keeps it at the frame
// size while the scene_normals flag is set. False means it cannot be had in the present setup, for
// instance with MSAA on, and nothing is changed.
bool ensure_scene_normals() {
  if (g_present_config.scene_normals) return true;
  if (!g_has_core_features || g_present_config.msaa_samples != 1 || !g_device || g_render_target.size.width == 0 ||
      g_render_target.size.height == 0) {
    return false;
  }
  g_normals_target = create_normals_texture(g_render_target.size.width, g_render_target.size.height);
  g_present_config.scene_normals = true;
  return true;
}

// Fits a frame of fw by fh into an area of w by h, keeping its shape and centring it. A 640x480
// frame in 1920x1080 would need 1440 rows at full width, so the height is held at 1080, the width
// becomes 1440 and x is 240. In 1080x1920 full width works: 1080x810 at y 555. A zero input gives
// an empty rectangle.
Viewport fit_present_rect(uint32_t w, uint32_t h, uint32_t fw, uint32_t fh) {
  if (w == 0 || h == 0 || fw == 0 || fh == 0) return {0, 0, 0, 0, 0, 0};
  auto round = [](double v) { return static_cast<int64_t>(std::llround(v)); };
  int64_t e = std::max<int64_t>(round(static_cast<double>(w) * fh / fw), 1);
  int64_t width, height;
  if (e < static_cast<int64_t>(h)) {
    width = w;
    height = e;
  } else {
    height = h;
    // Rounding could reach 0 for a very narrow frame or pass w, so the result is held between 1
    // and w.
    width = std::clamp<int64_t>(round(static_cast<double>(fw) * h / fh), 1, w);
  }
  // Integer halving keeps the origin on whole pixels; an odd leftover pixel goes to the right or
  // bottom.
  return {static_cast<float>((static_cast<int64_t>(w) - width) / 2),
          static_cast<float>((static_cast<int64_t>(h) - height) / 2),
          static_cast<float>(width),
          static_cast<float>(height),
          0.0f,
          1.0f};
}

// The target needs both a view and a sampler, so the normals texture cannot be passed here.
BindGroup create_xfb_bind_group(const TargetTexture& target) {
  WGPUBindGroupEntry entries[2]{};
  entries[0].binding = 0;
  entries[0].sampler = target.sampler.get();
  entries[1].binding = 1;
  entries[1].textureView = target.view.get();
  WGPUBindGroupDescriptor bd{};
  bd.layout = g_xfb_layout.get();
  bd.entryCount = 2;
  bd.entries = entries;
  return BindGroup(wgpuDeviceCreateBindGroup(g_device.get(), &bd));
}

// Records a pass that scales the current target to the size of rect and returns the result, which
// is kept between frames. Only the size of rect is used; its position matters later, when the
// picture is copied to the surface. The returned reference is to a global, whose contents are
// replaced when a different size is asked for.
const TargetTexture& prepare_present_resample(WGPUCommandEncoder encoder, const Viewport& rect) {
  // Rounds to whole pixels with a minimum of 1, since a zero size is fatal in
  // create_render_texture.
  const uint32_t tw = static_cast<uint32_t>(std::max(1.0f, std::round(std::max(rect.width, 1.0f))));
  const uint32_t th = static_cast<uint32_t>(std::max(1.0f, std::round(std::max(rect.height, 1.0f))));
  const TargetTexture& src = current_render_target();
  if (!g_resample_target.view || g_resample_target.size.width != tw || g_resample_target.size.height != th ||
      g_resample_target.format != src.format) {
    g_resample_target = create_render_texture(tw, th, false);
  }
  if (!gfx::render_worker::is_worker_thread()) {
    Log.fatal("Present resample queue write must run on the render worker");
  }
  struct {
    uint32_t mode;
    float width;
    float height;
  } params{g_present_resample_mode == 1 ? 1u : 0u, static_cast<float>(tw), static_cast<float>(th)};
  // A queue write takes effect before command buffers submitted after it, so the encoder being
  // filled here sees these values once submitted. The 12 bytes match the WGSL Params field for
  // field, so the two structs must change together.
  wgpuQueueWriteBuffer(g_queue.get(), g_resample_uniforms.get(), 0, &params, 12);
  WGPUBindGroupEntry entries[3]{};
  entries[0].binding = 0;
  entries[0].buffer = g_resample_uniforms.get();
  entries[0].size = 16;
  entries[1].binding = 1;
  entries[1].sampler = src.sampler.get();
  entries[2].binding = 2;
  entries[2].textureView = src.view.get();
  WGPUBindGroupDescriptor bd{};
  bd.layout = g_resample_layout.get();
  bd.entryCount = 3;
  bd.entries = entries;
  BindGroup group(wgpuDeviceCreateBindGroup(g_device.get(), &bd));
  WGPURenderPassColorAttachment color{};
  color.view = g_resample_target.view.get();
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  color.clearValue = {0, 0, 0, 0};
  WGPURenderPassDescriptor rp{};
  rp.label = sv("Present resample render pass");
  rp.colorAttachmentCount = 1;
  rp.colorAttachments = &color;
  rp.timestampWrites = gpu_prof::pass_timestamps("Present resample");
  RenderPassEncoder pass(wgpuCommandEncoderBeginRenderPass(encoder, &rp));
  wgpuRenderPassEncoderSetPipeline(pass.get(), g_resample_pipeline.get());
  wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  // Starts at 0,0 because the area average computes its footprint from the pixel position and
  // would be shifted by any offset.
  wgpuRenderPassEncoderSetViewport(pass.get(), 0, 0, static_cast<float>(tw), static_cast<float>(th), 0, 1);
  wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
  wgpuRenderPassEncoderEnd(pass.get());
  return g_resample_target;
}

bool present_resample_needed(uint32_t mode, uint32_t frame_w, uint32_t frame_h, const Viewport& rect) {
  // The blit samples bilinearly at the same coordinates over the same rectangle, so a bilinear
  // resample only adds a pass (a costly one on a software rasterizer); an area average at 1:1 reads
  // one whole texel per pixel.
  if (mode != 1) return false;
  // Rounds exactly as prepare_present_resample does, so both agree on the final size: a width of
  // 1280.3 becomes 1280 and needs no resample for a 1280-wide frame.
  const auto size = [](float v) { return static_cast<uint32_t>(std::max(1.0f, std::round(std::max(v, 1.0f)))); };
  return size(rect.width) != frame_w || size(rect.height) != frame_h;
}

// Without a resample the frame itself is returned and nothing is recorded in the encoder. Either
// way the reference is to a global target, so it should not be kept across a resize.
const TargetTexture& present_source(WGPUCommandEncoder encoder, const Viewport& rect) {
  const TargetTexture& src = current_render_target();
  if (!present_resample_needed(g_present_resample_mode, src.size.width, src.size.height, rect)) return src;
  return prepare_present_resample(encoder, rect);
}

void set_present_resample_mode(uint32_t mode) { g_present_resample_mode = mode == 1 ? 1 : 0; }
uint32_t get_present_resample_mode() { return g_present_resample_mode; }

// Only the stored configuration changes here. The surface picks up the new mode when
// resize_swapchain configures it again, hence the resize request.
void set_vsync(bool vsync) {
  g_vsync = vsync;
  g_present_config.surface.presentMode =
      choose_present_mode(g_capabilities.presentModes, g_capabilities.presentModeCount, vsync, g_backend_type);
  window::request_resize();
}

} // namespace easel::webgpu
