// EFB 6-bit blend resolves: quantise and store pipelines per format and sample count, the scratch
// texture, and the carried and deferred resolves of the render worker.
#include "easel/textures/efb_blend6.h"

#include "easel/device/gpu.h"
#include "easel/device/gpu_prof.h"
#include "easel/frame/frame_core.h"
#include "easel/frame/recording.h"
#include "easel/log.h"
#include "easel/textures/gpu_helpers.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace easel::gfx::efb_blend6 {
namespace {

// Reduces the colour channels of a finished pass's first attachment to 6 bits, going through a
// scratch texture because a pass cannot sample what it renders to. After each pass, the resolve
// step either encodes this at once, carries the flags to a later pass on the same view, or leaves
// the pass pending. The pending step then encodes it or drops it if the next pass clears the same
// target. That state has no lock and belongs to one thread, while the optional timing state is
// shared with mapping callbacks.
constexpr LogModule Log{"easel::gfx::efb_blend6"};

struct PipelineKey {
  uint32_t format;
  uint32_t samples;
  uint8_t mode; ///< 0 store, 1 quantise, 2 quantise with dither
  bool operator<(const PipelineKey& o) const {
    return std::tie(format, samples, mode) < std::tie(o.format, o.samples, o.mode);
  }
};

struct ResolvePipeline {
  webgpu::RenderPipeline pipeline;
  webgpu::BindGroupLayout layout;
};

struct State {
  // Entries are added on demand and stay until shutdown.
  std::map<PipelineKey, ResolvePipeline> pipelines;
  webgpu::Texture scratch;
  webgpu::TextureView scratch_view;
  uint32_t scratch_width = 0, scratch_height = 0, scratch_samples = 0;
  WGPUTextureFormat scratch_format = WGPUTextureFormat_Undefined;
  // The carried view is held, and dropped when the scene target it belongs to is replaced (a resize).
  webgpu::TextureView carried_view;
  webgpu::Texture carried_scene;
  uint32_t carried_flags = 0;
  // Borrowed: the pass must stay alive and in place until resolve_pending or flush has dealt with
  // it.
  const RenderPass* pending = nullptr;
  uint32_t pending_flags = 0;
  uint64_t encoded = 0;
};
State g_state;

// GPU timing of the resolves (EASEL_EFB_BLEND6_TIMING): a two-timestamp query set per resolve, resolved and
// copied into a mappable buffer; mapping callbacks may arrive on any thread, hence the mutex and atomics.
struct TimingReadback {
  webgpu::QuerySet queries;
  webgpu::Buffer resolve;
  webgpu::Buffer readback;
  uint64_t generation = 0;
};

struct Timing {
  std::mutex lock; // guards pool, generation and the decision
  std::vector<std::shared_ptr<TimingReadback>> pool;
  uint64_t generation = 0; // a graphics stop makes outstanding readbacks stale
  std::atomic<int> enabled{-1}; // -1: not decided yet
  std::atomic<uint64_t> pixels{0};
  std::atomic<uint32_t> mixed{0};
  std::atomic<uint64_t> nanoseconds{0};
  std::atomic<uint32_t> timed{0};
};
Timing g_timing;

// Decided on first use after each graphics start: the device (and its features) may be a new one, and the
// device asks for timestamp queries only when the switch was set when it was opened.
bool timing_enabled() {
  const int known = g_timing.enabled.load(std::memory_order_acquire);
  if (known >= 0) return known == 1;
  std::lock_guard lk(g_timing.lock);
  // Another thread may have decided while this one waited for the lock.
  if (g_timing.enabled.load() >= 0) return g_timing.enabled.load() == 1;
  bool on = std::getenv("EASEL_EFB_BLEND6_TIMING") != nullptr;
  if (on && !(webgpu::g_device && wgpuDeviceHasFeature(webgpu::g_device.get(), WGPUFeatureName_TimestampQuery))) {
    Log.report(EASEL_LOG_INFO, "[efb-blend6] timing requested, but the device has no timestamp queries; not timed");
    on = false;
  }
  g_timing.enabled.store(on ? 1 : 0, std::memory_order_release);
  return on;
}

// Reuses a pooled set, or makes one when all are in flight. The 16 bytes hold two 64-bit
// timestamps, and a separate resolve buffer is needed because a mappable buffer cannot be the
// target of a query resolve.
std::shared_ptr<TimingReadback> acquire_timing() {
  std::lock_guard lk(g_timing.lock);
  if (!g_timing.pool.empty()) {
    std::shared_ptr<TimingReadback> t = std::move(g_timing.pool.back());
    g_timing.pool.pop_back();
    return t;
  }
  auto t = std::make_shared<TimingReadback>();
  WGPUQuerySetDescriptor qd{};
  qd.label = webgpu::sv("EFB blend6 timing");
  qd.type = WGPUQueryType_Timestamp;
  qd.count = 2;
  t->queries.reset(wgpuDeviceCreateQuerySet(webgpu::g_device.get(), &qd));
  t->resolve = make_gpu_buffer(nullptr, 16, WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc);
  t->readback = make_gpu_buffer(nullptr, 16, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
  t->generation = g_timing.generation;
  return t;
}

void release_timing(std::shared_ptr<TimingReadback> t) {
  std::lock_guard lk(g_timing.lock);
  // A set made before the last shutdown is not pooled and is freed with its last reference, so
  // queries of an old device are not used on a new one.
  if (t->generation == g_timing.generation) g_timing.pool.push_back(std::move(t));
}

void on_timing_mapped(WGPUMapAsyncStatus status, WGPUStringView, void* u1, void*) noexcept {
  auto* holder = static_cast<std::shared_ptr<TimingReadback>*>(u1);
  // Takes over the reference that map_timing put on the heap, whatever the status, so the holder
  // is freed once per callback.
  std::shared_ptr<TimingReadback> t = std::move(*holder);
  delete holder;
  if (status == WGPUMapAsyncStatus_Success) {
    uint64_t stamps[2] = {0, 0};
    if (const void* p = wgpuBufferGetConstMappedRange(t->readback.get(), 0, 16)) std::memcpy(stamps, p, 16);
    // Also skips the sample when no range was mapped, since both stamps are then still 0.
    if (stamps[0] < stamps[1]) {
      g_timing.nanoseconds.fetch_add(stamps[1] - stamps[0]);
      const uint32_t n = g_timing.timed.fetch_add(1) + 1;
      // Every 600 samples the totals are logged and set back to zero. A sum of 90,000,000 ns gives
      // 0.15 ms per resolve. Pixels are added at encoding and times on mapping, so the pixel
      // average can include resolves still in flight.
      if (n % 600 == 0) {
        const uint64_t ns = g_timing.nanoseconds.exchange(0);
        const uint64_t px = g_timing.pixels.exchange(0);
        g_timing.timed.exchange(0);
        const uint32_t mixed = g_timing.mixed.exchange(0);
        Log.report(EASEL_LOG_INFO,
                   "[efb-blend6] {} resolves: {:.4f} ms each ({:.2f} Mpx each, {} with mixed dither)", n,
                   double(ns) / 1e6 / n, double(px) / n / 1e6, mixed);
      }
    }
    // Has to come before the release below, since a pooled buffer may at once be the target of a
    // new copy.
    wgpuBufferUnmap(t->readback.get());
  }
  release_timing(std::move(t));
}

void map_timing(const std::shared_ptr<TimingReadback>& t) {
  WGPUBufferMapCallbackInfo cb{};
  cb.mode = WGPUCallbackMode_AllowSpontaneous;
  cb.callback = on_timing_mapped;
  // The callback gets only a raw pointer, so a heap copy of the shared pointer keeps the buffers
  // alive until it runs.
  cb.userdata1 = new std::shared_ptr<TimingReadback>(t);
  wgpuBufferMapAsync(t->readback.get(), WGPUMapMode_Read, 0, 16, cb);
}

void finish_timing(WGPUCommandEncoder encoder, gfx::detail::FramePacket& packet, std::shared_ptr<TimingReadback> t) {
  wgpuCommandEncoderResolveQuerySet(encoder, t->queries.get(), 0, 2, t->resolve.get(), 0);
  wgpuCommandEncoderCopyBufferToBuffer(encoder, t->resolve.get(), 0, t->readback.get(), 0, 16);
  // Mapping waits until after the submission, because a buffer with a pending map cannot be used
  // in submitted commands.
  packet.after_submit.push_back([t = std::move(t)] { map_timing(t); });
}

bool no_defer() {
  // Read once per process, so later changes to the environment have no effect, even after a
  // shutdown.
  static const bool on = std::getenv("EASEL_EFB_BLEND6_NODEFER") != nullptr;
  return on;
}

bool is_8bit(WGPUTextureFormat f) { return f == WGPUTextureFormat_RGBA8Unorm || f == WGPUTextureFormat_BGRA8Unorm; }

// Builds the pipeline on first use. The returned reference stays valid while others are added,
// since std::map does not move its entries; encode_resolve relies on this when it holds two. A
// pipeline that could not be made is cached too, and encode_pass then skips its draw.
const ResolvePipeline& get_pipeline(const PipelineKey& key) {
  auto it = g_state.pipelines.find(key);
  if (it != g_state.pipelines.end()) return it->second;
  const bool ms = key.samples > 1;
  ResolvePipeline p;
  const webgpu::ShaderModule module = make_wgsl_module("EFB blend6 resolve", shader_source(ms, key.mode == 2, key.mode != 0));
  WGPUBindGroupLayoutEntry e{};
  e.binding = 0;
  e.visibility = WGPUShaderStage_Fragment;
  // The shader loads texels without a sampler, and WebGPU does not accept the filterable float
  // type for multisampled textures.
  e.texture.sampleType = WGPUTextureSampleType_UnfilterableFloat;
  e.texture.viewDimension = WGPUTextureViewDimension_2D;
  e.texture.multisampled = ms;
  p.layout = make_bind_group_layout("EFB blend6 resolve", &e, 1);
  p.pipeline = make_fullscreen_pipeline({"EFB blend6 resolve", module.get(), p.layout.get(),
                                         static_cast<WGPUTextureFormat>(key.format), key.samples,
                                         "pipeline efb_blend6:123"});
  return g_state.pipelines.emplace(key, std::move(p)).first->second;
}

// Keeps one texture and replaces it when the size, format or sample count differs, so passes that
// alternate between targets recreate it each time.
void ensure_scratch(uint32_t width, uint32_t height, WGPUTextureFormat format, uint32_t samples) {
  if (g_state.scratch && g_state.scratch_width == width && g_state.scratch_height == height &&
      g_state.scratch_format == format && g_state.scratch_samples == samples) {
    return;
  }
  WGPUTextureDescriptor td{};
  td.label = webgpu::sv("EFB blend6 scratch");
  td.dimension = WGPUTextureDimension_2D;
  td.size = {width, height, 1};
  td.format = format;
  td.mipLevelCount = 1;
  td.sampleCount = samples;
  td.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_TextureBinding |
             (samples == 1 ? WGPUTextureUsage_CopyDst : WGPUTextureUsage_None);
  webgpu::Texture texture(wgpuDeviceCreateTexture(webgpu::g_device.get(), &td));
  webgpu::TextureView view(texture ? wgpuTextureCreateView(texture.get(), nullptr) : nullptr);
  g_state.scratch_view = std::move(view);
  g_state.scratch = std::move(texture);
  g_state.scratch_width = width;
  g_state.scratch_height = height;
  g_state.scratch_format = format;
  g_state.scratch_samples = samples;
}

// `stamps` null: the GPU profiler's zone for the label, if any.
void encode_pass(WGPUCommandEncoder encoder, const char* label, WGPUTextureView target, WGPUTextureView resolve_target,
                 const ResolvePipeline& pipeline, WGPUTextureView source, const WGPUPassTimestampWrites* stamps) {
  if (!pipeline.pipeline || target == nullptr || source == nullptr) return;
  WGPUBindGroupEntry e{};
  e.binding = 0;
  e.textureView = source;
  WGPUBindGroupDescriptor bd{};
  bd.label = webgpu::sv("EFB blend6 resolve");
  bd.layout = pipeline.layout.get();
  bd.entryCount = 1;
  bd.entries = &e;
  const webgpu::BindGroup group(wgpuDeviceCreateBindGroup(webgpu::g_device.get(), &bd));
  draw_fullscreen_pass(encoder, {label, target, resolve_target, WGPULoadOp_Load, pipeline.pipeline.get(), group.get(),
                                 stamps != nullptr ? stamps : webgpu::gpu_prof::pass_timestamps(label)});
}

// Without this, flags carried for a scene target that has since been replaced would wait for a
// view that no longer belongs to the scene.
void drop_stale_carry() {
  if (g_state.carried_view && g_state.carried_scene.get() != webgpu::g_render_target.texture.get()) {
    g_state.carried_view.reset();
    g_state.carried_scene.reset();
    g_state.carried_flags = 0;
  }
}

bool cleared_first_attachment(const RenderPass& p) {
  const PassAttachment& a = p.color[0];
  // An undefined load operation leaves the decision to the pass's own clear flag.
  return a.load_op == WGPULoadOp_Clear || (a.load_op == WGPULoadOp_Undefined && a.clear);
}

} // namespace

std::string shader_source(bool multisampled, bool dither, bool quantise) {
  std::string s = multisampled ? "@group(0) @binding(0) var src: texture_multisampled_2d<f32>;\n"
                               : "@group(0) @binding(0) var src: texture_2d<f32>;\n";
  // Vertices 0, 1 and 2 land at (-1, -1), (3, -1) and (-1, 3), one triangle that covers the whole
  // target without a vertex buffer.
  s += R"(
@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
    let uv = vec2f(f32((i << 1u) & 2u), f32(i & 2u));
    return vec4f(uv * 2.0 - 1.0, 0.0, 1.0);
}

)";
  if (multisampled) {
    // Using sample_index makes the shader run once per sample, so each sample is quantised or
    // stored on its own and edges keep their separate values.
    s += "@fragment fn fs_main(@builtin(position) pos: vec4f, @builtin(sample_index) si: u32) -> @location(0) vec4f "
         "{\n    let c = textureLoad(src, vec2i(pos.xy), i32(si));\n";
  } else {
    s += "@fragment fn fs_main(@builtin(position) pos: vec4f) -> @location(0) vec4f {\n    let c = textureLoad(src, "
         "vec2i(pos.xy), 0);\n";
  }
  if (!quantise) return s + "    return c;\n}\n";
  // `wid` keeps the top 6 bits and repeats their upper two in the low bits: 200 gives 50, then 200
  // | 3 = 203. Feeding 203 in again gives 203, so a second resolve without dither changes nothing.
  s += "    let q8 = vec4i(round(clamp(c, vec4f(0.0), vec4f(1.0)) * 255.0));\n"
       "    let hi = q8 >> vec4u(2u);\n"
       "    let wid = (hi << vec4u(2u)) | (hi >> vec4u(4u));\n"
       "    var rgb = q8.rgb;\n";
  if (dither) {
    // The 2 x 2 pattern adds 0, 2 on even rows and 3, 1 on odd rows. For 201 the sums are 198,
    // 200, 201 and 199, which end as 199, 203, 203 and 199. Subtracting rgb >> 6 first keeps the
    // sum within 255. A channel that already equals its 6-bit form is left alone, so it is not
    // dithered again.
    s += "    let dp = vec2u(pos.xy) & vec2u(1u);\n"
         "    let dq = i32(select(select(0u, 2u, dp.x == 1u), select(3u, 1u, dp.x == 1u), dp.y == 1u));\n"
         "    rgb = select(rgb - (rgb >> vec3u(6u)) + vec3i(dq), rgb, q8.rgb == wid.rgb);\n";
  }
  // Alpha is reduced to 6 bits as well, but takes no dither.
  s += "    let qn = rgb >> vec3u(2u);\n"
       "    let out = (qn << vec3u(2u)) | (qn >> vec3u(4u));\n"
       "    return vec4f(vec4i(out, wid.a)) / 255.0;\n}\n";
  return s;
}

