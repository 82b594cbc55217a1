// EFB copy conversion pipelines: the colour and depth preludes, the per-format fragment rows, the blit,
// the depth snapshots, and the render pass that converts one copy.
#include "easel/textures/tex_copy_conv.h"

#include "easel/device/gpu.h"
#include "easel/device/gpu_prof.h"
#include "easel/frame/frame_core.h"
#include "easel/log.h"
#include "easel/textures/gpu_helpers.h"
#include "easel/textures/texture_format.h"
#include "easel/textures/texture_ref.h"

#include <unordered_map>

namespace easel::gfx {

// Converts a colour or depth view into a texture by drawing a fullscreen triangle with a shader
// picked by format code. Each shader is the shared triangle code, a colour or depth prelude and
// one short fragment, joined as text. Initialization compiles them once into a shared state
// object; the encode functions then look up a pipeline, bind the source and record a pass on the
// caller's encoder. Initialization therefore has to run before any encoding, once the device, its
// feature flag and the render target format are set. Depth work exists only with core features.
std::string gx_tex_fmt_name(uint32_t value) {
  switch (value) {
  case 0: return "GX_TF_I4";
  case 1: return "GX_TF_I8";
  case 2: return "GX_TF_IA4";
  case 3: return "GX_TF_IA8";
  case 4: return "GX_TF_RGB565";
  case 5: return "GX_TF_RGB5A3";
  case 6: return "GX_TF_RGBA8";
  case 14: return "GX_TF_CMPR";
  case 17: return "GX_TF_Z8";
  case 19: return "GX_TF_Z16";
  case 22: return "GX_TF_Z24X8";
  case 32: return "GX_CTF_R4";
  case 34: return "GX_CTF_RA4";
  case 35: return "GX_CTF_RA8";
  case 38: return "GX_CTF_YUVA8";
  case 39: return "GX_CTF_A8";
  case 40: return "GX_CTF_R8";
  case 41: return "GX_CTF_G8";
  case 42: return "GX_CTF_B8";
  case 43: return "GX_CTF_RG8";
  case 44: return "GX_CTF_GB8";
  case 48: return "GX_CTF_Z4";
  case 57: return "GX_CTF_Z8M";
  case 58: return "GX_CTF_Z8L";
  case 60: return "GX_CTF_Z16L";
  case 65: return "GX_TF_R8_PC";
  case 67: return "GX_TF_RG8_PC";
  case 70: return "GX_TF_RGBA8_PC";
  case 78: return "GX_TF_BC1_PC";
  default: return fmt::format("GXTexFmt({})", value);
  }
}

} // namespace easel::gfx

