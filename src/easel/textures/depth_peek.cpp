// Depth peek: a compute pass converts the EFB depth into GX depth words at the frame-buffer size, up to
// three readbacks are in flight, and the newest completed one is served by pixel.
#include "easel/textures/depth_peek.h"

#include "easel/device/gpu.h"
#include "easel/device/gpu_prof.h"
#include "easel/frame/render_worker.h"
#include "easel/gx/state.h"
#include "easel/log.h"
#include "easel/textures/gpu_helpers.h"
#include "easel/vi.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

namespace easel::gfx::depth_peek {
namespace {

// A request flag, three buffer slots and the last result live in one mutex-guarded state. A
// request sets the flag. The encode step takes it at most once per interval, claims a free slot
// and records a compute dispatch plus a copy into a mappable buffer. Once those commands are
// submitted, the mapping step starts an asynchronous map for each encoded slot, and the callback
// copies the words into the result and frees the slot. Pixel reads see just that result, so they
// lag the GPU but do not wait for it.
constexpr LogModule Log{"easel::gfx::depth_peek"};
constexpr int64_t kInterval = 33333333; // 1/30 s

// The shader writes `storage`, which is then copied to `readback`, because WebGPU lets a MapRead
// buffer have no other usage than CopyDst. A slot goes from 0 to 1 in encode_at, to 2 in
// map_readback and back to 0 in on_mapped.
struct ReadbackSlot {
  webgpu::Buffer storage;
  webgpu::Buffer readback;
  webgpu::Buffer params;
  uint32_t width = 0, height = 0;
  uint64_t byte_size = 0;
  uint8_t state = 0; ///< 0 free, 1 encoded, 2 mapping

  // Keeps the buffers while the size is unchanged and otherwise rebuilds them, so call it only on
  // a free slot. At 640 x 480 the size is 1,228,800 bytes, one 32-bit word per pixel. Empty sizes
  // and those of 4 GiB or more are refused.
  bool ensure(uint32_t w, uint32_t h) {
    const uint64_t size = uint64_t{w} * h * 4;
    if (storage && w == width && h == height && size == byte_size) return true;
    storage.reset();
    readback.reset();
    params.reset();
    width = w;
    height = h;
    byte_size = size;
    if (size == 0 || size >= (uint64_t{1} << 32)) return false;
    storage = make_gpu_buffer("Depth Peek Storage Buffer", size, WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
    readback = make_gpu_buffer("Depth Peek Readback Buffer", size, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
    params = make_gpu_buffer("Depth Peek Params Buffer", 32, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
    return storage && readback && params;
  }
};

struct State {
  std::mutex lock;
  bool pending = false;
  // Steady-clock nanoseconds; 0 lets the next request through at once.
  int64_t next_allowed = 0;
  uint64_t next_slot = 0;
  uint32_t result_width = 0, result_height = 0;
  std::vector<uint32_t> result;
  ReadbackSlot slots[3];
};
State g_state;
std::atomic<bool> g_enabled{false};
// Index 0: single-sampled depth; 1: a multisampled EFB, read at sample 0.
webgpu::BindGroupLayout g_layouts[2];
webgpu::ComputePipeline g_pipelines[2];

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void create(bool ms) {
  g_layouts[ms] = make_compute_layout("Depth Peek Bind Group Layout", WGPUTextureSampleType_Depth, ms);
  const webgpu::ShaderModule module = make_wgsl_module("Depth Peek Pipeline", shader_source(ms));
  g_pipelines[ms] =
      make_compute_pipeline("Depth Peek Pipeline", module.get(), g_layouts[ms].get(), "pipeline depth_peek:163");
}

// The caller holds the lock and must set the slot's state itself. The search starts after the slot
// used last: with next_slot at 2 it tries 2, 0, 1. It gives -1 when no free slot can get its
// buffers.
int acquire_slot(uint32_t width, uint32_t height) {
  for (uint64_t i = 0; i < 3; ++i) {
    const uint64_t n = (g_state.next_slot + i) % 3;
    ReadbackSlot& s = g_state.slots[n];
    if (s.state == 0 && s.ensure(width, height)) {
      g_state.next_slot = (n + 1) % 3;
      return static_cast<int>(n);
    }
  }
  return -1;
}

// Takes the lock itself, so nobody may start a mapping while holding it. On failure the previous
// result stays readable and the slot is freed all the same.
void on_mapped(WGPUMapAsyncStatus status, WGPUStringView message, void* u1, void*) noexcept {
  const auto index = reinterpret_cast<uintptr_t>(u1);
  std::lock_guard lk(g_state.lock);
  ReadbackSlot& s = g_state.slots[index];
  if (status == WGPUMapAsyncStatus_Success) {
    if (const void* p = wgpuBufferGetConstMappedRange(s.readback.get(), 0, s.byte_size)) {
      g_state.result_width = s.width;
      g_state.result_height = s.height;
      g_state.result.resize(size_t{s.width} * s.height);
      std::memcpy(g_state.result.data(), p, g_state.result.size() * 4);
    }
    // The buffer must be unmapped before the slot is freed, since a mapped buffer cannot be used
    // in a later submission.
    wgpuBufferUnmap(s.readback.get());
  } else if (status != WGPUMapAsyncStatus_CallbackCancelled && status != WGPUMapAsyncStatus_Aborted) {
    Log.report(EASEL_LOG_WARNING, "Depth Peek readback mapping failed {}: {}", map_status_name(status), message);
  }
  s.state = 0;
}

} // namespace

std::string shader_source(bool multisampled) {
  // Depth is inverted: 1.0 becomes 0, 0.5 becomes 8388608 and 0.0 becomes 0xffffff. The final min
  // is needed because 16777215.5 does not fit a 32-bit float and can round up to 0x1000000.
  std::string s = R"(struct Params {
    dstSize: vec2u,
    srcSize: vec2u,
    offset: vec2f,
    scale: vec2f,
};
@group(0) @binding(1) var<storage, read_write> out_z: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

fn gx_z24(depth: f32) -> u32 {
    return min(u32(clamp(1.0 - depth, 0.0, 1.0) * 16777215.0 + 0.5), 0x00ffffffu);
}

@group(0) @binding(0) var src: texture_depth_2d;

@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) id: vec3u) {
    if (id.x >= params.dstSize.x || id.y >= params.dstSize.y) {
        return;
    }
    let dstCenter = vec2f(id.xy) + vec2f(0.5, 0.5);
    let srcPixel = clamp(vec2i(floor(params.offset + dstCenter * params.scale)), vec2i(0, 0),
                         vec2i(params.srcSize) - vec2i(1, 1));
    let depth = textureLoad(src, srcPixel, 0);
    out_z[id.y * params.dstSize.x + id.x] = gx_z24(depth);
}
)";
  // 16 is the length of the replaced type name. The last argument of textureLoad then means the
  // sample instead of the mip level, and 0 suits both.
  if (multisampled) s.replace(s.find("texture_depth_2d"), 16, "texture_depth_multisampled_2d");
  return s;
}