// Builds the store pipelines ahead of time for one sample and for the current sample count; the
// quantising ones are made when first needed.
void initialize() {
  const WGPUTextureFormat format = webgpu::g_render_target.format;
  if (!is_8bit(format) || !webgpu::g_device) return;
  get_pipeline({static_cast<uint32_t>(format), 1, 0});
  get_pipeline({static_cast<uint32_t>(format), std::max<uint32_t>(1, sample_count()), 0});
}

void shutdown() {
  // A pending or carried resolve is dropped here without being encoded, so call flush first if its
  // result still matters.
  g_state = State{};
  std::lock_guard lk(g_timing.lock);
  g_timing.pool.clear();
  ++g_timing.generation;
  g_timing.enabled.store(-1);
}

// Expects a first attachment with a view and an 8-bit format, which resolve has checked. Bit 2 of
// the flags selects the dithered pipeline for the whole target, and the value 3 is counted as
// mixed.
void encode_resolve(WGPUCommandEncoder encoder, gfx::detail::FramePacket& packet, const RenderPass& pass,
                    uint32_t flags) {
  const uint32_t samples = std::max<uint32_t>(1, pass.sample_count);
  const PassAttachment& a = pass.color[0];
  const WGPUTextureFormat format = a.format;
  ensure_scratch(a.size.width, a.size.height, format, samples);
  const ResolvePipeline& quantise = get_pipeline({static_cast<uint32_t>(format), samples, uint8_t((flags & 2) ? 2 : 1)});
  const ResolvePipeline& store = get_pipeline({static_cast<uint32_t>(format), samples, 0});
  ++g_state.encoded;
  std::shared_ptr<TimingReadback> timing;
  if (timing_enabled()) {
    timing = acquire_timing();
    g_timing.pixels.fetch_add(uint64_t{a.size.width} * a.size.height);
    if (flags == 3) g_timing.mixed.fetch_add(1);
  }
  const auto stamps = [&](uint32_t begin, uint32_t end) {
    return WGPUPassTimestampWrites{nullptr, timing ? timing->queries.get() : nullptr, begin, end};
  };
  constexpr uint32_t kNone = WGPU_QUERY_SET_INDEX_UNDEFINED;
  // When the attachment is the single-sampled colour texture itself, a plain copy to the scratch
  // and one draw back are enough. Otherwise one draw quantises into the scratch and a second
  // stores the result back.
  if (samples == 1 && a.view.get() == pass.color_copy_view.get() && pass.color_texture) {
    const webgpu::gpu_prof::Zone zone = webgpu::gpu_prof::begin_zone(encoder, "EFB blend6 copy");
    const WGPUTexelCopyTextureInfo src{pass.color_texture.get(), 0, {0, 0, 0}, WGPUTextureAspect_All};
    const WGPUTexelCopyTextureInfo dst{g_state.scratch.get(), 0, {0, 0, 0}, WGPUTextureAspect_All};
    const WGPUExtent3D extent{a.size.width, a.size.height, 1};
    wgpuCommandEncoderCopyTextureToTexture(encoder, &src, &dst, &extent);
    webgpu::gpu_prof::end_zone(zone);
    const WGPUPassTimestampWrites both = stamps(0, 1);
    encode_pass(encoder, "EFB blend6 quantize", a.view.get(), nullptr, quantise, g_state.scratch_view.get(),
                timing ? &both : nullptr);
  } else {
    // The first stamp is taken as the quantising pass begins and the second as the store pass
    // ends, so the time covers both. In the branch above, the copy lies outside the timed span.
    const WGPUPassTimestampWrites begin = stamps(0, kNone), end = stamps(kNone, 1);
    encode_pass(encoder, "EFB blend6 quantize", g_state.scratch_view.get(), nullptr, quantise, a.view.get(),
                timing ? &begin : nullptr);
    // The resolve target is passed here so that the single-sampled image is made from the
    // quantised samples.
    encode_pass(encoder, "EFB blend6 store", a.view.get(), a.resolve_target.get(), store, g_state.scratch_view.get(),
                timing ? &end : nullptr);
  }
  if (timing) finish_timing(encoder, packet, std::move(timing));
}