namespace easel::gfx::tex_copy_conv {
namespace {

constexpr LogModule Log{"easel::gfx::tex_copy_conv"};

// sample_efb is the common entry for colour reads. filterTaps packs three weights in 64ths, for
// the row above (low byte), the row itself and the row below: 0x102010 is 16, 32 and 16, which add
// up to 64 and keep a flat colour unchanged, while 0 skips the filter. The neighbour rows are
// clamped to clampTop and clampBottom so the filter can't read beyond the copied area. intensity
// maps white to 235 and black to 16. quantize4 gives 16/15 for 1.0, which the unorm target clamps
// to 1.
constexpr const char* kColorPrelude = R"(
struct Uniforms {
    offset: vec2f,
    scale: vec2f,
    opaqueAlpha: u32,
    quantize: u32,
    lineStep: f32,
    filterTaps: u32,
    clampTop: f32,
    clampBottom: f32,
};

@group(0) @binding(0) var src_samp: sampler;
@group(0) @binding(1) var src: texture_2d<f32>;
@group(0) @binding(2) var<uniform> ubuf: Uniforms;

@vertex fn vs_main(@builtin(vertex_index) vi: u32) -> VertexOutput {
    var out: VertexOutput;
    out.pos = vec4f(positions[vi], 0.0, 1.0);
    out.uv = uvs[vi] * ubuf.scale + ubuf.offset;
    return out;
}

fn sample_efb(uv: vec2f) -> vec4f {
    var c = textureSampleLevel(src, src_samp, uv, 0.0);
    if (ubuf.filterTaps != 0u) {
        let rowStep = 1.0 / f32(textureDimensions(src).y);
        let wa = f32(ubuf.filterTaps & 0xffu);
        let wc = f32((ubuf.filterTaps >> 8u) & 0xffu);
        let wb = f32((ubuf.filterTaps >> 16u) & 0xffu);
        let above = textureSampleLevel(src, src_samp, vec2f(uv.x, max(uv.y - rowStep, ubuf.clampTop)), 0.0).rgb;
        let below = textureSampleLevel(src, src_samp, vec2f(uv.x, min(uv.y + rowStep, ubuf.clampBottom)), 0.0).rgb;
        c = vec4f(min((above * wa + c.rgb * wc + below * wb) / 64.0, vec3f(1.0)), c.a);
    }
    return vec4f(c.rgb, select(c.a, 1.0, ubuf.opaqueAlpha != 0u));
}

// The console's fixed-point BT.601 luma of the 8-bit colour: 66, 129 and 25 in 256ths, rounded, plus 16.
// (0.257, 0.504, 0.098) in float lands one above it for strong greens.
fn intensity(rgb: vec3f) -> f32 {
    let c = vec3u(round(clamp(rgb, vec3f(0.0), vec3f(1.0)) * 255.0));
    return f32(((66u * c.r + 129u * c.g + 25u * c.b + 128u) >> 8u) + 16u) / 255.0;
}

fn quantize4(v: f32) -> f32 {
    return floor(v * 16.0) / 15.0;
}

// The top n bits of the 8-bit value, widened back by bit replication as the texture unit does.
fn bits8(v: f32, n: u32) -> f32 {
    let x = (u32(round(clamp(v, 0.0, 1.0) * 255.0)) >> (8u - n)) << (8u - n);
    return f32(x | (x >> n) | (x >> (2u * n))) / 255.0;
}

fn widen8(k: f32, lev: f32, step: f32) -> f32 {
    let x = k * step;
    return x + floor(x / lev) + floor(x / (lev * lev));
}

// A ramp through the widened n-bit levels, shifted by the mean loss of keeping n of the EFB's 6 bits.
fn smooth8(v: f32, n: u32) -> f32 {
    let lev = f32(1u << n);
    let step = 256.0 / lev;
    let t = (clamp(v, 0.0, 1.0) * 255.0 - 2.0 * (64.0 / lev - 1.0)) / step;
    let k = clamp(floor(t), 0.0, lev - 1.0);
    let k1 = min(k + 1.0, lev - 1.0);
    return mix(widen8(k, lev, step), widen8(k1, lev, step), clamp(t - k, 0.0, 1.0)) / 255.0;
}

fn reduce(v: f32, n: u32) -> f32 {
    if (ubuf.quantize == 2u) {
        return smooth8(v, n);
    }
    return bits8(v, n);
}
)";

// Depth is fetched with textureLoad on whole texels, so values are never blended and no sampler is
// bound; the clamp keeps a coordinate of exactly 1.0 on the last texel. Host depth 0.0 becomes
// 0xffffff. The min is needed because 16777215.5 isn't representable in f32 and rounds to
// 16777216, one past 24 bits.
constexpr const char* kDepthPrelude = R"(
struct UVTransform {
    offset: vec2f,
    scale: vec2f,
};

@group(0) @binding(0) var src: texture_depth_2d;
@group(0) @binding(1) var<uniform> uv_xf: UVTransform;

@vertex fn vs_main(@builtin(vertex_index) vi: u32) -> VertexOutput {
    var out: VertexOutput;
    out.pos = vec4f(positions[vi], 0.0, 1.0);
    out.uv = uvs[vi] * uv_xf.scale + uv_xf.offset;
    return out;
}

// The EFB keeps depth reversed: host 1.0 is GX depth 0.
fn gx_z24(uv: vec2f) -> u32 {
    let size = vec2f(textureDimensions(src));
    let coord = vec2i(clamp(floor(uv * size), vec2f(0.0), size - vec2f(1.0)));
    let depth = textureLoad(src, coord, 0);
    return min(u32(clamp(1.0 - depth, 0.0, 1.0) * 16777215.0 + 0.5), 0x00ffffffu);
}
)";

// One row of a conversion table: the format code that becomes the pipeline's key, the complete
// fs_main text that goes after the prelude, and the label for its GPU objects.
struct ConversionShader {
  int32_t format;
  const char* fragment;
  const char* label;
};

