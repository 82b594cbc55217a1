// GX render pipelines and their shared objects, configuration variants, the shader-module cache, texture
// bind groups.
#include "easel/gx/gpu/gx_pipelines.h"

#include "easel/device/gpu.h"
#include "easel/gx/backend.h"
#include "easel/gx/gpu/bind_group_cache.h"
#include "easel/gx/config_build.h"
#include "easel/gx/shader/shader_gen.h"
#include "easel/log.h"
#include "easel/pipeline_cache/pipelines.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace easel::gx {

webgpu::BindGroupLayout g_textureBindGroupLayout;
webgpu::Sampler g_emptySampler;
webgpu::Texture g_emptyTexture;
webgpu::TextureView g_emptyTextureView;
webgpu::BindGroup g_emptyTextureBindGroup;
webgpu::PipelineLayout g_pipelineLayout;

namespace {

constexpr LogModule Log{"easel::gx"};
using webgpu::sv;

// Near and far swap places, so less or equal (3) becomes GreaterEqual, while never, equal,
// not-equal and always stay as they are. The table has eight entries, hence the check before
// indexing.
WGPUCompareFunction depth_compare(uint32_t fn) {
  // Reversed depth: every comparison is mirrored.
  static constexpr WGPUCompareFunction kTable[8] = {
      WGPUCompareFunction_Never,   WGPUCompareFunction_Greater,      WGPUCompareFunction_Equal,
      WGPUCompareFunction_GreaterEqual, WGPUCompareFunction_Less,   WGPUCompareFunction_NotEqual,
      WGPUCompareFunction_LessEqual, WGPUCompareFunction_Always};
  if (fn >= 8) Log.fatal("invalid depth fn {}", fn);
  return kTable[fn];
}

WGPUCullMode cull_mode(uint32_t mode) {
  switch (mode) {
  case 0: return WGPUCullMode_None;
  case 1: return WGPUCullMode_Front;
  case 2: return WGPUCullMode_Back;
  // submit_to_frame drops triangles under GX_CULL_ALL (3), so what arrives here with it are lines
  // and points, which must not be culled.
  case 3: return WGPUCullMode_None;
  default: Log.fatal("unsupported cull mode {}", mode);
  }
}

WGPUBlendFactor blend_factor(uint32_t factor, bool source) {
  switch (factor) {
  case 0: return WGPUBlendFactor_Zero;
  case 1: return WGPUBlendFactor_One;
  // Codes 2 and 3 name the colour of the other side: code 2 as a source factor multiplies by the
  // destination, as a destination factor by the source.
  case 2: return source ? WGPUBlendFactor_Dst : WGPUBlendFactor_Src;
  case 3: return source ? WGPUBlendFactor_OneMinusDst : WGPUBlendFactor_OneMinusSrc;
  case 4: return WGPUBlendFactor_SrcAlpha;
  case 5: return WGPUBlendFactor_OneMinusSrcAlpha;
  case 6: return WGPUBlendFactor_DstAlpha;
  case 7: return WGPUBlendFactor_OneMinusDstAlpha;
  default: Log.fatal("invalid blend factor {}", factor);
  }
}

// WebGPU blending has no bitwise operations, so each logic op is mapped to an arithmetic equation.
// For channels at 0 or full, AND equals the minimum; between them the result is an approximation:
// 0x0F AND 0xF0 is 0, but the minimum gives 0x0F. WebGPU accepts only factors of One with Min and
// Max.
WGPUBlendComponent logic_component(uint32_t op) {
  constexpr auto One = WGPUBlendFactor_One, Zero = WGPUBlendFactor_Zero;
  switch (op & 15) {
  case 0: return {WGPUBlendOperation_Add, Zero, Zero};
  case 1: return {WGPUBlendOperation_Min, One, One};
  case 2: return {WGPUBlendOperation_Subtract, One, One};
  case 4: return {WGPUBlendOperation_ReverseSubtract, One, One};
  case 5: return {WGPUBlendOperation_Add, Zero, One};
  case 6:
  case 7:
  case 13: return {WGPUBlendOperation_Max, One, One};
  case 8:
  case 9:
  case 10:
  case 14: return {WGPUBlendOperation_Subtract, One, One};
  default: return {WGPUBlendOperation_Add, One, Zero}; // COPY, REVOR, INVCOPY, SET
  }
}

WGPUBlendState blend_state(const PipelineConfig& c, bool dual_source) {
  WGPUBlendComponent color{};
  switch (c.blendMode) {
  case GX_BM_NONE: color = {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_Zero}; break;
  case GX_BM_BLEND:
    color = {WGPUBlendOperation_Add, blend_factor(c.blendSrcFactor, true), blend_factor(c.blendDstFactor, false)};
    break;
  case GX_BM_LOGIC: color = logic_component(c.logicOp); break;
  // Gives destination minus source; the configured blend factors play no part.
  case GX_BM_SUBTRACT: color = {WGPUBlendOperation_ReverseSubtract, WGPUBlendFactor_One, WGPUBlendFactor_One}; break;
  default: Log.fatal("unsupported blend mode {}", c.blendMode);
  }
  // With two shader outputs the first one's alpha goes to the target, so factors that need the
  // source alpha read it from the second output.
  if (dual_source) {
    for (WGPUBlendFactor* f : {&color.srcFactor, &color.dstFactor}) {
      if (*f == WGPUBlendFactor_SrcAlpha) *f = WGPUBlendFactor_Src1Alpha;
      else if (*f == WGPUBlendFactor_OneMinusSrcAlpha) *f = WGPUBlendFactor_OneMinusSrc1Alpha;
    }
  }
  WGPUBlendState b{};
  b.color = color;
  // The written alpha is the blend constant's, which the executor sets from the destination alpha.
  b.alpha = c.dstAlpha == -1 ? color : WGPUBlendComponent{WGPUBlendOperation_Add, WGPUBlendFactor_Constant,
                                                          WGPUBlendFactor_Zero};
  return b;
}

} // namespace

