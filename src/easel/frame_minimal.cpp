// A minimal frame core: each frame clears the scene target to the EFB clear colour and presents it.
// The recording core (frame packets, passes, staging) takes its place.
#include "easel/activity.h"
#include "easel/frame_core.h"
#include "easel/gpu.h"
#include "easel/gx/fifo.h"
#include "easel/gx/state.h"
#include "easel/index_pool.h"
#include "easel/present_status.h"
#include "easel/render_worker.h"
#include "easel/webgpu_names.h"
#include "easel/window.h"

#include <atomic>
#include <cmath>

namespace easel {
namespace {

// Runs each frame as two jobs passed from the host thread to the render worker. easel_begin_frame
// takes one of two slots and queues a job that opens the slot's encoder and clears the scene
// target; easel_end_frame queues a second job that submits that work, draws the scene to the
// surface and frees the slot. The slot index links the two: the host picks it, and the worker
// fills and empties the slot's encoder. gfx::initialize must come first, and easel_end_frame
// belongs only after an easel_begin_frame that returned true.
constexpr LogModule Log{"easel"};
namespace rw = gfx::render_worker;
using namespace webgpu;

// The encoder is created and dropped inside worker jobs, while the frame number is written and
// read on the host side; shutdown resets both once the worker is idle.
struct FrameSlot {
  CommandEncoder encoder;
  uint64_t frame = 0;
};

// The pool size must match the array below, since its indices are used there unchecked. An index
// stays taken until the worker has finished present_frame for it.
gfx::IndexPool g_slots(2);
FrameSlot g_slot_data[2];
// Carries the slot from begin to end on the host side. Worker jobs capture the index by value
// instead, because the next frame may overwrite this before they run.
uint32_t g_current_slot = 0;
std::atomic<uint64_t> g_frame_count{0};
present::SuboptimalLatch g_suboptimal; // render worker only

// The scene pass of the frame: cleared to the EFB clear colour, resolved when multisampled.
void encode_scene_pass(WGPUCommandEncoder enc) {
  const gx::GXState& gx = gx::g_gxState;
  WGPURenderPassColorAttachment color{};
  color.view = g_render_target.view.get();
  // The zeroed struct would mean slice 0, which WebGPU rejects for a view that is not 3D.
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  // WebGPU accepts a resolve target only on a multisampled attachment, so with one sample it stays
  // null.
  if (g_present_config.msaa_samples >= 2) color.resolveTarget = g_resolve_target.view.get();
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  color.clearValue = {gx.clearColor[0], gx.clearColor[1], gx.clearColor[2], gx.clearColor[3]};
  // Only the low 24 bits of clearDepth count: 0xFFFFFF clears to 0.0 and 0 clears to 1.0.
  WGPURenderPassDepthStencilAttachment depth{};
  depth.view = g_depth_target.view.get();
  depth.depthLoadOp = WGPULoadOp_Clear;
  depth.depthStoreOp = WGPUStoreOp_Store;
  // Reversed depth: console depth Z clears to 1 - Z / 16777215.
  depth.depthClearValue = 1.0f - static_cast<float>(gx.clearDepth & 0xFFFFFF) / 16777215.0f;
  // No draws are recorded in this pass; its load and store operations do the clearing.
  WGPURenderPassDescriptor rp{};
  rp.label = sv("EFB");
  rp.colorAttachmentCount = 1;
  rp.colorAttachments = &color;
  rp.depthStencilAttachment = &depth;
  RenderPassEncoder pass(wgpuCommandEncoderBeginRenderPass(enc, &rp));
  wgpuRenderPassEncoderEnd(pass.get());
}

// Handles a frame that got no drawable texture. A timeout keeps the surface, an outdated one is
// left to the window event, and a lost or failed one is dropped so that a later easel_begin_frame
// asks for a new one.
void status_action(WGPUSurfaceGetCurrentTextureStatus status) {
  switch (status) {
  case WGPUSurfaceGetCurrentTextureStatus_Timeout:
    Log.report(EASEL_LOG_WARNING, "Surface texture acquisition timed out");
    break;
  case WGPUSurfaceGetCurrentTextureStatus_Outdated:
    Log.report(EASEL_LOG_INFO, "Surface texture is {}, reconfiguring swapchain", name_of(status));
    window::push_user_event(1);
    break;
  case WGPUSurfaceGetCurrentTextureStatus_Lost:
    Log.report(EASEL_LOG_WARNING, "Surface texture is {}, releasing surface", name_of(status));
    set_surface({}); // this is the worker: no fence
    break;
  case WGPUSurfaceGetCurrentTextureStatus_Error:
    Log.report(EASEL_LOG_WARNING, "Surface texture is {}, dropping surface", name_of(status));
    set_surface({});
    break;
  default:
    if (!window::is_presentable()) {
      set_surface({});
    } else {
      Log.report(EASEL_LOG_ERROR, "Failed to get surface texture: {}", name_of(status));
    }
    break;
  }
}

// The present function, on the render worker.
void present_frame(uint32_t slot, Viewport rect) {
  ActivityScope scope(kActivityRenderWorker, "finishing the frame (keep-warm, submit)");
  FrameSlot& s = g_slot_data[slot];
  {
    // The scene goes to the queue before the swap chain texture is acquired, so its GPU work need
    // not wait for that call. A finished encoder cannot record again, hence the new one below for
    // the blit.
    CommandBuffer cmd(wgpuCommandEncoderFinish(s.encoder.get(), nullptr));
    WGPUCommandBuffer raw = cmd.get();
    wgpuQueueSubmit(g_queue.get(), 1, &raw);
  }
  WGPUCommandEncoderDescriptor ed{};
  ed.label = sv("Present encoder");
  s.encoder.reset(wgpuDeviceCreateCommandEncoder(g_device.get(), &ed));

  WGPUSurfaceTexture st{};
  // Preset so that a frame which never tries to acquire a texture counts as unusable and reaches
  // the Error case of status_action if a surface is still set.
  st.status = WGPUSurfaceGetCurrentTextureStatus_Error;
  const Surface surf = surface();
  const bool can_present = window::is_presentable() && surf;
  if (can_present) {
    ActivityScope acquire(kActivityRenderWorker, "acquiring the swap chain texture (GetCurrentTexture)");
    wgpuSurfaceGetCurrentTexture(surf.get(), &st);
  }
  // A suboptimal texture is still a valid one: show it, then reconfigure for the next frame.
  const bool usable = st.texture != nullptr && present::is_drawable_status(st.status);
  Texture texture(st.texture);
  TextureView view;
  if (usable) {
    view.reset(wgpuTextureCreateView(texture.get(), nullptr));
    const TargetTexture& resampled = prepare_present_resample(s.encoder.get(), rect);
    BindGroup group = create_xfb_bind_group(resampled);
    WGPURenderPassColorAttachment color{};
    color.view = view.get();
    color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
    color.loadOp = WGPULoadOp_Clear;
    color.storeOp = WGPUStoreOp_Store;
    color.clearValue = {0, 0, 0, 0};
    WGPURenderPassDescriptor rp{};
    rp.label = sv("EFB copy render pass");
    rp.colorAttachmentCount = 1;
    rp.colorAttachments = &color;
    RenderPassEncoder pass(wgpuCommandEncoderBeginRenderPass(s.encoder.get(), &rp));
    const float sw = static_cast<float>(wgpuTextureGetWidth(texture.get()));
    const float sh = static_cast<float>(wgpuTextureGetHeight(texture.get()));
    // Scissor values must lie inside the texture and convert cleanly to unsigned, so non-finite
    // input becomes 0 and the rest is clamped.
    auto clampf = [](float v, float hi) { return std::isfinite(v) ? std::clamp(v, 0.0f, hi) : 0.0f; };
    // Edges round outwards to cover partly filled pixels: x 10.5 with width 100.2 gives left 10
    // and right 111, a scissor 101 wide.
    const float left = clampf(std::floor(rect.x), sw);
    const float top = clampf(std::floor(rect.y), sh);
    const float right = clampf(std::ceil(rect.x + rect.width), sw);
    const float bottom = clampf(std::ceil(rect.y + rect.height), sh);
    wgpuRenderPassEncoderSetViewport(pass.get(), rect.x, rect.y, rect.width, rect.height, 0, 1);
    wgpuRenderPassEncoderSetScissorRect(pass.get(), static_cast<uint32_t>(left), static_cast<uint32_t>(top),
                                        static_cast<uint32_t>(right - left), static_cast<uint32_t>(bottom - top));
    wgpuRenderPassEncoderSetPipeline(pass.get(), g_xfb_pipeline.get());
    wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
    wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
    wgpuRenderPassEncoderEnd(pass.get());
  } else if (!headless()) {
    Log.report(EASEL_LOG_INFO, "Skipping present; window not presentable");
  }
  {
    ActivityScope submit(kActivityRenderWorker, "submitting the present blit (Queue::Submit)");
    // Submitted even when nothing was drawn, as the resample step and the blit share this encoder
    // and must reach the queue before the present call.
    CommandBuffer cmd(wgpuCommandEncoderFinish(s.encoder.get(), nullptr));
    WGPUCommandBuffer raw = cmd.get();
    wgpuQueueSubmit(g_queue.get(), 1, &raw);
  }
  s.encoder.reset();
  // The surface and the window state are checked again because either may have changed since the
  // texture was acquired.
  if (usable && has_surface()) {
    ActivityScope presenting(kActivityRenderWorker, "presenting (Surface::Present)");
    if (!window::is_presentable()) {
      Log.report(EASEL_LOG_WARNING, "Surface present failed");
      set_surface({});
    } else {
      wgpuSurfacePresent(surf.get());
      // An optimal present resets the latch; a suboptimal one asks it, by texture size, whether to
      // request a reconfigure, so the event need not be sent on each frame.
      if (st.status != WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal) {
        g_suboptimal.clear();
      } else if (g_suboptimal.should_refresh(wgpuTextureGetWidth(texture.get()), wgpuTextureGetHeight(texture.get()))) {
        Log.report(EASEL_LOG_INFO, "Surface texture is {}, reconfiguring swapchain", name_of(st.status));
        window::push_user_event(1);
      }
    }
  } else if (!usable && has_surface()) {
    status_action(st.status);
  }
  wgpuInstanceProcessEvents(g_instance.get());
}

} // namespace

namespace gfx {

void initialize() {
  g_slots.reset();
  render_worker::start();
}

// The order matters: queued jobs still use the slots and their encoders, so the worker must be
// idle and stopped before these are reset. The frame count is kept.
void shutdown() {
  render_worker::wait_idle();
  render_worker::stop();
  for (FrameSlot& s : g_slot_data) s = {};
  g_slots.reset();
}

// This core keeps neither cache, so a resize has nothing to drop here.
void clear_texture_copies() {}
void clear_offscreen_targets() {}

} // namespace gfx

} // namespace easel

