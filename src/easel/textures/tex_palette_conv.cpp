// The three palette-conversion pipelines, their sampler, and the pass that converts one texture.
#include "easel/textures/tex_palette_conv.h"

#include "easel/device/gpu.h"
#include "easel/log.h"
#include "easel/textures/gpu_helpers.h"
#include "easel/textures/texture_ref.h"

#include <string>
#include <string_view>

namespace easel::gfx::tex_palette_conv {
namespace {

// Turns a texture of palette indices into RGBA8 colours with one full-screen draw: the fragment
// stage reads the index of a source texel and loads the palette texel at that column in row 0.
// initialize builds a pipeline and a bind group layout per variant plus one shared sampler, all
// held in g_state. encode then picks the pair by the conversion's mode, binds source and palette,
// and records the pass into the destination. Before initialize and after shutdown the pipeline
// handles are null, so encode draws nothing.
constexpr LogModule Log{"easel::gfx::tex_palette_conv"};

// The shared WGSL in front has to declare VertexOutput, positions and uvs, which vs_main uses.
// Vertices come from the vertex index alone, so the pipelines need no vertex buffers.
const std::string kPrelude = std::string(kFullscreenTriangleWgsl) + R"(
@vertex fn vs_main(@builtin(vertex_index) vi: u32) -> VertexOutput {
    var out: VertexOutput;
    out.pos = vec4f(positions[vi], 0.0, 1.0);
    out.uv = uvs[vi];
    return out;
}

)";

// textureLoad fetches single texels, so neighbouring indices are never blended into an unrelated
// one. With a source 64 texels wide, u = 10.5 / 64 scales to 10.5 and floors to column 10.
constexpr const char* kDirectFragment = R"(
@group(0) @binding(0) var src_samp: sampler;
@group(0) @binding(1) var src: texture_2d<i32>;
@group(0) @binding(2) var tlut: texture_2d<f32>;

@fragment fn fs_main(in: VertexOutput) -> @location(0) vec4f {
    let texSize = vec2f(textureDimensions(src));
    let coord = vec2i(floor(in.uv * texSize));
    let idx = textureLoad(src, coord, 0).r;
    return textureLoad(tlut, vec2i(idx, 0), 0);
}
)";

// Indices held as normalised floats (r = index / max_index) are rounded: r x 255 of an 8-bit value can
// fall just short of it.
std::string float_fragment(int max_index) {
  std::string text = R"(
@group(0) @binding(0) var src_samp: sampler;
@group(0) @binding(1) var src: texture_2d<f32>;
@group(0) @binding(2) var tlut: texture_2d<f32>;

@fragment fn fs_main(in: VertexOutput) -> @location(0) vec4f {
    let texSize = vec2f(textureDimensions(src));
    let coord = vec2i(floor(in.uv * texSize));
    let r = textureLoad(src, coord, 0).r;
    return textureLoad(tlut, vec2i(i32(round(r * MAX_INDEX)), 0), 0);
}
)";
  const std::string_view placeholder = "MAX_INDEX";
  // The search has to hit, because replace throws when given npos. For max_index 15 the shader
  // computes round(r * 15.0), so r = 7/15 selects palette entry 7.
  text.replace(text.find(placeholder), placeholder.size(), std::to_string(max_index) + ".0");
  return text;
}

// Indexed by Variant, like the arrays in State and the texts in shader_text, so the order has to
// agree in all of them.
constexpr const char* kLabels[3] = {"TexPaletteConv Direct", "TexPaletteConv FromFloat8", "TexPaletteConv FromFloat4"};

struct State {
  webgpu::RenderPipeline pipelines[3];
  webgpu::BindGroupLayout layouts[3];
  webgpu::Sampler sampler;
};
State g_state;