// Turns a configuration, a target layout and a variant into fixed-function state without touching
// the device. Write masks and depth writes come from the variant, not from the configuration's own
// update flags, because one draw may be shared between two pipelines.
PipelineStates pipeline_states(const PipelineConfig& c, const gfx::RenderTargetLayout& layout, PipelineVariant v,
                               bool core_features, bool) {
  PipelineStates s{};
  // Without a depth compare nothing is written to depth either, even when the variant asks for it.
  const bool depth_writes = c.depthCompare == 1 && v.depthWrites == 1;
  s.hasDepth = layout.depth_format != WGPUTextureFormat_Undefined;
  if (s.hasDepth) {
    s.depth.format = layout.depth_format;
    s.depth.depthWriteEnabled = depth_writes ? WGPUOptionalBool_True : WGPUOptionalBool_False;
    s.depth.depthCompare = c.depthCompare == 1 ? depth_compare(c.depthFunc) : WGPUCompareFunction_Always;
    s.depth.stencilReadMask = 0xFFFFFFFF;
    s.depth.stencilWriteMask = 0xFFFFFFFF;
    // Reversed depth: the bias is negated, rounded away from zero.
    const float bias = -c.depthBias;
    // A bias of 0.25 becomes -0.25 and then -1, where a plain cast would lose it as 0.
    s.depth.depthBias = static_cast<int32_t>(bias < 0 ? std::floor(bias) : std::ceil(bias));
    s.depth.depthBiasSlopeScale = -c.depthBiasSlopeScale;
    // WebGPU's compatibility level accepts only a clamp of 0.
    s.depth.depthBiasClamp = core_features ? c.depthBiasClamp : 0.0f;
  }
  s.blend = blend_state(c, v.variant == 2);
  s.targetCount = layout.color_count;
  for (uint32_t i = 1; i < layout.color_count && i < 8; ++i) {
    // Extra targets of kind 1 are written exactly when depth is. In an early-Z pair the depth-only
    // half therefore fills them and the colour half leaves them alone.
    s.masks[i] = layout.color[i].kind == 1 && depth_writes ? WGPUColorWriteMask_All : WGPUColorWriteMask_None;
  }
  s.masks[0] = (v.colorWrites == 1 ? WGPUColorWriteMask_Red | WGPUColorWriteMask_Green | WGPUColorWriteMask_Blue
                                   : WGPUColorWriteMask_None) |
               (v.alphaWrites == 1 ? WGPUColorWriteMask_Alpha : WGPUColorWriteMask_None);
  s.primitive.topology = c.shader.wireframe ? WGPUPrimitiveTopology_LineList : WGPUPrimitiveTopology_TriangleList;
  s.primitive.stripIndexFormat = WGPUIndexFormat_Undefined;
  s.primitive.frontFace = WGPUFrontFace_CW;
  s.primitive.cullMode = cull_mode(c.cullMode);
  return s;
}

