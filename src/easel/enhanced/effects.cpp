// Effect targets, the effects shader module, its layouts, samplers and pipelines, and the full-screen
// pass helper every effect pass uses; all creation under one recursive lock.
#include "easel/device/gpu.h"
#include "easel/device/gpu_prof.h"
#include "easel/enhanced/effects.h"
#include "easel/frame/frame_core.h"
#include "easel/pipeline_cache/pipelines.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <string>

namespace easel::gfx::enhanced {
namespace {

using webgpu::sv;

// Builds and keeps the GPU objects of the effect passes in one shared record, and offers the
// helpers that bind and draw them. create_effect_pipelines runs first, since it fills in the
// shader module, the layouts, the samplers and the dummy targets that the later builders and
// make_fx_bind_group read. Until then a pipeline build just returns empty. The other pipelines are
// made on first demand by the ensure functions, which keep what they built in the same record. A
// pass then takes a target from ensure_target, a bind group and a pipeline, and draws through
// fullscreen_pass. release_gpu_objects puts the record back to its initial state, after which the
// sequence starts over.
EffectObjects g_effects;

WGPUDevice dev() { return webgpu::g_device.get(); }

// Fragment visibility is enough because vs_main reads no texture. The sample type must suit the
// format bound later: Float demands a filterable format, while UnfilterableFloat also admits
// R32Float, at the price that the shader may not use it with a filtering sampler.
WGPUBindGroupLayoutEntry texture_entry(uint32_t binding, WGPUTextureSampleType type) {
  WGPUBindGroupLayoutEntry e{};
  e.binding = binding;
  e.visibility = WGPUShaderStage_Fragment;
  e.texture.sampleType = type;
  e.texture.viewDimension = WGPUTextureViewDimension_2D;
  return e;
}

// The type must agree with the sampler bound later: Comparison needs one made with a compare
// function, and NonFiltering needs one whose filters are all nearest.
WGPUBindGroupLayoutEntry sampler_entry(uint32_t binding, WGPUSamplerBindingType type) {
  WGPUBindGroupLayoutEntry e{};
  e.binding = binding;
  e.visibility = WGPUShaderStage_Fragment;
  e.sampler.type = type;
  return e;
}

// hasDynamicOffset stays false, so the place of an Fx block in the uniform buffer is fixed when
// the bind group is made. That is why make_fx_bind_group takes the offset and fullscreen_pass sets
// the group with no dynamic offsets.
WGPUBindGroupLayoutEntry fx_entry() {
  WGPUBindGroupLayoutEntry e{};
  e.binding = 0;
  e.visibility = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;
  e.buffer.type = WGPUBufferBindingType_Uniform;
  // WebGPU refuses a pipeline whose shader block is larger than this size. The WGSL Fx has 16
  // vectors, then arrays of 36 and 16, so 68 * 16 = 1088 bytes, and the C++ Fx must be at least
  // that large with its fields in the same order. A field added on one side has to be added on the
  // other.
  e.buffer.minBindingSize = sizeof(Fx);
  return e;
}

// Makes a bind group layout and a pipeline layout that has it as its sole group, group 0, where
// the shader module declares its bindings. Both handles stay in the caller's references, and the
// entries are needed just for the duration of the call.
void make_layout(const char* label, const WGPUBindGroupLayoutEntry* entries, size_t count,
                 webgpu::BindGroupLayout& group, webgpu::PipelineLayout& pipeline) {
  WGPUBindGroupLayoutDescriptor d{};
  d.label = sv(label);
  d.entryCount = count;
  d.entries = entries;
  group.reset(wgpuDeviceCreateBindGroupLayout(dev(), &d));
  // The pipeline layout descriptor wants a pointer to an array of handles, and this local serves
  // as an array of one.
  WGPUBindGroupLayout g = group.get();
  WGPUPipelineLayoutDescriptor p{};
  p.label = sv(label);
  p.bindGroupLayoutCount = 1;
  p.bindGroupLayouts = &g;
  pipeline.reset(wgpuDeviceCreatePipelineLayout(dev(), &p));
}

// Passing WGPUCompareFunction_Undefined gives an ordinary sampler; another value gives a
// comparison sampler, which WGSL treats as a different type (sampler_comparison). Coordinates
// clamp to the edge, so blur taps that fall outside a texture repeat its border instead of
// wrapping to the far side.
webgpu::Sampler make_sampler(const char* label, WGPUFilterMode filter, WGPUCompareFunction compare) {
  WGPUSamplerDescriptor d{};
  d.label = sv(label);
  d.addressModeU = WGPUAddressMode_ClampToEdge;
  d.addressModeV = WGPUAddressMode_ClampToEdge;
  d.addressModeW = WGPUAddressMode_ClampToEdge;
  d.magFilter = filter;
  d.minFilter = filter;
  // Nearest here keeps a sampler made with WGPUFilterMode_Nearest fully non-filtering, which the
  // NonFiltering slot of the tile layout requires.
  d.mipmapFilter = WGPUMipmapFilterMode_Nearest;
  d.lodMinClamp = 0;
  d.lodMaxClamp = 32;
  d.compare = compare;
  // WebGPU requires at least 1, so the zero left by the empty initialiser would be rejected.
  d.maxAnisotropy = 1;
  return webgpu::Sampler(wgpuDeviceCreateSampler(dev(), &d));
}

// One pipeline of the effects module under a validation scope: null when the device refused it.
webgpu::RenderPipeline build(const char* entry, WGPUPipelineLayout layout, const WGPUColorTargetState* targets,
                             uint32_t target_count, const WGPUDepthStencilState* depth, uint32_t samples,
                             const char* label, const char* timer_label) {
  // With no module, either because create_effect_pipelines has not run or because the shader was
  // refused, the result is an empty pipeline. Callers therefore test the returned pipeline and
  // need not look at the module.
  if (!g_effects.module) return {};
  WGPUFragmentState fragment{};
  fragment.module = g_effects.module.get();
  fragment.entryPoint = sv(entry);
  // The count may be 0 with a null target array, as for the glow depth. The fragment stage is
  // still needed there because its shader writes the depth.
  fragment.targetCount = target_count;
  fragment.targets = targets;
  WGPURenderPipelineDescriptor d{};
  d.label = sv(label);
  d.layout = layout;
  d.vertex.module = g_effects.module.get();
  // vs_main derives its positions from the vertex index, so the pipeline declares no vertex
  // buffers.
  d.vertex.entryPoint = sv("vs_main");
  d.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  d.primitive.frontFace = WGPUFrontFace_CCW;
  // Without culling, the winding of the full-screen triangle does not matter.
  d.primitive.cullMode = WGPUCullMode_None;
  // A null pointer means the pipeline has no depth attachment, and it then fits just those passes
  // that have none either.
  d.depthStencil = depth;
  d.multisample.count = samples;
  // All sample bits must be set; the zero of the empty initialiser would mask out every sample and
  // the pass would write nothing.
  d.multisample.mask = 0xFFFFFFFF;
  d.fragment = &fragment;
  webgpu::CreateTimer timer(timer_label);
  // WebGPU hands back a handle even for an invalid pipeline, so the handle alone does not tell
  // success from failure. The scope has to enclose the creation call, and its result decides
  // whether the pipeline is kept.
  begin_validation_scope();
  webgpu::RenderPipeline pipeline(wgpuDeviceCreateRenderPipeline(dev(), &d));
  const bool ok = end_validation_scope(label);
  timer.finish();
  // Dropping the refused handle turns the failure into an empty pipeline, the form that the
  // callers' null tests and fullscreen_pass recognise.
  if (!ok) pipeline.reset();
  return pipeline;
}

// Variant for passes with their own pipeline layout: one sample, no depth, no blending, and the
// same format for each target. The count must not exceed the four entries of the local array.
webgpu::RenderPipeline build_on(WGPUPipelineLayout layout, const char* entry, WGPUTextureFormat format, uint32_t count,
                                const char* label, const char* timer_label) {
  // The zeroed entries leave the blend pointer null, so the shader's output replaces what the
  // target held.
  WGPUColorTargetState targets[4]{};
  for (uint32_t i = 0; i < count; ++i) {
    targets[i].format = format;
    targets[i].writeMask = WGPUColorWriteMask_All;
  }
  return build(entry, layout, targets, count, nullptr, 1, label, timer_label);
}

} // namespace

// Hands out the shared record itself without taking the lock. The reference stays usable across
// release_gpu_objects, which overwrites the contents in place, but raw handles read from it
// earlier are no longer kept alive by it.
EffectObjects& effects() { return g_effects; }

std::recursive_mutex& creation_lock() {
  // A function-local static is constructed on first use, and C++ makes that initialisation
  // thread-safe, so the mutex exists even if a caller arrives during static initialisation.
  static std::recursive_mutex m;
  return m;
}

// Compares the wanted size, format and usage with what the target holds and builds a new texture
// and view on a difference. On false, the view and its contents are the ones from before. On true,
// a bind group made from the earlier view still refers to the earlier texture and has to be made
// again.
bool ensure_target(EffectTarget& t, uint32_t width, uint32_t height, WGPUTextureFormat format, WGPUTextureUsage usage,
                   const char* label) {
  std::lock_guard lk(creation_lock());
  // The lower bound is applied before the comparison further down, so a repeated request for 0
  // matches the stored 1 and does not recreate the texture.
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  const uint32_t limit = shared_resources()->limits.maxTextureDimension2D;
  // A limit of 0 is taken as not known and turns clamping off.
  if (limit != 0 && (width > limit || height > limit)) {
    static std::mutex logged_lock;
    static absl::flat_hash_set<std::string> logged;
    std::lock_guard ll(logged_lock);
    // insert reports true just for the first sight of a label, so a target that is too large on
    // each frame is logged once and does not flood the log.
    if (logged.insert(label).second) {
      Log.report(EASEL_LOG_WARNING, "texture '{}' {}x{} exceeds the device's {} texels: clamped", label, width, height,
                 limit);
    }
    // Each side is clamped on its own, so the proportions can change: with a limit of 8192, a
    // request for 10000 x 4000 becomes 8192 x 4000. The clamped size is what gets stored, so the
    // same oversized request next time compares equal and keeps the texture.
    width = std::min(width, limit);
    height = std::min(height, limit);
  }
  // The texture handle is tested too, so a target that ended up without a texture is tried again
  // on the next call even though its stored size matches.
  if (t.texture && t.width == width && t.height == height && t.format == format && t.usage == usage) return false;
  // This has to come before the fields are overwritten, because it prints the old size next to the
  // new one.
  if (switches().tex_log) {
    Log.report(EASEL_LOG_INFO, "texture '{}' {}x{} (was {}x{}) scene {}", label, width, height, t.width, t.height,
               state().scene);
  }
  WGPUTextureDescriptor d{};
  d.label = sv(label);
  d.usage = usage;
  d.dimension = WGPUTextureDimension_2D;
  d.size = {width, height, 1};
  d.format = format;
  d.mipLevelCount = 1;
  d.sampleCount = 1;
  webgpu::CreateTimer timer(label);
  webgpu::Texture texture(wgpuDeviceCreateTexture(dev(), &d));
  timer.finish();
  // A null descriptor asks for the default view, which covers the whole texture in its own format.
  // Without a texture the view stays null as well.
  webgpu::TextureView view(texture ? wgpuTextureCreateView(texture.get(), nullptr) : nullptr);
  // The target is changed only after the new texture and view have been made. Until this point it
  // still describes the old ones, so for a moment both textures exist in memory.
  t.view = std::move(view);
  t.texture = std::move(texture);
  t.width = width;
  t.height = height;
  t.format = format;
  t.usage = usage;
  return true;
}

// Builds a pipeline with one colour target on the "Enhanced FX" layout, so the entry point may
// read bindings 0 to 5 and no others. The entry name doubles as the label and the timer name. It
// takes no lock itself; the callers in this file hold creation_lock(), and the layout must exist
// already.
webgpu::RenderPipeline build_effect_pipeline(const char* entry, WGPUTextureFormat format, uint32_t samples,
                                             const WGPUBlendState* blend, WGPUColorWriteMask mask) {
  WGPUColorTargetState target{};
  target.format = format;
  target.blend = blend;
  target.writeMask = mask;
  return build(entry, g_effects.fx_pipeline_layout.get(), &target, 1, nullptr, samples, entry, entry);
}

bool create_effect_pipelines() {
  std::lock_guard lk(creation_lock());
  EffectObjects& e = g_effects;
  // Made once: a failure is not tried again every frame.
  if (e.attempted) return !e.failed;
  // Returning before the attempt is marked means that a call made without a device does not count,
  // and a later call with a device still builds everything.
  if (!webgpu::g_device) return false;
  // Set before the work starts, so the outcome stands whichever step goes wrong.
  // release_gpu_objects clears it along with the rest of the record.
  e.attempted = true;
  const std::string& source = effects_wgsl();
  WGPUShaderSourceWGSL wgsl{};
  wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
  // This is a pointer and a length into the string, not a copy. It holds because effects_wgsl()
  // returns a static string that lives until the process ends.
  wgsl.code = {source.data(), source.size()};
  WGPUShaderModuleDescriptor md{};
  md.nextInChain = &wgsl.chain;
  md.label = sv("Enhanced lighting effects");
  begin_validation_scope();
  e.module.reset(wgpuDeviceCreateShaderModule(dev(), &md));
  // One error anywhere in the WGSL loses the whole module. Each build below then returns empty,
  // the check at the end marks the effects as failed, and the layouts, samplers and dummies are
  // still made.
  if (!end_validation_scope("Enhanced lighting effects")) e.module.reset();

  // The binding numbers must match the @binding values of the shader: 1 is samp, 2 to 4 are t0 to
  // t2, and 5 is tdepth. The depth slot is unfilterable because it takes R32Float, and the shaders
  // on this layout read it with textureLoad.
  const WGPUBindGroupLayoutEntry fx_entries[6] = {
      fx_entry(),
      sampler_entry(1, WGPUSamplerBindingType_Filtering),
      texture_entry(2, WGPUTextureSampleType_Float),
      texture_entry(3, WGPUTextureSampleType_Float),
      texture_entry(4, WGPUTextureSampleType_Float),
      texture_entry(5, WGPUTextureSampleType_UnfilterableFloat),
  };
  make_layout("Enhanced FX", fx_entries, 6, e.fx_layout, e.fx_pipeline_layout);
  // The shader reads this as a flat array of floats, 24 per cube face and 6 faces per light. Light
  // 2, face 3 starts at (2 * 6 + 3) * 24 = 360; floats 0 to 15 there are the rows of the
  // projection and 20 to 23 the atlas tile's bounds. Sixteen lights need 16 * 6 * 24 = 2304
  // floats, or 9216 bytes. With minBindingSize left at 0, WebGPU checks the bound size at draw
  // time instead of at pipeline creation.
  WGPUBindGroupLayoutEntry records{};
  records.binding = 8;
  records.visibility = WGPUShaderStage_Fragment;
  records.buffer.type = WGPUBufferBindingType_ReadOnlyStorage;
  // Binding numbers are shared by the whole module, so this layout skips the ones that fs_xlcube
  // does not touch. Binding 3 is here because mask_needed reads the tile flags from t1.
  const WGPUBindGroupLayoutEntry shadow_entries[6] = {
      fx_entry(),
      texture_entry(3, WGPUTextureSampleType_Float),
      texture_entry(5, WGPUTextureSampleType_UnfilterableFloat),
      texture_entry(6, WGPUTextureSampleType_Depth),
      sampler_entry(7, WGPUSamplerBindingType_Comparison),
      records,
  };
  make_layout("Enhanced shadow maps", shadow_entries, 6, e.shadow_layout, e.shadow_pipeline_layout);
  // fs_dirty compares the new depth (5) with the old one (9) through textureGather, which needs a
  // sampler. Unfilterable textures may not be paired with a filtering sampler, hence the separate
  // non-filtering one at 10.
  const WGPUBindGroupLayoutEntry tile_entries[3] = {
      texture_entry(5, WGPUTextureSampleType_UnfilterableFloat),
      texture_entry(9, WGPUTextureSampleType_UnfilterableFloat),
      sampler_entry(10, WGPUSamplerBindingType_NonFiltering),
  };
  make_layout("Enhanced mask tile flags", tile_entries, 3, e.tile_layout, e.tile_pipeline_layout);
  e.linear = make_sampler("Enhanced FX linear", WGPUFilterMode_Linear, WGPUCompareFunction_Undefined);
  // The receiver's depth is compared with the stored one and passes when it is greater or equal.
  // Under reversed depth larger means nearer, so a receiver at 0.6 over a stored 0.4 counts as
  // lit, and one at 0.4 behind a stored 0.6 as shadowed. Linear filtering blends the results of
  // neighbouring texels, not their depths. Changing the depth direction means changing this
  // function too.
  e.compare = make_sampler("Enhanced shadow map compare", WGPUFilterMode_Linear, WGPUCompareFunction_GreaterEqual);
  e.point = make_sampler("Enhanced mask tile flags", WGPUFilterMode_Nearest, WGPUCompareFunction_Undefined);
  // The dummies fill the slots of absent textures in make_fx_bind_group, so they must exist before
  // the first bind group is made. ensure_target takes creation_lock() again here, which works
  // because the mutex is recursive. Nothing is drawn into them at this point; WebGPU makes an
  // unwritten texture read as zero.
  ensure_target(e.dummy, 1, 1, WGPUTextureFormat_RGBA16Float, kBind | kRender, "Enhanced dummy");
  ensure_target(e.dummy_depth, 1, 1, WGPUTextureFormat_R32Float, kBind | kRender, "Enhanced dummy depth");

  const WGPUTextureFormat hdr = WGPUTextureFormat_RGBA16Float;
  WGPUBlendState add{};
  add.color = {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_One};
  add.alpha = {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_One};
  // fs_bright weights its five box averages by 1 / (1 + luma), so a single very bright texel
  // cannot dominate, and then applies a soft threshold. With threshold 1, knee 0.5 and brightness
  // 1.2 the soft part is 0.7 * 0.7 / 2 = 0.245, which beats the plain excess of 0.2, so the colour
  // is scaled by 0.245 / 1.2, about 0.2. The glow texture in t1 is added after the threshold and
  // so is not cut by it.
  e.bright = build_effect_pipeline("fs_bright", hdr, 1, nullptr, WGPUColorWriteMask_All);
  // The inner box counts 0.5 and the four corner boxes 0.125 each. That sums to 1, so a downsample
  // keeps the overall brightness.
  e.down = build_effect_pipeline("fs_down", hdr, 1, nullptr, WGPUColorWriteMask_All);
  // The one pipeline here that blends: its result is added to what the target already holds, so
  // the pass must load the target, as a clear would drop that content. The tent weights are 4 + 4
  // * 2 + 4 * 1 = 16, which the shader divides out before fx.pp.w scales the amount added.
  e.up = build_effect_pipeline("fs_up", hdr, 1, &add, WGPUColorWriteMask_All);
  // fs_vol marches from the eye to the surface, or to fx.vol.z if that is nearer, in at least four
  // steps. The start is jittered per pixel, which trades visible bands for noise. It returns black
  // when fx.lpos.w is below 0.5.
  e.vol = build_effect_pipeline("fs_vol", hdr, 1, nullptr, WGPUColorWriteMask_All);
  // fs_ao gives 1 for open and lower values for occluded pixels, from 12 samples in a hemisphere
  // over a normal rebuilt from depth. Pixels with nothing drawn, where the depth is at the far end
  // of the range, return 1 at once.
  e.ao = build_effect_pipeline("fs_ao", hdr, 1, nullptr, WGPUColorWriteMask_All);
  // A 5 x 5 blur weighted by exp(-0.05 * depth difference). A neighbour 20 units nearer or farther
  // counts for about 0.37, so occlusion does not bleed across object edges.
  e.aoblur = build_effect_pipeline("fs_aoblur", hdr, 1, nullptr, WGPUColorWriteMask_All);
  // fs_beam writes scattering in red, motes in green and the surface distance in blue, capped at
  // 60000. The blur and the composite both rely on that order, and a ray that misses the light
  // cone still carries its distance.
  e.beam_pass = build_effect_pipeline("fs_beam", hdr, 1, nullptr, WGPUColorWriteMask_All);
  // The blur takes nine taps along the direction in fx.pp.xy, so one pass covers one direction. It
  // smooths the scattering alone; motes and distance are passed through from the centre texel,
  // since blurring them would smear the specks and spoil the depth-matched upsampling in
  // fs_composite.
  e.beamblur = build_effect_pipeline("fs_beamblur", hdr, 1, nullptr, WGPUColorWriteMask_All);
  // A beam that fails to build leaves the realistic flashlight out; the other effects go on without it.
  if (!e.beam_pass || !e.beamblur) Log.report(EASEL_LOG_ERROR, "Realistic flashlight pass failed to build");
  // These six are required. One missing marks the whole set as failed, and later calls return
  // false until release_gpu_objects resets the record.
  if (!e.bright || !e.down || !e.up || !e.vol || !e.ao || !e.aoblur) {
    Log.report(EASEL_LOG_ERROR, "Enhanced lighting effects failed to build; screen-space effects disabled");
    e.failed = true;
  }
  return !e.failed;
}

// Binds one Fx block of the shared uniform buffer together with the textures of a pass. The offset
// is in bytes and must meet the device's alignment for uniform offsets. The dummies, the sampler
// and the layout come from create_effect_pipelines, so it has to run first.
webgpu::BindGroup make_fx_bind_group(uint32_t fx_offset, WGPUTextureView t0, WGPUTextureView t1, WGPUTextureView t2,
                                     WGPUTextureView tdepth) {
  const EffectObjects& e = g_effects;
  WGPUBindGroupEntry entries[6]{};
  entries[0].binding = 0;
  entries[0].buffer = shared_resources()->uniform_buffer.get();
  entries[0].offset = fx_offset;
  entries[0].size = sizeof(Fx);
  entries[1].binding = 1;
  entries[1].sampler = e.linear.get();
  WGPUTextureView views[4] = {t0, t1, t2, tdepth};
  for (uint32_t i = 0; i < 4; ++i) {
    entries[2 + i].binding = 2 + i;
    // The first three views go to bindings 2 to 4 and the last to binding 5. The R32Float dummy is
    // used for that last slot alone, because the other three demand a filterable format.
    entries[2 + i].textureView = views[i] ? views[i] : (i < 3 ? view_of(e.dummy) : view_of(e.dummy_depth));
  }
  WGPUBindGroupDescriptor d{};
  d.label = sv("Enhanced FX");
  d.layout = e.fx_layout.get();
  d.entryCount = 6;
  d.entries = entries;
  return webgpu::BindGroup(wgpuDeviceCreateBindGroup(dev(), &d));
}

void fullscreen_pass(WGPUCommandEncoder encoder, const char* label, WGPUTextureView target,
                     WGPURenderPipeline pipeline, WGPUBindGroup group, bool load,
                     const WGPUPassTimestampWrites* timestamps, WGPUColor clear) {
  // A null pipeline or target skips the pass altogether, including its clear, so the target keeps
  // its earlier contents. This lets callers go on when an optional pipeline could not be built.
  if (pipeline == nullptr || target == nullptr) return;
  WGPURenderPassColorAttachment color{};
  color.view = target;
  // A 2D view needs the undefined value. The zero of the empty initialiser would name slice 0 of a
  // 3D texture and be rejected.
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = load ? WGPULoadOp_Load : WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  color.clearValue = clear;
  WGPURenderPassDescriptor d{};
  d.label = sv(label);
  d.colorAttachmentCount = 1;
  d.colorAttachments = &color;
  // Timestamps chosen by the caller win over the general profiler's, as a pass has room for just
  // one set.
  d.timestampWrites = timestamps ? timestamps : webgpu::gpu_prof::pass_timestamps(label);
  WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(encoder, &d);
  wgpuRenderPassEncoderSetPipeline(pass, pipeline);
  wgpuRenderPassEncoderSetBindGroup(pass, 0, group, 0, nullptr);
  // The three vertices land at (-1, 1), (3, 1) and (-1, -3) in clip space, so a single triangle
  // covers the whole target and has no inner diagonal. Its uv runs from (0, 0) at the top left to
  // (1, 1) at the bottom right of the visible part.
  wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
  wgpuRenderPassEncoderEnd(pass);
  // Ending the pass does not give up the encoder handle; the reference from the begin call has to
  // be released separately.
  wgpuRenderPassEncoderRelease(pass);
}

// Builds the light-shadow mask pipelines on first use, and the ambient-occlusion ones only when
// asked. Unlike create_effect_pipelines it remembers no failure: a pipeline that is still empty is
// tried again on the next call.
void ensure_mask_pipelines(bool ao) {
  std::lock_guard lk(creation_lock());
  EffectObjects& e = g_effects;
  // A mask texel holds one occlusion value from 0 to 1 per channel, so four lights fit and 8-bit
  // unorm is enough. The intermediate occlusion texels carry visibility, a negative view depth and
  // an encoded normal with signed parts, which need a float format.
  const WGPUTextureFormat mask = WGPUTextureFormat_RGBA8Unorm, hdr = WGPUTextureFormat_RGBA16Float;
  // fs_xlshadow marches from the surface towards at most four lights through the depth buffer and
  // writes 0 for lit and 1 for shadowed. The march stops when it leaves the screen, so casters
  // outside the picture give no shadow here.
  if (!e.xlshadow) e.xlshadow = build_effect_pipeline("fs_xlshadow", mask, 1, nullptr, WGPUColorWriteMask_All);
  if (!ao) return;
  // fs_aomask discards texels far from changed depth tiles, and so do the three passes below.
  // Their targets must be loaded for an incremental flush, or the discarded texels would lose
  // their kept values.
  if (!e.aomask) e.aomask = build_effect_pipeline("fs_aomask", hdr, 1, nullptr, WGPUColorWriteMask_All);
  // Both denoise passes average a 4 x 4 window, this one over offsets -2 to 1 and the second over
  // -1 to 2, so the half-texel shifts of the two cancel out. The tile margin shrinks along the
  // chain: 4 for fs_aomask, then 3, 2 and 1. Each pass thus finds its inputs recomputed around the
  // texels it rewrites, and a change to one margin affects the others.
  if (!e.aodenoise) e.aodenoise = build_effect_pipeline("fs_aodenoise", hdr, 1, nullptr, WGPUColorWriteMask_All);
  if (!e.aodenoise2) e.aodenoise2 = build_effect_pipeline("fs_aodenoise2", hdr, 1, nullptr, WGPUColorWriteMask_All);
  // This step returns from the occlusion grid to mask resolution, hence the mask format. It also
  // turns visibility into occlusion: with visibility 0.5 and fx.ao.x at 0.5 the result is 1 -
  // 0.5^2 = 0.75.
  if (!e.aoblur4) e.aoblur4 = build_effect_pipeline("fs_aoblur4", mask, 1, nullptr, WGPUColorWriteMask_All);
}

// Makes the pipeline that flags changed depth. One target texel stands for an 8 x 8 tile, which
// fs_dirty covers with 4 x 4 gathers of 2 x 2 texels: tile (2, 1) starts its gathers at (17, 9)
// and so reads columns 16 to 23 and rows 8 to 15. A single differing texel sets the flag. After a
// failure the next call builds, and logs, again.
bool ensure_tile_flag_pipeline() {
  std::lock_guard lk(creation_lock());
  EffectObjects& e = g_effects;
  if (!e.dirty) {
    e.dirty = build_on(e.tile_pipeline_layout.get(), "fs_dirty", WGPUTextureFormat_R8Unorm, 1,
                       "Enhanced mask tile flags", "pipeline Enhanced mask tile flags");
    if (!e.dirty) Log.report(EASEL_LOG_ERROR, "Enhanced mask tile-flag pass failed to build");
  }
  return static_cast<bool>(e.dirty);
}

// The four targets hold four lights each. Light 6 goes to target 6 >> 2 = 1, channel 6 & 3 = 2,
// which is blue. A pass using this pipeline must attach four RGBA8Unorm targets, so
// fullscreen_pass, with its single attachment, does not fit it.
bool ensure_shadow_map_pipeline() {
  std::lock_guard lk(creation_lock());
  EffectObjects& e = g_effects;
  if (!e.xlcube) {
    e.xlcube = build_on(e.shadow_pipeline_layout.get(), "fs_xlcube", WGPUTextureFormat_RGBA8Unorm, 4,
                        "Enhanced shadow-map mask", "pipeline Enhanced shadow-map mask");
  }
  return static_cast<bool>(e.xlcube);
}

// Makes a pipeline with a depth target and no colour target, so its pass needs a depth attachment
// of depth_format() and cannot go through fullscreen_pass.
void ensure_glow_depth_pipeline() {
  std::lock_guard lk(creation_lock());
  EffectObjects& e = g_effects;
  if (e.glowdepth) return;
  WGPUDepthStencilState depth{};
  depth.format = depth_format();
  depth.depthWriteEnabled = WGPUOptionalBool_True;
  // The shader's own depth has to replace whatever is stored, so the test must pass everywhere. A
  // real comparison would keep some of the old values.
  depth.depthCompare = WGPUCompareFunction_Always;
  depth.stencilFront.compare = WGPUCompareFunction_Always;
  depth.stencilBack.compare = WGPUCompareFunction_Always;
  depth.stencilReadMask = 0xFFFFFFFF;
  depth.stencilWriteMask = 0xFFFFFFFF;
  // fs_glowdepth reduces up to 4 x 4 scene texels to the farthest one and then moves it a little
  // farther by the bias in fx.glowdepth.w. With reversed depth, 0.5 and a bias of 0.01 become
  // 0.495; otherwise they become 0.505.
  e.glowdepth = build("fs_glowdepth", e.fx_pipeline_layout.get(), nullptr, 0, &depth, 1, "Enhanced glow depth",
                      "pipeline Enhanced glow depth");
}

// Keeps one composite pipeline, for the last format and sample count asked for. Callers that
// alternate between two combinations cause a rebuild at each switch. The result can also be empty
// when the build was refused, and then the next call tries again, because the cache test requires
// a pipeline.
webgpu::RenderPipeline ensure_composite_pipeline(WGPUTextureFormat format, uint32_t samples) {
  std::lock_guard lk(creation_lock());
  EffectObjects& e = g_effects;
  if (e.composite && e.composite_format == format && e.composite_samples == samples) return e.composite;
  // No surface yet (a prewarm before the window's format is known): nothing to draw into.
  if (format == WGPUTextureFormat_Undefined) return {};
  // Bloom and beam are added; the alpha (the post-process occlusion) multiplies the scene.
  WGPUBlendState blend{};
  // The result is source + scene * source alpha. An added light of 0.2 with occlusion 0.5 over a
  // scene value of 0.6 gives 0.2 + 0.6 * 0.5 = 0.5. fs_composite therefore returns alpha 1 when
  // there is no occlusion, and its debug views return 0 to replace the scene entirely.
  blend.color = {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_SrcAlpha};
  blend.alpha = {WGPUBlendOperation_Add, WGPUBlendFactor_Zero, WGPUBlendFactor_One};
  // Alpha is left out of the write mask, so the occlusion factor in the source alpha does not
  // reach the scene's own alpha channel.
  e.composite = build_effect_pipeline("fs_composite", format, samples, &blend,
                                      WGPUColorWriteMask_Red | WGPUColorWriteMask_Green | WGPUColorWriteMask_Blue);
  e.composite_format = format;
  e.composite_samples = samples;
  return e.composite;
}

void release_gpu_objects() {
  std::lock_guard lk(creation_lock());
  // Assigning a fresh record drops the handles it held and also clears the attempted and failed
  // flags, so the next create_effect_pipelines builds again instead of returning the old answer.
  // It happens under the lock so that no creation is halfway through at the time.
  g_effects = EffectObjects{};
  release_timing();
}

} // namespace easel::gfx::enhanced
