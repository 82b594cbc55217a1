// Shared GPU buffers and bind groups, render-target layouts, frame-rate figures, and the frame core's
// start and stop.
#include "easel/frame/frame_core.h"
#include "easel/frame/frame_services.h"
#include "easel/device/gpu.h"
#include "easel/frame/frame_internal.h"
#include "easel/gx/draw_record.h"
#include "easel/gx/gpu/gx_pipelines.h"
#include "easel/frame/recording.h"
#include "easel/frame/render_worker.h"
#include "easel/textures/tex_palette_conv.h"
#include "easel/textures/texture_resolve.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>

namespace easel::gfx {

namespace {

using namespace frame_state;
using webgpu::sv;
constexpr LogModule Log{"easel::gfx"};

SharedResources g_shared;
StagingLayout g_layout = kStagingLayout;
constexpr uint64_t kShadowMaskSize = 0x8000000;

std::mutex g_stats_lock;
std::atomic<int64_t> g_last_present{0};
std::deque<int64_t> g_present_window;

FrameServices g_default_services;
std::atomic<FrameServices*> g_services{&g_default_services};

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Buffer make_buffer(const char* label, uint64_t size, WGPUBufferUsage usage) {
  WGPUBufferDescriptor bd{};
  bd.label = sv(label);
  bd.size = size;
  bd.usage = usage;
  return Buffer(wgpuDeviceCreateBuffer(webgpu::g_device.get(), &bd));
}

WGPUBindGroupLayoutEntry storage_entry(uint32_t binding, WGPUShaderStage visibility) {
  WGPUBindGroupLayoutEntry e{};
  e.binding = binding;
  e.visibility = visibility;
  e.buffer.type = WGPUBufferBindingType_ReadOnlyStorage;
  return e;
}

void create_bind_groups() {
  WGPUDevice device = webgpu::g_device.get();
  const WGPUBindGroupLayoutEntry statics[3] = {
      storage_entry(0, WGPUShaderStage_Vertex),
      storage_entry(1, WGPUShaderStage_Vertex | WGPUShaderStage_Fragment),
      storage_entry(2, WGPUShaderStage_Fragment),
  };
  WGPUBindGroupLayoutDescriptor sld{};
  sld.label = sv("Static bind group layout");
  sld.entryCount = 3;
  sld.entries = statics;
  g_shared.static_layout.reset(wgpuDeviceCreateBindGroupLayout(device, &sld));
  WGPUBindGroupEntry sge[3]{};
  WGPUBuffer bufs[3] = {g_shared.vertex_buffer.get(), g_shared.storage_buffer.get(),
                        g_shared.shadow_mask_buffer.get()};
  for (uint32_t i = 0; i < 3; ++i) {
    sge[i].binding = i;
    sge[i].buffer = bufs[i];
    sge[i].size = wgpuBufferGetSize(bufs[i]);
  }
  WGPUBindGroupDescriptor sgd{};
  sgd.label = sv("Static bind group");
  sgd.layout = g_shared.static_layout.get();
  sgd.entryCount = 3;
  sgd.entries = sge;
  g_shared.static_group.reset(wgpuDeviceCreateBindGroup(device, &sgd));

  // Binding 1: the GX Immediate block, where the device cannot take it as immediates.
  const uint32_t uniform_bindings = gx_uses_immediates() ? 1 : 2;
  WGPUBindGroupLayoutEntry uniform[2]{};
  for (uint32_t i = 0; i < 2; ++i) {
    uniform[i].binding = i;
    uniform[i].visibility = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;
    uniform[i].buffer.type = WGPUBufferBindingType_Uniform;
    uniform[i].buffer.hasDynamicOffset = 1;
  }
  WGPUBindGroupLayoutDescriptor uld{};
  uld.label = sv("Uniform bind group layout");
  uld.entryCount = uniform_bindings;
  uld.entries = uniform;
  g_shared.uniform_layout.reset(wgpuDeviceCreateBindGroupLayout(device, &uld));
  WGPUBindGroupEntry uge[2]{};
  for (uint32_t i = 0; i < 2; ++i) {
    uge[i].binding = i;
    uge[i].buffer = g_shared.uniform_buffer.get();
    uge[i].size = i == 0 ? kUniformBindingSize : sizeof(gx::Immediate);
  }
  WGPUBindGroupDescriptor ugd{};
  ugd.label = sv("Uniform bind group");
  ugd.layout = g_shared.uniform_layout.get();
  ugd.entryCount = uniform_bindings;
  ugd.entries = uge;
  g_shared.uniform_group.reset(wgpuDeviceCreateBindGroup(device, &ugd));
}

} // namespace

// [SECTION] Services

void FrameServices::execute_pass_op(WGPUCommandEncoder encoder, detail::FramePacket& packet, const FrameOp& op) {
  encode_frame_op(encoder, packet, op);
}


FrameServices& services() { return *g_services.load(); }
void set_services(FrameServices* s) { g_services.store(s ? s : &g_default_services); }

// [SECTION] Start and stop

void initialize() {
  // A start after a stop counts its frames from 0 again.
  g_frame_index.store(0);
  g_pump_pending.store(false);
  g_last_present.store(0);
  {
    std::lock_guard lk(g_stats_lock);
    g_present_window.clear();
  }
  render_worker::start();
  services().initialize_texture_passes();
  // The limits; the recording aligns uniform and storage pushes to them.
  g_shared.limits = {};
  wgpuDeviceGetLimits(webgpu::g_device.get(), &g_shared.limits);
  g_shared.limits.nextInChain = nullptr;
  gx::set_uniform_alignment(g_shared.limits.minUniformBufferOffsetAlignment);
  const uint32_t divisor = staging_divisor(g_shared.limits, webgpu::g_backend_type == WGPUBackendType_Null);
  for (uint32_t r = 0; r < kRegionCount; ++r) {
    g_layout.offset[r] = kStagingLayout.offset[r] / divisor;
    g_layout.size[r] = kStagingLayout.size[r] / divisor;
  }
  g_layout.total = kStagingLayout.total / divisor;
  if (divisor != 1) {
    Log.report(EASEL_LOG_INFO, "Staging regions at 1/{} of their size: {} MiB per staging buffer", divisor,
               g_layout.total >> 20);
  }
  // The shared buffers each frame's staging regions are copied into.
  const WGPUBufferUsage dst = WGPUBufferUsage_CopyDst;
  g_shared.uniform_buffer = make_buffer("Shared Uniform Buffer", staging_layout().size[kRegionUniforms],
                                        WGPUBufferUsage_Uniform | dst);
  g_shared.vertex_buffer = make_buffer("Shared Vertex Buffer", staging_layout().size[kRegionVertices],
                                       WGPUBufferUsage_Vertex | WGPUBufferUsage_Storage | dst);
  g_shared.index_buffer =
      make_buffer("Shared Index Buffer", staging_layout().size[kRegionIndices], WGPUBufferUsage_Index | dst);
  g_shared.storage_buffer =
      make_buffer("Shared Storage Buffer", staging_layout().size[kRegionStorage], WGPUBufferUsage_Storage | dst);
  g_shared.shadow_mask_buffer =
      make_buffer("Enhanced Shadow Mask Buffer", kShadowMaskSize,
                  WGPUBufferUsage_Storage | dst | WGPUBufferUsage_CopySrc); // the masks can be read back
  // The staging buffers, each mapped for the first frames.
  for (uint64_t i = 0; i < kStagingBuffers; ++i) {
    const std::string label = fmt::format("Staging Buffer {}", i);
    g_staging[i] = make_buffer(label.c_str(), staging_layout().total, WGPUBufferUsage_MapWrite | WGPUBufferUsage_CopySrc);
  }
  for (auto& s : g_map_state) s.store(0);
  for (uint64_t i = 0; i < kStagingBuffers; ++i) request_staging_map(i, false);
  create_bind_groups();
  services().initialize_bind_group_layouts();
  install_gx_frame_backend();
  services().start_pipeline_workers();
}

void shutdown() {
  // The render worker finishes what it was given before anything it uses goes.
  render_worker::wait_idle();
  render_worker::stop();
  g_pump_pending.store(false);
  g_last_present.store(0);
  {
    std::lock_guard lk(g_stats_lock);
    g_present_window.clear();
  }
  uninstall_gx_frame_backend();
  // The pipeline workers stop before the layouts and caches their creations use.
  services().stop_pipeline_workers();
  services().enhanced_shutdown();
  services().shutdown_texture_passes();
  services().texture_packs_shutdown();
  services().shutdown_bind_group_layouts();
  services().clear_bind_group_caches();
  clear_registries();
  // Buffers (a mapped staging buffer is unmapped by its release).
  g_shared.uniform_buffer.reset();
  g_shared.vertex_buffer.reset();
  g_shared.index_buffer.reset();
  g_shared.storage_buffer.reset();
  g_shared.shadow_mask_buffer.reset();
  for (Buffer& b : g_staging) b.reset();
  for (detail::FramePacket& p : g_packets) p = detail::FramePacket{};
  reset_recording();
  g_shared.static_group.reset();
  g_shared.static_layout.reset();
  g_shared.uniform_group.reset();
  g_shared.uniform_layout.reset();
  // The frame index reads 0xFFFFFFFF while the renderer is stopped.
  g_frame_index.store(0xFFFFFFFF);
  g_slot_pool.reset();
  g_staging_pool.reset();
  for (auto& s : g_map_state) s.store(0);
}

SharedResources* shared_resources() { return &g_shared; }

const StagingLayout& staging_layout() { return g_layout; }

uint32_t staging_divisor(const WGPULimits& limits, bool null_device) {
  // Dawn's null device refuses allocations past 512 MiB in all; render targets need room too.
  constexpr uint64_t kNullBudget = 384ull << 20;
  // Half the regions at least: five 152 MiB staging buffers and the shared buffers took 1.1 GB of
  // memory on the software driver (every buffer is host memory there, and zeroing it took seconds at
  // start-up); at half, 650 MB, which leaves a machine of 8 GB room for the game and for tests.
  for (uint32_t d = 2; d <= 64; d *= 2) {
    const uint64_t total = kStagingLayout.total / d;
    bool fits = total <= limits.maxBufferSize && kShadowMaskSize <= limits.maxBufferSize;
    // The vertex and storage buffers are bound whole as storage.
    fits = fits && kStagingLayout.size[kRegionVertices] / d <= limits.maxStorageBufferBindingSize &&
           kStagingLayout.size[kRegionStorage] / d <= limits.maxStorageBufferBindingSize;
    uint64_t memory = kShadowMaskSize + total * kStagingBuffers;
    for (uint32_t r = 0; r < 4; ++r) memory += kStagingLayout.size[r] / d;
    if (null_device) fits = fits && memory <= kNullBudget;
    if (fits) return d;
  }
  return 64;
}


// [SECTION] Layouts

RenderTargetLayout::RenderTargetLayout() {
  const webgpu::TargetTexture& main = webgpu::g_render_target;
  color_count = 1;
  color[0] = {0, main.format, main.size.width, main.size.height};
  if (webgpu::g_present_config.scene_normals && webgpu::g_normals_target.texture) {
    color_count = 2;
    const webgpu::TargetTexture& n = webgpu::g_normals_target;
    color[1] = {1, n.format, n.size.width, n.size.height};
  }
  depth_format = webgpu::g_present_config.depth_format;
  sample_count = webgpu::g_present_config.msaa_samples;
  update_hash();
}

RenderTargetLayout RenderTargetLayout::empty() { return RenderTargetLayout(Empty{}); }

void RenderTargetLayout::update_hash() {
  // Hashed field by field: padding bytes never reach the hash.
  uint32_t words[3 + 8 * 4];
  uint32_t n = 0;
  words[n++] = color_count;
  for (const ColorTarget& c : color) {
    words[n++] = c.kind;
    words[n++] = static_cast<uint32_t>(c.format);
    words[n++] = c.width;
    words[n++] = c.height;
  }
  words[n++] = static_cast<uint32_t>(depth_format);
  words[n++] = sample_count;
  hash = XXH3_64bits(words, n * sizeof(uint32_t));
}

// [SECTION] Frame-rate figures

namespace detail {

void note_present_at(int64_t now) {
  g_last_present.exchange(now);
  std::lock_guard lk(g_stats_lock);
  g_present_window.push_back(now);
  while (!g_present_window.empty() && g_present_window.front() + 1'000'000'000 < now) g_present_window.pop_front();
}

float fps_at(int64_t now) {
  std::lock_guard lk(g_stats_lock);
  while (!g_present_window.empty() && g_present_window.front() + 1'000'000'000 < now) g_present_window.pop_front();
  const size_t n = g_present_window.size();
  if (n < 2) return 0.0f;
  const double span = static_cast<double>(g_present_window.back() - g_present_window.front()) / 1e9;
  if (span <= 0) return 0.0f;
  return static_cast<float>(static_cast<double>(n - 1) / span);
}

} // namespace detail

void note_present() { detail::note_present_at(steady_ns()); }
float get_fps() { return detail::fps_at(steady_ns()); }

// [SECTION] Device values

Device device() { return webgpu::g_device; }
Queue queue() { return webgpu::g_queue; }
WGPUTextureFormat surface_format() { return webgpu::g_present_config.surface.format; }
WGPUTextureFormat depth_format() { return webgpu::g_present_config.depth_format; }
uint32_t sample_count() { return webgpu::g_present_config.msaa_samples; }

} // namespace easel::gfx