// The shader reads source pixel floor(offset + centre * scale). Policy 2 reads one to one, policy
// 1 stretches each axis, and other values scale both axes alike and centre the area. For 1920 x
// 1080 read at 640 x 480 the ratios are 3 and 2.25, so the scale is 2.25 and the offset (240, 0).
Params make_params(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh, uint32_t policy) {
  Params p{{dw, dh}, {sw, sh}, {0, 0}, {1, 1}};
  if (policy == 2) return p;
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return p;
  const float rx = static_cast<float>(sw) / static_cast<float>(dw);
  const float ry = static_cast<float>(sh) / static_cast<float>(dh);
  if (policy == 1) {
    p.scale[0] = rx;
    p.scale[1] = ry;
    return p;
  }
  const float m = std::min(rx, ry);
  p.scale[0] = p.scale[1] = m;
  p.offset[0] = (static_cast<float>(sw) - static_cast<float>(dw) * m) / 2;
  p.offset[1] = (static_cast<float>(sh) - static_cast<float>(dh) * m) / 2;
  return p;
}

void initialize() {
  if (!webgpu::g_has_core_features || !webgpu::g_device) return;
  create(false);
  create(true);
  // The single-sampled pipeline alone decides this; encode_at checks for the multisampled one when
  // it needs it.
  g_enabled.store(static_cast<bool>(g_pipelines[0]));
}

void reset() {
  std::lock_guard lk(g_state.lock);
  g_state.pending = false;
  g_state.next_slot = 0;
  g_state.next_allowed = 0;
  g_state.result_width = g_state.result_height = 0;
  // Swapping with an empty vector also gives its memory back, and read fails until a new result
  // arrives.
  std::vector<uint32_t>().swap(g_state.result);
  for (ReadbackSlot& s : g_state.slots) s.state = 0;
}

void shutdown() {
  // Must come before the lock below is taken, as reset locks the same mutex.
  reset();
  g_enabled.store(false);
  for (auto& p : g_pipelines) p.reset();
  for (auto& l : g_layouts) l.reset();
  std::lock_guard lk(g_state.lock);
  for (ReadbackSlot& s : g_state.slots) s = ReadbackSlot{};
}

void request() {
  if (!g_enabled.load()) return;
  std::lock_guard lk(g_state.lock);
  g_state.pending = true;
}

bool requested() {
  std::lock_guard lk(g_state.lock);
  return g_state.pending;
}

void encode(WGPUCommandEncoder encoder, WGPUTextureView depth, uint32_t width, uint32_t height, uint32_t samples) {
  detail::encode_at(steady_ns(), encoder, depth, width, height, samples);
}

