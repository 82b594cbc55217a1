// The display frame at the C interface: easel_begin_frame, easel_end_frame, and the present job on the
// render worker (submit, acquire, post-process or resample, Dear ImGui, present, timing), with the
// GPU keep-warm pass and PPM screenshots.
#include "easel/activity.h"
#include "easel/device/gpu.h"
#include "easel/device/gpu_prof.h"
#include "easel/device/webgpu_names.h"
#include "easel/easel.h"
#include "easel/frame/frame_core.h"
#include "easel/frame/frame_services.h"
#include "easel/frame/postfx.h"
#include "easel/frame/present_record.h"
#include "easel/frame/present_status.h"
#include "easel/frame/present_timing.h"
#include "easel/frame/recording.h"
#include "easel/frame/render_worker.h"
#include "easel/frame/screenshot_file.h"
#include "easel/gx/fifo.h"
#include "easel/gx/state.h"
#include "easel/imgui_glue.h"
#include "easel/window.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace easel {
namespace {

// Takes one display frame from the thread that records it to the screen. easel_begin_frame refuses
// the frame or opens it. easel_end_frame drains the GX stream, closes the ImGui frame, and hands a
// job holding copies of everything it needs to gfx::end_frame, which has present_job run on the
// render worker. The job submits the frame's own work, then acquires the surface texture, blits
// the picture and the ImGui overlay into it, submits again and presents. State is owned by one
// side or the other; what both touch is atomic (frame count, keep-warm amount) or guarded by the
// screenshot lock.
constexpr LogModule Log{"easel"};
using namespace webgpu;

// Raised only after the frame core has accepted a frame, so refused calls to easel_begin_frame do
// not count. The first frame is therefore number 1, which leaves 0 free to mean "no frame" in
// AcquireStall.
std::atomic<uint64_t> g_frame_count{0};
// Cleared when a frame begins and taken when it ends, so a request holds for the one frame it was
// made in.
bool g_keep_picture = false; // the thread that records frames
// Filled by the easel_label functions and exchanged for a default label in easel_end_frame, so a
// label never carries over to the next frame.
present_record::Label g_label; // the thread that records frames
present::SuboptimalLatch g_suboptimal; // render worker only

// Nanoseconds of the monotonic clock. The epoch is arbitrary, so only differences between two
// values mean anything.
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// [SECTION] Diagnostics

bool late_submit() {
  // The environment is read on the first call and the answer kept. Only the variable's presence
  // counts, so setting it to 0 also turns it on.
  static const bool on = std::getenv("EASEL_LATE_SUBMIT") != nullptr;
  return on;
}

// A test delay before the acquire of one chosen frame; frame 0 means none.
struct AcquireStall {
  uint64_t frame = 0;
  double seconds = 40;
};

const AcquireStall& acquire_stall() {
  static const AcquireStall stall = [] {
    // The value is the frame, then optionally a comma and the seconds: "120,5" holds frame 120 for
    // 5 seconds, while "120" alone keeps the default of 40. Text that does not start with a number
    // parses as frame 0 and so stalls nothing.
    AcquireStall s;
    const char* v = std::getenv("EASEL_TEST_ACQUIRE_STALL");
    if (v == nullptr) return s;
    s.frame = std::strtoull(v, nullptr, 10);
    if (const char* comma = std::strchr(v, ',')) s.seconds = std::strtod(comma + 1, nullptr);
    return s;
  }();
  return stall;
}

// [SECTION] Keep-warm

constexpr char kKeepWarmShader[] = R"(
struct Params {
  iters: u32,
  mask: u32,
  p1: u32,
  p2: u32,
};
@group(0) @binding(0) var<storage, read_write> data: array<vec4f>;
@group(0) @binding(1) var<uniform> params: Params;

@compute @workgroup_size(128)
fn cs_main(@builtin(global_invocation_id) id: vec3u) {
  var v = vec4f(0.0);
  for (var i = 0u; i < params.iters; i++) {
    v = v * 0.5 + data[(id.x + i * 1048573u) & params.mask] * 0.25;
  }
  data[id.x] = v;
}
)";

// The shader's iteration count, 0 for off. It is atomic because the host sets it while the render
// worker reads it.
std::atomic<int32_t> g_keep_warm{0};

// GPU objects of the keep-warm pass, made the first time the pass is wanted. `disabled` is set
// when making them failed, so that later frames do not repeat the attempt and its error report.
struct KeepWarm {
  bool disabled = false;
  ComputePipeline pipeline;
  Buffer data;
  Buffer params;
  BindGroup group;
};
KeepWarm g_warm; // render worker only