// Adjacent string literals are joined at compile time, so the table rows stay constant data. The
// body has to return a vec4f on every path.
#define TK_FRAG(body) "\n@fragment fn fs_main(in: VertexOutput) -> @location(0) vec4f {\n" body "\n}\n"

// Single-channel results are repeated in all four components; two-channel ones put the first in
// red, green and blue and the second in alpha. With quantize at 0, RGB565 and RGB5A3 keep the
// source precision. RGB5A3 goes by the top three alpha bits: from 0xe0 up the texel is opaque with
// 5-bit colour, below that it has 4-bit colour and 3-bit alpha, so 0xdf is stored as 0xdb. The
// array size must equal the number of rows, as a spare zeroed entry would pass a null fragment to
// color_text.
const ConversionShader kColorRows[15] = {
    {0, TK_FRAG("    let q = quantize4(intensity(sample_efb(in.uv).rgb));\n    return vec4f(q, q, q, q);"),
     "TexCopyConv I4"},
    {1, TK_FRAG("    let i = intensity(sample_efb(in.uv).rgb);\n    return vec4f(i, i, i, i);"), "TexCopyConv I8"},
    {2,
     TK_FRAG("    let c = sample_efb(in.uv);\n    let q = quantize4(intensity(c.rgb));\n    return vec4f(q, q, q, "
             "quantize4(c.a));"),
     "TexCopyConv IA4"},
    {3, TK_FRAG("    let c = sample_efb(in.uv);\n    let i = intensity(c.rgb);\n    return vec4f(i, i, i, c.a);"),
     "TexCopyConv IA8"},
    {4,
     TK_FRAG("    let c = sample_efb(in.uv);\n    if (ubuf.quantize == 0u) {\n        return vec4f(c.rgb, 1.0);\n    "
             "}\n    return vec4f(reduce(c.r, 5u), reduce(c.g, 6u), reduce(c.b, 5u), 1.0);"),
     "TexCopyConv RGB565"},
    {5,
     TK_FRAG("    let c = sample_efb(in.uv);\n    if (ubuf.quantize == 0u) {\n        return c;\n    }\n    if "
             "(u32(round(clamp(c.a, 0.0, 1.0) * 255.0)) >= 0xe0u) {\n        return vec4f(reduce(c.r, 5u), "
             "reduce(c.g, 5u), reduce(c.b, 5u), 1.0);\n    }\n    return vec4f(reduce(c.r, 4u), reduce(c.g, 4u), "
             "reduce(c.b, 4u), bits8(c.a, 3u));"),
     "TexCopyConv RGB5A3"},
    {32, TK_FRAG("    let q = quantize4(sample_efb(in.uv).r);\n    return vec4f(q, q, q, q);"), "TexCopyConv R4"},
    {34,
     TK_FRAG("    let c = sample_efb(in.uv);\n    let q = quantize4(c.r);\n    return vec4f(q, q, q, quantize4(c.a));"),
     "TexCopyConv RA4"},
    {35, TK_FRAG("    let c = sample_efb(in.uv);\n    return vec4f(c.r, c.r, c.r, c.a);"), "TexCopyConv RA8"},
    {39, TK_FRAG("    let c = sample_efb(in.uv);\n    return vec4f(c.a, c.a, c.a, c.a);"), "TexCopyConv A8"},
    {40, TK_FRAG("    let c = sample_efb(in.uv);\n    return vec4f(c.r, c.r, c.r, c.r);"), "TexCopyConv R8"},
    {41, TK_FRAG("    let c = sample_efb(in.uv);\n    return vec4f(c.g, c.g, c.g, c.g);"), "TexCopyConv G8"},
    {42, TK_FRAG("    let c = sample_efb(in.uv);\n    return vec4f(c.b, c.b, c.b, c.b);"), "TexCopyConv B8"},
    {43, TK_FRAG("    let c = sample_efb(in.uv);\n    return vec4f(c.r, c.r, c.r, c.g);"), "TexCopyConv RG8"},
    {44, TK_FRAG("    let c = sample_efb(in.uv);\n    return vec4f(c.g, c.g, c.g, c.b);"), "TexCopyConv GB8"},
};