void build(Variant v) {
  WGPUDevice device = webgpu::g_device.get();
  // Held in a local because the descriptor only points at the characters, which have to live until
  // the module is created.
  const std::string text = shader_text(v);
  WGPUShaderSourceWGSL wgsl{};
  wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
  wgsl.code = {text.data(), text.size()};
  WGPUShaderModuleDescriptor md{};
  md.nextInChain = &wgsl.chain;
  md.label = webgpu::sv(kLabels[v]);
  const webgpu::ShaderModule module(wgpuDeviceCreateShaderModule(device, &md));

  WGPUBindGroupLayoutEntry entries[3]{};
  entries[0].binding = 0;
  entries[0].visibility = WGPUShaderStage_Fragment;
  entries[0].sampler.type = WGPUSamplerBindingType_NonFiltering;
  entries[1].binding = 1;
  entries[1].visibility = WGPUShaderStage_Fragment;
  // Has to agree with the shader's declaration: texture_2d<i32> needs Sint, texture_2d<f32> a
  // float type. Unfilterable is enough because the indices are loaded, not filtered.
  entries[1].texture.sampleType = v == Direct ? WGPUTextureSampleType_Sint : WGPUTextureSampleType_UnfilterableFloat;
  entries[1].texture.viewDimension = WGPUTextureViewDimension_2D;
  entries[2].binding = 2;
  entries[2].visibility = WGPUShaderStage_Fragment;
  entries[2].texture.sampleType = WGPUTextureSampleType_Float;
  entries[2].texture.viewDimension = WGPUTextureViewDimension_2D;
  const std::string layout_label = fmt::format("{} Bind Group Layout", kLabels[v]);
  WGPUBindGroupLayoutDescriptor bd{};
  bd.label = {layout_label.data(), layout_label.size()};
  bd.entryCount = 3;
  bd.entries = entries;
  webgpu::BindGroupLayout layout(wgpuDeviceCreateBindGroupLayout(device, &bd));
  WGPUBindGroupLayout layouts[1] = {layout.get()};
  WGPUPipelineLayoutDescriptor pld{};
  pld.bindGroupLayoutCount = 1;
  pld.bindGroupLayouts = layouts;
  const webgpu::PipelineLayout pipeline_layout(wgpuDeviceCreatePipelineLayout(device, &pld));

  WGPUColorTargetState target{};
  // Fixed in the pipeline, so the destination's render view has to be RGBA8Unorm too.
  target.format = WGPUTextureFormat_RGBA8Unorm;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState fs{};
  fs.module = module.get();
  fs.entryPoint = webgpu::sv("fs_main");
  fs.targetCount = 1;
  fs.targets = &target;
  WGPURenderPipelineDescriptor pd{};
  pd.label = webgpu::sv(kLabels[v]);
  pd.layout = pipeline_layout.get();
  pd.vertex.module = module.get();
  pd.vertex.entryPoint = webgpu::sv("vs_main");
  pd.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  pd.primitive.cullMode = WGPUCullMode_None;
  pd.primitive.frontFace = WGPUFrontFace_CCW;
  pd.multisample.count = 1;
  pd.multisample.mask = 0xFFFFFFFF;
  pd.fragment = &fs;
  webgpu::CreateTimer timer("pipeline tex_palette_conv");
  g_state.pipelines[v].reset(wgpuDeviceCreateRenderPipeline(device, &pd));
  timer.finish();
  // Kept because encode creates its bind groups from this layout; the module and pipeline layout
  // handles can go once the pipeline exists.
  g_state.layouts[v] = std::move(layout);
}

} // namespace

const char* shader_text(Variant variant) {
  // Built once, on the first call, so the returned pointers stay valid until the program exits.
  static const std::string texts[3] = {std::string(kPrelude) + kDirectFragment, kPrelude + float_fragment(255),
                                       kPrelude + float_fragment(15)};
  if (variant > FromFloat4) Log.fatal("invalid palette conv variant {}", static_cast<uint32_t>(variant));
  return texts[variant].c_str();
}

void initialize() {
  for (Variant v : {Direct, FromFloat8, FromFloat4}) build(v);
  WGPUSamplerDescriptor sd{};
  sd.label = webgpu::sv("TexPaletteConv Sampler");
  sd.addressModeU = sd.addressModeV = sd.addressModeW = WGPUAddressMode_ClampToEdge;
  // A linear filter here would make this a filtering sampler, which the NonFiltering layout entry
  // does not accept.
  sd.magFilter = sd.minFilter = WGPUFilterMode_Nearest;
  sd.mipmapFilter = WGPUMipmapFilterMode_Nearest;
  sd.lodMinClamp = 0.0f;
  sd.lodMaxClamp = 32.0f;
  sd.maxAnisotropy = 1;
  g_state.sampler.reset(wgpuDeviceCreateSampler(webgpu::g_device.get(), &sd));
}

void shutdown() { g_state = State{}; }

void encode(WGPUCommandEncoder encoder, const PaletteConversion& conversion) {
  const uint32_t v = conversion.mode;
  if (v > FromFloat4) Log.fatal("invalid palette conv variant {}", v);
  // A conversion with a missing part is skipped without a message, and the destination keeps its
  // contents.
  if (!g_state.pipelines[v] || !conversion.source || !conversion.destination || !conversion.palette) return;
  WGPUBindGroupEntry entries[3]{};
  entries[0].binding = 0;
  entries[0].sampler = g_state.sampler.get();
  entries[1].binding = 1;
  entries[1].textureView = conversion.source->view.get();
  entries[2].binding = 2;
  entries[2].textureView = conversion.palette->view.get();
  WGPUBindGroupDescriptor bd{};
  bd.layout = g_state.layouts[v].get();
  bd.entryCount = 3;
  bd.entries = entries;
  // Has to live until the pass is recorded, since pass.group is a plain handle; after that the
  // encoder holds its own reference.
  const webgpu::BindGroup group(wgpuDeviceCreateBindGroup(webgpu::g_device.get(), &bd));
  FullscreenPass pass{"TexPaletteConv Pass", conversion.destination->render_view.get()};
  pass.pipeline = g_state.pipelines[v].get();
  pass.group = group.get();
  draw_fullscreen_pass(encoder, pass);
}

} // namespace easel::gfx::tex_palette_conv