bool make_keep_warm() {
  // Validation errors from the shader module and the pipeline are collected in this scope and read
  // by pop_error_scope below. The pop has to stay ahead of every return, or the scope would remain
  // open on the device.
  wgpuDevicePushErrorScope(g_device.get(), WGPUErrorFilter_Validation);
  WGPUShaderSourceWGSL src{};
  src.chain.sType = WGPUSType_ShaderSourceWGSL;
  src.code = sv(kKeepWarmShader);
  WGPUShaderModuleDescriptor md{};
  md.nextInChain = &src.chain;
  md.label = sv("GPU keep-warm");
  ShaderModule module(wgpuDeviceCreateShaderModule(g_device.get(), &md));
  CreateTimer timer("pipeline GPU keep-warm (frame_present.cpp:" "make_keep_warm)");
  WGPUComputePipelineDescriptor pd{};
  pd.label = sv("GPU keep-warm");
  pd.compute.module = module.get();
  pd.compute.entryPoint = sv("cs_main");
  g_warm.pipeline.reset(wgpuDeviceCreateComputePipeline(g_device.get(), &pd));
  timer.finish();
  const std::string error = pop_error_scope();
  if (!error.empty()) {
    Log.report(EASEL_LOG_ERROR, "{} failed to compile: {}", "GPU keep-warm", error);
    g_warm.pipeline.reset();
    return false;
  }
  WGPUBufferDescriptor bd{};
  bd.label = sv("GPU keep-warm data");
  // 64 MiB is 67108864 bytes, or 4194304 elements of 16 bytes (vec4f). The mask 0x3FFFFF and the
  // dispatch size in keep_warm_pass both rest on this number; change the three together.
  bd.size = 64ull << 20;
  bd.usage = WGPUBufferUsage_Storage;
  g_warm.data.reset(wgpuDeviceCreateBuffer(g_device.get(), &bd));
  bd.label = sv("GPU keep-warm params");
  bd.size = 16;
  bd.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
  g_warm.params.reset(wgpuDeviceCreateBuffer(g_device.get(), &bd));
  if (!g_warm.pipeline || !g_warm.data || !g_warm.params) return false;
  // The pipeline descriptor names no layout, so WebGPU derives one from the shader. The bind group
  // must use that derived layout, which is why it is asked from the pipeline.
  BindGroupLayout layout(wgpuComputePipelineGetBindGroupLayout(g_warm.pipeline.get(), 0));
  WGPUBindGroupEntry entries[2]{};
  entries[0].binding = 0;
  entries[0].buffer = g_warm.data.get();
  entries[0].size = 64ull << 20;
  entries[1].binding = 1;
  entries[1].buffer = g_warm.params.get();
  entries[1].size = 16;
  WGPUBindGroupDescriptor gd{};
  gd.label = sv("GPU keep-warm");
  gd.layout = layout.get();
  gd.entryCount = 2;
  gd.entries = entries;
  g_warm.group.reset(wgpuDeviceCreateBindGroup(g_device.get(), &gd));
  return true;
}

void keep_warm_pass(WGPUCommandEncoder encoder) {
  const int32_t amount = g_keep_warm.load();
  if (amount == 0 || g_warm.disabled) return;
  // The bind group is made last, so a non-null group means the pipeline and both buffers exist
  // too. After a failure the assignment releases whatever was made before the flag is set.
  if (!g_warm.group && !make_keep_warm()) {
    g_warm = KeepWarm{};
    g_warm.disabled = true;
    return;
  }
  // The count is capped at 400. A negative amount turns into a huge unsigned number in the cast
  // and so ends at the cap as well: -1 becomes 4294967295, then 400.
  const uint32_t params[4] = {std::min<uint32_t>(static_cast<uint32_t>(amount), 400), 0x3FFFFF, 0, 0};
  // A queue write takes effect ahead of command buffers submitted later, so the pass recorded
  // below reads these values although its encoder is submitted only afterwards.
  wgpuQueueWriteBuffer(g_queue.get(), g_warm.params.get(), 0, params, sizeof params);
  WGPUComputePassDescriptor cd{};
  cd.label = sv("GPU keep-warm");
  ComputePassEncoder pass(wgpuCommandEncoderBeginComputePass(encoder, &cd));
  wgpuComputePassEncoderSetPipeline(pass.get(), g_warm.pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, g_warm.group.get(), 0, nullptr);
  // 32768 workgroups of 128 invocations make 4194304, exactly one for each element of the data
  // buffer, so the shader's write to data[id.x] stays in range.
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), 32768, 1, 1);
  wgpuComputePassEncoderEnd(pass.get());
}

// [SECTION] Screenshots

// Screenshots wait in request order, one taken by each present job: a request never replaces another.
// No more than this many wait; one beyond them is refused, said and counted lost (a window that is
// not drawn presents nothing, and the requests would pile up).
constexpr size_t kMaxWaitingScreenshots = 64;

