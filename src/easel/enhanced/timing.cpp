// GPU timing of the light-shadow passes (per flush) and of the flashlight beam (per frame): timestamp
// queries resolved into one of six slots, mapped after the submit and averaged over 240 samples. Without
// timestamp queries a benchmark may ask for the light-shadow passes' CPU wall time instead.
#include "easel/device/gpu.h"
#include "easel/device/gpu_prof.h"
#include "easel/enhanced/effects.h"
#include "easel/enhanced/enhanced.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace easel::gfx::enhanced {
namespace {

using webgpu::sv;

// Results arrive some frames late, so several slots are in flight at once. With all of them busy,
// a flush simply goes untimed.
constexpr uint32_t kSlots = 6;
constexpr uint32_t kReport = 240;

/// A slot's states: 0 free, 1 copy queued, 2 mapping, 3 mapped.
struct Slot {
  // Two buffers are needed because WebGPU does not allow a mappable buffer to be the target of a
  // query resolve.
  webgpu::Buffer resolve;
  webgpu::Buffer readback;
  // Atomic because the map callback may run on another thread.
  std::atomic<uint32_t> state{0};
};

// The queries, slots and running averages of one group of timed passes.
struct Kind {
  Kind(const char* l, uint32_t q) : label(l), queries(q) {}
  const char* label;
  uint32_t queries;
  webgpu::QuerySet query_set;
  Slot slots[kSlots];
  // The slot that the current encoding writes to, or -1 when it is not timed.
  int active = -1;
  double sums[3] = {0, 0, 0};
  uint32_t count = 0;
  // These hold the query set as a plain pointer, valid from create until release_timing.
  WGPUPassTimestampWrites writes[3]{};
  bool created = false;
};

// Three passes with a begin and an end each make six queries; the beam has a single interval.
Kind g_shadow{"Enhanced shadow timing", 6};
Kind g_flash{"Flashlight timing", 2};
std::mutex g_last_lock;
double g_last[3] = {0, 0, 0};
bool g_have_last = false;
ShadowTiming g_last_source = ShadowTiming::None;

// Wall-time timing: the last flush of the frame, encoded again pass by pass after the frame's submit
// (render worker only).
std::atomic<bool> g_wall_wanted{false};
struct WallReplay {
  bool pending = false;
  bool running = false; ///< the replay's passes take no timestamp writes of the GPU profiler
  // A copy, because the replay runs after the frame's submit, when the flush that made it is over.
  ShadowWork work;
  ShadowPassPlan plan;
};
WallReplay g_wall;

/// -1 not decided for this device, else 0 or 1.
std::atomic<int> g_enabled{-1};

WGPUBuffer make_buffer(const char* label, uint64_t size, WGPUBufferUsage usage) {
  WGPUBufferDescriptor d{};
  d.label = sv(label);
  d.size = size;
  d.usage = usage;
  return wgpuDeviceCreateBuffer(webgpu::g_device.get(), &d);
}

// Creates the objects on first use; later calls return at once. Each pair names the begin and end
// query of one pass.
void create(Kind& k, const uint32_t (*pairs)[2], uint32_t pair_count) {
  if (k.created) return;
  WGPUQuerySetDescriptor qd{};
  qd.label = sv(k.label);
  qd.type = WGPUQueryType_Timestamp;
  qd.count = k.queries;
  k.query_set.reset(wgpuDeviceCreateQuerySet(webgpu::g_device.get(), &qd));
  for (Slot& s : k.slots) {
    // A timestamp takes 8 bytes, so six queries need 48.
    s.resolve.reset(make_buffer(k.label, 8ull * k.queries, WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc));
    s.readback.reset(make_buffer(k.label, 8ull * k.queries, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst));
    s.state.store(0);
  }
  for (uint32_t i = 0; i < pair_count; ++i) {
    k.writes[i] = WGPUPassTimestampWrites{nullptr, k.query_set.get(), pairs[i][0], pairs[i][1]};
  }
  k.created = true;
}

// Returns -1 when no slot is free, which the callers treat as not timing.
int free_slot(Kind& k) {
  for (uint32_t i = 0; i < kSlots; ++i) {
    if (k.slots[i].state.load() == 0) return static_cast<int>(i);
  }
  return -1;
}

// Encodes the resolve and the copy after the timed passes. The mapping cannot start here, since a
// buffer must not be mapped while a submit that uses it is outstanding; state 1 leaves that to the
// report after the submit.
void finish(Kind& k, WGPUCommandEncoder encoder) {
  if (k.active < 0) return;
  Slot& s = k.slots[k.active];
  wgpuCommandEncoderResolveQuerySet(encoder, k.query_set.get(), 0, k.queries, s.resolve.get(), 0);
  wgpuCommandEncoderCopyBufferToBuffer(encoder, s.resolve.get(), 0, s.readback.get(), 0, 8ull * k.queries);
  s.state.store(1);
  k.active = -1;
}

void on_mapped(WGPUMapAsyncStatus status, WGPUStringView, void* slot, void*) noexcept {
  // A failed mapping frees the slot, and its sample is lost.
  static_cast<Slot*>(slot)->state.store(status == WGPUMapAsyncStatus_Success ? 3 : 0);
}

void map(Kind& k, Slot& s) {
  // Set before the request: the callback may run before wgpuBufferMapAsync returns, and a later
  // store would overwrite its result.
  s.state.store(2);
  WGPUBufferMapCallbackInfo cb{};
  cb.mode = WGPUCallbackMode_AllowSpontaneous;
  cb.callback = on_mapped;
  cb.userdata1 = &s;
  wgpuBufferMapAsync(s.readback.get(), WGPUMapMode_Read, 0, 8ull * k.queries, cb);
}

// Reads the mapped slots' timestamps (pairs of begin and end) into `out` milliseconds; false for an
// implausible interval.
bool interval(uint64_t begin, uint64_t end, double& ms) {
  // The limit is just under one second. 2,500,000 ns pass as 2.5 ms, while equal or reversed
  // stamps are rejected.
  if (begin < end && end - begin <= 999999999ull) {
    ms = static_cast<double>(end - begin) * 1e-6;
    return true;
  }
  ms = 0;
  return false;
}

// Moves each slot one step: a mapped one is read, unmapped and freed, a copied one is mapped for a
// later call.
void collect_flashlight() {
  Kind& k = g_flash;
  if (!k.created) return;
  for (Slot& s : k.slots) {
    if (s.state.load() == 3) {
      uint64_t stamps[2] = {0, 0};
      // If there is no mapped range, the stamps stay 0 and interval rejects them.
      if (const void* p = wgpuBufferGetConstMappedRange(s.readback.get(), 0, 16)) std::memcpy(stamps, p, 16);
      double ms;
      if (interval(stamps[0], stamps[1], ms)) {
        k.sums[0] += ms;
        ++k.count;
      }
      wgpuBufferUnmap(s.readback.get());
      s.state.store(0);
      if (k.count >= kReport) {
        Log.report(EASEL_LOG_INFO, "flashlight GPU (ms per frame): {:.3f} ({})", k.sums[0] / k.count,
                   state().active.realistic_flashlight != 0 ? "realistic" : "volumetric beam");
        k.sums[0] = 0;
        k.count = 0;
      }
    } else if (s.state.load() == 1) {
      map(k, s);
    }
  }
}

void publish_last(const double ms[3], ShadowTiming source) {
  std::lock_guard lock(g_last_lock);
  std::memcpy(g_last, ms, sizeof g_last);
  g_last_source = source;
  g_have_last = true;
}

// Blocks until the queue has finished all submitted work. The callback is empty because the wait
// itself is the result.
void wait_queue_idle() {
  WGPUQueueWorkDoneCallbackInfo cb{};
  cb.mode = WGPUCallbackMode_WaitAnyOnly;
  cb.callback = [](WGPUQueueWorkDoneStatus, WGPUStringView, void*, void*) {};
  WGPUFutureWaitInfo wait{wgpuQueueOnSubmittedWorkDone(webgpu::g_queue.get(), cb), 0};
  wgpuInstanceWaitAny(webgpu::g_instance.get(), 1, &wait, UINT64_MAX);
}

// The frame's own work is waited for first, so each pass's time is its submit, its execution and the wait.
void time_passes_by_wall_clock() {
  // Cleared first, so a request is dropped, not repeated, when there is no device.
  g_wall.pending = false;
  if (!webgpu::g_device || !webgpu::g_queue) return;
  wait_queue_idle();
  // While this is set, shadow_pass_timestamps returns null and the replay leaves the query slots
  // alone.
  g_wall.running = true;
  double ms[3] = {0, 0, 0};
  for (uint32_t k = 0; k < 3; ++k) {
    if (k == 1 && !g_wall.plan.cube) continue; // the ray-marched mask has no atlas
    // The clock starts before the encoder is created, so the encoding of the pass is part of its
    // time.
    const int64_t start = now_ns();
    WGPUCommandEncoderDescriptor ed{};
    ed.label = sv("Enhanced shadow wall timing");
    webgpu::CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(webgpu::g_device.get(), &ed));
    encode_shadow_pass(encoder.get(), g_wall.work, g_wall.plan, k);
    WGPUCommandBufferDescriptor cd{};
    webgpu::CommandBuffer commands(wgpuCommandEncoderFinish(encoder.get(), &cd));
    WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(webgpu::g_queue.get(), 1, &raw);
    wait_queue_idle();
    ms[k] = static_cast<double>(now_ns() - start) * 1e-6;
  }
  g_wall.running = false;
  publish_last(ms, ShadowTiming::WallTime);
}

} // namespace