// Each false return comes before a slot is taken, so a refused frame holds nothing and is not
// counted.
extern "C" bool easel_begin_frame(void) {
  using namespace easel;
  ActivityScope scope(kActivityHost, "easel_begin_frame");
  if (!window::is_presentable()) {
    release_surface();
    return false;
  }
  if (window::should_wait_for_events()) return false;
  // Also the way back after the worker dropped the surface. Headless runs skip both surface
  // checks.
  if (!headless() && !has_surface() && !refresh_surface(true)) return false;
  if (!headless() && !has_surface()) return false;
  uint32_t slot;
  {
    ActivityScope wait(kActivityHost, "waiting for a frame slot (the render worker still has two frames)");
    slot = g_slots.acquire();
  }
  g_current_slot = slot;
  // fetch_add returns the old value, so the first frame is number 1.
  const uint64_t frame = g_frame_count.fetch_add(1) + 1;
  g_slot_data[slot].frame = frame;
  gx::fifo::begin_frame();
  rw::submit_begin_frame(frame, [slot] {
    FrameSlot& s = g_slot_data[slot];
    WGPUCommandEncoderDescriptor ed{};
    ed.label = sv("Redraw encoder");
    s.encoder.reset(wgpuDeviceCreateCommandEncoder(g_device.get(), &ed));
    encode_scene_pass(s.encoder.get());
  });
  return true;
}

extern "C" void easel_end_frame(void) {
  using namespace easel;
  ActivityScope scope(kActivityHost, "easel_end_frame");
  gx::fifo::drain();
  gx::fifo::end_frame();
  const uint32_t slot = g_current_slot;
  const TargetTexture& target = current_render_target();
  // Worked out on the host and captured by value, so the worker uses the sizes as they were at
  // this moment.
  const Viewport rect = fit_present_rect(g_present_config.surface.width, g_present_config.surface.height,
                                         target.size.width, target.size.height);
  // Releasing the slot comes last, since a waiting easel_begin_frame may reuse it at once.
  rw::submit_end_frame(g_slot_data[slot].frame, [slot, rect] {
    present_frame(slot, rect);
    g_slots.release(slot);
  });
}

extern "C" uint64_t easel_get_frame_count(void) { return easel::g_frame_count.load(); }
