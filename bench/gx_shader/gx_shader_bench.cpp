// Prints the time to generate one GX WGSL module (µs) and the time Dawn takes to compile it (ms: the shader
// module with its compilation messages, and for a subset the render pipeline, where the backend compiles),
// over a seeded corpus of valid pipeline configurations.
//   gx_shader_bench [count] [seed] [pipelines]
#include "config_corpus.h"
#include "gx_gpu.h"

#include "easel/gx/shader/shader_gen.h"

#include <webgpu/webgpu.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Fractional microseconds on the steady clock, so a change of the system time can't distort a
// sample.
double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// Samples arrive in microseconds and scale converts them for print, so 1e-3 gives ms. The vector
// is a copy, which leaves the caller's order alone when it is sorted, and an empty one prints no
// row. Percentiles are plain indices into the sorted samples: 3000 of them give index 1500 for the
// median and 2970 for p99, while with 100 or fewer the p99 is the same sample as the max.
void report(const char* what, const char* unit, double scale, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  std::printf("%-34s n=%-6zu mean %9.3f  median %9.3f  p99 %9.3f  max %9.3f %s\n", what, v.size(), sum / v.size() * scale,
              v[v.size() / 2] * scale, v[std::min(v.size() - 1, v.size() * 99 / 100)] * scale, v.back() * scale, unit);
}

// A render pipeline with a layout derived from the module, into one RGBA8 target and a depth target; the
// elapsed µs.
double pipeline_us(WGPUDevice dev, const std::string& wgsl) {
  WGPUShaderSourceWGSL src{};
  src.chain.sType = WGPUSType_ShaderSourceWGSL;
  src.code = {wgsl.data(), wgsl.size()};
  WGPUShaderModuleDescriptor md{};
  md.nextInChain = &src.chain;
  // The clock starts before the module is created, so the figure covers a second module creation
  // for this text as well as the pipeline.
  const Clock::time_point t = Clock::now();
  WGPUShaderModule module = wgpuDeviceCreateShaderModule(dev, &md);
  WGPUColorTargetState target{};
  target.format = WGPUTextureFormat_RGBA8Unorm;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState frag{};
  frag.module = module;
  frag.entryPoint = {"fs_main", WGPU_STRLEN};
  frag.targetCount = 1;
  frag.targets = &target;
  WGPURenderPipelineDescriptor pd{};
  pd.vertex.module = module;
  pd.vertex.entryPoint = {"vs_main", WGPU_STRLEN};
  pd.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  // The descriptor starts zeroed, and neither zero would do here: WebGPU accepts a sample count of
  // 1 or 4, and a mask of 0 would discard every sample.
  pd.multisample.count = 1;
  pd.multisample.mask = 0xFFFFFFFF;
  pd.fragment = &frag;
  // Z-texture configurations write the depth.
  WGPUDepthStencilState depth{};
  depth.format = WGPUTextureFormat_Depth32Float;
  depth.depthWriteEnabled = WGPUOptionalBool_True;
  depth.depthCompare = WGPUCompareFunction_Always;
  // Depth32Float has no stencil aspect, so both faces get the neutral state: always pass, keep
  // everything.
  depth.stencilFront.compare = depth.stencilBack.compare = WGPUCompareFunction_Always;
  depth.stencilFront.failOp = depth.stencilBack.failOp = WGPUStencilOperation_Keep;
  depth.stencilFront.depthFailOp = depth.stencilBack.depthFailOp = WGPUStencilOperation_Keep;
  depth.stencilFront.passOp = depth.stencilBack.passOp = WGPUStencilOperation_Keep;
  pd.depthStencil = &depth;
  WGPURenderPipeline pipeline = wgpuDeviceCreateRenderPipeline(dev, &pd);
  // Read before the releases, so teardown isn't counted. A creation that fails validation still
  // returns a time; main learns of the failure from the messages it collects afterwards.
  const double us = us_since(t);
  wgpuRenderPipelineRelease(pipeline);
  wgpuShaderModuleRelease(module);
  return us;
}

} // namespace

// Draws the corpus, then for each configuration times generation, module compile and, for the
// first few, the pipeline. Without a device only generation is timed.
int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 3000;
  const uint32_t seed = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1234;
  const int pipelines = argc > 3 ? std::atoi(argv[3]) : 100;

  gxgpu::Device* device = gxgpu::device();
  easel::gfx::GxShaderOptions opts;
  // The options are read only once a device exists; otherwise the generator runs with the defaults
  // of GxShaderOptions.
  if (device != nullptr) opts = easel::gfx::current_gx_shader_options();
  else std::printf("no WebGPU device: generation only\n");

  std::mt19937 rng(seed);
  std::vector<easel::gx::PipelineConfig> configs(count);
  // The whole corpus is drawn before the loop, which keeps the random generator's work out of the
  // timings.
  for (auto& c : configs) c = gxcorpus::random_valid_config(rng);

  std::vector<double> generate, module, pipeline;
  size_t bytes = 0;
  int errors = 0, pipeline_errors = 0;
  for (int i = 0; i < count; i++) {
    const Clock::time_point t = Clock::now();
    const std::string text = easel::gfx::build_wgsl_source(configs[i].shader, 0, -1, opts);
    generate.push_back(us_since(t));
    bytes += text.size();
    // Leaves the module and pipeline samples empty, so report skips their rows.
    if (device == nullptr) continue;
    bool error = false;
    const Clock::time_point m = Clock::now();
    const std::string messages = gxgpu::compile_messages(text, &error);
    module.push_back(us_since(m));
    // Every failure is counted but only the first is printed: the increment runs whenever error is
    // set, and the comparison sees the count before it.
    if (error && errors++ == 0) std::printf("configuration %d:\n%s\n", i, messages.c_str());
    if (i < pipelines) {
      pipeline.push_back(pipeline_us(device->device, text));
      // Errors of the pipeline (a layout derived from the module) are the pipeline's, not the next module's.
      bool pipeline_error = false;
      const std::string more = gxgpu::compile_messages("", &pipeline_error);
      if (pipeline_error && pipeline_errors++ == 0) std::printf("pipeline of configuration %d:\n%s\n", i, more.c_str());
    }
  }
  std::printf("GX shader generator, %d configurations (seed %u), %s form of the Immediate block\n", count, seed,
              opts.immediates ? "immediate" : "uniform-binding");
  report("WGSL generation", "us", 1.0, generate);
  // Integer division drops the fraction, and a count of 0 prints 0 instead of dividing by zero.
  std::printf("%-34s %zu bytes\n", "mean WGSL size", count ? bytes / count : 0);
  report("Dawn shader module (WGSL compile)", "ms", 1e-3, module);
  report("Dawn render pipeline (backend)", "ms", 1e-3, pipeline);
  if (errors) std::printf("%d modules failed to compile\n", errors);
  if (pipeline_errors) std::printf("%d pipelines failed\n", pipeline_errors);
  // Only module errors make the exit code 1; failed pipelines are just reported above.
  return errors ? 1 : 0;
}
