// EFB clears drawn as one full-screen triangle whose colour is the blend constant and whose depth is the
// viewport's depth range, so one pipeline per flag combination and layout serves every clear value.
#include "easel/textures/clear.h"

#include "easel/device/gpu.h"
#include "easel/gx/gpu/draw_execute.h"
#include "easel/gx/gpu/gx_pipelines.h"
#include "easel/textures/gpu_helpers.h"

#include <fmt/format.h>
#include <algorithm>

namespace easel::gfx::clear {
namespace {

// Generates the shader and pipeline for a clear and records the draw that uses them.
// create_clear_pipeline joins shader_text, write_mask and pipeline_label for one configuration and
// target layout; draw later binds the finished pipeline and supplies the clear values as pass
// state. The shader's outputs and the write masks follow the same flags and target kinds, so a
// change to one needs the matching change to the other. The triangle's long edge runs from (-1,
// -3) to (3, 1) through the corner (1, -1), so the whole clip square is covered without a second
// triangle.
constexpr const char* kVertex = R"(struct VertexOutput {
    @builtin(position) pos: vec4<f32>,
};
var<private> pos: array<vec2<f32>, 3> = array<vec2<f32>, 3>(
    vec2(-1.0, 1.0),
    vec2(-1.0, -3.0),
    vec2(3.0, 1.0),
);
@vertex
fn vs_main(@builtin(vertex_index) vtxIdx: u32) -> VertexOutput {
    var out: VertexOutput;
    out.pos = vec4<f32>(pos[vtxIdx], 0.0, 1.0);
    return out;
}
)";

} // namespace

std::string shader_text(const PipelineConfig& config, const RenderTargetLayout& layout) {
  std::string fields, body;
  // Colour and alpha share one output at location 0; write_mask then picks the channels. The value
  // 1.0 is a neutral factor for the blend constant.
  if (config.color || config.alpha) {
    fields += fmt::format("    @location({}) color: vec4f,\n", 0);
    body += "    out.color = vec4f(1.0);\n";
  }
  if (config.depth) {
    // Targets of kind 1 are the normal targets and are reset to zero together with depth. The
    // location is the target's own index, so target 2 becomes "@location(2) normal2".
    for (uint32_t i = 0; i < layout.color_count && i < 8; ++i) {
      if (layout.color[i].kind != 1) continue;
      fields += fmt::format("    @location({0}) normal{0}: vec4f,\n", i);
      body += fmt::format("    out.normal{} = vec4f(0.0);\n", i);
    }
  }
  std::string text = kVertex;
  // WGSL does not allow a struct without members, so a configuration with no outputs, such as
  // depth alone without normal targets, gets an entry point that returns nothing.
  if (fields.empty()) {
    text += "\n@fragment\nfn fs_main() {\n}\n";
  } else {
    text += fmt::format("\nstruct FragmentOutput {{\n{0}}};\n@fragment\nfn fs_main() -> FragmentOutput {{\n    var out: "
                        "FragmentOutput;\n{1}    return out;\n}}\n",
                        fields, body);
  }
  return text;
}

std::string pipeline_label(const PipelineConfig& c) {
  return fmt::format("EFB Clear Pipeline (color {}, alpha {}, depth {})", c.color != 0, c.alpha != 0, c.depth != 0);
}

// Target 0 obeys the colour and alpha flags, while the others are written only by a depth clear
// and only if they hold normals. WebGPU requires an empty mask on a target the fragment shader
// does not write, so these cases must match the outputs of shader_text.
WGPUColorWriteMask write_mask(const PipelineConfig& c, const RenderTargetLayout& layout, uint32_t index) {
  if (index == 0) {
    if (c.color && c.alpha) return WGPUColorWriteMask_All;
    if (c.color) return WGPUColorWriteMask_Red | WGPUColorWriteMask_Green | WGPUColorWriteMask_Blue;
    if (c.alpha) return WGPUColorWriteMask_Alpha;
    return WGPUColorWriteMask_None;
  }
  return c.depth && layout.color[index].kind == 1 ? WGPUColorWriteMask_All : WGPUColorWriteMask_None;
}