// For a 24-bit depth of 0x123456, Z8 writes 0x12 to all four components, Z16 writes 0x12 to the
// colour and 0x34 to alpha, and Z24X8 writes 0x12, 0x34, 0x56 and an opaque alpha.
const ConversionShader kDepthRows[3] = {
    {17, TK_FRAG("    let z8 = f32((gx_z24(in.uv) >> 16u) & 0xffu) / 255.0;\n    return vec4f(z8, z8, z8, z8);"),
     "TexCopyConv Z8"},
    {19,
     TK_FRAG("    let z16 = gx_z24(in.uv) >> 8u;\n    let hi = f32((z16 >> 8u) & 0xffu) / 255.0;\n    let lo = f32(z16 "
             "& 0xffu) / 255.0;\n    return vec4f(hi, hi, hi, lo);"),
     "TexCopyConv Z16"},
    // The whole depth: red, green and blue its high, middle and low bytes, as the RGBA8 layout stores them
    // after an opaque alpha.
    {22,
     TK_FRAG("    let z = gx_z24(in.uv);\n    return vec4f(f32(z >> 16u) / 255.0, f32((z >> 8u) & 0xffu) / 255.0, "
             "f32(z & 0xffu) / 255.0, 1.0);"),
     "TexCopyConv Z24X8"},
};

// Passes the colour through without a format reduction, though the row filter and the opaque alpha
// switch in sample_efb still apply.
constexpr const char* kBlitFragment = TK_FRAG("    return sample_efb(in.uv);");

// Reads the source at the target's own pixel position, so there is no scaling or offset and no
// uniform. The host's depth is kept as it is, still reversed, unlike gx_z24.
constexpr const char* kSnapshot = R"(
@group(0) @binding(0) var src: texture_depth_2d;

@vertex fn vs_main(@builtin(vertex_index) vi: u32) -> @builtin(position) vec4f {
    return vec4f(positions[vi], 0.0, 1.0);
}

@fragment fn fs_main(@builtin(position) pos: vec4f) -> @location(0) vec4f {
    let depth = textureLoad(src, vec2i(pos.xy), 0);
    return vec4f(depth, 0.0, 0.0, 1.0);
}
)";

#undef TK_FRAG

// The preludes use VertexOutput, positions and uvs without declaring them, so the triangle code
// has to be part of the module.
std::string color_text(const char* fragment) { return std::string(kFullscreenTriangleWgsl) + kColorPrelude + fragment; }

// The multisampled variant differs only in the type of its source binding. That is the first place
// the type name appears in the prelude, and 16 is the length of the name replaced. The last
// argument of textureLoad, a mip level before, then selects the sample, so sample 0 is read and
// the samples aren't averaged.
std::string depth_text(const char* fragment, bool multisampled) {
  std::string prelude = kDepthPrelude;
  if (multisampled) {
    const size_t at = prelude.find("texture_depth_2d");
    prelude.replace(at, 16, "texture_depth_multisampled_2d");
  }
  return std::string(kFullscreenTriangleWgsl) + prelude + fragment;
}

// Makes the same swap as depth_text, but searches the joined text, so the triangle code in front
// must not contain the type name.
std::string snapshot_text(bool multisampled) {
  std::string text = std::string(kFullscreenTriangleWgsl) + kSnapshot;
  if (multisampled) text.replace(text.find("texture_depth_2d"), 16, "texture_depth_multisampled_2d");
  return text;
}

// Every GPU object kept between copies. Without core features the depth pipelines and all snapshot
// members stay empty, and the encode functions treat that as nothing to do or as unsupported.
struct State {
  webgpu::BindGroupLayout color_layout;
  webgpu::BindGroupLayout depth_layout;
  webgpu::BindGroupLayout depth_ms_layout;
  webgpu::Sampler nearest;
  webgpu::Sampler linear;
  webgpu::RenderPipeline blit;
  // Single-sample pipelines for colour and depth formats alike, keyed by format code.
  std::unordered_map<uint32_t, webgpu::RenderPipeline> conversions;
  // Multisampled depth sources need their own pipelines, since both the shader's texture type and
  // the bind group layout differ.
  std::unordered_map<uint32_t, webgpu::RenderPipeline> ms_depth;
  webgpu::BindGroupLayout snapshot_layout;
  webgpu::BindGroupLayout snapshot_ms_layout;
  webgpu::RenderPipeline snapshot;
  webgpu::RenderPipeline snapshot_ms;
};
State g_state;

