// Test support: the Dawn device, WGSL compilation messages and the GX draw harness.
#include "gx_gpu.h"

#include "easel/device/gpu.h"
#include "easel/gx/uniform_window.h"
#include "support/cleared_pass.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace gxgpu {

namespace {

// WGPU_STRLEN tells the API to find the length from the terminating zero. The view doesn't own the
// text, so the string must outlive its use.
WGPUStringView sv(const char* s) { return {s, WGPU_STRLEN}; }

// Handles the three forms a view can take: no data, zero-terminated, and explicit length. The
// result is a copy, so it stays usable after the callback that supplied the view returns.
std::string str(WGPUStringView v) {
  if (v.data == nullptr) return {};
  return v.length == WGPU_STRLEN ? std::string(v.data) : std::string(v.data, v.length);
}

// Guards g_errors, which the device's error callback appends to and take_errors empties.
std::mutex g_errors_lock;
std::vector<std::string> g_errors;

// Joins and clears the list under one lock, so an error is reported once and one that arrives
// meanwhile is kept for the next call.
std::string take_errors() {
  std::lock_guard lk(g_errors_lock);
  std::string out;
  for (const std::string& e : g_errors) out += "device error: " + e + "\n";
  g_errors.clear();
  return out;
}

// Blocks without a time limit. The callbacks here use WaitAnyOnly mode, so they run inside this
// call; that is why they can write to the caller's locals and why the results are readable on
// return. True means the future completed, not that the request succeeded, so callers also check
// the handle or status.
bool wait(Device& d, WGPUFuture f) {
  WGPUFutureWaitInfo info{f, 0};
  return wgpuInstanceWaitAny(d.instance, 1, &info, UINT64_MAX) == WGPUWaitStatus_Success;
}

// Works in stages: instance, adapter, device, queue. A failed stage records why_not and returns
// with d.device still null, which is what device() tests.
void open(Device& d) {
  // As the graphics layer: unsafe APIs allowed on the instance (immediates), validation on.
  static const char* const kInstanceToggles[] = {"allow_unsafe_apis"};
  WGPUDawnTogglesDescriptor toggles{};
  toggles.chain.sType = WGPUSType_DawnTogglesDescriptor;
  toggles.enabledToggleCount = 1;
  toggles.enabledToggles = kInstanceToggles;
  WGPUInstanceDescriptor idesc{};
  idesc.nextInChain = &toggles.chain;
  // Needed because wait passes a nonzero timeout, which an instance without this capability
  // refuses.
  idesc.capabilities.timedWaitAnyEnable = 1;
  d.instance = wgpuCreateInstance(&idesc);
  if (d.instance == nullptr) {
    d.why_not = "no WebGPU instance";
    return;
  }
  WGPURequestAdapterOptions opts{};
  opts.backendType = WGPUBackendType_Vulkan;
  WGPURequestAdapterCallbackInfo acb{};
  acb.mode = WGPUCallbackMode_WaitAnyOnly;
  acb.callback = [](WGPURequestAdapterStatus status, WGPUAdapter a, WGPUStringView, void* u1, void*) {
    // The handle is stored only on success, so a refused request leaves d.adapter null for the
    // check below.
    if (status == WGPURequestAdapterStatus_Success) *static_cast<WGPUAdapter*>(u1) = a;
  };
  acb.userdata1 = &d.adapter;
  if (!wait(d, wgpuInstanceRequestAdapter(d.instance, &opts, acb)) || d.adapter == nullptr) {
    d.why_not = "no Vulkan adapter";
    return;
  }

  WGPULimits adapter_limits{};
  wgpuAdapterGetLimits(d.adapter, &adapter_limits);
  WGPULimits limits{};
  // All bits set is the WebGPU marker for an undefined limit, so limits not assigned below are
  // requested at their defaults.
  std::memset(&limits, 0xFF, sizeof limits);
  // The fill also covered this pointer, which must be null or the API would follow an invalid
  // chain.
  limits.nextInChain = nullptr;
  // Asks for the 64 bytes render uses, but no more than the adapter offers, because asking for too
  // much makes the device request fail. An adapter offering 32 gives 32.
  limits.maxImmediateSize = std::min<uint32_t>(64, adapter_limits.maxImmediateSize);
  limits.maxStorageBuffersPerShaderStage = std::min<uint32_t>(8, adapter_limits.maxStorageBuffersPerShaderStage);
  std::vector<WGPUFeatureName> features;
  // Implicit device synchronization as the program's device has it: pipeline-creation threads share the
  // device, and without Dawn's device lock their error scopes race on the device's per-thread stacks.
  for (WGPUFeatureName f : {WGPUFeatureName_DualSourceBlending, WGPUFeatureName_ClipDistances,
                            WGPUFeatureName_ImplicitDeviceSynchronization}) {
    // Requesting a feature the adapter lacks would fail the whole device request, so each one is
    // tested first.
    if (wgpuAdapterHasFeature(d.adapter, f)) features.push_back(f);
  }
  d.dual_source = wgpuAdapterHasFeature(d.adapter, WGPUFeatureName_DualSourceBlending);

  WGPUDeviceDescriptor ddesc{};
  ddesc.label = sv("GX shader test device");
  ddesc.requiredFeatureCount = features.size();
  ddesc.requiredFeatures = features.data();
  ddesc.requiredLimits = &limits;
  // Validation errors arrive here and not as return values: a failed create call still returns a
  // handle. The message is copied because its text is only valid during the callback.
  ddesc.uncapturedErrorCallbackInfo.callback = [](WGPUDevice const*, WGPUErrorType, WGPUStringView msg, void*, void*) {
    std::lock_guard lk(g_errors_lock);
    g_errors.push_back(str(msg));
  };
  WGPURequestDeviceCallbackInfo dcb{};
  dcb.mode = WGPUCallbackMode_WaitAnyOnly;
  dcb.callback = [](WGPURequestDeviceStatus status, WGPUDevice dev, WGPUStringView, void* u1, void*) {
    if (status == WGPURequestDeviceStatus_Success) *static_cast<WGPUDevice*>(u1) = dev;
  };
  dcb.userdata1 = &d.device;
  if (!wait(d, wgpuAdapterRequestDevice(d.adapter, &ddesc, dcb)) || d.device == nullptr) {
    d.why_not = "device request failed";
    return;
  }
  d.queue = wgpuDeviceGetQueue(d.device);

  // The graphics layer's device from now on: the generator reads its capabilities.
  wgpuDeviceAddRef(d.device);
  easel::webgpu::g_device.reset(d.device);
  easel::webgpu::g_has_dual_source_blending = d.dual_source;
  easel::webgpu::g_has_clip_distances = wgpuAdapterHasFeature(d.adapter, WGPUFeatureName_ClipDistances);
  WGPULimits granted{};
  // Reads back what the device really grants, so the recorded immediate size and the uniform
  // alignment describe this device and not the request.
  wgpuDeviceGetLimits(d.device, &granted);
  d.immediate_size = granted.maxImmediateSize;
  easel::gx::set_uniform_alignment(granted.minUniformBufferOffsetAlignment);
}

// Rounds the size up to a multiple of 16 with a minimum of 16, so empty input still gives a buffer
// that can be bound: 0 bytes give 16 and 20 give 32. The caller owns the returned buffer.
WGPUBuffer make_buffer(WGPUDevice dev, WGPUQueue queue, const std::vector<uint8_t>& bytes, WGPUBufferUsage usage) {
  WGPUBufferDescriptor desc{};
  desc.size = std::max<uint64_t>(16, (bytes.size() + 15) / 16 * 16);
  desc.usage = usage | WGPUBufferUsage_CopyDst;
  WGPUBuffer b = wgpuDeviceCreateBuffer(dev, &desc);
  if (!bytes.empty()) {
    std::vector<uint8_t> padded(bytes);
    // Queue writes need a length that is a multiple of 4, so 6 bytes are padded with zeros to 8.
    // This fits because the buffer was rounded up further.
    padded.resize((bytes.size() + 3) / 4 * 4);
    wgpuQueueWriteBuffer(queue, b, 0, padded.data(), padded.size());
  }
  return b;
}

} // namespace

