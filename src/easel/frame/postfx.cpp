// The post-process chain: the stored chain and its lazy build, size rules, and the per-frame encoding.
//
// Index: [SECTION] Stored chain, [SECTION] Size rules, [SECTION] Building, [SECTION] Per frame.
#include "easel/frame/postfx.h"

#include "easel/activity.h"
#include "easel/device/gpu_prof.h"
#include "easel/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace easel::postfx {
namespace {

using namespace webgpu;

// Draws the presented picture through a chain of client-written WGSL passes. Callers store the
// chain and its user bytes under a mutex, and a change raises a generation number; apply compares
// these numbers with the worker's own and rebuilds or uploads only on a difference. It then sizes
// the intermediate targets, writes one uniform record per pass and encodes all passes but the
// last. draw_output draws that one inside the present pass, after apply has returned true. The
// worker state has no lock, so the functions using it belong on one thread.
constexpr LogModule Log{"easel::postfx"};
// Uniform buffer offsets must be multiples of a device limit, 256 by default, so each record takes
// a whole slot: the record of pass 2 starts at byte 512.
constexpr uint32_t kHeaderStride = 256; // one EaselPostFx record per pass
// The WGSL struct ends at byte 44, after the u32 at offset 40, and its vec4f member rounds the
// size up to a multiple of 16, hence 48.
constexpr uint32_t kHeaderSize = 48;

// 628 characters, starting with a newline, so that client line numbers stay readable in messages.
constexpr char kPrelude[] = R"(
struct EaselPostFx {
  output_size: vec2f,
  source_size: vec2f,
  viewport: vec4f,
  surface_size: vec2f,
  frame: u32,
};
@group(0) @binding(0) var<uniform> easel_postfx: EaselPostFx;
@group(0) @binding(2) var easel_linear: sampler;
struct EaselPostFxVertex {
  @builtin(position) position: vec4<f32>,
  @location(0) uv: vec2f,
};

@vertex
fn easel_postfx_vs(@builtin(vertex_index) vertex_index: u32) -> EaselPostFxVertex {
  let p = vec2f(f32((vertex_index << 1u) & 2u), f32(vertex_index & 2u));
  var out: EaselPostFxVertex;
  out.position = vec4f(2.0 * p.x - 1.0, 1.0 - 2.0 * p.y, 0.0, 1.0);
  out.uv = p;
  return out;
}
)";

// [SECTION] Stored chain

// A pass as stored: its own copy of the entry point, unused input slots zero.
struct StoredPass {
  // Owns the name, because the pointer in the caller's description may not outlive the call to
  // set_chain.
  std::string entry_point;
  PassDesc desc; // desc.entry_point is refreshed by as_desc()

  // The returned entry_point points into this object's string, so the description must not outlive
  // the stored pass or a change to it.
  PassDesc as_desc() const {
    PassDesc d = desc;
    d.entry_point = entry_point.c_str();
    return d;
  }
  // Comparing all input slots works only because store_pass zeroes the unused ones.
  // desc.entry_point is left out, as it is null in stored passes.
  bool operator==(const StoredPass& o) const {
    // Scales compare as floats, so a NaN scale never equals and always counts as a change.
    return entry_point == o.entry_point && desc.width_mode == o.desc.width_mode &&
           desc.width_scale == o.desc.width_scale && desc.height_mode == o.desc.height_mode &&
           desc.height_scale == o.desc.height_scale && desc.float_target == o.desc.float_target &&
           desc.input_count == o.desc.input_count &&
           std::equal(std::begin(desc.inputs), std::end(desc.inputs), std::begin(o.desc.inputs));
  }
};

StoredPass store_pass(const PassDesc& in) {
  StoredPass s;
  s.entry_point = in.entry_point != nullptr ? in.entry_point : "";
  s.desc = in;
  s.desc.entry_point = nullptr;
  // Later code uses this count to index arrays of kMaxInputs slots, so it is capped here.
  s.desc.input_count = std::min(in.input_count, kMaxInputs);
  // Leftovers in unused slots would make equal chains compare as different and cause a needless
  // rebuild.
  for (uint32_t k = s.desc.input_count; k < kMaxInputs; ++k) s.desc.inputs[k] = 0;
  return s;
}