// Requests come from the host and are consumed on the render worker; `lock` guards every field. A
// request moves from `requested` to `in_flight` in screenshot_copy and is finished by
// screenshot_write. A non-null `readback` means a copy was recorded and still has to be read.
struct Screenshot {
  std::mutex lock;
  std::deque<std::string> requested;
  std::string in_flight;
  Buffer readback;
  uint32_t width = 0, height = 0, pitch = 0;
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
};
Screenshot g_shot;

// Copies the whole of a texture into a mappable buffer of `pitch` bytes a row (the screenshot's and the
// present record's readbacks).
void copy_whole_texture(WGPUCommandEncoder encoder, WGPUTexture texture, WGPUBuffer buffer, uint32_t pitch,
                        uint32_t width, uint32_t height) {
  const WGPUTexelCopyTextureInfo src{texture, 0, {0, 0, 0}, WGPUTextureAspect_All};
  WGPUTexelCopyBufferInfo dst{};
  dst.buffer = buffer;
  // WebGPU demands a multiple of 256 here, so callers pass a rounded pitch and must skip the
  // padding at the end of each row when they read the buffer.
  dst.layout.bytesPerRow = pitch;
  dst.layout.rowsPerImage = height;
  const WGPUExtent3D extent{width, height, 1};
  wgpuCommandEncoderCopyTextureToBuffer(encoder, &src, &dst, &extent);
}

// The caller holds g_shot.lock. Clearing the path and the buffer together lets the next present
// job take the next request and takes this one out of the waiting count.
void drop_screenshot_locked() {
  g_shot.in_flight.clear();
  g_shot.readback.reset();
  g_shot.width = g_shot.height = g_shot.pitch = 0;
}

// Takes the oldest request and records a copy of the render target, not of the surface, so the
// picture has the target's size and lacks the ImGui overlay. It must be recorded before the
// encoder is submitted; screenshot_write then reads it after that submit.
void screenshot_copy(WGPUCommandEncoder encoder) {
  std::lock_guard lk(g_shot.lock);
  if (g_shot.requested.empty() || g_shot.readback) return;
  g_shot.in_flight = std::move(g_shot.requested.front());
  g_shot.requested.pop_front();
  const TargetTexture& target = current_render_target();
  if (!target.texture ||
      (target.format != WGPUTextureFormat_RGBA8Unorm && target.format != WGPUTextureFormat_BGRA8Unorm)) {
    Log.report(EASEL_LOG_WARNING, "Screenshot {} not taken: the frame has no picture in a format it can read back",
               g_shot.in_flight);
    screenshot::count_lost();
    drop_screenshot_locked();
    return;
  }
  g_shot.width = target.size.width;
  g_shot.height = target.size.height;
  // Four bytes a pixel, rounded up to 256: a width of 1366 gives 5464 bytes and a pitch of 5632.
  // The sum is done in 64 bits so that the multiplication cannot wrap.
  g_shot.pitch = static_cast<uint32_t>((uint64_t{g_shot.width} * 4 + 255) & ~uint64_t{255});
  g_shot.format = target.format;
  WGPUBufferDescriptor bd{};
  bd.label = sv("Screenshot readback");
  bd.size = uint64_t{g_shot.pitch} * g_shot.height;
  bd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
  g_shot.readback.reset(wgpuDeviceCreateBuffer(g_device.get(), &bd));
  copy_whole_texture(encoder, target.texture.get(), g_shot.readback.get(), g_shot.pitch, g_shot.width, g_shot.height);
}

