// Prints the CPU nanoseconds per EFB copy into guest memory (issue and execution bookkeeping), the frames
// from a read-back copy to its bytes in guest memory, and the wall milliseconds per 6-bit blend resolve and
// per copy conversion of a 1280x960 target on the software Vulkan driver.
#include "bench_window.h"

#include "easel/device/gpu.h"
#include "easel/easel.h"
#include "easel/frame/frame_core.h"
#include "easel/frame/recording.h"
#include "easel/frame/render_worker.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/host_ranges.h"
#include "easel/textures/efb_blend6.h"
#include "easel/textures/efb_ram.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/tex_copy_conv.h"
#include "easel/textures/texture_ref.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using namespace easel;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Issue plus execution of `n` copies of w x h texels to distinct places, in ns per copy.
double copy_cpu_ns(std::vector<uint8_t>& memory, uint32_t w, uint32_t h, uint32_t format, int n) {
  // Clears the copy bookkeeping so that one size's run does not affect the next; the second reset,
  // after the time is taken, leaves nothing behind for the readback test.
  gfx::efb_ram::detail::reset();
  auto texture = gfx::new_dynamic_texture_2d(w, h, format, "bench copy");
  const uint32_t size = gfx::efb_ram::detail::copy_byte_size(format, w, h);
  // The buffer must hold at least one copy, or the modulo below divides by zero. A 640x480 RGB565
  // copy of 614,400 bytes fits 13 times in 8 MiB, so destinations repeat after 13 copies.
  const size_t slots = memory.size() / size;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const void* dest = memory.data() + (static_cast<size_t>(i) % slots) * size;
    // Each copy is issued and then executed at once with the same destination, size and format, so
    // both halves of the bookkeeping fall in the timed loop. All copies share one texture, which
    // keeps texture creation out of the figure.
    gfx::efb_ram::on_copy_issued(dest, w, h, format);
    (void)gfx::efb_ram::on_copy(dest, format, w, h, texture);
  }
  // Milliseconds times 1e6 gives nanoseconds: 20 ms over 20,000 copies is 1,000 ns per copy.
  const double ns = ms_since(t0) * 1e6 / n;
  gfx::efb_ram::detail::reset();
  return ns;
}

// Frames drawn after the copy's frame until its readback is in guest memory (checked after each frame end).
int readback_latency(std::vector<uint8_t>& memory, double& ms) {
  // The range of 65,536 bytes covers the whole 64x64 I8 copy, which takes 4,096 bytes.
  gfx::efb_ram::add_readback_range(memory.data(), 0x10000);
  const auto t0 = Clock::now();
  int frames = 0;
  // The copy is made in frame 0, so a readback that has landed by the end of that same frame
  // returns 0 and one frame later returns 1. A result of 60 means that none arrived before the
  // loop gave up.
  for (; frames < 60; ++frames) {
    bench::pump_events();
    if (!easel_begin_frame()) continue;
    if (frames == 0) {
      GXInit(nullptr, 0);
      GXSetTexCopySrc(0, 0, 64, 64);
      GXSetTexCopyDst(64, 64, GX_TF_I8, 0);
      GXCopyTex(memory.data(), 0);
    }
    easel_end_frame();
    if (gfx::efb_ram::apply_late_readbacks() > 0) break;
  }
  ms = ms_since(t0);
  return frames;
}

// Encodes and submits straight to the global device and queue, outside the frame core, so that a
// single GPU operation can be timed from encoding to completion.
struct Gpu {
  webgpu::CommandEncoder encoder() {
    WGPUCommandEncoderDescriptor ed{};
    return webgpu::CommandEncoder(wgpuDeviceCreateCommandEncoder(webgpu::g_device.get(), &ed));
  }
  // Submits and waits for the queue to finish.
  void finish(webgpu::CommandEncoder& enc) {
    WGPUCommandBufferDescriptor cd{};
    webgpu::CommandBuffer cmd(wgpuCommandEncoderFinish(enc.get(), &cd));
    WGPUCommandBuffer c = cmd.get();
    wgpuQueueSubmit(webgpu::g_queue.get(), 1, &c);
    WGPUQueueWorkDoneCallbackInfo cb{};
    // In this mode the callback runs only inside wgpuInstanceWaitAny. It can be empty because the
    // wait itself is the signal, and the maximum timeout makes it block until the queue's work is
    // done.
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = [](WGPUQueueWorkDoneStatus, WGPUStringView, void*, void*) noexcept {};
    WGPUFutureWaitInfo wait{wgpuQueueOnSubmittedWorkDone(webgpu::g_queue.get(), cb), 0};
    wgpuInstanceWaitAny(webgpu::g_instance.get(), 1, &wait, UINT64_MAX);
  }
};

} // namespace