void set_wall_timing(bool on) { g_wall_wanted.store(on); }

// Timestamps take precedence over wall time. The query may create the timing objects as a side
// effect.
ShadowTiming shadow_timing_source() {
  if (shadow_timing_enabled()) return ShadowTiming::Timestamps;
  return g_wall_wanted.load() ? ShadowTiming::WallTime : ShadowTiming::None;
}

// Each flush overwrites the one before, which leaves the last of the frame to replay.
void keep_for_wall_timing(const ShadowWork& work, const ShadowPassPlan& plan) {
  if (shadow_timing_source() != ShadowTiming::WallTime) return;
  g_wall.work = work;
  g_wall.plan = plan;
  g_wall.pending = true;
}

// Decides once per device, from the switch and the feature, and keeps the answer until
// release_timing.
bool shadow_timing_enabled() {
  int known = g_enabled.load(std::memory_order_acquire);
  if (known < 0) {
    known = switches().gpu_timing && webgpu::g_device &&
                    wgpuDeviceHasFeature(webgpu::g_device.get(), WGPUFeatureName_TimestampQuery)
                ? 1
                : 0;
    g_enabled.store(known, std::memory_order_release);
  }
  if (known == 0) return false;
  static constexpr uint32_t kPasses[3][2] = {{0, 1}, {2, 3}, {4, 5}};
  create(g_shadow, kPasses, 3);
  return true;
}