// Call it only after the command buffer holding the copy was submitted. It blocks the render
// worker until the GPU has finished and the buffer is mapped, and does nothing when no copy was
// made.
void screenshot_write() {
  std::lock_guard lk(g_shot.lock);
  if (!g_shot.readback) return;
  struct MapResult {
    WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
    std::string message;
  } result;
  const uint64_t size = uint64_t{g_shot.pitch} * g_shot.height;
  WGPUBufferMapCallbackInfo cb{};
  // In this mode the callback runs only inside wgpuInstanceWaitAny, so it can write to `result` on
  // this stack frame.
  cb.mode = WGPUCallbackMode_WaitAnyOnly;
  cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void* u1, void*) noexcept {
    auto* r = static_cast<MapResult*>(u1);
    r->status = status;
    r->message = fmt::format("{}", message);
  };
  cb.userdata1 = &result;
  WGPUFutureWaitInfo wait{wgpuBufferMapAsync(g_shot.readback.get(), WGPUMapMode_Read, 0, size, cb), 0};
  wgpuInstanceWaitAny(g_instance.get(), 1, &wait, UINT64_MAX);
  if (result.status == WGPUMapAsyncStatus_Success) {
    const auto* px = static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(g_shot.readback.get(), 0, size));
    std::vector<uint8_t> rgb(uint64_t{g_shot.width} * g_shot.height * 3);
    const bool bgra = g_shot.format == WGPUTextureFormat_BGRA8Unorm;
    for (uint32_t y = 0; px != nullptr && y < g_shot.height; ++y) {
      // Source rows are `pitch` bytes apart while output rows are packed at three bytes a pixel.
      // Red and blue trade places for a BGRA source, and alpha is dropped.
      const uint8_t* row = px + uint64_t{y} * g_shot.pitch;
      uint8_t* out = rgb.data() + uint64_t{y} * g_shot.width * 3;
      for (uint32_t x = 0; x < g_shot.width; ++x) {
        out[x * 3 + 0] = row[x * 4 + (bgra ? 2 : 0)];
        out[x * 3 + 1] = row[x * 4 + 1];
        out[x * 3 + 2] = row[x * 4 + (bgra ? 0 : 2)];
      }
    }
    wgpuBufferUnmap(g_shot.readback.get());
    screenshot::write_ppm(g_shot.in_flight, g_shot.width, g_shot.height, rgb);
  } else {
    Log.report(EASEL_LOG_WARNING, "Screenshot readback failed ({})", g_shot.in_flight);
    screenshot::count_lost();
  }
  // Runs after success and failure alike, since a request left in flight would keep every later
  // one waiting.
  drop_screenshot_locked();
}

// [SECTION] The present record

// The presented picture's copy for the record: made in the frame's last command buffer, read once it is
// submitted. Render worker only.
struct RecordCopy {
  // Kept from one present to the next and made again only when the byte size changes.
  Buffer buffer;
  uint64_t size = 0;
  uint32_t width = 0, height = 0, pitch = 0;
  bool bgra = true;
  const char* unreadable = nullptr; // why the picture of this present cannot be read
};
RecordCopy g_record_copy;

void record_copy(WGPUCommandEncoder encoder, WGPUTexture texture) {
  RecordCopy& c = g_record_copy;
  // The reason belongs to a single present, so it is cleared before the checks. record_present
  // looks at it first and notes it instead of mapping the buffer.
  c.unreadable = nullptr;
  const WGPUTextureFormat format = wgpuTextureGetFormat(texture);
  const bool bgra = format == WGPUTextureFormat_BGRA8Unorm || format == WGPUTextureFormat_BGRA8UnormSrgb;
  if (!bgra && format != WGPUTextureFormat_RGBA8Unorm && format != WGPUTextureFormat_RGBA8UnormSrgb) {
    c.unreadable = "the surface's format is not 8-bit RGBA";
    return;
  }
  if (!(g_present_config.surface.usage & WGPUTextureUsage_CopySrc)) {
    c.unreadable = "the surface cannot be copied from";
    return;
  }
  // The dimensions are stored on every present, even when the buffer is reused: two surface shapes
  // with the same byte size share a buffer but not a pitch.
  c.bgra = bgra;
  c.width = wgpuTextureGetWidth(texture);
  c.height = wgpuTextureGetHeight(texture);
  c.pitch = static_cast<uint32_t>((uint64_t{c.width} * 4 + 255) & ~uint64_t{255});
  const uint64_t size = uint64_t{c.pitch} * c.height;
  if (!c.buffer || c.size != size) {
    WGPUBufferDescriptor bd{};
    bd.label = sv("Present record readback");
    bd.size = size;
    bd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    c.buffer.reset(wgpuDeviceCreateBuffer(g_device.get(), &bd));
    c.size = size;
    if (!c.buffer) {
      c.size = 0;
      c.unreadable = "no buffer for the readback";
      return;
    }
  }
  copy_whole_texture(encoder, texture, c.buffer.get(), c.pitch, c.width, c.height);
  present_record::count_readback();
}

// Reads the copy of the present just made and records it (every present, however long the wait).
void record_present(const present_record::Label& label, uint32_t clear_rgb) {
  RecordCopy& c = g_record_copy;
  if (c.unreadable) {
    present_record::note(label, clear_rgb, nullptr, c.unreadable);
    return;
  }
  struct MapResult {
    WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
  } result;
  WGPUBufferMapCallbackInfo cb{};
  cb.mode = WGPUCallbackMode_WaitAnyOnly;
  cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void* u1, void*) noexcept {
    static_cast<MapResult*>(u1)->status = status;
  };
  cb.userdata1 = &result;
  WGPUFutureWaitInfo wait{wgpuBufferMapAsync(c.buffer.get(), WGPUMapMode_Read, 0, c.size, cb), 0};
  wgpuInstanceWaitAny(g_instance.get(), 1, &wait, UINT64_MAX);
  const auto* px = result.status == WGPUMapAsyncStatus_Success
                       ? static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(c.buffer.get(), 0, c.size))
                       : nullptr;
  const present_record::Picture picture{px, c.width, c.height, c.pitch, c.bgra};
  present_record::note(label, clear_rgb, px ? &picture : nullptr, "the readback failed");
  // The pixel pointer is valid only until the unmap, so the note has to come first. The buffer
  // must be unmapped again before the next present's copy can be submitted.
  if (result.status == WGPUMapAsyncStatus_Success) wgpuBufferUnmap(c.buffer.get());
}