void detail::encode_at(int64_t now, WGPUCommandEncoder encoder, WGPUTextureView depth, uint32_t width, uint32_t height,
                       uint32_t samples) {
  if (!g_enabled.load()) return;
  {
    std::lock_guard lk(g_state.lock);
    // A request that comes too early stays pending for a later frame. Once taken, it is used up
    // even if a check below returns without encoding.
    if (!g_state.pending || now < g_state.next_allowed) return;
    g_state.pending = false;
    g_state.next_allowed = now + kInterval;
  }
  const auto [fw, fh] = vi::framebuffer_size();
  if (depth == nullptr || fw == 0 || fh == 0 || width == 0 || height == 0) return;
  const bool ms = samples >= 2;
  if (ms && !g_pipelines[1]) return;
  const uint32_t policy = std::atomic_ref<uint32_t>(gx::g_gxState.viewportPolicy).load(std::memory_order_relaxed);
  const Params params = make_params(width, height, fw, fh, policy);
  webgpu::Buffer storage, readback, params_buffer;
  uint64_t size = 0;
  {
    std::lock_guard lk(g_state.lock);
    const int slot = acquire_slot(fw, fh);
    if (slot < 0) return;
    ReadbackSlot& s = g_state.slots[slot];
    // Marked before the lock is released, so the slot cannot be claimed twice. The GPU work below
    // uses the copied handles without the lock.
    s.state = 1;
    storage = s.storage;
    readback = s.readback;
    params_buffer = s.params;
    size = s.byte_size;
  }
  if (!render_worker::is_worker_thread()) Log.fatal("Depth peek queue write must run on the render worker");
  wgpuQueueWriteBuffer(webgpu::g_queue.get(), params_buffer.get(), 0, &params, sizeof params);
  WGPUBindGroupEntry e[3]{};
  e[0].binding = 0;
  e[0].textureView = depth;
  e[1].binding = 1;
  e[1].buffer = storage.get();
  e[1].size = size;
  e[2].binding = 2;
  e[2].buffer = params_buffer.get();
  e[2].size = 32;
  WGPUBindGroupDescriptor bd{};
  bd.label = webgpu::sv("Depth Peek Bind Group");
  bd.layout = g_layouts[ms].get();
  bd.entryCount = 3;
  bd.entries = e;
  const webgpu::BindGroup group(wgpuDeviceCreateBindGroup(webgpu::g_device.get(), &bd));
  WGPUComputePassDescriptor cd{};
  cd.label = webgpu::sv("Depth Peek Compute Pass");
  cd.timestampWrites = webgpu::gpu_prof::pass_timestamps("Depth peek");
  const webgpu::ComputePassEncoder pass(wgpuCommandEncoderBeginComputePass(encoder, &cd));
  wgpuComputePassEncoderSetPipeline(pass.get(), g_pipelines[ms].get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  // Rounded up to whole 8 x 8 groups: 486 rows need 61 groups, and the shader returns early for
  // the 2 rows too many.
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), (fw + 7) / 8, (fh + 7) / 8, 1);
  wgpuComputePassEncoderEnd(pass.get());
  wgpuCommandEncoderCopyBufferToBuffer(encoder, storage.get(), 0, readback.get(), 0, size);
}

// Call it only after the commands from encode were submitted, as a buffer with a pending map
// cannot be part of a submission. Moving slots to state 2 keeps a second call from mapping them
// again.
void map_readback() {
  if (!g_enabled.load()) return;
  struct Collected {
    uintptr_t index;
    webgpu::Buffer buffer;
    uint64_t size;
  };
  std::vector<Collected> collected;
  {
    std::lock_guard lk(g_state.lock);
    for (uintptr_t i = 0; i < 3; ++i) {
      ReadbackSlot& s = g_state.slots[i];
      if (s.state != 1) continue;
      s.state = 2;
      collected.push_back({i, s.readback, s.byte_size});
    }
  }
  // Runs without the lock, because a spontaneous callback may arrive during the map call and
  // on_mapped locks the mutex.
  for (const Collected& c : collected) {
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowSpontaneous;
    cb.callback = on_mapped;
    cb.userdata1 = reinterpret_cast<void*>(c.index);
    wgpuBufferMapAsync(c.buffer.get(), WGPUMapMode_Read, 0, c.size, cb);
  }
}

bool read(uint16_t x, uint16_t y, uint32_t& out) {
  std::lock_guard lk(g_state.lock);
  if (g_state.result.empty() || x >= g_state.result_width || y >= g_state.result_height) return false;
  out = g_state.result[size_t{y} * g_state.result_width + x] & 0xFFFFFF;
  return true;
}

// `words` must hold width * height entries in row order, since read checks pixels against the two
// sizes only.
void set_result(uint32_t width, uint32_t height, const std::vector<uint32_t>& words) {
  std::lock_guard lk(g_state.lock);
  g_state.result_width = width;
  g_state.result_height = height;
  g_state.result = words;
}

uint32_t detail::slot_state(uint32_t slot) {
  std::lock_guard lk(g_state.lock);
  return slot < 3 ? g_state.slots[slot].state : 0;
}

} // namespace easel::gfx::depth_peek