void pick_shadow_timing_slot() { g_shadow.active = shadow_timing_enabled() ? free_slot(g_shadow) : -1; }

// Picks the writes for one pass: none in a wall-clock replay, those of the chosen slot if there is
// one, else whatever the general profiler gives.
const WGPUPassTimestampWrites* shadow_pass_timestamps(uint32_t pass, const char* label) {
  if (g_wall.running) return nullptr;
  if (g_shadow.active >= 0) return &g_shadow.writes[pass];
  return webgpu::gpu_prof::pass_timestamps(label);
}

void finish_shadow_timing(WGPUCommandEncoder encoder) { finish(g_shadow, encoder); }

// Must be called before flashlight_timestamps: it creates the writes and chooses the slot, and
// false means that no slot is available.
bool flashlight_timing_enabled() {
  g_flash.active = -1;
  if (!shadow_timing_enabled()) return false;
  static constexpr uint32_t kNone = WGPU_QUERY_SET_INDEX_UNDEFINED;
  // Begin alone, end alone, or both, so one interval can span two passes or just one.
  static constexpr uint32_t kPasses[3][2] = {{0, kNone}, {kNone, 1}, {0, 1}};
  create(g_flash, kPasses, 3);
  g_flash.active = free_slot(g_flash);
  return g_flash.active >= 0;
}