// The picture SDL's renderer is about to present, for the record (main thread, null backend).
void record_sdl_present(SDL_Renderer* renderer, const present_record::Label& label, uint32_t clear_rgb) {
  present_record::count_readback();
  // SDL's back buffer can only be read reliably before the renderer presents it, hence the call
  // from within imgui::render_sdl.
  SDL_Surface* read = SDL_RenderReadPixels(renderer, nullptr);
  SDL_Surface* argb = read ? SDL_ConvertSurface(read, SDL_PIXELFORMAT_ARGB8888) : nullptr;
  if (read) SDL_DestroySurface(read);
  if (argb == nullptr) {
    present_record::note(label, clear_rgb, nullptr, "SDL could not read the renderer's picture");
    return;
  }
  // ARGB8888 is a packed 32-bit value: B, G, R, A in memory on this little-endian host.
  const present_record::Picture picture{static_cast<const uint8_t*>(argb->pixels), static_cast<uint32_t>(argb->w),
                                        static_cast<uint32_t>(argb->h), static_cast<uint32_t>(argb->pitch), true};
  present_record::note(label, clear_rgb, &picture);
  SDL_DestroySurface(argb);
}

// The frame's clear colour as 0xRRGGBB: the GX state's, which the frame's first pass clears to.
uint32_t clear_colour() {
  const float* c = gx::g_gxState.clearColor;
  uint32_t rgb = 0;
  // Each channel is clamped, scaled and rounded, then shifted in from the right: 1.0, 0.5, 0.0
  // gives 0xFF8000, because 127.5 rounds up to 128. Alpha is left out.
  for (int i = 0; i < 3; ++i) rgb = rgb << 8 | static_cast<uint32_t>(std::lround(std::clamp(c[i], 0.0f, 1.0f) * 255));
  return rgb;
}

// [SECTION] The present job

void submit(CommandEncoder& encoder, const char* label) {
  // Finishing ends the encoder for good; present_job has to create another before it records
  // anything more.
  WGPUCommandBufferDescriptor cd{};
  cd.label = sv(label);
  CommandBuffer cmd(wgpuCommandEncoderFinish(encoder.get(), &cd));
  WGPUCommandBuffer raw = cmd.get();
  wgpuQueueSubmit(g_queue.get(), 1, &raw);
}

// The list is emptied so that the second call in present_job does not repeat callbacks from the
// first. A callback must not add to this same list, as that could invalidate the loop's iterators.
void run_callbacks(std::vector<std::function<void()>>& callbacks) {
  for (auto& cb : callbacks) {
    if (cb) cb();
  }
  callbacks.clear();
}

// Decides what becomes of the surface. Suboptimal and outdated ones stay and a user event is
// pushed for the reconfiguring; a timeout changes nothing, so the next frame simply tries again.
// Lost and failed ones are dropped, after which easel_begin_frame asks for a new surface.
void status_action(WGPUSurfaceGetCurrentTextureStatus status) {
  switch (status) {
  case WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal:
  case WGPUSurfaceGetCurrentTextureStatus_Outdated:
    Log.report(EASEL_LOG_INFO, "Surface texture is {}, reconfiguring swapchain", name_of(status));
    window::push_user_event(1);
    break;
  case WGPUSurfaceGetCurrentTextureStatus_Timeout:
    Log.report(EASEL_LOG_WARNING, "Surface texture acquisition timed out");
    break;
  case WGPUSurfaceGetCurrentTextureStatus_Lost:
    Log.report(EASEL_LOG_WARNING, "Surface texture is {}, releasing surface", name_of(status));
    set_surface({}); // this is the worker: no fence
    break;
  case WGPUSurfaceGetCurrentTextureStatus_Error:
    Log.report(EASEL_LOG_WARNING, "Surface texture is {}, dropping surface", name_of(status));
    set_surface({});
    break;
  default:
    if (!window::is_presentable()) {
      set_surface({});
    } else {
      Log.report(EASEL_LOG_ERROR, "Failed to get surface texture: {}", name_of(status));
    }
    break;
  }
}

