// The GPU profiler: query set and readback ring on the render worker, and the report of each window.
//
// Index: [SECTION] Statistics, [SECTION] GPU side.
#include "easel/device/gpu_prof.h"

#include "easel/device/gpu.h"
#include "easel/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace easel::webgpu::gpu_prof {
namespace {

constexpr LogModule Log{"easel::webgpu::gpu_prof"};
// One 64-bit timestamp per query: 1024 queries take 8192 bytes. The resolve buffer and each
// readback buffer have this size.
constexpr uint64_t kReadbackBytes = uint64_t{kQueryCount} * 8;
constexpr double kMaxDurationNs = 5'000'000'000.0; // longer stretches are broken timestamps

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

// [SECTION] Statistics

namespace detail {

// Text that holds no positive number falls back to 5 seconds, so "2.5" gives 2.5 but "on" and even
// "0" give 5. Only an unset variable gives 0, which initialize takes as off.
double parse_period(const char* text) {
  if (text == nullptr) return 0.0;
  const double v = std::atof(text);
  return v > 0.0 ? v : 5.0;
}

std::string group_name(std::string_view label) {
  // Digits are cut first, then blanks, once each: "Blur 2 4" becomes "Blur 2", "Blur2" becomes
  // "Blur", and a label of digits alone becomes the empty group.
  size_t end = label.size();
  while (end > 0 && label[end - 1] >= '0' && label[end - 1] <= '9') --end;
  while (end > 0 && label[end - 1] == ' ') --end;
  return std::string(label.substr(0, end));
}

// The period is kept. A start of 0 means that no window is open yet, so a restart passes the
// current time.
void Stats::clear(int64_t start) {
  groups_.clear();
  labels_.clear();
  busy_ns_ = span_ns_ = 0;
  frames_ = 0;
  start_ns_ = start;
}

std::string Stats::consume(const std::vector<Record>& records, const uint64_t* t, bool encoder_timestamps,
                           int64_t now) {
  // The frame's span.
  uint64_t lo = 0, hi = 0;
  // The span runs from the earliest to the latest timestamp of any record. Zero counts as not
  // written: it is skipped for the minimum and cannot raise the maximum.
  for (const Record& r : records) {
    const uint64_t v = t[r.query];
    if (v != 0 && (lo == 0 || v < lo)) lo = v;
    hi = std::max(hi, v);
  }
  // Without a usable span from the records, as in a frame with no timed pass, the frame's own
  // start and end queries stand in.
  if ((lo == 0 || lo >= hi) && encoder_timestamps) {
    lo = t[kFrameStartQuery];
    hi = t[kFrameEndQuery];
  }
  // A frame that still has no positive span is dropped whole: it neither counts as a frame nor
  // opens the window.
  if (lo == 0 || lo >= hi) return {};
  // The first frame only opens the window.
  if (start_ns_ == 0) {
    start_ns_ = now;
    return {};
  }
  // Begin and end records pair up like brackets.
  std::vector<const Record*> stack;
  stack.reserve(records.size());
  // Records stand in the order they were made, so an End closes the latest begin still open.
  // Passes recorded inside an encoder zone therefore nest within it.
  for (const Record& r : records) {
    if (r.kind != RecordKind::End) {
      stack.push_back(&r);
      continue;
    }
    if (stack.empty()) continue;
    const Record* begin = stack.back();
    stack.pop_back();
    const uint64_t b = t[begin->query], e = t[r.query];
    // The begin is already popped here, so a pair with unusable times is left out without
    // upsetting the pairing of the records around it.
    if (b == 0 || b >= e || static_cast<double>(e - b) > kMaxDurationNs) continue;
    const double d = static_cast<double>(e - b);
    const std::string label = begin->label != nullptr ? begin->label : "";
    // The same duration goes into two tables: by group for the main list and by full label for the
    // top passes.
    Sum& g = groups_[group_name(label)];
    g.ns += d;
    ++g.count;
    Sum& l = labels_[label];
    l.ns += d;
    ++l.count;
    // Only outermost pairs add to the busy time, so nested work is not counted twice: a 4 ms zone
    // around a 3 ms pass adds 4 ms, while both still show up in the groups.
    if (stack.empty()) busy_ns_ += d;
  }
  // A report once a period, then the sums start again.
  const double span = static_cast<double>(hi - lo);
  // An overlong span is left out of the sum, but its frame still counts in the averages.
  if (span < kMaxDurationNs) span_ns_ += span;
  ++frames_;
  if (static_cast<double>(now - start_ns_) / 1e9 < period_) return {};
  // The text must be built before clear, which empties the sums it reads.
  std::string text = report(now);
  clear(now);
  return text;
}

std::string Stats::report(int64_t now) const {
  const double seconds = static_cast<double>(now - start_ns_) / 1e9;
  // Guards the divisions below by the frame count and by the elapsed seconds.
  if (frames_ == 0 || !(seconds > 0)) return {};
  const double f = static_cast<double>(frames_);
  // Nanoseconds summed over the window become milliseconds per frame: 6,000,000 ns over 3 frames
  // give 2 ms.
  auto per_frame = [f](double ns) { return ns * 0.000001 / f; };
  std::string out = fmt::format("GPU profile: {} frames in {:.1f} s ({:.1f} fps), busy {:.3f} ms/frame (= {:.0f}% of "
                                "wall time), span {:.3f} ms/frame",
                                frames_, seconds, f / seconds, per_frame(busy_ns_), 100.0 * busy_ns_ / 1e9 / seconds,
                                per_frame(span_ns_));
  using Entry = std::pair<const std::string*, const Sum*>;
  // Entries point into the map instead of copying it, which holds because nothing changes the maps
  // while the report is built.
  auto sorted = [](const std::map<std::string, Sum>& m) {
    std::vector<Entry> v;
    v.reserve(m.size());
    for (const auto& [k, s] : m) v.emplace_back(&k, &s);
    std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.second->ns > b.second->ns; });
    return v;
  };
  for (const Entry& g : sorted(groups_)) {
    // The last column is the average number of times the group ran per frame: 120 runs over 60
    // frames print x2.0.
    out += fmt::format("\n  {:<34} {:7.3f} ms  x{:.1f}", *g.first, per_frame(g.second->ns),
                       static_cast<double>(g.second->count) / f);
  }
  out += "\n  top passes:";
  const std::vector<Entry> top = sorted(labels_);
  for (size_t i = 0; i < top.size() && i < 12; ++i) {
    out += fmt::format("  {} {:.3f}", *top[i].first, per_frame(top[i].second->ns));
  }
  return out;
}

} // namespace detail