// Shared between the callers and the render worker, with the fields read and written under the
// mutex. One generation counts changes to source or passes, the other changes to the user bytes.
// failed is set by apply and cleared when a different chain is stored.
struct ChainState {
  std::mutex mutex;
  std::string source;
  std::vector<StoredPass> passes;
  uint64_t generation = 0;
  bool failed = false;
  std::vector<uint8_t> user;
  uint64_t user_generation = 0;
};
ChainState g_chain;

// [SECTION] Render worker state

struct Pass {
  // A copy made at build time, so frames can be encoded without holding the chain's mutex.
  StoredPass stored;
  RenderPipeline pipeline;
  BindGroupLayout layout;
  // Target, view and size stay empty for the last pass, which draws into the swap chain instead.
  Texture target;
  TextureView view;
  uint32_t width = 0, height = 0;
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
};

// Holds what tells pipelines of one module apart; the input count matters because it shapes the
// bind group layout. The module itself is not in the key, so the cache must be cleared whenever
// the module changes.
struct PipelineKey {
  WGPUTextureFormat format;
  uint32_t input_count;
  std::string entry_point;
  bool operator<(const PipelineKey& o) const {
    return std::tie(format, input_count, entry_point) < std::tie(o.format, o.input_count, o.entry_point);
  }
};

struct CachedPipeline {
  RenderPipeline pipeline;
  BindGroupLayout layout;
};

struct WorkerState {
  // Starts at 0 like the chain's own generation, so nothing is built before a chain has been
  // stored.
  uint64_t built_generation = 0;
  bool ready = false;
  std::vector<Pass> passes;
  std::map<PipelineKey, CachedPipeline> pipelines;
  ShaderModule module;
  std::string module_text;
  Sampler sampler;
  Buffer builtin;
  Buffer user;
  uint64_t user_size = 0;
  uint64_t uploaded_user_generation = 0;
  BindGroup output_group;
  uint32_t max_extent = kMaxExtent;
  uint64_t builds = 0;
  uint64_t modules_created = 0;
};
WorkerState g_worker;
// Counts frames in which the passes ran; never reset, so time-based effects keep moving.
uint32_t g_frame_counter = 0;

} // namespace

// Only stores the chain; WGSL errors show up later, when apply builds it. The copies are made
// before the lock is taken, so the render worker waits only for a comparison and two moves.
void set_chain(const char* wgsl, const PassDesc* passes, uint32_t count) {
  std::string source = wgsl != nullptr ? wgsl : "";
  std::vector<StoredPass> list;
  if (passes != nullptr) {
    // Passes beyond the cap are dropped, and the last one kept becomes the final pass. The builtin
    // uniform buffer has room for exactly this many records.
    const uint32_t n = std::min(count, kMaxPasses);
    list.reserve(n);
    for (uint32_t i = 0; i < n; ++i) list.push_back(store_pass(passes[i]));
  }
  // Source without passes, or passes without source, cannot draw. Emptying both makes each such
  // call equal to a cleared chain.
  if (source.empty() || list.empty()) {
    source.clear();
    list.clear();
  }
  std::lock_guard lk(g_chain.mutex);
  // Setting the same chain every frame therefore costs no rebuild, and a chain that failed stays
  // failed until something in it differs.
  if (source == g_chain.source && list == g_chain.passes) return;
  g_chain.source = std::move(source);
  g_chain.passes = std::move(list);
  g_chain.failed = false;
  ++g_chain.generation;
}