// Takes over the caller's reference to the module and releases it once the pipeline exists or has
// failed, so the caller must not release it again. The returned pipeline belongs to the caller.
WGPURenderPipeline create_render_pipeline(const PipelineConfig& config, const gfx::RenderTargetLayout& layout,
                                          PipelineVariant variant, std::span<const WGPUVertexBufferLayout> buffers,
                                          WGPUShaderModule module, const char* label) {
  const PipelineStates s = pipeline_states(config, layout, variant, webgpu::g_has_core_features,
                                           webgpu::g_has_dual_source_blending);
  WGPUColorTargetState targets[8]{};
  for (uint32_t i = 0; i < s.targetCount && i < 8; ++i) {
    targets[i].format = layout.color[i].format;
    targets[i].writeMask = s.masks[i];
  }
  if (s.targetCount > 0) targets[0].blend = &s.blend;
  WGPUFragmentState fragment{};
  fragment.module = module;
  fragment.entryPoint = sv("fs_main");
  fragment.targetCount = s.targetCount;
  fragment.targets = targets;
  WGPURenderPipelineDescriptor d{};
  d.label = sv(label);
  d.layout = g_pipelineLayout.get();
  d.vertex.module = module;
  d.vertex.entryPoint = sv("vs_main");
  d.vertex.bufferCount = buffers.size();
  d.vertex.buffers = buffers.data();
  d.primitive = s.primitive;
  d.depthStencil = s.hasDepth ? &s.depth : nullptr;
  d.multisample.count = layout.sample_count;
  d.multisample.mask = 0xFFFFFFFF;
  d.fragment = &fragment;
  WGPURenderPipeline pipeline = wgpuDeviceCreateRenderPipeline(webgpu::g_device.get(), &d);
  if (module) wgpuShaderModuleRelease(module);
  return pipeline;
}

// Builds the bind group for the maps a shader samples and returns its cache id, or 0 when there
// are none. submit_to_frame compares that id with the previous one to see whether uniforms must be
// rebuilt.
uint64_t bind_textures(const ShaderUsage& usage) {
  const uint32_t used = usage.sampledTextures | usage.indTextures;
  if (used == 0) return 0;
  WGPUBindGroupEntry entries[16];
  std::memset(entries, 0, sizeof entries); // the cache hashes the raw entry bytes
  GxBackend& textures = backend();
  std::vector<WGPUSampler> held;
  for (uint32_t i = 0; i < 8; ++i) {
    WGPUBindGroupEntry& t = entries[2 * i];
    WGPUBindGroupEntry& s = entries[2 * i + 1];
    t.binding = 2 * i;
    s.binding = 2 * i + 1;
    t.textureView = g_emptyTextureView.get();
    s.sampler = g_emptySampler.get();
    WGPUTextureView view = nullptr;
    WGPUSamplerDescriptor sampler{};
    // A sampled map with no texture bound keeps the empty pair set above, so all sixteen bindings
    // stay filled as the layout demands.
    if ((used >> i & 1) != 0 && textures.bound_texture_binding(i, view, sampler) && view != nullptr) {
      t.textureView = view;
      // The sampler cache keeps the sampler alive.
      WGPUSampler cached = gfx::get_sampler(sampler);
      if (cached) wgpuSamplerRelease(cached);
      s.sampler = cached;
    }
  }
  WGPUBindGroupDescriptor d{};
  d.label = sv("GX Texture Bind Group");
  d.layout = g_textureBindGroupLayout.get();
  d.entryCount = 16;
  d.entries = entries;
  return gfx::get_bind_group(d);
}

