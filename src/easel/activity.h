// What the graphics threads are waiting for, for hang reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace easel {

/// Activity slots: one per graphics thread that can stall.
enum ActivitySlotId : int {
  kActivityHost = 0,         ///< the main thread
  kActivityRenderWorker = 1, ///< the render worker
  kActivityFifo = 2,         ///< the GX FIFO thread
  kActivityPresentWait = 3,  ///< the present-timing waiter
  kActivitySlotCount = 4,
};

/// One thread's current activity: a string literal (null when idle) and when it began (steady ns).
struct ActivitySlot {
  std::atomic<const char*> label{nullptr};
  std::atomic<int64_t> start{0};
};

/// The activity table; each slot is written only by its own thread.
extern ActivitySlot g_activity[kActivitySlotCount];

/// Steady-clock nanoseconds, the time base of the activity table.
int64_t activity_now();

/// Marks a thread busy with `label` for its lifetime; nested scopes restore the outer label.
class ActivityScope {
public:
  ActivityScope(int slot, const char* label);
  ~ActivityScope();
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

private:
  ActivitySlot* slot_;
  const char* saved_label_;
  int64_t saved_start_;
};

} // namespace easel

extern "C" {
/// Writes "name: label for N.N s" for each slot busy at least `min_ms`, joined by "; ".
/// Returns the characters written; entries that do not fit end the report.
size_t easel_describe_busy_threads(char* out, size_t size, uint32_t min_ms);
}