// [SECTION] GPU side

namespace {

// A slot goes from free to recording in begin_frame, to mapping in poll, then to mapped or failed
// in the map callback, and back to free once poll has dealt with it.
enum SlotState : uint8_t { kFree = 0, kRecording = 1, kMapping = 2, kMapped = 3, kMapFailed = 4 };

// Only the state is atomic, because the map callback may store it from another thread. The other
// members have no lock.
struct Slot {
  Buffer readback;
  std::vector<detail::Record> records;
  uint32_t zones = 0;
  std::atomic<uint8_t> state{kFree};
};

// `write` is the slot of the frame being recorded and `read` the oldest one not yet consumed. Both
// move round the four slots in the same order, which keeps the readbacks in frame order.
struct Profiler {
  bool on = false;
  bool encoder_timestamps = false;
  QuerySet queries;
  Buffer resolve;
  std::array<Slot, 4> slots;
  uint32_t write = 0, read = 0;
  bool frame_active = false;
  uint32_t zone_counter = 0;
  bool resolve_pending = false;
  // Storage behind the pointers that pass_timestamps hands out. `ring_refs` holds a query set
  // reference for each entry, so the raw handle in it stays valid.
  std::array<WGPUPassTimestampWrites, 8> ring{};
  std::array<QuerySet, 8> ring_refs;
  uint32_t ring_next = 0;
  detail::Counters counters;
};
Profiler g_prof;

double period() {
  static const double p = detail::parse_period(std::getenv("EASEL_GPU_PROFILE"));
  return p;
}

detail::Stats& stats() {
  static detail::Stats s(period());
  return s;
}

// Each distinct label is copied once and kept for the process, so records hold bare pointers.
const char* intern(std::string_view label) {
  // A set never moves its elements when others are added, so the returned pointers stay good after
  // the lock is released.
  static std::mutex lock;
  static std::set<std::string, std::less<>> labels;
  std::lock_guard lk(lock);
  auto it = labels.find(label);
  if (it == labels.end()) it = labels.emplace(label).first;
  return it->c_str();
}

// Zone k owns queries 2k and 2k + 1. With 511 zones at most, the last pair is 1020 and 1021, which
// leaves 1022 and 1023 for the frame's start and end.
bool take_zone(uint32_t& k) {
  if (!g_prof.frame_active || g_prof.zone_counter >= kMaxZones) return false;
  k = g_prof.zone_counter++;
  return true;
}

Slot& current_slot() { return g_prof.slots[g_prof.write]; }

Buffer make_buffer(const char* label, WGPUBufferUsage usage) {
  WGPUBufferDescriptor bd{};
  bd.label = sv(label);
  bd.size = kReadbackBytes;
  bd.usage = usage;
  return Buffer(wgpuDeviceCreateBuffer(g_device.get(), &bd));
}

void consume(Slot& slot) {
  const auto* mapped = static_cast<const uint64_t*>(wgpuBufferGetConstMappedRange(slot.readback.get(), 0, kReadbackBytes));
  if (mapped != nullptr) {
    ++g_prof.counters.readbacks;
    const std::string text = stats().consume(slot.records, mapped, g_prof.encoder_timestamps, now_ns());
    if (!text.empty()) {
      ++g_prof.counters.reports;
      Log.report(EASEL_LOG_INFO, "{}", text);
    }
  }
  // The buffer is unmapped even when no range came back: WebGPU refuses a submit that uses a
  // mapped buffer, and this slot will be copied into again.
  wgpuBufferUnmap(slot.readback.get());
}

} // namespace