// The device and the shared resources must exist already, because the pipeline layout takes the
// static and uniform layouts from the latter. Within the function, the texture layout, empty
// sampler and empty view must come before the group that uses them.
void initialize_bind_group_layouts() {
  WGPUDevice device = webgpu::g_device.get();
  // Texture map i: texture at 2i, filtering sampler at 2i + 1.
  WGPUBindGroupLayoutEntry entries[16]{};
  for (uint32_t i = 0; i < 8; ++i) {
    WGPUBindGroupLayoutEntry& t = entries[2 * i];
    t.binding = 2 * i;
    t.visibility = WGPUShaderStage_Fragment;
    t.texture.sampleType = WGPUTextureSampleType_Float;
    t.texture.viewDimension = WGPUTextureViewDimension_2D;
    WGPUBindGroupLayoutEntry& s = entries[2 * i + 1];
    s.binding = 2 * i + 1;
    s.visibility = WGPUShaderStage_Fragment;
    s.sampler.type = WGPUSamplerBindingType_Filtering;
  }
  WGPUBindGroupLayoutDescriptor ld{};
  ld.label = sv("GX Texture Bind Group Layout");
  ld.entryCount = 16;
  ld.entries = entries;
  g_textureBindGroupLayout.reset(wgpuDeviceCreateBindGroupLayout(device, &ld));
  WGPUSamplerDescriptor sd{};
  sd.label = sv("Empty sampler");
  sd.lodMinClamp = 0;
  sd.lodMaxClamp = 32;
  sd.maxAnisotropy = 1;
  g_emptySampler.reset(gfx::get_sampler(sd));
  WGPUTextureDescriptor td{};
  td.label = sv("Empty texture");
  td.usage = WGPUTextureUsage_TextureBinding;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {1, 1, 1};
  td.format = WGPUTextureFormat_RGBA8Unorm;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  // No pixels are uploaded: WebGPU presents a new texture as zeros, so sampling it gives
  // transparent black.
  g_emptyTexture.reset(wgpuDeviceCreateTexture(device, &td));
  g_emptyTextureView.reset(g_emptyTexture ? wgpuTextureCreateView(g_emptyTexture.get(), nullptr) : nullptr);
  // What samples no texture binds this group, and a map no stage samples the 1 x 1 texture: every binding of the
  // layout must hold something.
  WGPUBindGroupEntry ge[16]{};
  for (uint32_t i = 0; i < 8; ++i) {
    ge[2 * i].binding = 2 * i;
    ge[2 * i].textureView = g_emptyTextureView.get();
    ge[2 * i + 1].binding = 2 * i + 1;
    ge[2 * i + 1].sampler = g_emptySampler.get();
  }
  WGPUBindGroupDescriptor gd{};
  gd.label = sv("GX Empty Texture Bind Group");
  gd.layout = g_textureBindGroupLayout.get();
  gd.entryCount = 16;
  gd.entries = ge;
  g_emptyTextureBindGroup.reset(wgpuDeviceCreateBindGroup(device, &gd));
  // Group 0 the static buffers, 1 the uniforms, 2 the texture maps.
  const gfx::SharedResources* shared = gfx::shared_resources();
  const WGPUBindGroupLayout layouts[3] = {shared->static_layout.get(), shared->uniform_layout.get(),
                                          g_textureBindGroupLayout.get()};
  WGPUPipelineLayoutDescriptor pd{};
  pd.label = sv("GX Pipeline Layout");
  pd.bindGroupLayoutCount = 3;
  pd.bindGroupLayouts = layouts;
  // Only a device that grants the whole block takes it as immediates (the uniform binding otherwise).
  pd.immediateSize = gfx::gx_uses_immediates() ? sizeof(gfx::GxImmediate) : 0;
  g_pipelineLayout.reset(wgpuDeviceCreatePipelineLayout(device, &pd));
}

void shutdown_bind_group_layouts() {
  g_textureBindGroupLayout.reset();
  // The GX state is global and outlives the device, so its texture, map and TLUT slots are reset
  // to keep none of them referring to a texture of the device being shut down.
  GXState& s = g_gxState;
  for (BoundTexture& b : s.boundTextures) b = BoundTexture{};
  for (TexMapSlot& m : s.texMaps) m = default_tex_map_slot();
  for (gfx::TlutSlot& t : s.tluts) t = gfx::TlutSlot{};
}

} // namespace easel::gx