void set_user_uniforms(const void* data, uint32_t size) {
  // Null data counts as zero bytes, whatever size says, and bytes beyond the cap are cut off.
  const uint32_t n = data != nullptr ? std::min(size, kMaxUserBytes) : 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::lock_guard lk(g_chain.mutex);
  // Unchanged bytes cause no new upload. The size of 0 is tested first, which keeps a null pointer
  // out of memcmp.
  if (g_chain.user.size() == n && (n == 0 || std::memcmp(g_chain.user.data(), bytes, n) == 0)) return;
  g_chain.user.assign(bytes, bytes + n);
  ++g_chain.user_generation;
}

// Already true for a stored chain that has not been built yet; it turns false only once a build
// has failed or the chain is cleared.
bool is_ready() {
  std::lock_guard lk(g_chain.mutex);
  return !g_chain.passes.empty() && !g_chain.failed;
}

// Leaves out the terminating zero, so client source can be appended directly.
std::string_view prelude() { return {kPrelude, sizeof kPrelude - 1}; }

// [SECTION] Size rules

uint32_t output_extent(SizeMode mode, float scale, uint32_t output, uint32_t source, uint32_t input, uint32_t limit) {
  float v;
  switch (mode) {
  case SizeMode::Absolute: v = scale; break;
  case SizeMode::Input: v = scale * static_cast<float>(input); break;
  case SizeMode::Output: v = scale * static_cast<float>(output); break;
  // pass_extent settles Aspect itself and does not pass it on, so what arrives here is scaled by
  // the source.
  default: v = scale * static_cast<float>(source); break;
  }
  limit = std::max<uint32_t>(limit, 1);
  // NaN, negative and tiny values have to be caught before lround, whose result is unspecified for
  // values it cannot represent. The next test does the same for huge and infinite ones. In
  // between, halves round up: 0.5 of 641 is 320.5 and gives 321.
  if (std::isnan(v) || v < 1.0f) return 1;
  if (v >= static_cast<float>(limit)) return limit;
  return std::clamp(static_cast<uint32_t>(std::lround(v)), uint32_t{1}, limit);
}

Extent pass_extent(const PassDesc& pass, Extent output, Extent source, Extent input, uint32_t limit) {
  // A source height of 0 would divide by zero, so the aspect falls back to 1.
  const double aspect =
      source.height == 0 ? 1.0 : static_cast<double>(source.width) / static_cast<double>(source.height);
  const bool w_aspect = pass.width_mode == SizeMode::Aspect, h_aspect = pass.height_mode == SizeMode::Aspect;
  if (w_aspect && h_aspect) {
    // With both sides set to Aspect there is no side to derive the other from, so the pass takes
    // the source size and ignores its scales.
    return {std::clamp<uint32_t>(source.width, 1, std::max<uint32_t>(limit, 1)),
            std::clamp<uint32_t>(source.height, 1, std::max<uint32_t>(limit, 1))};
  }
  Extent e;
  if (w_aspect) {
    // The free side is settled first, since the other follows from its rounded and limited value.
    // For a 640x480 source, a height of 240 and a width scale of 1 give 240 * 1.333 = 320.
    e.height = output_extent(pass.height_mode, pass.height_scale, output.height, source.height, input.height, limit);
    e.width = output_extent(SizeMode::Absolute,
                            static_cast<float>(e.height) * pass.width_scale * static_cast<float>(aspect), 0, 0, 0,
                            limit);
  } else if (h_aspect) {
    e.width = output_extent(pass.width_mode, pass.width_scale, output.width, source.width, input.width, limit);
    // Here the aspect divides: a width of 320 from a 640x480 source gives a height of 240. A
    // source width of 0 makes the quotient infinite or NaN, which output_extent brings back into
    // range.
    e.height = output_extent(SizeMode::Absolute,
                             static_cast<float>(e.width) * pass.height_scale / static_cast<float>(aspect), 0, 0, 0,
                             limit);
  } else {
    e.width = output_extent(pass.width_mode, pass.width_scale, output.width, source.width, input.width, limit);
    e.height = output_extent(pass.height_mode, pass.height_scale, output.height, source.height, input.height, limit);
  }
  return e;
}