// Must match the bindings in kColorPrelude. The uniforms are visible to both stages because the
// vertex shader reads offset and scale while the fragment shader reads the filter and quantize
// settings.
webgpu::BindGroupLayout color_layout() {
  WGPUBindGroupLayoutEntry e[3]{};
  e[0].binding = 0;
  e[0].visibility = WGPUShaderStage_Fragment;
  e[0].sampler.type = WGPUSamplerBindingType_Filtering;
  e[1].binding = 1;
  e[1].visibility = WGPUShaderStage_Fragment;
  e[1].texture.sampleType = WGPUTextureSampleType_Float;
  e[1].texture.viewDimension = WGPUTextureViewDimension_2D;
  e[2].binding = 2;
  e[2].visibility = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;
  e[2].buffer.type = WGPUBufferBindingType_Uniform;
  return make_bind_group_layout("TexCopyConv Bind Group Layout", e, 3);
}

// Must match kDepthPrelude, with the multisampled flag agreeing with the text from depth_text.
// Only the vertex stage reads the uniforms here.
webgpu::BindGroupLayout depth_layout(bool multisampled) {
  WGPUBindGroupLayoutEntry e[2]{};
  e[0].binding = 0;
  e[0].visibility = WGPUShaderStage_Fragment;
  e[0].texture.sampleType = WGPUTextureSampleType_Depth;
  e[0].texture.viewDimension = WGPUTextureViewDimension_2D;
  e[0].texture.multisampled = multisampled;
  e[1].binding = 1;
  e[1].visibility = WGPUShaderStage_Vertex;
  e[1].buffer.type = WGPUBufferBindingType_Uniform;
  return make_bind_group_layout(
      multisampled ? "TexCopyConv Depth MS Bind Group Layout" : "TexCopyConv Depth Bind Group Layout", e, 2);
}

webgpu::BindGroupLayout snapshot_layout(bool multisampled) {
  WGPUBindGroupLayoutEntry e{};
  e.binding = 0;
  e.visibility = WGPUShaderStage_Fragment;
  e.texture.sampleType = WGPUTextureSampleType_Depth;
  e.texture.viewDimension = WGPUTextureViewDimension_2D;
  e.texture.multisampled = multisampled;
  return make_bind_group_layout(
      multisampled ? "Depth Snapshot MS Bind Group Layout" : "Depth Snapshot Bind Group Layout", &e, 1);
}

// The shader module is needed only until the pipeline has been created, so it is released on
// return.
webgpu::RenderPipeline create_conversion_pipeline(const char* label, const std::string& text,
                                                  WGPUBindGroupLayout layout, WGPUTextureFormat format) {
  const webgpu::ShaderModule module = make_wgsl_module(label, text);
  return make_fullscreen_pipeline({label, module.get(), layout, format, 1, "pipeline tex_copy_conv:532"});
}

// Conversion pipelines are all built for RGBA8Unorm targets, and a pass whose attachment has
// another format can't use them. Checking during initialization stops a mismatch at startup
// instead of at the first copy.
void check_target(uint32_t format) {
  if (host_texture_format(format) != WGPUTextureFormat_RGBA8Unorm) {
    Log.fatal("Output format mismatch for {}", GXTexFmtName{format});
  }
}

// The shaders sample level 0 explicitly, so only the edge clamp and the min and mag filter affect
// a copy.
webgpu::Sampler make_sampler(const char* label, WGPUFilterMode filter) {
  WGPUSamplerDescriptor sd{};
  sd.label = webgpu::sv(label);
  sd.addressModeU = sd.addressModeV = sd.addressModeW = WGPUAddressMode_ClampToEdge;
  sd.magFilter = sd.minFilter = filter;
  sd.mipmapFilter = WGPUMipmapFilterMode_Nearest;
  sd.lodMinClamp = 0.0f;
  sd.lodMaxClamp = 32.0f;
  sd.maxAnisotropy = 1;
  return webgpu::Sampler(wgpuDeviceCreateSampler(webgpu::g_device.get(), &sd));
}