// The scissor of the present rectangle: floor/ceil, clamped to the surface (non-finite values are 0).
void present_scissor(WGPURenderPassEncoder pass, const Viewport& r, float sw, float sh) {
  // Non-finite values must go before the casts below, which are undefined for them, and WebGPU
  // rejects a scissor reaching outside the attachment. For example, x 10.4 and width 100.2 give
  // left 10, right 111 and so a width of 101.
  auto clampf = [](float v, float hi) { return std::isfinite(v) ? std::clamp(v, 0.0f, hi) : 0.0f; };
  const float left = clampf(std::floor(r.x), sw), top = clampf(std::floor(r.y), sh);
  const float right = clampf(std::ceil(r.x + r.width), sw), bottom = clampf(std::ceil(r.y + r.height), sh);
  wgpuRenderPassEncoderSetScissorRect(pass, static_cast<uint32_t>(left), static_cast<uint32_t>(top),
                                      static_cast<uint32_t>(std::max(right - left, 0.0f)),
                                      static_cast<uint32_t>(std::max(bottom - top, 0.0f)));
}

// Records the picture, then ImGui over it in a second pass. The post-process chain and
// present_source get the encoder before the first pass opens, because an encoder accepts no other
// commands while a pass is open.
void draw_frame(WGPUCommandEncoder encoder, WGPUTextureView view, float sw, float sh, const Viewport& rect,
                const std::shared_ptr<imgui::DrawData>& ui) {
  const bool chain = postfx::apply(encoder, rect);
  BindGroup group;
  if (!chain) group = create_xfb_bind_group(present_source(encoder, rect));
  WGPURenderPassColorAttachment color{};
  color.view = view;
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  WGPURenderPassDescriptor rp{};
  rp.label = sv("EFB copy render pass");
  rp.colorAttachmentCount = 1;
  rp.colorAttachments = &color;
  rp.timestampWrites = gpu_prof::pass_timestamps("Present blit");
  {
    RenderPassEncoder pass(wgpuCommandEncoderBeginRenderPass(encoder, &rp));
    // With an empty rectangle nothing is drawn, but the pass still runs and clears the surface
    // texture.
    if (rect.width > 0 && rect.height > 0) {
      wgpuRenderPassEncoderSetViewport(pass.get(), rect.x, rect.y, rect.width, rect.height, 0, 1);
      present_scissor(pass.get(), rect, sw, sh);
      if (chain) {
        postfx::draw_output(pass.get());
      } else {
        wgpuRenderPassEncoderSetPipeline(pass.get(), g_xfb_pipeline.get());
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
        wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
      }
    }
    wgpuRenderPassEncoderEnd(pass.get());
  }
  // In this case easel_end_frame has already drawn the UI through SDL on the host's thread.
  if (imgui::uses_sdl_renderer()) return;
  // The pass descriptor points at `color`, so changing it here is enough to make the second pass
  // keep the picture beneath the UI.
  color.loadOp = WGPULoadOp_Load;
  rp.label = sv("ImGui render pass");
  rp.timestampWrites = gpu_prof::pass_timestamps("ImGui");
  RenderPassEncoder pass(wgpuCommandEncoderBeginRenderPass(encoder, &rp));
  wgpuRenderPassEncoderSetViewport(pass.get(), 0, 0, sw, sh, 0, 1);
  imgui::render(pass.get(), ui);
  wgpuRenderPassEncoderEnd(pass.get());
}

