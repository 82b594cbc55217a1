// The GPU profiler: timestamp queries around passes and encoder zones, read back a few frames later
// and summarised in the log at a fixed period. Off unless EASEL_GPU_PROFILE is set.
#pragma once

#include <webgpu/webgpu.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace easel::webgpu::gpu_prof {

inline constexpr uint32_t kQueryCount = 1024;
inline constexpr uint32_t kMaxZones = 511;
inline constexpr uint32_t kFrameStartQuery = 1022;
inline constexpr uint32_t kFrameEndQuery = 1023;

/// An open encoder zone: the encoder it was opened on (null when untimed) and its end query.
struct Zone {
  WGPUCommandEncoder encoder = nullptr;
  uint32_t end_index = 0;
};

/// Creates the queries and readback buffers when profiling is asked for and the device has
/// timestamp queries. Main thread, device start-up.
void initialize();
/// Releases everything and turns profiling off.
void shutdown();
/// Starts a frame on its encoder: its frame-start timestamp, unless every readback slot is busy.
void begin_frame(WGPUCommandEncoder encoder);
/// Ends the frame on the encoder about to be finished: frame-end timestamp, resolve, readback copy.
void end_frame(WGPUCommandEncoder encoder);
/// After the frame's last submit: starts the pending readback and consumes finished ones.
void poll();
/// Timestamp writes for a render or compute pass, or null when it is not timed. Valid until eight
/// more have been asked for.
const WGPUPassTimestampWrites* pass_timestamps(std::string_view label);
Zone begin_zone(WGPUCommandEncoder encoder, std::string_view label);
void end_zone(const Zone& zone);
/// Profiling is on (the period is set and the device has timestamp queries).
bool enabled();

namespace detail {

/// The report period from EASEL_GPU_PROFILE's text: 0 (off) when unset, else its value when above 0,
/// else 5 seconds.
double parse_period(const char* text);
/// A label without its trailing number and the blanks before it ("Render pass 12" -> "Render pass").
std::string group_name(std::string_view label);

/// Begin records carry their label; end records have none.
enum class RecordKind : uint32_t { EncoderBegin = 0, PassBegin = 1, End = 2 };
struct Record {
  const char* label = nullptr;
  uint32_t query = 0;
  RecordKind kind = RecordKind::End;
};

/// One report window's sums; fed one read-back frame at a time.
class Stats {
public:
  explicit Stats(double period_seconds) : period_(period_seconds) {}
  /// Counts one frame's timestamps (nanoseconds, 1024 of them). `now_ns` is the host clock.
  /// Returns the report text when the period has elapsed (the window then restarts), else empty.
  std::string consume(const std::vector<Record>& records, const uint64_t* timestamps, bool encoder_timestamps,
                      int64_t now_ns);
  /// The report of the window so far ending at `now_ns`; empty without counted frames.
  std::string report(int64_t now_ns) const;

  struct Sum {
    double ns = 0;
    uint64_t count = 0;
  };
  const std::map<std::string, Sum>& groups() const { return groups_; }
  const std::map<std::string, Sum>& labels() const { return labels_; }
  double busy_ns() const { return busy_ns_; }
  double span_ns() const { return span_ns_; }
  uint64_t frames() const { return frames_; }
  int64_t window_start() const { return start_ns_; }

private:
  void clear(int64_t start);

  double period_;
  std::map<std::string, Sum> groups_;
  std::map<std::string, Sum> labels_;
  double busy_ns_ = 0;
  double span_ns_ = 0;
  uint64_t frames_ = 0;
  int64_t start_ns_ = 0;
};

/// The profiler's state, for tests: frames profiled and skipped, reports written.
struct Counters {
  uint64_t frames_begun = 0;
  uint64_t frames_skipped = 0;
  uint64_t readbacks = 0;
  uint64_t reports = 0;
};
Counters counters();

} // namespace detail

} // namespace easel::webgpu::gpu_prof