// Call it once the pass has ended, and call resolve_pending before the next resolve, since only
// one pass can be pending and a second would replace it.
void resolve(WGPUCommandEncoder encoder, gfx::detail::FramePacket& packet, const RenderPass& pass) {
  if (pass.color_count == 0) return;
  drop_stale_carry();
  uint32_t flags = pass.blend6_usage;
  if (g_state.carried_view && pass.color[0].view.get() == g_state.carried_view.get()) {
    // Carried flags join the pass's own: 1 carried and 2 from this pass give 3, which selects
    // dither.
    flags |= g_state.carried_flags;
    g_state.carried_view.reset();
    g_state.carried_scene.reset();
    g_state.carried_flags = 0;
  } else if (flags == 0) {
    return;
  }
  if (!pass.color[0].view || !is_8bit(pass.color[0].format)) return;
  const bool copies = static_cast<bool>(pass.copy_destination);
  // A negative width or height counts as 0; cast directly, it would become a huge unsigned number.
  const uint64_t copy_pixels = uint64_t(std::max(0, pass.copy_rect[2])) * uint64_t(std::max(0, pass.copy_rect[3]));
  // A copy of at most 64 pixels, such as 8 x 8, does not pay for a full-target resolve, so that
  // copy reads unquantised colour and the flags wait for the next pass on this view. A 9 x 8 copy,
  // with 72 pixels, goes on to the checks below.
  if (copies && !pass.color_snapshot && copy_pixels <= 64) {
    g_state.carried_view = pass.color[0].view;
    g_state.carried_scene = webgpu::g_render_target.texture;
    g_state.carried_flags = flags;
    return;
  }
  if (no_defer() || pass.color_snapshot || pass.has_scene_ops) {
    encode_resolve(encoder, packet, pass, flags);
    return;
  }
  // No colour copy needs the result yet, so the work can wait and may prove needless. A colour
  // copy reads the target right after the pass and needs the resolve now.
  if (!copies || is_depth_copy_format(pass.copy_format)) {
    g_state.pending = &pass;
    g_state.pending_flags = flags;
    return;
  }
  encode_resolve(encoder, packet, pass, flags);
}