void present_job(CommandEncoder& encoder, std::vector<std::function<void()>>& callbacks, const Viewport& rect,
                 const std::shared_ptr<imgui::DrawData>& ui, uint64_t frame, const present_record::Label& label,
                 uint32_t clear_rgb) {
  ActivityScope scope(kActivityRenderWorker, "finishing the frame (keep-warm, submit)");
  // The frame's work is submitted before the swap-chain texture is acquired, so the GPU runs it while the acquire
  // waits (unless EASEL_LATE_SUBMIT holds it back).
  keep_warm_pass(encoder.get());
  screenshot_copy(encoder.get());
  // Decides between two submits and one. When late, the frame's work stays in the same encoder as
  // the blit, and the screenshot and the callbacks wait until that single submit is done.
  const bool late = late_submit();
  if (!late) {
    submit(encoder, "Frame command buffer");
    screenshot_write();
    run_callbacks(callbacks);
    WGPUCommandEncoderDescriptor ed{};
    ed.label = sv("Present encoder");
    encoder.reset(wgpuDeviceCreateCommandEncoder(g_device.get(), &ed));
  }
  // The swap-chain texture.
  WGPUSurfaceTexture st{};
  // Preset so that a surface that was never asked for a texture counts as failed; otherwise
  // status_action would see whatever the zeroed struct holds.
  st.status = WGPUSurfaceGetCurrentTextureStatus_Error;
  const Surface surf = surface();
  if (window::is_presentable() && surf) {
    ActivityScope acquire(kActivityRenderWorker, "acquiring the swap chain texture (GetCurrentTexture)");
    if (acquire_stall().frame != 0 && acquire_stall().frame == frame) {
      std::this_thread::sleep_for(std::chrono::duration<double>(acquire_stall().seconds));
    }
    wgpuSurfaceGetCurrentTexture(surf.get(), &st);
  }
  Texture texture(st.texture);
  const bool drawn = texture && present::is_drawable_status(st.status);
  if (drawn) {
    TextureView view(wgpuTextureCreateView(texture.get(), nullptr));
    draw_frame(encoder.get(), view.get(), static_cast<float>(wgpuTextureGetWidth(texture.get())),
               static_cast<float>(wgpuTextureGetHeight(texture.get())), rect, ui);
    // With SDL's renderer on the window (the null device) the pictures it presents are the window's.
    if (present_record::on() && !imgui::uses_sdl_renderer()) record_copy(encoder.get(), texture.get());
  } else if (!headless()) {
    Log.report(EASEL_LOG_INFO, "Skipping present; window not presentable");
  }
  gpu_prof::end_frame(encoder.get());
  // Taken right after the submit and before the present, so that the two times given to
  // present_timing::record span the present call. A frame that was not presented is recorded with
  // 0 as its second time.
  uint64_t submit_time;
  {
    ActivityScope submitting(kActivityRenderWorker, "submitting the present blit (Queue::Submit)");
    submit(encoder, "Redraw command buffer");
    submit_time = static_cast<uint64_t>(steady_ns());
  }
  gpu_prof::poll();
  if (late) screenshot_write();
  // Only a drawn texture is presented; otherwise its status says what becomes of the surface.
  if (drawn && has_surface()) {
    if (window::is_presentable()) {
      ActivityScope presenting(kActivityRenderWorker, "presenting (Surface::Present)");
      wgpuSurfacePresent(surf.get());
      gfx::note_present();
      if (present_record::on() && !imgui::uses_sdl_renderer()) record_present(label, clear_rgb);
      present_timing::record(frame, submit_time, static_cast<uint64_t>(steady_ns()));
      // Shown, then reconfigured: at most once per size while it stays suboptimal.
      if (st.status != WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal) {
        // A present without the suboptimal status rearms the latch, so a later suboptimal one can
        // ask for a reconfigure again, even at the same size.
        g_suboptimal.clear();
      } else if (g_suboptimal.should_refresh(wgpuTextureGetWidth(texture.get()),
                                             wgpuTextureGetHeight(texture.get()))) {
        status_action(st.status);
      }
    } else {
      Log.report(EASEL_LOG_WARNING, "Surface present failed");
      set_surface({});
    }
  } else if (!drawn && has_surface()) {
    present_timing::record(frame, submit_time, 0);
    status_action(st.status);
  } else if (headless()) {
    present_timing::record(frame, submit_time, 0);
  }
  // With EASEL_LATE_SUBMIT every callback runs here, after the frame's only submit.
  {
    ActivityScope after(kActivityRenderWorker, "after-submit callbacks (readback maps)");
    // Without the late submit this list was already emptied above, so only callbacks added since
    // then are left to run.
    run_callbacks(callbacks);
    gfx::run_after_submit();
  }
}

} // namespace

} // namespace easel

using namespace easel;

// Returns false when no frame was begun; easel_end_frame belongs only to a call that returned
// true. A window that cannot present loses its surface here, and a later call asks for a new one
// once the window is back.
extern "C" bool easel_begin_frame(void) {
  ActivityScope scope(kActivityHost, "easel_begin_frame");
  if (!window::is_presentable()) {
    release_surface();
    return false;
  }
  if (window::should_wait_for_events()) return false;
  if (!headless() && !has_surface()) {
    refresh_surface(true);
    if (!has_surface()) return false;
  }
  // The frame core first: an ImGui frame is only begun for a frame that will end.
  if (!gfx::begin_frame()) return false;
  imgui::new_frame(window::get_window_size());
  g_frame_count.fetch_add(1);
  g_keep_picture = false;
  gx::fifo::begin_frame();
  return true;
}

// Takes effect only between easel_begin_frame and easel_end_frame, since beginning a frame clears
// the flag.
extern "C" void easel_keep_last_picture(void) { g_keep_picture = true; }