bool enabled() { return g_prof.on; }

void initialize() {
  if (!(period() > 0)) return;
  if (!g_device || !wgpuDeviceHasFeature(g_device.get(), WGPUFeatureName_TimestampQuery)) {
    Log.report(EASEL_LOG_INFO, "Timestamp queries unsupported; GPU profiling disabled");
    return;
  }
  g_prof.on = true;
  g_prof.encoder_timestamps = true;
  WGPUQuerySetDescriptor qd{};
  qd.label = sv("GPU profiler timestamps");
  qd.type = WGPUQueryType_Timestamp;
  qd.count = kQueryCount;
  g_prof.queries.reset(wgpuDeviceCreateQuerySet(g_device.get(), &qd));
  // WebGPU lets a MapRead buffer be only a copy destination besides, so queries resolve into this
  // buffer first and are copied to a slot from there.
  g_prof.resolve = make_buffer("GPU profiler resolve", WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc);
  for (Slot& s : g_prof.slots) {
    s.readback = make_buffer("GPU profiler readback", WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
    s.records.clear();
    s.records.reserve(2 * kMaxZones);
    s.zones = 0;
    s.state.store(kFree);
  }
  g_prof.write = g_prof.read = 0;
  g_prof.resolve_pending = false;
  Log.report(EASEL_LOG_INFO, "GPU profiling enabled ({} zones max)", kMaxZones);
}

void shutdown() {
  g_prof.queries.reset();
  g_prof.resolve.reset();
  for (Slot& s : g_prof.slots) {
    s.readback.reset();
    s.records.clear();
    s.zones = 0;
    s.state.store(kFree);
  }
  // Each ring entry holds its own reference, so resetting `queries` alone would keep the query set
  // alive.
  for (QuerySet& q : g_prof.ring_refs) q.reset();
  g_prof.ring = {};
  g_prof.on = g_prof.encoder_timestamps = false;
  g_prof.frame_active = g_prof.resolve_pending = false;
}

void begin_frame(WGPUCommandEncoder encoder) {
  if (!g_prof.on) return;
  Slot& slot = current_slot();
  // A frame that began and never ended left nothing to read back: its slot is taken again.
  if (slot.state.load() != kFree && slot.state.load() != kRecording) {
    // With the frame inactive, take_zone refuses every zone, so the whole frame runs untimed
    // rather than overwriting a slot still in use.
    g_prof.frame_active = false;
    ++g_prof.counters.frames_skipped;
    return;
  }
  slot.state.store(kRecording);
  slot.records.clear();
  slot.zones = 0;
  g_prof.zone_counter = 0;
  g_prof.frame_active = true;
  ++g_prof.counters.frames_begun;
  wgpuCommandEncoderWriteTimestamp(encoder, g_prof.queries.get(), kFrameStartQuery);
}

void end_frame(WGPUCommandEncoder encoder) {
  if (!g_prof.on || !g_prof.frame_active) return;
  g_prof.frame_active = false;
  Slot& slot = current_slot();
  if (slot.records.empty() && !g_prof.encoder_timestamps) {
    slot.state.store(kFree);
    return;
  }
  wgpuCommandEncoderWriteTimestamp(encoder, g_prof.queries.get(), kFrameEndQuery);
  wgpuCommandEncoderResolveQuerySet(encoder, g_prof.queries.get(), 0, kQueryCount, g_prof.resolve.get(), 0);
  wgpuCommandEncoderCopyBufferToBuffer(encoder, g_prof.resolve.get(), 0, slot.readback.get(), 0, kReadbackBytes);
  // Mapping is left to poll, after the submit: a buffer with a map pending cannot be used in a
  // submit.
  g_prof.resolve_pending = true;
}

void poll() {
  if (!g_prof.on) return;
  // Map the frame just submitted; the callback may run on any thread and touches only the state.
  if (g_prof.resolve_pending) {
    g_prof.resolve_pending = false;
    Slot& slot = current_slot();
    // Stored before the map call, since the callback may run at once. Stored afterwards, it could
    // overwrite the callback's result and the slot would never be consumed.
    slot.state.store(kMapping);
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowSpontaneous;
    cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void* u1, void*) noexcept {
      static_cast<Slot*>(u1)->state.store(status == WGPUMapAsyncStatus_Success ? kMapped : kMapFailed);
    };
    cb.userdata1 = &slot;
    wgpuBufferMapAsync(slot.readback.get(), WGPUMapMode_Read, 0, kReadbackBytes, cb);
    g_prof.write = (g_prof.write + 1) % g_prof.slots.size();
  }
  // The maps of earlier frames may finish in here.
  if (g_instance) wgpuInstanceProcessEvents(g_instance.get());
  // Consume finished readbacks in order.
  for (;;) {
    Slot& slot = g_prof.slots[g_prof.read];
    const uint8_t state = slot.state.load();
    // Stops at the first unfinished slot even if a later one is ready. A failed map loses that
    // frame's numbers, but its slot is freed all the same.
    if (state != kMapped && state != kMapFailed) break;
    if (state == kMapped) consume(slot);
    slot.state.store(kFree);
    g_prof.read = (g_prof.read + 1) % g_prof.slots.size();
  }
}