webgpu::RenderPipeline create_clear_pipeline(const PipelineConfig& config, const RenderTargetLayout& layout) {
  WGPUDevice device = webgpu::g_device.get();
  const webgpu::ShaderModule module = make_wgsl_module("EFB Clear Module", shader_text(config, layout));
  // The descriptor stays empty because the shader binds no resources.
  WGPUPipelineLayoutDescriptor pld{};
  const webgpu::PipelineLayout pipeline_layout(wgpuDeviceCreatePipelineLayout(device, &pld));
  WGPUBlendState blend{};
  // The result is source * constant + destination * 0. As the shader outputs 1.0, the target
  // receives exactly the blend constant.
  blend.color = {WGPUBlendOperation_Add, WGPUBlendFactor_Constant, WGPUBlendFactor_Zero};
  blend.alpha = {WGPUBlendOperation_Add, WGPUBlendFactor_Constant, WGPUBlendFactor_Zero};
  WGPUColorTargetState targets[8]{};
  const uint32_t count = std::min<uint32_t>(layout.color_count, 8);
  for (uint32_t i = 0; i < count; ++i) {
    targets[i].format = layout.color[i].format;
    targets[i].writeMask = write_mask(config, layout, i);
  }
  // Only target 0 takes its value from the blend constant; normal targets store the shader's zero
  // unblended.
  if (count > 0) targets[0].blend = &blend;
  WGPUFragmentState fs{};
  fs.module = module.get();
  fs.entryPoint = webgpu::sv("fs_main");
  fs.targetCount = count;
  fs.targets = targets;
  WGPUDepthStencilState ds{};
  ds.format = layout.depth_format;
  ds.depthWriteEnabled = config.depth ? WGPUOptionalBool_True : WGPUOptionalBool_False;
  // The clear must replace whatever depth is there, nearer or farther, so the comparison never
  // rejects a fragment. Whether depth changes at all is left to depthWriteEnabled.
  ds.depthCompare = WGPUCompareFunction_Always;
  ds.stencilFront = {WGPUCompareFunction_Always, WGPUStencilOperation_Keep, WGPUStencilOperation_Keep,
                     WGPUStencilOperation_Keep};
  ds.stencilBack = ds.stencilFront;
  ds.stencilReadMask = 0xFFFFFFFF;
  ds.stencilWriteMask = 0xFFFFFFFF;
  const std::string label = pipeline_label(config);
  WGPURenderPipelineDescriptor pd{};
  pd.label = {label.data(), label.size()};
  pd.layout = pipeline_layout.get();
  pd.vertex.module = module.get();
  pd.vertex.entryPoint = webgpu::sv("vs_main");
  pd.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  pd.primitive.cullMode = WGPUCullMode_None;
  pd.primitive.frontFace = WGPUFrontFace_CCW;
  // A layout without a depth format must pass no depth state at all.
  pd.depthStencil = layout.depth_format != WGPUTextureFormat_Undefined ? &ds : nullptr;
  // A sample count of 0 in the layout is treated as 1, the lowest WebGPU accepts.
  pd.multisample.count = std::max<uint32_t>(1, layout.sample_count);
  pd.multisample.mask = 0xFFFFFFFF;
  pd.fragment = &fs;
  webgpu::CreateTimer timer("pipeline clear:138");
  webgpu::RenderPipeline pipeline(wgpuDeviceCreateRenderPipeline(device, &pd));
  timer.finish();
  return pipeline;
}

void draw(const DrawCommand& c, WGPURenderPassEncoder pass, uint32_t width, uint32_t height) {
  if (!set_prepass_pipeline(c.pipeline, pass)) return;
  const WGPUColor color{c.color[0], c.color[1], c.color[2], c.color[3]};
  wgpuRenderPassEncoderSetBlendConstant(pass, &color);
  // With both ends of the depth range equal, each fragment gets c.depth whatever its z: for 0.25
  // that is 0.25 + 0 * (0.25 - 0.25).
  wgpuRenderPassEncoderSetViewport(pass, 0, 0, static_cast<float>(width), static_cast<float>(height), c.depth, c.depth);
  // The viewport spans the whole target and the scissor alone confines the clear to the requested
  // rectangle.
  wgpuRenderPassEncoderSetScissorRect(pass, c.x, c.y, c.width, c.height);
  wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
}

} // namespace easel::gfx::clear
