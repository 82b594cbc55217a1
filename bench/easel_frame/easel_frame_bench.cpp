// Prints frames per second and CPU milliseconds per frame of a recorded frame of 5,000 small draws
// through a fake GX draw executor, and the staging memory the frames used.
#include "easel/device/gpu.h"
#include "easel/easel.h"
#include "easel/frame/frame_services.h"
#include "easel/frame/recording.h"
#include "easel/frame/render_worker.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using namespace easel;

// Built once by make_pipeline before the first frame; fake_gx_draw then binds it again for every
// recorded draw.
webgpu::RenderPipeline g_pipeline;

// A small triangle per draw: what a GX draw costs the frame core, without the GX shaders.
void fake_gx_draw(const void* data, WGPURenderPassEncoder pass, const gfx::RenderPass&) {
  // The record and the pass description are ignored. The shader derives its three positions from
  // the vertex index, so the draw needs no vertex buffer or bind group, and the pushed vertices
  // and uniforms cost only their recording and upload.
  wgpuRenderPassEncoderSetPipeline(pass, g_pipeline.get());
  wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
}

// Replaces just the draw executor; other services keep the base class's behaviour. The object is
// registered by address, so it must outlive the frames that use it.
class BenchServices : public gfx::FrameServices {
public:
  gfx::DrawExecutor gx_draw_executor() override { return fake_gx_draw; }
};

void make_pipeline() {
  // The triangle's legs are 0.01 clip units long, about 3.2 by 2.4 pixels on a 640x480 target,
  // which keeps fragment work small beside the cost of issuing the draws.
  const char* wgsl = R"(
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  var p = array<vec2f, 3>(vec2f(0.0, 0.0), vec2f(0.01, 0.0), vec2f(0.0, 0.01));
  return vec4f(p[i], 0.5, 1.0);
}
@fragment fn fs() -> @location(0) vec4f { return vec4f(1.0, 0.5, 0.0, 1.0); }
)";
  WGPUShaderSourceWGSL src{};
  src.chain.sType = WGPUSType_ShaderSourceWGSL;
  src.code = webgpu::sv(wgsl);
  WGPUShaderModuleDescriptor md{};
  md.nextInChain = &src.chain;
  webgpu::ShaderModule module(wgpuDeviceCreateShaderModule(webgpu::g_device.get(), &md));
  WGPUColorTargetState target{};
  // The colour format here, and the depth format and sample count below, must match the pass the
  // draws are replayed into, or WebGPU validation rejects the pipeline there.
  target.format = webgpu::g_present_config.surface.format;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState frag{};
  frag.module = module.get();
  frag.entryPoint = webgpu::sv("fs");
  frag.targetCount = 1;
  frag.targets = &target;
  WGPUDepthStencilState depth{};
  depth.format = webgpu::g_present_config.depth_format;
  // All draws land on the same spot at depth 0.5. With no depth write and a compare that passes
  // everything, later triangles are not rejected and each draw does the same work.
  depth.depthWriteEnabled = WGPUOptionalBool_False;
  depth.depthCompare = WGPUCompareFunction_Always;
  depth.stencilFront.compare = depth.stencilBack.compare = WGPUCompareFunction_Always;
  WGPURenderPipelineDescriptor pd{};
  pd.vertex.module = module.get();
  pd.vertex.entryPoint = webgpu::sv("vs");
  pd.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  pd.depthStencil = &depth;
  pd.multisample.count = webgpu::g_present_config.msaa_samples;
  pd.multisample.mask = 0xFFFFFFFF;
  pd.fragment = &frag;
  g_pipeline.reset(wgpuDeviceCreateRenderPipeline(webgpu::g_device.get(), &pd));
}

// Process CPU time adds up all threads, so a difference of two readings includes the render worker
// and a software driver's threads, and can exceed the wall time.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Events are discarded. The array has no count: an EASEL_EVENT_NONE entry ends it.
void pump() {
  for (const EaselEvent* e = easel_update(); e->kind != EASEL_EVENT_NONE; ++e) {
  }
}

} // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::printf("easel_frame_bench: no X server (DISPLAY unset); nothing measured\n");
    return 0;
  }
  // Replaces a value already in the environment, and has to come before easel_initialize for the
  // window to be opened with it.
  setenv("SDL_VIDEO_DRIVER", "x11", 1);
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a string
  // literal.
  char tmpl[] = "/tmp/easel-frame-bench-XXXXXX";
  const std::string dir = std::string(mkdtemp(tmpl)) + "/";
  EaselConfig cfg{};
  cfg.app_name = "Easel Frame Bench";
  cfg.config_path = dir.c_str();
  cfg.cache_path = dir.c_str();
  cfg.window_width = 640;
  cfg.window_height = 480;
  cfg.allow_cpu_adapter = true;
  cfg.log_level = EASEL_LOG_WARNING;
  easel_initialize(0, nullptr, &cfg);
  make_pipeline();
  BenchServices services;
  gfx::set_services(&services);
  constexpr int kDraws = 5000, kFrames = 30;
  uint32_t peak[gfx::kRegionCount] = {};
  auto frame = [&] {
    pump();
    if (!easel_begin_frame()) return;
    for (int i = 0; i < kDraws; ++i) {
      // Only the first float differs between draws. At 32 bytes each, 5,000 draws push 160,000
      // bytes of vertices per frame.
      const float vertex[8] = {static_cast<float>(i)};
      gfx::push_verts(vertex, sizeof vertex, 4);
      const uint8_t uniforms[256] = {};
      gfx::push_uniform(uniforms, sizeof uniforms);
      uint8_t record[gfx::kGxDrawRecordSize] = {};
      gfx::push_gx_draw(*reinterpret_cast<const gx::DrawRecord*>(record));
    }
    // Sizes are read while the packet is still current, before easel_end_frame closes the frame.
    // The peaks also take in the warm-up frames.
    for (uint32_t r = 0; r < gfx::kRegionCount; ++r) {
      peak[r] = std::max(peak[r], gfx::current_packet()->regions[r].size());
    }
    easel_end_frame();
  };
  for (int i = 0; i < 3; ++i) frame(); // warm-up
  gfx::render_worker::wait_idle();
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_ms();
  for (int i = 0; i < kFrames; ++i) frame();
  // Waiting inside the timed span charges the worker's remaining work to these frames; the wait
  // before the span keeps warm-up work out of it.
  gfx::render_worker::wait_idle();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_ms() - c0;
  std::printf("backend: %u, %d draws per frame, %d frames (software Vulkan driver)\n", easel_get_backend(), kDraws,
              kFrames);
  std::printf("frames per second: %.1f\n", kFrames / wall);
  std::printf("CPU per frame (all threads): %.2f ms\n", cpu / kFrames);
  const gfx::StagingLayout& layout = gfx::staging_layout();
  std::printf("staging: %d buffers of %.1f MiB (%.1f MiB mapped)\n", 5, layout.total / 1048576.0,
              5 * layout.total / 1048576.0);
  std::printf("peak bytes per frame: vertices %u, uniforms %u, indices %u, storage %u, uploads %u\n", peak[0],
              peak[1], peak[2], peak[3], peak[4]);
  // Drops the pointer to the local services object before shutdown and before the object goes out
  // of scope.
  gfx::set_services(nullptr);
  easel_shutdown();
  return 0;
}
