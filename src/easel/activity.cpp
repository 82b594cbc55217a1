// The activity table and the busy-thread report of hang reports.
#include "easel/activity.h"

#include <chrono>
#include <cstdio>

namespace easel {

// Holds one label and start time per slot, and describes the slots whose activity has lasted long
// enough. An ActivityScope saves its slot's values, writes its own and puts the label back at its
// end, so scopes on one slot nest and must end in reverse order.
ActivitySlot g_activity[kActivitySlotCount];

int64_t activity_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The slot index is not checked, and the label is kept as a pointer, so its text must outlive the
// scope.
ActivityScope::ActivityScope(int slot, const char* label)
    : slot_(&g_activity[slot]), saved_label_(slot_->label.load(std::memory_order_relaxed)),
      saved_start_(slot_->start.load(std::memory_order_relaxed)) {
  slot_->start.store(activity_now(), std::memory_order_relaxed);
  slot_->label.store(label, std::memory_order_relaxed);
}

ActivityScope::~ActivityScope() {
  // The enclosing activity's time restarts when a nested one ends.
  slot_->start.store(saved_label_ ? activity_now() : saved_start_, std::memory_order_relaxed);
  slot_->label.store(saved_label_, std::memory_order_relaxed);
}

} // namespace easel

extern "C" size_t easel_describe_busy_threads(char* out, size_t size, uint32_t min_ms) {
  static const char* const kNames[easel::kActivitySlotCount] = {"host", "render worker", "GX FIFO thread",
                                                                "present-timing waiter"};
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  size_t used = 0;
  const int64_t now = easel::activity_now();
  for (int i = 0; i < easel::kActivitySlotCount; ++i) {
    const char* label = easel::g_activity[i].label.load(std::memory_order_relaxed);
    int64_t start = easel::g_activity[i].start.load(std::memory_order_relaxed);
    if (label == nullptr || start == 0) continue;
    int64_t elapsed = now - start;
    // Widened before multiplying: 5000 ms is 5,000,000,000 ns, too large for 32 bits.
    if (elapsed < int64_t{min_ms} * 1'000'000) continue;
    int n = std::snprintf(out + used, size - used, "%s%s: %s for %.1f s", used ? "; " : "", kNames[i], label,
                          static_cast<double>(elapsed) / 1e9);
    // snprintf returns the full length without the terminator, so with 10 bytes left an entry of
    // 10 characters does not fit.
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
      out[used] = '\0'; // drop the partial entry
      break;
    }
    used += static_cast<size_t>(n);
  }
  return used;
}