void resolve_pending(WGPUCommandEncoder encoder, gfx::detail::FramePacket& packet, const RenderPass* next) {
  if (g_state.pending == nullptr) return;
  const RenderPass* pending = g_state.pending;
  const uint32_t flags = g_state.pending_flags;
  // Cleared before either outcome, so a pass is settled only once.
  g_state.pending = nullptr;
  g_state.pending_flags = 0;
  // Dropping the resolve takes a next pass that really runs, clears the same view and resolve
  // target, and has no operations or palette conversions ahead of it that could read the old
  // pixels. If one condition fails, or there is no next pass, the resolve is encoded.
  if (next != nullptr && next->sealed && !next->skip && next->pre_ops.empty() && next->palette_conversions.empty() &&
      next->color_count > 0 && cleared_first_attachment(*next) &&
      next->color[0].view.get() == pending->color[0].view.get() &&
      next->color[0].resolve_target.get() == pending->color[0].resolve_target.get()) {
    return; // the next pass overwrites the target before anything reads it
  }
  encode_resolve(encoder, packet, *pending, flags);
}

// For the point where no further pass follows, such as the end of a frame's commands: a pending
// resolve is then encoded without exception.
void flush(WGPUCommandEncoder encoder, gfx::detail::FramePacket& packet) { resolve_pending(encoder, packet, nullptr); }

namespace detail {
bool has_pending() { return g_state.pending != nullptr; }
bool has_carried() { return static_cast<bool>(g_state.carried_view); }
// Counts since the last shutdown; carried or dropped resolves are not included.
uint64_t encoded_resolves() { return g_state.encoded; }
} // namespace detail

} // namespace easel::gfx::efb_blend6
