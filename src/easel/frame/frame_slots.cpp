// Frame slots and staging buffers: the frame core's begin and end of frame, the end-of-frame job on
// the render worker, staging maps, and the pumping of Dawn's events.
#include "easel/activity.h"
#include "easel/frame/frame_core.h"
#include "easel/device/gpu_prof.h"
#include "easel/frame/frame_internal.h"
#include "easel/frame/frame_services.h"
#include "easel/device/gpu.h"
#include "easel/frame/index_pool.h"
#include "easel/frame/recording.h"
#include "easel/frame/render_worker.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace easel::gfx {

// Shared with the frame core's start and stop.
namespace frame_state {
// Carries frames between the recording thread and the render worker. A frame needs two things from
// two pools: a slot, whose packet holds its passes, and a staging buffer mapped for writing.
// begin_frame takes both and queues the creation of the encoder; end_frame queues the job that
// unmaps the buffer, presents and gives the slot back. The buffer returns later, when its next map
// completes, so either pool can run dry alone. Map callbacks arrive through Dawn's events, so the
// waits here pump them while they poll.
detail::FramePacket g_packets[kFrameSlots];
IndexPool g_slot_pool(kFrameSlots);
IndexPool g_staging_pool(kStagingBuffers);
Buffer g_staging[kStagingBuffers];
// Per staging buffer: 0 is unmapped, 1 is a map under way, 2 is mapped for writing.
std::atomic<uint32_t> g_map_state[kStagingBuffers];
std::atomic<uint64_t> g_next_frame_id{1};
std::atomic<uint32_t> g_frame_index{0};
// Set while an event task is queued on the worker, so a polling wait does not pile up tasks.
std::atomic<bool> g_pump_pending{false};
FrameStats g_last_stats;
std::mutex g_last_stats_lock;
} // namespace frame_state

namespace {

using namespace frame_state;
namespace rw = render_worker;
constexpr LogModule Log{"easel::gfx"};

std::mutex g_hook_lock;
std::function<std::optional<WGPUMapAsyncStatus>(uint64_t)> g_map_fault;

const char* map_status_name(WGPUMapAsyncStatus s) {
  switch (s) {
  case WGPUMapAsyncStatus_Success: return "Success";
  case WGPUMapAsyncStatus_CallbackCancelled: return "CallbackCancelled";
  case WGPUMapAsyncStatus_Error: return "Error";
  case WGPUMapAsyncStatus_Aborted: return "Aborted";
  default: return "";
  }
}

struct MapRequest {
  uint64_t index;
  bool requeue;
};

// Owns the request passed through userdata1. The state is stored before the index is released, so
// whoever takes the buffer next sees the outcome. A cancelled or aborted map also gives a requeued
// index back, or the pool would shrink by one; its state is 0, so the next begin_frame that takes
// it asks again.
void on_mapped(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata1, void*) noexcept {
  std::unique_ptr<MapRequest> req(static_cast<MapRequest*>(userdata1));
  if (status == WGPUMapAsyncStatus_Success) {
    g_map_state[req->index].store(2);
    if (req->requeue) g_staging_pool.release(static_cast<uint32_t>(req->index));
    return;
  }
  if (status == WGPUMapAsyncStatus_CallbackCancelled || status == WGPUMapAsyncStatus_Aborted) {
    Log.report(EASEL_LOG_WARNING, "Buffer mapping {}: {}", map_status_name(status), message);
    g_map_state[req->index].store(0);
    if (req->requeue) g_staging_pool.release(static_cast<uint32_t>(req->index));
    return;
  }
  Log.fatal("Buffer mapping failed: {} {}", map_status_name(status), message);
}

// Polls `ready` until it holds, keeping Dawn's events flowing (map callbacks arrive through them).
template <typename Ready>
void wait_until(Ready ready, int64_t poll_ns) {
  while (!ready()) wait_pumping_events(poll_ns);
}

} // namespace

void request_staging_map(uint64_t index, bool requeue) {
  uint32_t expected = 0;
  // Only 0 may become 1, so a buffer that is mapped or being mapped is left as it is. The early
  // return does not release the index either: a caller passing requeue must have stored 0 first,
  // as end_frame does.
  if (!g_map_state[index].compare_exchange_strong(expected, 1)) return;
  std::optional<WGPUMapAsyncStatus> fault;
  {
    std::lock_guard lk(g_hook_lock);
    // Called with g_hook_lock held, so the hook must not call set_map_fault.
    if (g_map_fault) fault = g_map_fault(index);
  }
  if (fault) {
    on_mapped(*fault, webgpu::sv("injected"), new MapRequest{index, requeue}, nullptr);
    return;
  }
  WGPUBufferMapCallbackInfo cb{};
  cb.mode = WGPUCallbackMode_AllowSpontaneous;
  cb.callback = on_mapped;
  cb.userdata1 = new MapRequest{index, requeue};
  wgpuBufferMapAsync(g_staging[index].get(), WGPUMapMode_Write, 0, staging_layout().total, cb);
}