// Decides which bind group shape a request gets, so the code of any row added to kDepthRows must
// be listed here too. The list is wider than that table: 48, 57, 58 and 60 count as depth but have
// no conversion.
bool is_depth(uint32_t format) {
  switch (format) {
  case 17:
  case 19:
  case 22:
  case 48:
  case 57:
  case 58:
  case 60: return true;
  default: return false;
  }
}

// Builds the bind group for one request and records its pass. A missing pipeline, destination or
// source drops the copy silently.
void encode_conversion(WGPUCommandEncoder encoder, const CopyRequest& r, WGPURenderPipeline pipeline) {
  if (pipeline == nullptr || !r.destination || r.source == nullptr) return;
  WGPUBindGroupEntry e[3]{};
  WGPUBindGroupDescriptor bd{};
  WGPUBuffer uniforms = shared_resources()->uniform_buffer.get();
  // The group has to be made with the same layout as the pipeline, so this choice must follow the
  // one made in encode_copy.
  if (is_depth(r.format)) {
    if (!webgpu::g_has_core_features) return;
    bd.layout = r.sample_count > 1 ? g_state.depth_ms_layout.get() : g_state.depth_layout.get();
    e[0].binding = 0;
    e[0].textureView = r.source;
    e[1].binding = 1;
    // The uniforms sit in a buffer shared with other users; the request's offset and size select
    // its own slice, which must hold the struct its prelude declares.
    e[1].buffer = uniforms;
    e[1].offset = r.uniform_offset;
    e[1].size = r.uniform_size;
    bd.entryCount = 2;
  } else {
    bd.layout = g_state.color_layout.get();
    e[0].binding = 0;
    e[0].sampler = r.linear ? g_state.linear.get() : g_state.nearest.get();
    e[1].binding = 1;
    e[1].textureView = r.source;
    e[2].binding = 2;
    e[2].buffer = uniforms;
    e[2].offset = r.uniform_offset;
    e[2].size = r.uniform_size;
    bd.entryCount = 3;
  }
  bd.entries = e;
  // The local handle can go once the pass is recorded, as the encoder keeps the group alive.
  const webgpu::BindGroup group(wgpuDeviceCreateBindGroup(webgpu::g_device.get(), &bd));
  FullscreenPass pass{"TexCopyConv Pass",
                      r.destination->render_view ? r.destination->render_view.get() : r.destination->view.get()};
  pass.pipeline = pipeline;
  pass.group = group.get();
  pass.timestamps = webgpu::gpu_prof::pass_timestamps("EFB copy convert");
  draw_fullscreen_pass(encoder, pass);
}

} // namespace

// Returns the text that initialize compiles for a format, or an empty string when no row has it.
// The multisampled flag has no effect on colour formats.
std::string shader_text(uint32_t format, bool multisampled) {
  for (const ConversionShader& row : kColorRows) {
    if (static_cast<uint32_t>(row.format) == format) return color_text(row.fragment);
  }
  for (const ConversionShader& row : kDepthRows) {
    if (static_cast<uint32_t>(row.format) == format) return depth_text(row.fragment, multisampled);
  }
  return {};
}