WGPUTextureFormat target_format(const PassDesc& pass, bool last) {
  // The last pass draws into the surface, so it must use the surface's format and its float_target
  // is ignored.
  if (pass.float_target && !last) return WGPUTextureFormat_RGBA16Float;
  return g_present_config.surface.format;
}

// [SECTION] Building

namespace {

bool pop_scope_ok() {
  const std::string error = pop_error_scope();
  if (error.empty()) return true;
  Log.report(EASEL_LOG_ERROR, "{} failed: {}", "PostFx shader/pipeline creation", error);
  return false;
}

// The largest texture side the device takes, never above the chain's own cap.
uint32_t device_extent_limit() {
  const uint32_t side = max_texture_side();
  // A side of 0 is taken as no answer from the device, which leaves only the chain's own cap.
  return side == 0 ? kMaxExtent : std::min(side, kMaxExtent);
}

// Must run with the module set and build_chain's error scope open. A pipeline is cached before its
// validation result is known, so build_chain clears the cache when the scope reports an error.
CachedPipeline get_pipeline(const StoredPass& pass, WGPUTextureFormat format) {
  const PipelineKey key{format, pass.desc.input_count, pass.entry_point};
  if (auto it = g_worker.pipelines.find(key); it != g_worker.pipelines.end()) return it->second;

  // The layout is explicit so that a shader which ignores a binding still accepts the same group;
  // a layout derived from the shader would leave unused bindings out. Binding numbers and count
  // must match make_bind_group.
  WGPUBindGroupLayoutEntry entries[3 + kMaxInputs]{};
  entries[0].binding = 0;
  // The client's fragment code shares this record with the vertex stage; the other bindings are
  // for fragments only.
  entries[0].visibility = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;
  entries[0].buffer.type = WGPUBufferBindingType_Uniform;
  entries[0].buffer.minBindingSize = kHeaderSize;
  entries[1].binding = 1;
  entries[1].visibility = WGPUShaderStage_Fragment;
  entries[1].buffer.type = WGPUBufferBindingType_Uniform;
  entries[2].binding = 2;
  entries[2].visibility = WGPUShaderStage_Fragment;
  entries[2].sampler.type = WGPUSamplerBindingType_Filtering;
  for (uint32_t k = 0; k < pass.desc.input_count; ++k) {
    WGPUBindGroupLayoutEntry& e = entries[3 + k];
    e.binding = 3 + k;
    e.visibility = WGPUShaderStage_Fragment;
    // Float means filterable here, which sampling through the filtering sampler at binding 2
    // requires.
    e.texture.sampleType = WGPUTextureSampleType_Float;
    e.texture.viewDimension = WGPUTextureViewDimension_2D;
    e.texture.multisampled = 0;
  }
  WGPUBindGroupLayoutDescriptor ld{};
  ld.label = sv("PostFx bind group layout");
  ld.entryCount = 3 + pass.desc.input_count;
  ld.entries = entries;
  CachedPipeline out;
  out.layout.reset(wgpuDeviceCreateBindGroupLayout(g_device.get(), &ld));

  WGPUBindGroupLayout group = out.layout.get();
  WGPUPipelineLayoutDescriptor pld{};
  pld.label = sv("PostFx pipeline layout");
  pld.bindGroupLayoutCount = 1;
  pld.bindGroupLayouts = &group;
  PipelineLayout layout(wgpuDeviceCreatePipelineLayout(g_device.get(), &pld));

  WGPUColorTargetState target{};
  target.format = format;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState fragment{};
  fragment.module = g_worker.module.get();
  fragment.entryPoint = {pass.entry_point.data(), pass.entry_point.size()};
  fragment.targetCount = 1;
  fragment.targets = &target;
  WGPURenderPipelineDescriptor pd{};
  pd.label = sv("PostFx pipeline");
  pd.layout = layout.get();
  pd.vertex.module = g_worker.module.get();
  pd.vertex.entryPoint = sv("easel_postfx_vs");
  pd.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  pd.multisample.count = 1;
  pd.multisample.mask = 0xFFFFFFFF;
  pd.fragment = &fragment;
  CreateTimer timer("pipeline PostFx (postfx.cpp:get_pipeline)");
  out.pipeline.reset(wgpuDeviceCreateRenderPipeline(g_device.get(), &pd));
  timer.finish();
  g_worker.pipelines.emplace(key, out);
  return out;
}

// Called with the chain's mutex held.
bool build_chain() {
  // Dropping the old passes first means that a failed build leaves none behind. Their targets go
  // too, so the next frame creates new ones.
  g_worker.passes.clear();
  ++g_worker.builds;
  if (g_chain.source.empty() || g_chain.passes.empty()) return false;
  // The sampler and the builtin buffer do not depend on the chain and are kept across rebuilds.
  if (!g_worker.sampler) {
    WGPUSamplerDescriptor sd{};
    sd.label = sv("PostFx linear sampler");
    sd.addressModeU = sd.addressModeV = sd.addressModeW = WGPUAddressMode_ClampToEdge;
    sd.magFilter = sd.minFilter = WGPUFilterMode_Linear;
    sd.mipmapFilter = WGPUMipmapFilterMode_Nearest;
    sd.lodMinClamp = 0;
    sd.lodMaxClamp = 32;
    sd.maxAnisotropy = 1;
    g_worker.sampler.reset(wgpuDeviceCreateSampler(g_device.get(), &sd));
  }
  if (!g_worker.builtin) {
    WGPUBufferDescriptor bd{};
    bd.label = sv("PostFx builtin uniforms");
    bd.size = kHeaderStride * kMaxPasses;
    bd.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
    g_worker.builtin.reset(wgpuDeviceCreateBuffer(g_device.get(), &bd));
  }
  for (size_t i = 0; i < g_chain.passes.size(); ++i) {
    const StoredPass& p = g_chain.passes[i];
    for (uint32_t k = 0; k < p.desc.input_count; ++k) {
      // Input 0 is the source picture and input k the output of pass k - 1, so pass i may read 0
      // to i. For pass 1, input 2 would be its own target, which cannot be sampled while it is
      // drawn to.
      if (p.desc.inputs[k] > i) {
        Log.report(EASEL_LOG_ERROR, "Pass {} ({}) reads the output of pass {}, which has not run yet", i,
                   p.entry_point, static_cast<int64_t>(p.desc.inputs[k]) - 1);
        return false;
      }
    }
  }
  g_worker.max_extent = device_extent_limit();
  // The early returns all lie above this line, because each pushed scope needs its pop, done by
  // pop_scope_ok below.
  wgpuDevicePushErrorScope(g_device.get(), WGPUErrorFilter_Validation);
  std::string text(prelude());
  text += g_chain.source;
  // When only the pass list changed, the module and its pipelines are reused. New text clears the
  // pipelines, since they were made from the old module.
  if (!g_worker.module || text != g_worker.module_text) {
    g_worker.pipelines.clear();
    WGPUShaderSourceWGSL src{};
    src.chain.sType = WGPUSType_ShaderSourceWGSL;
    src.code = {text.data(), text.size()};
    WGPUShaderModuleDescriptor md{};
    md.nextInChain = &src.chain;
    md.label = sv("PostFx module");
    g_worker.module.reset(wgpuDeviceCreateShaderModule(g_device.get(), &md));
    g_worker.module_text = std::move(text);
    ++g_worker.modules_created;
  }
  const size_t n = g_chain.passes.size();
  for (size_t i = 0; i < n; ++i) {
    const StoredPass& p = g_chain.passes[i];
    // Being last decides the format, so adding a pass at the end can give the former last pass a
    // different pipeline.
    CachedPipeline c = get_pipeline(p, target_format(p.as_desc(), i + 1 == n));
    Pass built;
    built.stored = p;
    built.pipeline = std::move(c.pipeline);
    built.layout = std::move(c.layout);
    g_worker.passes.push_back(std::move(built));
  }
  if (!pop_scope_ok()) {
    // A failed creation can still yield a non-null error object. Dropping module and text keeps a
    // later build with the same source from reusing it.
    g_worker.module.reset();
    g_worker.module_text.clear();
    g_worker.pipelines.clear();
    g_worker.passes.clear();
    return false;
  }
  Log.report(EASEL_LOG_INFO, "Post-process chain ready ({} passes)", g_worker.passes.size());
  return true;
}

// [SECTION] Per frame

void ensure_target(Pass& pass, Extent size, WGPUTextureFormat format) {
  // Targets live across frames and are replaced only when size or format changes, for instance
  // when the output rectangle is resized.
  if (pass.view && pass.width == size.width && pass.height == size.height && pass.format == format) return;
  WGPUTextureDescriptor td{};
  td.label = sv("PostFx target");
  // A target is first drawn into by its own pass and then sampled by later ones, so it needs both
  // usages.
  td.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {size.width, size.height, 1};
  td.format = format;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  pass.target.reset(wgpuDeviceCreateTexture(g_device.get(), &td));
  pass.view.reset(wgpuTextureCreateView(pass.target.get(), nullptr));
  pass.width = size.width;
  pass.height = size.height;
  pass.format = format;
}

// views is numbered like the passes' inputs: entry 0 is the source and entry k the output of pass
// k - 1. Groups are made anew each frame, because the source view, the targets and the user buffer
// can all change between frames.
BindGroup make_bind_group(size_t index, const std::vector<WGPUTextureView>& views) {
  const Pass& pass = g_worker.passes[index];
  WGPUBindGroupEntry entries[3 + kMaxInputs]{};
  entries[0].binding = 0;
  entries[0].buffer = g_worker.builtin.get();
  entries[0].offset = kHeaderStride * index;
  entries[0].size = kHeaderSize;
  entries[1].binding = 1;
  entries[1].buffer = g_worker.user.get();
  entries[1].size = g_worker.user_size;
  entries[2].binding = 2;
  entries[2].sampler = g_worker.sampler.get();
  const uint32_t inputs = pass.stored.desc.input_count;
  for (uint32_t k = 0; k < inputs; ++k) {
    entries[3 + k].binding = 3 + k;
    entries[3 + k].textureView = views[pass.stored.desc.inputs[k]];
  }
  WGPUBindGroupDescriptor bd{};
  bd.label = sv("PostFx bind group");
  bd.layout = pass.layout.get();
  bd.entryCount = 3 + inputs;
  bd.entries = entries;
  return BindGroup(wgpuDeviceCreateBindGroup(g_device.get(), &bd));
}

void upload_user(std::vector<uint8_t> bytes) {
  // Rounds up to a multiple of 16, with 16 as the minimum: 20 bytes take 32 and none take 16. The
  // minimum matters because binding 1 is part of every layout and needs a buffer even without user
  // data.
  const uint64_t size = std::max<uint64_t>(16, (bytes.size() + 15) / 16 * 16);
  if (!g_worker.user || g_worker.user_size != size) {
    WGPUBufferDescriptor bd{};
    bd.label = sv("PostFx user uniforms");
    bd.size = size;
    bd.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
    g_worker.user.reset(wgpuDeviceCreateBuffer(g_device.get(), &bd));
    g_worker.user_size = size;
  }
  // The padding is zeroed and uploaded too, so the buffer holds nothing left over from longer
  // data.
  bytes.resize(size, 0);
  wgpuQueueWriteBuffer(g_queue.get(), g_worker.user.get(), 0, bytes.data(), bytes.size());
}

} // namespace

