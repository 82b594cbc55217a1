// Test support: the headless device, the stand-in frame and one present of the post-process chain.
#include "gpu_harness.h"

#include "easel/device/gpu_prof.h"
#include "easel/frame/postfx.h"
#include "easel/log.h"
#include "support/cleared_pass.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace pfxgpu {

namespace {

using namespace easel::webgpu;

// Guards g_errors and g_log, which the device and log callbacks append to while tests read or
// empty them.
std::mutex g_lock;
std::vector<std::string> g_errors;
std::vector<std::string> g_log;

// WebGPU strings need not end in a zero byte. A length of WGPU_STRLEN marks one that does;
// otherwise the length alone says where the text stops. Null data gives an empty string.
std::string str(WGPUStringView v) {
  if (v.data == nullptr) return {};
  return v.length == WGPU_STRLEN ? std::string(v.data) : std::string(v.data, v.length);
}

void capture(EaselLogLevel level, const char* module, const char* message, uint32_t) {
  std::lock_guard lk(g_lock);
  g_log.push_back(std::string(easel::log_level_name(level)) + " " + module + ": " + message);
}

// Blocks without a practical time limit. The callbacks here use WaitAnyOnly mode, so they run
// inside this call and have stored their result when it returns. True means only that the future
// completed, not that the request behind it succeeded.
bool wait(WGPUFuture f) {
  WGPUFutureWaitInfo info{f, 0};
  return wgpuInstanceWaitAny(g_instance.get(), 1, &info, UINT64_MAX) == WGPUWaitStatus_Success;
}

// Builds instance, adapter, device and queue in that order, each from the one before, and stores
// them in the graphics layer's own globals so its code runs on them unchanged. Returns an empty
// string on success, else the reason, which REQUIRE_DEVICE shows as the skip message.
std::string do_open() {
  easel::set_log_config({capture, 0});
  static const char* const kInstanceToggles[] = {"allow_unsafe_apis"};
  WGPUDawnTogglesDescriptor toggles{};
  toggles.chain.sType = WGPUSType_DawnTogglesDescriptor;
  toggles.enabledToggleCount = 1;
  toggles.enabledToggles = kInstanceToggles;
  WGPUInstanceDescriptor idesc{};
  idesc.nextInChain = &toggles.chain;
  // wait() passes a nonzero timeout, which an instance accepts only with this capability.
  idesc.capabilities.timedWaitAnyEnable = 1;
  g_instance.reset(wgpuCreateInstance(&idesc));
  if (!g_instance) return "no WebGPU instance";
  WGPURequestAdapterOptions opts{};
  opts.backendType = WGPUBackendType_Vulkan;
  opts.featureLevel = WGPUFeatureLevel_Core;
  WGPURequestAdapterCallbackInfo acb{};
  acb.mode = WGPUCallbackMode_WaitAnyOnly;
  acb.callback = [](WGPURequestAdapterStatus status, WGPUAdapter a, WGPUStringView, void*, void*) {
    if (status == WGPURequestAdapterStatus_Success) g_adapter.reset(a);
  };
  // A refused request still completes its future, so the handle is checked as well as the wait.
  if (!wait(wgpuInstanceRequestAdapter(g_instance.get(), &opts, acb)) || !g_adapter) return "no Vulkan adapter";

  std::vector<WGPUFeatureName> features;
  // Asked for only when present, because requiring a feature the adapter lacks makes the device
  // request fail.
  if (wgpuAdapterHasFeature(g_adapter.get(), WGPUFeatureName_TimestampQuery)) {
    features.push_back(WGPUFeatureName_TimestampQuery);
  }
  // As the graphics layer asks when profiling: unsafe APIs for encoder timestamps, unquantized
  // timestamps, validation on.
  static const char* const kDeviceToggles[] = {"allow_unsafe_apis"};
  static const char* const kDisabledToggles[] = {"timestamp_quantization"};
  WGPUDawnTogglesDescriptor dtoggles{};
  dtoggles.chain.sType = WGPUSType_DawnTogglesDescriptor;
  dtoggles.enabledToggleCount = 1;
  dtoggles.enabledToggles = kDeviceToggles;
  dtoggles.disabledToggleCount = 1;
  dtoggles.disabledToggles = kDisabledToggles;
  WGPUDeviceDescriptor ddesc{};
  ddesc.nextInChain = &dtoggles.chain;
  ddesc.label = {"Post-process test device", WGPU_STRLEN};
  ddesc.requiredFeatureCount = features.size();
  ddesc.requiredFeatures = features.data();
  // Validation errors are collected here instead of stopping the run; a test sees them only by
  // calling take_errors.
  ddesc.uncapturedErrorCallbackInfo.callback = [](WGPUDevice const*, WGPUErrorType, WGPUStringView msg, void*,
                                                  void*) {
    std::lock_guard lk(g_lock);
    g_errors.push_back(str(msg));
  };
  WGPURequestDeviceCallbackInfo dcb{};
  dcb.mode = WGPUCallbackMode_WaitAnyOnly;
  dcb.callback = [](WGPURequestDeviceStatus status, WGPUDevice dev, WGPUStringView, void*, void*) {
    if (status == WGPURequestDeviceStatus_Success) g_device.reset(dev);
  };
  if (!wait(wgpuAdapterRequestDevice(g_adapter.get(), &ddesc, dcb)) || !g_device) return "device request failed";
  g_queue.reset(wgpuDeviceGetQueue(g_device.get()));
  g_present_config.surface.format = WGPUTextureFormat_RGBA8Unorm;
  return {};
}

// Every format other than the two float ones counts as 4 bytes, so a new format of another size
// needs its own case.
uint32_t bytes_per_texel(WGPUTextureFormat format) {
  return format == WGPUTextureFormat_RGBA16Float ? 8 : format == WGPUTextureFormat_RGBA32Float ? 16 : 4;
}

// Copies a texture into a buffer and maps it; rows come back `pitch` bytes apart.
std::vector<uint8_t> read_texture(WGPUTexture texture, uint32_t texel_bytes) {
  const uint32_t w = wgpuTextureGetWidth(texture), h = wgpuTextureGetHeight(texture);
  // A texture-to-buffer copy needs rows aligned to 256 bytes. 100 RGBA8 texels take 400 bytes, so
  // the pitch becomes 512.
  const uint32_t pitch = (w * texel_bytes + 255) / 256 * 256;
  WGPUBufferDescriptor bd{};
  bd.size = uint64_t{pitch} * h;
  bd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
  Buffer buffer(wgpuDeviceCreateBuffer(g_device.get(), &bd));
  CommandEncoder enc(wgpuDeviceCreateCommandEncoder(g_device.get(), nullptr));
  WGPUTexelCopyTextureInfo src{};
  src.texture = texture;
  src.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferInfo dst{};
  dst.buffer = buffer.get();
  dst.layout.bytesPerRow = pitch;
  dst.layout.rowsPerImage = h;
  const WGPUExtent3D extent{w, h, 1};
  wgpuCommandEncoderCopyTextureToBuffer(enc.get(), &src, &dst, &extent);
  CommandBuffer cmd(wgpuCommandEncoderFinish(enc.get(), nullptr));
  WGPUCommandBuffer raw = cmd.get();
  wgpuQueueSubmit(g_queue.get(), 1, &raw);
  WGPUBufferMapCallbackInfo cb{};
  cb.mode = WGPUCallbackMode_WaitAnyOnly;
  cb.callback = [](WGPUMapAsyncStatus, WGPUStringView, void*, void*) {};
  // Mapping completes only after the submitted copy is done. If it fails, the mapped pointer is
  // null, the loop is skipped and the result stays all zeros.
  wait(wgpuBufferMapAsync(buffer.get(), WGPUMapMode_Read, 0, bd.size, cb));
  std::vector<uint8_t> out(size_t{w} * h * texel_bytes);
  const auto* px = static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(buffer.get(), 0, bd.size));
  for (uint32_t y = 0; px != nullptr && y < h; ++y) {
    // Drops the row padding: with a width of 100 in RGBA8, row 1 is read at byte 512 and written
    // at byte 400.
    std::memcpy(out.data() + size_t{y} * w * texel_bytes, px + size_t{y} * pitch, size_t{w} * texel_bytes);
  }
  wgpuBufferUnmap(buffer.get());
  return out;
}