// Layouts come first because every pipeline is created against one of them.
void initialize() {
  g_state.color_layout = color_layout();
  g_state.depth_layout = depth_layout(false);
  g_state.depth_ms_layout = depth_layout(true);
  // The blit writes in the render target's own format, not RGBA8Unorm, which serves only as the
  // fallback while that format is undefined.
  g_state.blit = create_conversion_pipeline("TexCopyConv Blit", color_text(kBlitFragment),
                                            g_state.color_layout.get(), webgpu::g_render_target.format !=
                                                                                WGPUTextureFormat_Undefined
                                                                            ? webgpu::g_render_target.format
                                                                            : WGPUTextureFormat_RGBA8Unorm);
  for (const ConversionShader& row : kColorRows) {
    g_state.conversions[row.format] = create_conversion_pipeline(row.label, color_text(row.fragment),
                                                                 g_state.color_layout.get(), WGPUTextureFormat_RGBA8Unorm);
    check_target(row.format);
  }
  // The same test guards depth requests in encode_conversion, so the two must stay in step.
  if (webgpu::g_has_core_features) {
    for (const ConversionShader& row : kDepthRows) {
      g_state.conversions[row.format] = create_conversion_pipeline(
          row.label, depth_text(row.fragment, false), g_state.depth_layout.get(), WGPUTextureFormat_RGBA8Unorm);
      check_target(row.format);
      g_state.ms_depth[row.format] = create_conversion_pipeline(
          row.label, depth_text(row.fragment, true), g_state.depth_ms_layout.get(), WGPUTextureFormat_RGBA8Unorm);
    }
    g_state.snapshot_layout = snapshot_layout(false);
    g_state.snapshot_ms_layout = snapshot_layout(true);
    for (const bool ms : {false, true}) {
      const char* label = ms ? "Depth Snapshot MS" : "Depth Snapshot";
      const webgpu::ShaderModule module = make_wgsl_module(label, snapshot_text(ms));
      (ms ? g_state.snapshot_ms : g_state.snapshot) = make_fullscreen_pipeline(
          {label, module.get(), (ms ? g_state.snapshot_ms_layout : g_state.snapshot_layout).get(),
           WGPUTextureFormat_R32Float, 1, "pipeline tex_copy_conv:483"});
    }
  }
  g_state.nearest = make_sampler("TexCopyConv Nearest Sampler", WGPUFilterMode_Nearest);
  g_state.linear = make_sampler("TexCopyConv Linear Sampler", WGPUFilterMode_Linear);
}

// Assigning a fresh State releases every handle; has_pipeline and depth_snapshot_supported then
// return false until initialize runs again.
void shutdown() { g_state = State{}; }

// The answer holds for multisampled depth as well, since initialize fills both maps from the same
// rows.
bool has_pipeline(uint32_t format) { return g_state.conversions.contains(format); }

// The pipeline handle doubles as the flag: it is set only when initialize ran with core features.
bool depth_snapshot_supported() { return static_cast<bool>(g_state.snapshot); }

// A format without a pipeline is fatal here, except for multisampled depth, where the copy is
// skipped. Callers can ask has_pipeline first.
void encode_copy(WGPUCommandEncoder encoder, const CopyRequest& r) {
  // Only depth has multisampled pipelines. A colour request goes on to the single-sample ones
  // whatever its sample count, so its source view must already be resolved.
  if (r.sample_count >= 2 && is_depth(r.format)) {
    const auto it = g_state.ms_depth.find(r.format);
    if (it == g_state.ms_depth.end()) return;
    encode_conversion(encoder, r, it->second.get());
    return;
  }
  const auto it = g_state.conversions.find(r.format);
  if (it == g_state.conversions.end()) Log.fatal("No copy conversion pipeline for format {}", r.format);
  encode_conversion(encoder, r, it->second.get());
}

// The request's format still selects the bind group, so it has to be a colour format even though
// no conversion takes place.
void encode_blit(WGPUCommandEncoder encoder, const CopyRequest& r) { encode_conversion(encoder, r, g_state.blit.get()); }

// Copies depth into a colour target that can be sampled later. The target must be R32Float to
// match the pipeline, and pixels map one to one, so it should be the size of the source. Does
// nothing when snapshots are unsupported or a view is null.
void encode_depth_snapshot(WGPUCommandEncoder encoder, WGPUTextureView source, uint32_t sample_count,
                           WGPUTextureView target) {
  const bool ms = sample_count > 1;
  WGPURenderPipeline pipeline = ms ? g_state.snapshot_ms.get() : g_state.snapshot.get();
  if (pipeline == nullptr || source == nullptr || target == nullptr) return;
  WGPUBindGroupEntry e{};
  e.binding = 0;
  e.textureView = source;
  WGPUBindGroupDescriptor bd{};
  bd.layout = ms ? g_state.snapshot_ms_layout.get() : g_state.snapshot_layout.get();
  bd.entryCount = 1;
  bd.entries = &e;
  const webgpu::BindGroup group(wgpuDeviceCreateBindGroup(webgpu::g_device.get(), &bd));
  FullscreenPass pass{"Depth Snapshot Pass", target};
  pass.pipeline = pipeline;
  pass.group = group.get();
  pass.timestamps = webgpu::gpu_prof::pass_timestamps("Depth snapshot");
  draw_fullscreen_pass(encoder, pass);
}

} // namespace easel::gfx::tex_copy_conv