bool apply(WGPUCommandEncoder encoder, const Viewport& rect) {
  // Build what changed; take the user bytes.
  {
    std::unique_lock lk(g_chain.mutex);
    // The build runs with the mutex held because build_chain reads the stored chain directly.
    if (g_chain.generation != g_worker.built_generation) {
      ActivityScope scope(kActivityRenderWorker, "building the post-process chain");
      // Noted before the build, so a chain that fails is not built again on every frame.
      g_worker.built_generation = g_chain.generation;
      g_worker.ready = build_chain();
      // A cleared chain also ends up not ready, but that is no failure.
      if (!g_worker.ready && !g_chain.passes.empty()) g_chain.failed = true;
    }
    // The missing buffer is checked as well, so that the first frame, or the first after shutdown,
    // creates one even if no user bytes were ever set.
    if (g_chain.user_generation != g_worker.uploaded_user_generation || !g_worker.user) {
      g_worker.uploaded_user_generation = g_chain.user_generation;
      std::vector<uint8_t> bytes = g_chain.user;
      // The bytes have been copied out, so callers need not wait while the buffer is created and
      // written.
      lk.unlock();
      upload_user(std::move(bytes));
    }
  }
  // Without a chain, a rectangle to draw or a picture, the present's own blit draws instead.
  g_worker.output_group.reset();
  const TargetTexture& source = current_render_target();
  // The negated comparisons also turn away NaN sizes. As the output group was reset above,
  // draw_output does nothing after any return from here.
  if (!g_worker.ready || g_worker.passes.empty() || !(rect.width >= 1) || !(rect.height >= 1) || !source.view) {
    return false;
  }
  // Sizes, targets and headers.
  const Extent src{source.size.width, source.size.height};
  const Extent out{static_cast<uint32_t>(std::max(1L, std::lround(rect.width))),
                   static_cast<uint32_t>(std::max(1L, std::lround(rect.height)))};
  // Both lists start with the source and gain one entry per intermediate pass, which makes a
  // pass's input number a direct index into them.
  std::vector<Extent> sizes{src};
  std::vector<WGPUTextureView> views{source.view.get()};
  const size_t n = g_worker.passes.size();
  sizes.reserve(n + 1);
  views.reserve(n + 1);
  std::vector<uint8_t> headers(kHeaderStride * n, 0);
  for (size_t i = 0; i < n; ++i) {
    Pass& pass = g_worker.passes[i];
    const PassDesc desc = pass.stored.as_desc();
    // The last pass always takes the size of the output rectangle; its own size rules are not
    // consulted.
    Extent size = out;
    if (i + 1 < n) {
      // Sizes relative to the input refer to the first input only, and to the source when the pass
      // has none.
      const Extent input = desc.input_count > 0 ? sizes[desc.inputs[0]] : src;
      size = pass_extent(desc, out, src, input, g_worker.max_extent);
      ensure_target(pass, size, target_format(desc, false));
      sizes.push_back(size);
      views.push_back(pass.view.get());
    }
    const float header[11] = {static_cast<float>(size.width),
                              static_cast<float>(size.height),
                              static_cast<float>(src.width),
                              static_cast<float>(src.height),
                              rect.x,
                              rect.y,
                              rect.width,
                              rect.height,
                              static_cast<float>(g_present_config.surface.width),
                              static_cast<float>(g_present_config.surface.height),
                              0.0f};
    uint8_t* slot = headers.data() + kHeaderStride * i;
    // Copies the ten floats only. The frame number is a u32 in the shader, so its bits go in
    // separately at offset 40, in place of the unused eleventh float.
    std::memcpy(slot, header, 40);
    std::memcpy(slot + 40, &g_frame_counter, 4);
  }
  // Queue writes take effect before the command buffer submitted after them, so rewriting one
  // shared slot per pass would show every pass the last record. Hence a slot for each.
  wgpuQueueWriteBuffer(g_queue.get(), g_worker.builtin.get(), 0, headers.data(), headers.size());
  // Raised only after the headers are filled, so all passes of a frame see the same number.
  ++g_frame_counter;
  // Every pass but the last into its own image.
  for (size_t i = 0; i + 1 < n; ++i) {
    BindGroup group = make_bind_group(i, views);
    WGPURenderPassColorAttachment color{};
    color.view = g_worker.passes[i].view.get();
    color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
    color.loadOp = WGPULoadOp_Clear;
    color.storeOp = WGPUStoreOp_Store;
    color.clearValue = {0, 0, 0, 0};
    WGPURenderPassDescriptor rp{};
    rp.label = sv("PostFx pass");
    rp.colorAttachmentCount = 1;
    rp.colorAttachments = &color;
    if (gpu_prof::enabled()) rp.timestampWrites = gpu_prof::pass_timestamps(fmt::format("PostFx {}", i));
    RenderPassEncoder pass(wgpuCommandEncoderBeginRenderPass(encoder, &rp));
    wgpuRenderPassEncoderSetPipeline(pass.get(), g_worker.passes[i].pipeline.get());
    wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
    // No vertex buffer is needed: the prelude's vertex stage turns indices 0, 1 and 2 into uv
    // (0,0), (2,0) and (0,2), one triangle that covers the whole target.
    wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
    wgpuRenderPassEncoderEnd(pass.get());
  }
  // The last pass draws into the swap-chain texture, inside the present pass (draw_output).
  g_worker.output_group = make_bind_group(n - 1, views);
  return true;
}