// Opens the device on the first call, once even if threads race. A failure isn't retried: later
// calls return null as well. The object is static, so callers must not release what it holds.
Device* device() {
  static Device d;
  static std::once_flag once;
  std::call_once(once, [] { open(d); });
  return d.device ? &d : nullptr;
}

// Creates a module only to collect its messages, then releases it. Warnings are included in the
// text but don't set the error flag; compile errors and device errors do.
std::string compile_messages(const std::string& wgsl, bool* had_error) {
  Device* d = device();
  if (had_error) *had_error = false;
  if (d == nullptr) return "no device";
  WGPUShaderSourceWGSL src{};
  src.chain.sType = WGPUSType_ShaderSourceWGSL;
  // The length is passed explicitly, so the source needs no terminating zero.
  src.code = {wgsl.data(), wgsl.size()};
  WGPUShaderModuleDescriptor desc{};
  desc.nextInChain = &src.chain;
  WGPUShaderModule module = wgpuDeviceCreateShaderModule(d->device, &desc);
  struct Result {
    std::string text;
    bool error = false;
  } result;
  WGPUCompilationInfoCallbackInfo cb{};
  cb.mode = WGPUCallbackMode_WaitAnyOnly;
  cb.callback = [](WGPUCompilationInfoRequestStatus, WGPUCompilationInfo const* info, void* u1, void*) {
    auto* r = static_cast<Result*>(u1);
    if (info == nullptr) return;
    for (size_t i = 0; i < info->messageCount; i++) {
      const WGPUCompilationMessage& m = info->messages[i];
      if (m.type == WGPUCompilationMessageType_Info) continue;
      r->error |= m.type == WGPUCompilationMessageType_Error;
      // One line per message with its position in the source, such as "error 12:5: " followed by
      // the text.
      r->text += (m.type == WGPUCompilationMessageType_Error ? "error " : "warning ") + std::to_string(m.lineNum) + ":" +
                 std::to_string(m.linePos) + ": " + str(m.message) + "\n";
    }
  };
  cb.userdata1 = &result;
  // result is a local that the callback fills, so this wait must finish before it is read.
  wait(*d, wgpuShaderModuleGetCompilationInfo(module, cb));
  wgpuShaderModuleRelease(module);
  // Invalid WGSL also raises a device error. Taking it here adds it to the text and keeps it out
  // of the next call's report.
  const std::string errors = take_errors();
  if (!errors.empty()) result.error = true;
  if (had_error) *had_error = result.error;
  return result.text + errors;
}