// Releases every object made on the device before the device and instance go: static destructors
// run in no useful order across files.
void release_all() {
  easel::postfx::shutdown();
  easel::webgpu::gpu_prof::shutdown();
  g_render_target = {};
  g_queue.reset();
  g_device.reset();
  g_adapter.reset();
  g_instance.reset();
}

} // namespace

// The first call does the work and its outcome is kept, so after a failure every later call
// returns the same reason without trying again.
bool open(std::string* why_not) {
  static std::string reason;
  static std::once_flag once;
  std::call_once(once, [] {
    reason = do_open();
    // Registered at run time, after the globals were constructed, so it runs before their
    // destructors.
    std::atexit(release_all);
  });
  if (why_not) *why_not = reason;
  return reason.empty();
}

// Swaps in an empty list under the lock, so each error is handed out exactly once.
std::vector<std::string> take_errors() {
  std::lock_guard lk(g_lock);
  return std::exchange(g_errors, {});
}

std::vector<std::string> take_log() {
  std::lock_guard lk(g_lock);
  return std::exchange(g_log, {});
}

// Counts matching reports, not occurrences: a report holding the needle twice adds one.
int count_log(const std::string& needle) {
  std::lock_guard lk(g_lock);
  return static_cast<int>(
      std::count_if(g_log.begin(), g_log.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
}

// Needs an open device. The texture is complete before it moves into g_render_target, which
// releases the previous source.
void set_source(uint32_t width, uint32_t height, WGPUTextureFormat format, const std::vector<uint8_t>& bytes) {
  TargetTexture t;
  WGPUTextureDescriptor td{};
  td.label = {"Test frame", WGPU_STRLEN};
  td.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopyDst |
             WGPUTextureUsage_CopySrc;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {width, height, 1};
  td.format = format;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  t.texture.reset(wgpuDeviceCreateTexture(g_device.get(), &td));
  t.view.reset(wgpuTextureCreateView(t.texture.get(), nullptr));
  t.size = {width, height, 1};
  t.format = format;
  WGPUTexelCopyTextureInfo dst{};
  dst.texture = t.texture.get();
  dst.aspect = WGPUTextureAspect_All;
  // Queue writes have no 256-byte row rule, so packed rows go up as they are.
  const uint32_t row = width * bytes_per_texel(format);
  WGPUTexelCopyBufferLayout layout{0, row, height};
  const WGPUExtent3D extent{width, height, 1};
  wgpuQueueWriteTexture(g_queue.get(), &dst, bytes.data(), bytes.size(), &layout, &extent);
  g_present_config.msaa_samples = 1;
  g_render_target = std::move(t);
}

// Read at the next present and kept for later tests in the process, since open sets the default
// only once.
void set_surface_format(WGPUTextureFormat format) { g_present_config.surface.format = format; }

// For a width of 4, x 1, y 2 and c 3, the value starts at byte ((2 * 4 + 1) * 4 + 3) * 4 = 156.
// The copy avoids reading a float through a byte pointer.
float Present::channel(uint32_t x, uint32_t y, int c) const {
  float v;
  std::memcpy(&v, rgba.data() + ((size_t{y} * width + x) * 4 + c) * 4, 4);
  return v;
}

// Built byte by byte, so the host's byte order doesn't matter: opaque red is 0xFF0000FF.
uint32_t Present::at(uint32_t x, uint32_t y) const {
  const uint8_t* p = rgba.data() + (size_t{y} * width + x) * 4;
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

Present present(uint32_t sw, uint32_t sh, const Viewport& rect) {
  g_present_config.surface.width = sw;
  g_present_config.surface.height = sh;
  WGPUTextureDescriptor td{};
  td.label = {"Test swap chain", WGPU_STRLEN};
  td.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {sw, sh, 1};
  td.format = g_present_config.surface.format;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  Texture surface(wgpuDeviceCreateTexture(g_device.get(), &td));
  TextureView view(wgpuTextureCreateView(surface.get(), nullptr));
  Present out;
  out.width = sw;
  out.height = sh;
  CommandEncoder enc(wgpuDeviceCreateCommandEncoder(g_device.get(), nullptr));
  // Comes before the surface pass opens, because an encoder can't record other passes while one is
  // open.
  out.applied = easel::postfx::apply(enc.get(), rect);
  RenderPassEncoder pass(tktest::beginClearedPass(enc.get(), view.get()));
  if (out.applied) {
    // Limits the output to the rectangle; texels outside it keep the clear colour.
    wgpuRenderPassEncoderSetViewport(pass.get(), rect.x, rect.y, rect.width, rect.height, 0, 1);
    easel::postfx::draw_output(pass.get());
  }
  wgpuRenderPassEncoderEnd(pass.get());
  pass.reset();
  CommandBuffer cmd(wgpuCommandEncoderFinish(enc.get(), nullptr));
  WGPUCommandBuffer raw = cmd.get();
  wgpuQueueSubmit(g_queue.get(), 1, &raw);
  // The copy is submitted after the frame on the same queue, so it reads the finished surface.
  out.rgba = read_texture(surface.get(), bytes_per_texel(td.format));
  return out;
}

void submit_and_wait(void (*encode)(WGPUCommandEncoder, void*), void* user) {
  CommandEncoder enc(wgpuDeviceCreateCommandEncoder(g_device.get(), nullptr));
  encode(enc.get(), user);
  CommandBuffer cmd(wgpuCommandEncoderFinish(enc.get(), nullptr));
  WGPUCommandBuffer raw = cmd.get();
  wgpuQueueSubmit(g_queue.get(), 1, &raw);
  WGPUQueueWorkDoneCallbackInfo cb{};
  cb.mode = WGPUCallbackMode_WaitAnyOnly;
  cb.callback = [](WGPUQueueWorkDoneStatus, WGPUStringView, void*, void*) {};
  // Returns once the GPU has finished, so a test can poll for results straight afterwards.
  wait(wgpuQueueOnSubmittedWorkDone(g_queue.get(), cb));
}

} // namespace pfxgpu