const WGPUPassTimestampWrites* flashlight_timestamps(uint32_t which) { return &g_flash.writes[which]; }

void finish_flashlight_timing(WGPUCommandEncoder encoder) { finish(g_flash, encoder); }

// Expects the frame to be submitted already, because it maps the readback buffers that the submit
// filled.
void report_gpu_timing() {
  if (g_wall.pending) time_passes_by_wall_clock();
  collect_flashlight();
  Kind& k = g_shadow;
  if (!k.created) return;
  for (Slot& s : k.slots) {
    if (s.state.load() != 3) continue;
    uint64_t stamps[6] = {};
    if (const void* p = wgpuBufferGetConstMappedRange(s.readback.get(), 0, 48)) std::memcpy(stamps, p, 48);
    // The last sample keeps an interval over a second (a CPU device's atlas); the averages do not.
    double sample[3];
    for (int i = 0; i < 3; ++i) {
      double ms;
      // A rejected interval sets `ms` to 0: the sum stays the same, yet the sample still counts.
      interval(stamps[2 * i], stamps[2 * i + 1], ms);
      k.sums[i] += ms;
      // An atlas of 1.5 seconds shows up as 1500 here and as 0 in the sum.
      sample[i] = stamps[2 * i] < stamps[2 * i + 1] ? static_cast<double>(stamps[2 * i + 1] - stamps[2 * i]) * 1e-6 : 0;
    }
    publish_last(sample, ShadowTiming::Timestamps);
    ++k.count;
    wgpuBufferUnmap(s.readback.get());
    s.state.store(0);
    if (k.count >= kReport) {
      const double n = k.count;
      Log.report(EASEL_LOG_INFO,
                 "light shadows GPU (per mask, ms): depth pre-pass {:.3f}, shadow-map atlas {:.3f}, mask {:.3f}, total "
                 "{:.3f}",
                 k.sums[0] / n, k.sums[1] / n, k.sums[2] / n, (k.sums[0] + k.sums[1] + k.sums[2]) / n);
      k.sums[0] = k.sums[1] = k.sums[2] = 0;
      k.count = 0;
    }
  }
  // Mapping starts after the reads, so these results are picked up by a later call.
  for (Slot& s : k.slots) {
    if (s.state.load() == 1) map(k, s);
  }
}

// Without a sample `ms` is left untouched, so check the return value first.
bool last_shadow_timing(double ms[3], ShadowTiming* source) {
  std::lock_guard lock(g_last_lock);
  if (g_have_last) std::memcpy(ms, g_last, sizeof g_last);
  if (source) *source = g_have_last ? g_last_source : ShadowTiming::None;
  return g_have_last;
}

// Drops all objects tied to the device. Clearing `created` and setting `g_enabled` to -1 makes the
// next use ask the new device and build them again.
void release_timing() {
  for (Kind* k : {&g_shadow, &g_flash}) {
    k->query_set.reset();
    for (Slot& s : k->slots) {
      s.resolve.reset();
      s.readback.reset();
      s.state.store(0);
    }
    k->active = -1;
    k->sums[0] = k->sums[1] = k->sums[2] = 0;
    k->count = 0;
    k->created = false;
  }
  g_enabled.store(-1);
  g_wall.pending = false;
  // Assigning an empty work frees the draw list held for the replay.
  g_wall.work = ShadowWork{};
  std::lock_guard lock(g_last_lock);
  g_have_last = false;
  g_last_source = ShadowTiming::None;
}

} // namespace easel::gfx::enhanced