const WGPUPassTimestampWrites* pass_timestamps(std::string_view label) {
  uint32_t k = 0;
  if (!g_prof.on || !take_zone(k)) return nullptr;
  Slot& slot = current_slot();
  slot.records.push_back({intern(label), 2 * k, detail::RecordKind::PassBegin});
  // The End is recorded together with the begin, before the pass has run, so a pass never encloses
  // other records.
  slot.records.push_back({nullptr, 2 * k + 1, detail::RecordKind::End});
  ++slot.zones;
  const uint32_t i = g_prof.ring_next;
  g_prof.ring_next = (i + 1) % g_prof.ring.size();
  g_prof.ring_refs[i] = g_prof.queries;
  g_prof.ring[i] = {};
  g_prof.ring[i].querySet = g_prof.ring_refs[i].get();
  g_prof.ring[i].beginningOfPassWriteIndex = 2 * k;
  g_prof.ring[i].endOfPassWriteIndex = 2 * k + 1;
  return &g_prof.ring[i];
}

// The End is recorded only by end_zone, so whatever is timed in between nests inside. Zones must
// close in reverse order of opening, because consume pairs each End with the latest open begin.
Zone begin_zone(WGPUCommandEncoder encoder, std::string_view label) {
  uint32_t k = 0;
  if (!g_prof.on || !g_prof.encoder_timestamps || encoder == nullptr || !take_zone(k)) return {};
  Slot& slot = current_slot();
  slot.records.push_back({intern(label), 2 * k, detail::RecordKind::EncoderBegin});
  ++slot.zones;
  wgpuCommandEncoderWriteTimestamp(encoder, g_prof.queries.get(), 2 * k);
  return {encoder, 2 * k + 1};
}

void end_zone(const Zone& zone) {
  // An untimed zone has a null encoder, so callers may end it without checking. A timed one must
  // be closed before its frame ends, as the record goes to the current slot.
  if (zone.encoder == nullptr || !g_prof.on) return;
  current_slot().records.push_back({nullptr, zone.end_index, detail::RecordKind::End});
  wgpuCommandEncoderWriteTimestamp(zone.encoder, g_prof.queries.get(), zone.end_index);
}

namespace detail {
Counters counters() { return g_prof.counters; }
} // namespace detail

} // namespace easel::webgpu::gpu_prof