namespace easel::gfx {
namespace {

// Shader modules by shader key, with their insertion order; a leaf lock.
std::mutex g_module_lock;
// Each entry owns one reference to its module. The map and the order list hold the same keys and
// change together under the lock.
std::unordered_map<uint64_t, WGPUShaderModule> g_modules;
std::deque<uint64_t> g_module_order;
// Insertion 385 evicts the oldest entry. Age counts from insertion, as a lookup does not move a
// module back in the order.
constexpr size_t kModuleCapacity = 384;

// Inserts a generated module (the caller keeps its own reference); returns the evicted module, if any.
WGPUShaderModule insert_module_locked(uint64_t key, WGPUShaderModule module) {
  // On a duplicate key the first module stays and the newcomer is not referenced, so its caller
  // goes on with a private copy.
  if (!g_modules.try_emplace(key, module).second) return nullptr; // another thread was first
  wgpuShaderModuleAddRef(module);
  g_module_order.push_back(key);
  if (g_module_order.size() <= kModuleCapacity) return nullptr;
  const uint64_t oldest = g_module_order.front();
  g_module_order.pop_front();
  const auto it = g_modules.find(oldest);
  WGPUShaderModule evicted = it->second;
  g_modules.erase(it);
  return evicted;
}

} // namespace

bool gx_uses_immediates() {
  // Asked for every draw, so decided once per device (generation << 1 | answer): one process may make
  // devices of different limits in turn (the null device grants 64 bytes of immediates, Vulkan 16).
  static std::atomic<uint64_t> decided{0};
  const uint64_t generation = webgpu::g_device_generation.load(std::memory_order_acquire);
  uint64_t d = decided.load(std::memory_order_acquire);
  // For generation 3 with a yes the stored word is 7: shifting gives 3, the low bit the answer.
  // Both sit in one atomic, so a reader cannot pair an answer with the wrong generation.
  if (d >> 1 != generation) {
    d = generation << 1 | (current_gx_shader_options().immediates ? 1u : 0u);
    decided.store(d, std::memory_order_release);
  }
  return d & 1;
}

uint64_t gx_pipeline_id(const gx::PipelineConfig& config, const RenderTargetLayout& layout) {
  // The raw bytes are hashed, any padding included, so equal settings share an id only when their
  // bytes match too. The result seeds the second hash, which ties the id to the layout.
  const uint64_t seed = XXH3_64bits_withSeed(&config, sizeof config, 1);
  return XXH3_64bits_withSeed(&layout.hash, sizeof layout.hash, seed);
}

// Decides how many pipelines a draw needs when a fixed destination alpha must be stored while
// colour blending may still need the shader's own alpha. A variant lists the shader variant, then
// colour, alpha and depth writes.
VariantPlan plan_gx_variants(const gx::PipelineConfig& c, const RenderTargetLayout& layout, bool dual_source) {
  VariantPlan p{};
  p.main = {0, c.colorUpdate, c.alphaUpdate, c.depthUpdate};
  // A destination alpha of 0 needs no special shader: blend_state multiplies the written alpha by
  // the constant, and anything times 0 is 0.
  if (c.alphaUpdate != 1 || c.dstAlpha == -1 || c.dstAlpha == 0) return p;
  const auto alpha_factor = [](uint32_t f) { return f == 4 || f == 5; };
  // When colour is not written, or its blending uses neither source alpha (4) nor its inverse (5),
  // the shader's alpha is free to carry the stored value and one pipeline is enough.
  if (c.colorUpdate == 0 || c.blendMode != gx::GX_BM_BLEND ||
      (!alpha_factor(c.blendSrcFactor) && !alpha_factor(c.blendDstFactor))) {
    p.main.variant = 1;
    return p;
  }
  // WebGPU allows dual-source blending with a single colour target only.
  if (dual_source && layout.color_count == 1) {
    p.main.variant = 2;
    return p;
  }
  // Otherwise the work takes two pipelines, the first for alpha alone. It leaves depth untouched,
  // since with a less compare its own depth would make the second fail. Factors 4 and 5, colour
  // writes on, dstAlpha 128 and two targets give {1, 0, 1, 0}, then {0, 1, 0, depthUpdate}.
  p.hasPrepass = true;
  p.prepass = {1, 0, c.alphaUpdate, 0};
  p.main = {0, c.colorUpdate, 0, c.depthUpdate};
  return p;
}

webgpu::RenderPipeline build_gx_pipeline_variant(const gx::PipelineConfig& config, const RenderTargetLayout& layout,
                                                 uint64_t id, gx::PipelineVariant variant, const char* name) {
  // The key covers only the shader settings, the layout and the variant number, so pipelines that
  // differ just in blending or depth state share one module.
  const uint64_t key = gx_shader_key(config.shader, layout, variant.variant);
  WGPUShaderModule module = nullptr;
  {
    std::lock_guard lk(g_module_lock);
    const auto it = g_modules.find(key);
    if (it != g_modules.end()) {
      module = it->second;
      // Taken under the lock: once that is released, another thread may evict the entry and drop
      // the cache's reference.
      wgpuShaderModuleAddRef(module);
    }
  }
  if (module) {
    count_shader_module();
  } else {
    // Generation runs outside the lock, so two threads may build the same module at once; the
    // later insertion is ignored. A failed module is not cached, so the next request tries again.
    begin_validation_scope();
    module = create_gx_shader_module(config.shader, layout, variant.variant);
    if (!end_validation_scope("GX shader") || module == nullptr) {
      if (module) wgpuShaderModuleRelease(module);
      return {};
    }
    WGPUShaderModule evicted;
    {
      std::lock_guard lk(g_module_lock);
      evicted = insert_module_locked(key, module);
    }
    if (evicted) wgpuShaderModuleRelease(evicted);
  }
  const std::string label = fmt::format("GX Pipeline {:x} {}", id, name);
  // The time covers pipeline creation alone, not shader generation.
  const auto start = std::chrono::steady_clock::now();
  // create_render_pipeline consumes this function's module reference.
  webgpu::RenderPipeline pipeline(gx::create_render_pipeline(config, layout, variant, {}, module, label.c_str()));
  add_creation_time(2, static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
  return pipeline;
}

CompiledPipeline create_gx_pipeline(const gx::PipelineConfig& config, const RenderTargetLayout& layout) {
  const uint64_t id = gx_pipeline_id(config, layout);
  const VariantPlan plan = plan_gx_variants(config, layout, webgpu::g_has_dual_source_blending);
  CompiledPipeline out;
  if (plan.hasPrepass) {
    out.prepass = build_gx_pipeline_variant(config, layout, id, plan.prepass, "alpha");
    if (!out.prepass) return {};
  }
  out.main = build_gx_pipeline_variant(config, layout, id, plan.main, "main");
  // A pair is returned whole or not at all: a prepass without its main pipeline would store alpha
  // and draw no colour.
  if (!out.main) return {};
  return out;
}

void clear_gx_shader_modules() {
  std::unordered_map<uint64_t, WGPUShaderModule> old;
  {
    std::lock_guard lk(g_module_lock);
    // Swapping the map out lets the releases happen without the lock. Pipelines already built keep
    // working, as WebGPU holds what they use.
    old.swap(g_modules);
    g_module_order.clear();
  }
  for (auto& [key, m] : old) wgpuShaderModuleRelease(m);
}

void release_gx_shader_modules() { clear_gx_shader_modules(); }

uint32_t count_gx_shader_modules() {
  std::lock_guard lk(g_module_lock);
  return static_cast<uint32_t>(g_modules.size());
}

void graphics_cache_stats(GraphicsCacheStats& stats) {
  stats = {};
  stats.bindGroups = detail::cached_bind_groups();
  stats.samplers = detail::cached_samplers();
  gx::backend().texture_cache_stats(stats);
  stats.pipelines = fill_pipeline_count();
  stats.shaderModules = count_gx_shader_modules();
}

void format_graphics_cache_stats(const GraphicsCacheStats& s, char* out, uint32_t size) {
  // Mebibytes: 3145728 bytes print as 3.
  const auto mb = [](uint64_t b) { return static_cast<double>(b) / (1 << 20); };
  // The casts are there because %llu demands exactly that type, and the arguments must keep the
  // order of the text. A line longer than size is cut.
  std::snprintf(out, size,
                "[mem] easel: textures %llu (%.0f MB), texture objects %llu, content cache %llu (%.0f MB), TLUTs "
                "%llu, copy textures %llu, copy cache %llu (%.0f MB), bind groups %llu, samplers %llu, pipelines "
                "%llu, shader modules %llu, EFB-to-RAM copies %llu, byte buffers %llu (%.0f MB), decoded %llu, "
                "written %llu, guest copies %llu",
                (unsigned long long)s.textures, mb(s.textureBytes), (unsigned long long)s.textureObjects,
                (unsigned long long)s.contentEntries, mb(s.contentBytes), (unsigned long long)s.tluts,
                (unsigned long long)s.copyTextures, (unsigned long long)s.copyEntries, mb(s.copyBytes),
                (unsigned long long)s.bindGroups, (unsigned long long)s.samplers, (unsigned long long)s.pipelines,
                (unsigned long long)s.shaderModules, (unsigned long long)s.efbRamCopies,
                (unsigned long long)s.byteBuffers, mb(s.byteBufferBytes), (unsigned long long)s.decoded,
                (unsigned long long)s.written, (unsigned long long)s.guestCopies);
}

namespace detail {
// A copy in insertion order: the first key is the next to be evicted.
std::vector<uint64_t> shader_module_keys() {
  std::lock_guard lk(g_module_lock);
  return {g_module_order.begin(), g_module_order.end()};
}
void insert_shader_module(uint64_t key, WGPUShaderModule module) {
  WGPUShaderModule evicted;
  {
    std::lock_guard lk(g_module_lock);
    evicted = insert_module_locked(key, module);
  }
  if (evicted) wgpuShaderModuleRelease(evicted);
}
} // namespace detail

} // namespace easel::gfx