// Builds all objects for one draw, submits it, waits for the pixels and releases everything.
// Returns RGBA rows without padding, width * height * 4 bytes, or an empty vector with the reason
// in *error. error must not be null, and it is left untouched on success.
std::vector<uint8_t> render(const Draw& draw, std::string* error) {
  Device* d = device();
  if (d == nullptr) {
    *error = "no device";
    return {};
  }
  // Drops errors left by earlier work, so those taken at the end belong to this draw.
  take_errors();
  WGPUDevice dev = d->device;
  WGPUQueue queue = d->queue;

  WGPUShaderSourceWGSL src{};
  src.chain.sType = WGPUSType_ShaderSourceWGSL;
  src.code = {draw.wgsl.data(), draw.wgsl.size()};
  WGPUShaderModuleDescriptor mdesc{};
  mdesc.nextInChain = &src.chain;
  WGPUShaderModule module = wgpuDeviceCreateShaderModule(dev, &mdesc);

  // Layouts: group 0 storage buffers, group 1 uniform block (and the Immediate block), group 2 textures.
  const WGPUShaderStage both = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;
  // The third storage binding exists only if the shader uses it, and only the fragment stage sees
  // it.
  std::vector<WGPUBindGroupLayoutEntry> g0(draw.uses_mbuf ? 3 : 2);
  for (uint32_t i = 0; i < g0.size(); i++) {
    g0[i].binding = i;
    g0[i].visibility = i == 2 ? WGPUShaderStage_Fragment : both;
    g0[i].buffer.type = WGPUBufferBindingType_ReadOnlyStorage;
  }
  // With immediates the block is sent through the pass; without them it becomes a uniform buffer
  // at binding 1.
  std::vector<WGPUBindGroupLayoutEntry> g1(draw.immediates ? 1 : 2);
  for (uint32_t i = 0; i < g1.size(); i++) {
    g1[i].binding = i;
    g1[i].visibility = both;
    g1[i].buffer.type = WGPUBufferBindingType_Uniform;
  }
  std::vector<WGPUBindGroupLayoutEntry> g2;
  for (const Texture& t : draw.textures) {
    WGPUBindGroupLayoutEntry e{};
    // Map n takes binding 2n for the texture and 2n + 1 for the sampler, so map 3 uses 6 and 7.
    // The bind group entries further down must use the same numbers.
    e.binding = 2 * t.map;
    e.visibility = WGPUShaderStage_Fragment;
    e.texture.sampleType = WGPUTextureSampleType_Float;
    e.texture.viewDimension = WGPUTextureViewDimension_2D;
    g2.push_back(e);
    WGPUBindGroupLayoutEntry s{};
    s.binding = 2 * t.map + 1;
    s.visibility = WGPUShaderStage_Fragment;
    s.sampler.type = WGPUSamplerBindingType_Filtering;
    g2.push_back(s);
  }
  WGPUBindGroupLayout layouts[3];
  const std::vector<WGPUBindGroupLayoutEntry>* entries[3] = {&g0, &g1, &g2};
  // A draw without textures still gets an empty layout for group 2, so the pipeline layout has
  // three groups in each case.
  for (int i = 0; i < 3; i++) {
    WGPUBindGroupLayoutDescriptor ld{};
    ld.entryCount = entries[i]->size();
    ld.entries = entries[i]->data();
    layouts[i] = wgpuDeviceCreateBindGroupLayout(dev, &ld);
  }
  WGPUPipelineLayoutDescriptor pld{};
  pld.bindGroupLayoutCount = 3;
  pld.bindGroupLayouts = layouts;
  pld.immediateSize = draw.immediates ? 64 : 0;
  WGPUPipelineLayout pipeline_layout = wgpuDeviceCreatePipelineLayout(dev, &pld);

  WGPUColorTargetState target{};
  target.format = WGPUTextureFormat_RGBA8Unorm;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState frag{};
  frag.module = module;
  frag.entryPoint = sv("fs_main");
  frag.targetCount = 1;
  frag.targets = &target;
  WGPURenderPipelineDescriptor pdesc{};
  pdesc.layout = pipeline_layout;
  // No vertex buffers are described: vs_main has to fetch its data from the storage buffers in
  // group 0.
  pdesc.vertex.module = module;
  pdesc.vertex.entryPoint = sv("vs_main");
  pdesc.primitive.topology = draw.strip ? WGPUPrimitiveTopology_TriangleStrip : WGPUPrimitiveTopology_TriangleList;
  pdesc.multisample.count = 1;
  // A mask left at zero would discard every sample and leave only the clear colour.
  pdesc.multisample.mask = 0xFFFFFFFF;
  pdesc.fragment = &frag;
  WGPURenderPipeline pipeline = wgpuDeviceCreateRenderPipeline(dev, &pdesc);

  // Resources.
  WGPUBuffer vbuf = make_buffer(dev, queue, draw.vertices, WGPUBufferUsage_Storage);
  WGPUBuffer abuf = make_buffer(dev, queue, draw.arrays, WGPUBufferUsage_Storage);
  // Created from no data, so it is 16 zero bytes. It is made for each draw but bound only when the
  // layout has a third entry.
  WGPUBuffer mbuf = make_buffer(dev, queue, {}, WGPUBufferUsage_Storage);
  WGPUBuffer ubuf = make_buffer(dev, queue, draw.uniforms, WGPUBufferUsage_Uniform);
  std::vector<uint8_t> imm_bytes(sizeof draw.imm);
  std::memcpy(imm_bytes.data(), &draw.imm, sizeof draw.imm);
  WGPUBuffer ibuf_imm = make_buffer(dev, queue, imm_bytes, WGPUBufferUsage_Uniform);
  // Indices are 16 bits each. Three of them make 6 bytes, which make_buffer pads to 8, while the
  // draw below still binds only the real 6.
  std::vector<uint8_t> index_bytes(draw.indices.size() * 2);
  if (!index_bytes.empty()) std::memcpy(index_bytes.data(), draw.indices.data(), index_bytes.size());
  WGPUBuffer index_buffer = make_buffer(dev, queue, index_bytes, WGPUBufferUsage_Index);

  std::vector<WGPUBindGroupEntry> b0(g0.size());
  WGPUBuffer storage[3] = {vbuf, abuf, mbuf};
  // Sized from the layout, so entries and layout match with or without the third buffer.
  for (uint32_t i = 0; i < b0.size(); i++) {
    b0[i].binding = i;
    b0[i].buffer = storage[i];
    b0[i].size = WGPU_WHOLE_SIZE;
  }
  std::vector<WGPUBindGroupEntry> b1(g1.size());
  b1[0].binding = 0;
  b1[0].buffer = ubuf;
  b1[0].size = WGPU_WHOLE_SIZE;
  if (b1.size() > 1) {
    b1[1].binding = 1;
    b1[1].buffer = ibuf_imm;
    b1[1].size = 64;
  }
  std::vector<WGPUTexture> textures;
  std::vector<WGPUTextureView> views;
  WGPUSamplerDescriptor sdesc{};
  sdesc.addressModeU = sdesc.addressModeV = sdesc.addressModeW = WGPUAddressMode_ClampToEdge;
  // Nearest filtering returns unblended texels, so a pixel can be traced back to one texel of the
  // input.
  sdesc.magFilter = sdesc.minFilter = WGPUFilterMode_Nearest;
  sdesc.mipmapFilter = WGPUMipmapFilterMode_Nearest;
  sdesc.lodMaxClamp = 32.0f;
  // WebGPU requires at least 1, so the zeroed descriptor can't be left as it is.
  sdesc.maxAnisotropy = 1;
  WGPUSampler sampler = wgpuDeviceCreateSampler(dev, &sdesc);
  std::vector<WGPUBindGroupEntry> b2;
  for (const Texture& t : draw.textures) {
    WGPUTextureDescriptor td{};
    td.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
    td.dimension = WGPUTextureDimension_2D;
    td.size = {t.width, t.height, 1};
    td.format = WGPUTextureFormat_RGBA8Unorm;
    td.mipLevelCount = 1;
    td.sampleCount = 1;
    WGPUTexture tex = wgpuDeviceCreateTexture(dev, &td);
    WGPUTexelCopyTextureInfo dst{};
    dst.texture = tex;
    dst.aspect = WGPUTextureAspect_All;
    // Rows are tightly packed at width * 4 bytes. A queue write doesn't need the 256-byte row
    // alignment that the readback copy does.
    WGPUTexelCopyBufferLayout layout{0, t.width * 4, t.height};
    WGPUExtent3D extent{t.width, t.height, 1};
    wgpuQueueWriteTexture(queue, &dst, t.rgba.data(), t.rgba.size(), &layout, &extent);
    textures.push_back(tex);
    views.push_back(wgpuTextureCreateView(tex, nullptr));
    WGPUBindGroupEntry e{};
    e.binding = 2 * t.map;
    e.textureView = views.back();
    b2.push_back(e);
    WGPUBindGroupEntry s{};
    s.binding = 2 * t.map + 1;
    s.sampler = sampler;
    b2.push_back(s);
  }
  WGPUBindGroup groups[3];
  const std::vector<WGPUBindGroupEntry>* bentries[3] = {&b0, &b1, &b2};
  for (int i = 0; i < 3; i++) {
    WGPUBindGroupDescriptor bd{};
    bd.layout = layouts[i];
    bd.entryCount = bentries[i]->size();
    bd.entries = bentries[i]->data();
    groups[i] = wgpuDeviceCreateBindGroup(dev, &bd);
  }

  // Target and the pass.
  WGPUTextureDescriptor tdesc{};
  // CopySrc is needed because the finished picture is copied to a buffer afterwards.
  tdesc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  tdesc.dimension = WGPUTextureDimension_2D;
  tdesc.size = {draw.width, draw.height, 1};
  tdesc.format = WGPUTextureFormat_RGBA8Unorm;
  tdesc.mipLevelCount = 1;
  tdesc.sampleCount = 1;
  WGPUTexture target_tex = wgpuDeviceCreateTexture(dev, &tdesc);
  WGPUTextureView target_view = wgpuTextureCreateView(target_tex, nullptr);
  WGPUCommandEncoder enc = wgpuDeviceCreateCommandEncoder(dev, nullptr);
  const uint32_t c = draw.clear_rgba;
  WGPURenderPassEncoder pass = tktest::beginClearedPass(
      enc, target_view, {(c >> 24) / 255.0, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0});
  wgpuRenderPassEncoderSetPipeline(pass, pipeline);
  for (uint32_t i = 0; i < 3; i++) wgpuRenderPassEncoderSetBindGroup(pass, i, groups[i], 0, nullptr);
  // Must follow the choice made for the layout: with immediateSize 0 the pipeline has no room for
  // this data.
  if (draw.immediates) wgpuRenderPassEncoderSetImmediateData(pass, 0, &draw.imm, sizeof draw.imm);
  // The presence of indices selects the kind of draw; vertex_count is ignored when there are any.
  if (!draw.indices.empty()) {
    wgpuRenderPassEncoderSetIndexBuffer(pass, index_buffer, WGPUIndexFormat_Uint16, 0, index_bytes.size());
    wgpuRenderPassEncoderDrawIndexed(pass, static_cast<uint32_t>(draw.indices.size()), draw.instances, 0, 0, 0);
  } else {
    wgpuRenderPassEncoderDraw(pass, draw.vertex_count, draw.instances, 0, 0);
  }
  wgpuRenderPassEncoderEnd(pass);
  wgpuRenderPassEncoderRelease(pass);

  // Readback.
  const uint32_t row = (draw.width * 4 + 255) / 256 * 256;
  WGPUBufferDescriptor rbd{};
  rbd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
  rbd.size = uint64_t{row} * draw.height;
  WGPUBuffer readback = wgpuDeviceCreateBuffer(dev, &rbd);
  WGPUTexelCopyTextureInfo from{};
  from.texture = target_tex;
  from.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferInfo to{};
  to.buffer = readback;
  to.layout.bytesPerRow = row;
  to.layout.rowsPerImage = draw.height;
  WGPUExtent3D extent{draw.width, draw.height, 1};
  // Recorded after the pass in the same encoder, so it copies the finished picture.
  wgpuCommandEncoderCopyTextureToBuffer(enc, &from, &to, &extent);
  WGPUCommandBuffer cmd = wgpuCommandEncoderFinish(enc, nullptr);
  wgpuQueueSubmit(queue, 1, &cmd);
  WGPUBufferMapCallbackInfo mcb{};
  mcb.mode = WGPUCallbackMode_WaitAnyOnly;
  // Starts as an error, so a map that doesn't complete isn't taken for a success.
  WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
  mcb.callback = [](WGPUMapAsyncStatus s, WGPUStringView, void* u1, void*) { *static_cast<WGPUMapAsyncStatus*>(u1) = s; };
  mcb.userdata1 = &status;
  // Mapping completes only after the submitted copy has finished, so no separate wait for the
  // queue is needed.
  wait(*d, wgpuBufferMapAsync(readback, WGPUMapMode_Read, 0, rbd.size, mcb));
  std::vector<uint8_t> out;
  if (status == WGPUMapAsyncStatus_Success) {
    const auto* px = static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(readback, 0, rbd.size));
    out.resize(size_t{draw.width} * draw.height * 4);
    // Copies only the pixels of each row and skips the padding. This has to happen before the
    // unmap, which makes px invalid.
    for (uint32_t y = 0; y < draw.height; ++y) std::memcpy(&out[size_t{y} * draw.width * 4], px + size_t{y} * row, draw.width * 4);
    wgpuBufferUnmap(readback);
  }

  // The releases run after a failed readback too, because errors are looked at only afterwards.
  wgpuBufferRelease(readback);
  wgpuCommandBufferRelease(cmd);
  wgpuCommandEncoderRelease(enc);
  wgpuTextureViewRelease(target_view);
  wgpuTextureRelease(target_tex);
  for (WGPUBindGroup g : groups) wgpuBindGroupRelease(g);
  for (WGPUTextureView v : views) wgpuTextureViewRelease(v);
  for (WGPUTexture t : textures) wgpuTextureRelease(t);
  wgpuSamplerRelease(sampler);
  for (WGPUBuffer b : {vbuf, abuf, mbuf, ubuf, ibuf_imm, index_buffer}) wgpuBufferRelease(b);
  wgpuRenderPipelineRelease(pipeline);
  wgpuPipelineLayoutRelease(pipeline_layout);
  for (WGPUBindGroupLayout l : layouts) wgpuBindGroupLayoutRelease(l);
  wgpuShaderModuleRelease(module);

  const std::string errors = take_errors();
  // A device error discards the pixels even if the readback worked, so a picture from an invalid
  // pipeline isn't returned as a result.
  if (!errors.empty() || out.empty()) {
    *error = errors.empty() ? "readback failed" : errors;
    return {};
  }
  return out;
}

} // namespace gxgpu