int main() {
  if (!bench::have_display("efb_copies_bench", "nothing measured")) return 0;
  const bench::TempFolder folder("efb-copies-bench");
  bench::open_window({.app_name = "EFB Copies Bench", .folder = folder.path(), .width = 1280, .height = 960});
  std::vector<uint8_t> memory(8 << 20, 0);
  // The copies write to this buffer as guest memory, so it is registered before the first one and
  // must not be resized while registered.
  gx::register_host_range(memory.data(), memory.size());

  const double small = copy_cpu_ns(memory, 64, 64, GX_TF_I8, 20000);
  const double large = copy_cpu_ns(memory, 640, 480, GX_TF_RGB565, 2000);
  std::printf("CPU per copy into guest memory (issue + execution, hashes included): 64x64 I8 %.0f ns, 640x480 "
              "RGB565 %.0f ns\n",
              small, large);
  double latency_ms = 0;
  const int frames = readback_latency(memory, latency_ms);
  std::printf("readback latency: %d frame end(s) after the copy's frame (%.1f ms wall)\n", frames, latency_ms);

  // Lets the worker finish the readback frames first, so their work does not run into the direct
  // submissions timed below.
  gfx::render_worker::wait_idle();
  const uint32_t W = 1280, H = 960;
  auto target = gfx::new_render_texture(W, H, GX_TF_RGBA8, "bench EFB");
  Gpu gpu;
  constexpr int kRuns = 10;
  {
    gfx::RenderPass pass;
    pass.color_count = 1;
    pass.color[0].format = target->format;
    pass.color[0].size = {W, H, 1};
    pass.color[0].view = target->render_view;
    pass.sample_count = 1;
    gfx::detail::FramePacket packet;
    for (const uint32_t flags : {1u, 2u}) {
      // The first resolve with each flag runs untimed and is waited for, which keeps one-time
      // setup and leftover GPU work out of the measurement.
      auto warm = gpu.encoder();
      gfx::efb_blend6::encode_resolve(warm.get(), packet, pass, flags);
      gpu.finish(warm);
      const auto t0 = Clock::now();
      auto enc = gpu.encoder();
      // Ten resolves share one encoder, one submission and one wait, so that fixed cost is spread
      // over the runs when the time is divided.
      for (int i = 0; i < kRuns; ++i) gfx::efb_blend6::encode_resolve(enc.get(), packet, pass, flags);
      gpu.finish(enc);
      std::printf("6-bit blend resolve at %ux%u (%s): %.2f ms wall each\n", W, H, flags == 2 ? "dithered" : "plain",
                  ms_since(t0) / kRuns);
    }
  }
  {
    gfx::CopyUniforms u{};
    u.rect[2] = u.rect[3] = 1.0f;
    u.mode = 1;
    // One row of the 960-row source in normalised coordinates, about 0.00104.
    u.texel_height = 1.0f / H;
    u.top_clamp = -1.0f;
    u.bottom_clamp = 2.0f;
    // A single write at offset 0 serves every format below, since each request names the same
    // offset and size. Queue order puts it ahead of the later submissions.
    wgpuQueueWriteBuffer(webgpu::g_queue.get(), gfx::shared_resources()->uniform_buffer.get(), 0, &u, sizeof u);
    for (const uint32_t format : {GX_TF_I8, GX_TF_RGB565, GX_TF_RGB5A3, GX_TF_Z16}) {
      gfx::tex_copy_conv::CopyRequest r;
      r.format = format;
      // Z16 converts depth, so it reads the device's depth target; the colour formats read the
      // render texture made above.
      r.source = format == GX_TF_Z16 ? webgpu::g_depth_target.view.get() : target->view.get();
      r.uniform_offset = 0;
      r.uniform_size = sizeof u;
      r.destination = gfx::new_dynamic_texture_2d(W, H, format, "bench copy");
      // A format without a conversion pipeline is skipped and prints no line.
      if (!gfx::tex_copy_conv::has_pipeline(format)) continue;
      auto warm = gpu.encoder();
      gfx::tex_copy_conv::encode_copy(warm.get(), r);
      gpu.finish(warm);
      const auto t0 = Clock::now();
      auto enc = gpu.encoder();
      for (int i = 0; i < kRuns; ++i) gfx::tex_copy_conv::encode_copy(enc.get(), r);
      gpu.finish(enc);
      std::printf("copy conversion %s at %ux%u: %.2f ms wall each\n", gfx::gx_tex_fmt_name(format).c_str(), W, H,
                  ms_since(t0) / kRuns);
    }
  }
  // The range is looked up by its base address and has to go before the vector frees the memory at
  // the end of main.
  gx::unregister_host_range(memory.data());
  easel_shutdown();
  return 0;
}