void draw_output(WGPURenderPassEncoder pass) {
  // Without a group, apply has not succeeded for this frame and nothing is drawn. No viewport is
  // set here, so the one on the caller's pass decides where the picture lands.
  if (g_worker.passes.empty() || !g_worker.output_group) return;
  wgpuRenderPassEncoderSetPipeline(pass, g_worker.passes.back().pipeline.get());
  wgpuRenderPassEncoderSetBindGroup(pass, 0, g_worker.output_group.get(), 0, nullptr);
  wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
}

// Releases the GPU objects but leaves the stored chain and the frame counter alone. With the
// generations back at 0, the next apply builds a stored chain again and uploads its user bytes.
void shutdown() {
  g_worker.passes.clear();
  g_worker.pipelines.clear();
  g_worker.module.reset();
  g_worker.module_text.clear();
  g_worker.sampler.reset();
  g_worker.builtin.reset();
  g_worker.user.reset();
  g_worker.user_size = 0;
  g_worker.output_group.reset();
  g_worker.ready = false;
  g_worker.built_generation = 0;
  g_worker.uploaded_user_generation = 0;
}

namespace detail {

// Copies under the mutex. The descriptions carry a null entry_point, so the names are returned in
// a list of their own with the same order.
Snapshot snapshot() {
  std::lock_guard lk(g_chain.mutex);
  Snapshot s;
  s.generation = g_chain.generation;
  s.user_generation = g_chain.user_generation;
  s.failed = g_chain.failed;
  s.source = g_chain.source;
  for (const StoredPass& p : g_chain.passes) {
    s.entry_points.push_back(p.entry_point);
    s.passes.push_back(p.desc);
  }
  return s;
}

// Reads the worker state without a lock, so it must not run alongside apply or shutdown. The last
// pass reports a size of 0x0.
BuiltState built_state() {
  BuiltState s;
  s.ready = g_worker.ready;
  s.built_generation = g_worker.built_generation;
  s.builds = g_worker.builds;
  s.modules_created = g_worker.modules_created;
  s.cached_pipelines = g_worker.pipelines.size();
  s.user_buffer_size = g_worker.user_size;
  for (const Pass& p : g_worker.passes) s.target_sizes.push_back({p.width, p.height});
  s.frame = g_frame_counter;
  return s;
}

// Null for an index out of range, for the last pass, and for passes whose target has not been
// created yet.
WGPUTexture pass_target(size_t index) {
  return index < g_worker.passes.size() ? g_worker.passes[index].target.get() : nullptr;
}

} // namespace detail

} // namespace easel::postfx