extern "C" void easel_end_frame(void) {
  ActivityScope scope(kActivityHost, "easel_end_frame");
  // Commands still in the stream belong to this frame, so they are processed before gfx::finish
  // closes the recording.
  gx::fifo::drain();
  gx::fifo::end_frame();
  // Decided once the frame's stream is processed: anything drawn into it after all is shown.
  const bool kept = std::exchange(g_keep_picture, false);
  if (kept) gfx::keep_last_picture();
  gfx::services().texture_cache_end_frame();
  gfx::finish();
  std::shared_ptr<imgui::DrawData> ui = imgui::end_frame();
  present_record::Label label = std::exchange(g_label, present_record::Label{});
  label.kept = kept;
  if (present_record::on() && ui) {
    for (const imgui::DrawData::Box& b : ui->drawn_boxes()) present_record::add_drawn(label, b.x0, b.y0, b.x1, b.y1);
  }
  // Read on this thread rather than in the job, so that the next frame's changes to the GX state
  // cannot alter it.
  const uint32_t clear_rgb = present_record::on() ? clear_colour() : 0;
  if (imgui::uses_sdl_renderer()) { // SDL's renderer belongs to this thread
    if (present_record::on()) {
      imgui::render_sdl(ui, [&](SDL_Renderer* r) { record_sdl_present(r, label, clear_rgb); });
    } else {
      imgui::render_sdl(ui);
    }
  }
  const TargetTexture& target = current_render_target();
  const Viewport rect = fit_present_rect(g_present_config.surface.width, g_present_config.surface.height,
                                         target.size.width, target.size.height);
  const uint64_t frame = g_frame_count.load();
  // The job runs on the render worker, possibly after this function has returned, so everything is
  // captured by value. The shared pointer keeps the ImGui draw data alive until then.
  gfx::end_frame([rect, ui = std::move(ui), frame, label, clear_rgb](CommandEncoder& encoder,
                                                                     std::vector<std::function<void()>>& callbacks) {
    present_job(encoder, callbacks, rect, ui, frame, label, clear_rgb);
  });
}

namespace {
// A word of the record's line: printable, no spaces; `fallback` for an empty one.
template <size_t N> void copy_word(std::array<char, N>& out, const char* text, const std::array<char, N>& fallback) {
  // Copies at most N - 1 characters and turns spaces, control characters and non-ASCII bytes into
  // underscores: "Hub World" becomes "Hub_World". Each byte of a multi-byte character gives an
  // underscore of its own. Null text counts as empty.
  size_t n = 0;
  for (; text && text[n] && n + 1 < N; ++n) out[n] = text[n] > ' ' && text[n] < 0x7F ? text[n] : '_';
  out[n] = '\0';
  if (n == 0) out = fallback;
}
} // namespace

// Labels the frame that the next easel_end_frame closes. Any negative game frame is stored as -1,
// and the blend in thousandths: 0.25 becomes 250, values outside 0 to 1 are clamped, and a
// non-finite one counts as 1000.
extern "C" void easel_label_frame(const char* scene, int64_t game_frame, float blend) {
  copy_word(g_label.scene, scene, present_record::Label{}.scene);
  g_label.frame = game_frame < 0 ? -1 : game_frame;
  g_label.blend = static_cast<uint32_t>(std::lround(std::clamp(std::isfinite(blend) ? blend : 1.0f, 0.0f, 1.0f) * 1000));
}

extern "C" void easel_label_overlays(const char* words) {
  if (!present_record::on()) return;
  copy_word(g_label.overlays, words, present_record::Label{}.overlays);
}

extern "C" uint64_t easel_get_frame_count(void) { return g_frame_count.load(); }

// Queues the path for a later present job and returns at once; the string is copied, so the caller
// may free it. A null or empty path is ignored, which also lets an empty `in_flight` stand for no
// screenshot under way.
extern "C" void easel_request_screenshot(const char* path) {
  if (path == nullptr || *path == '\0') return;
  {
    std::lock_guard lk(g_shot.lock);
    if (g_shot.requested.size() < kMaxWaitingScreenshots) {
      g_shot.requested.emplace_back(path);
      return;
    }
  }
  // Reached only when the queue is full. The inner scope has ended, so the lock is not held while
  // logging.
  Log.report(EASEL_LOG_WARNING, "Screenshot {} not taken: {} screenshots already wait for a frame", path,
             kMaxWaitingScreenshots);
  screenshot::count_lost();
}

bool easel::screenshot::pending() { return waiting() > 0; }

// Includes the screenshot being copied or written, so the count reaches zero only after the last
// file was handled, not when its request left the queue.
uint64_t easel::screenshot::waiting() {
  std::lock_guard lk(g_shot.lock);
  return g_shot.requested.size() + (g_shot.in_flight.empty() ? 0 : 1);
}

// Takes effect at the next present job. Zero stops the pass but keeps its GPU objects, and once
// making them has failed no amount turns it on again.
extern "C" void easel_set_keep_warm(int32_t amount) { g_keep_warm.store(amount); }