bool begin_frame() {
  // A frame slot.
  uint32_t slot;
  {
    ActivityScope wait(kActivityHost, "waiting for a frame slot (the render worker still has two frames)");
    std::optional<uint32_t> s;
    wait_until([&] { return (s = g_slot_pool.try_acquire()).has_value(); }, 100'000);
    slot = *s;
  }
  // A mapped staging buffer.
  uint64_t staging;
  bool mapped;
  {
    ActivityScope wait(kActivityHost, "waiting for a staging buffer (its GPU frame to finish and map)");
    std::optional<uint32_t> s;
    wait_until([&] { return (s = g_staging_pool.try_acquire()).has_value(); }, 100'000);
    staging = *s;
    // Does nothing when the end-of-frame job's map already succeeded. It matters for a buffer's
    // first frame and after a cancelled map, when the state is 0.
    request_staging_map(staging, false);
    wait_until([&] { return g_map_state[staging].load() != 1; }, 1'000'000);
    mapped = g_map_state[staging].load() == 2;
    if (!mapped) g_staging_pool.release(static_cast<uint32_t>(staging));
  }
  if (!mapped) {
    g_slot_pool.release(slot);
    return false;
  }
  // The packet, its regions over the mapped memory.
  detail::FramePacket& packet = g_packets[slot];
  packet = detail::FramePacket{};
  // Ids count frames begun; the index below moves on only in end_frame.
  packet.frame_id = g_next_frame_id.fetch_add(1);
  packet.frame_index = g_frame_index.load();
  packet.staging_index = staging;
  // The regions point straight into this range, so recording may write to them only until the
  // end-of-frame job unmaps the buffer.
  auto* base = static_cast<uint8_t*>(wgpuBufferGetMappedRange(g_staging[staging].get(), 0, staging_layout().total));
  if (base == nullptr) Log.fatal("Staging buffer {} is mapped without a mapped range", staging);
  for (uint32_t r = 0; r < kRegionCount; ++r) {
    packet.regions[r].wrap(base + staging_layout().offset[r], static_cast<uint32_t>(staging_layout().size[r]));
  }
  start_recording(packet, slot);
  services().pipeline_frame_tick();
  // The worker makes the frame's encoder.
  rw::submit_begin_frame(packet.frame_id, [slot] {
    detail::FramePacket& p = g_packets[slot];
    WGPUCommandEncoderDescriptor ed{};
    ed.label = webgpu::sv("Redraw encoder");
    p.encoder.reset(wgpuDeviceCreateCommandEncoder(webgpu::g_device.get(), &ed));
    webgpu::gpu_prof::begin_frame(p.encoder.get());
  });
  return true;
}

void end_frame(PresentFunction present) {
  auto [packet, slot] = end_recording();
  if (packet == nullptr) return;
  services().pump_pipelines_inline();
  g_frame_index.fetch_add(1);
  // The end-of-frame job.
  const uint64_t staging = packet->staging_index;
  rw::submit_end_frame(packet->frame_id, [slot = slot, staging, present = std::move(present)]() mutable {
    detail::FramePacket& p = g_packets[slot];
    services().flush_blend6(p.encoder.get(), p);
    // Comes before present gets the encoder, because WebGPU rejects a submit that uses a mapped
    // buffer.
    wgpuBufferUnmap(g_staging[staging].get());
    g_map_state[staging].store(0);
    CommandEncoder encoder = std::move(p.encoder);
    std::vector<std::function<void()>> after_submit = std::move(p.after_submit);
    const FrameStats stats = p.stats;
    // Drops what the packet still refers to while the worker owns the slot; encoder, callbacks and
    // stats were taken out above.
    p = detail::FramePacket{};
    {
      std::lock_guard lk(g_last_stats_lock);
      g_last_stats = stats;
    }
    if (present) present(encoder, after_submit);
    after_submit.clear(); // what remains is destroyed without running
    // From here begin_frame may reuse the packet, so nothing below touches p.
    g_slot_pool.release(slot);
    services().update_bind_group_cache();
    // Dawn completes the map once the GPU is done with the buffer, and on_mapped then returns the
    // index to the pool.
    request_staging_map(staging, true);
    {
      ActivityScope events(kActivityRenderWorker, "processing Dawn events (Instance::ProcessEvents)");
      process_events();
    }
  });
}

uint32_t current_frame() { return g_frame_index.load(); }

WGPUBuffer staging_buffer(uint64_t index) { return index < kStagingBuffers ? g_staging[index].get() : nullptr; }

void run_after_submit() {
  try {
    services().process_efb_readbacks();
  } catch (...) {
    Log.report(EASEL_LOG_ERROR, "EFB readbacks failed");
  }
  services().map_depth_peek_readback();
  services().enhanced_report_gpu_timing();
}

void process_events() {
  if (webgpu::g_instance) wgpuInstanceProcessEvents(webgpu::g_instance.get());
}

void enqueue_process_events() {
  if (rw::is_worker_thread()) {
    process_events();
    return;
  }
  // A request made while a task is pending is folded into it.
  if (g_pump_pending.exchange(true)) return;
  rw::submit_task([] {
    process_events();
    g_pump_pending.store(false);
  });
}

void wait_pumping_events(int64_t ns) {
  if (rw::is_idle()) enqueue_process_events();
  std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

namespace detail {

uint32_t staging_map_state(uint64_t index) { return index < kStagingBuffers ? g_map_state[index].load() : 0; }

void set_map_fault(std::function<std::optional<WGPUMapAsyncStatus>(uint64_t index)> fault) {
  std::lock_guard lk(g_hook_lock);
  g_map_fault = std::move(fault);
}

FramePacket& slot_packet(uint32_t slot) { return g_packets[slot % kFrameSlots]; }
uint32_t free_frame_slots() { return g_slot_pool.count_free(); }
uint32_t free_staging_buffers() { return g_staging_pool.count_free(); }

} // namespace detail

const FrameStats* last_frame_stats() {
  std::lock_guard lk(g_last_stats_lock);
  // The pointer stays valid for the calling thread, but its next call overwrites the contents.
  static thread_local FrameStats copy;
  copy = g_last_stats;
  return &copy;
}

} // namespace easel::gfx
