// The scaled, pausable clock: every change rebases so scaled time never jumps.
#include "easel/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>

namespace easel::clock {
namespace {

// Derives scaled time from a replaceable real-time source and one shared State. A base pair of
// real and scaled time marks the last change, and readers extrapolate from it under a shared lock.
// Changes take the exclusive lock and rebase before touching the scale or the pause mask, so time
// already passed keeps its old speed.
void steady_now(int64_t* out) {
  *out = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count();
}

std::atomic<Source> g_source{steady_now};

int64_t source_now() {
  int64_t t = 0;
  g_source.load(std::memory_order_relaxed)(&t);
  return t;
}

struct State {
  std::shared_mutex lock;
  int64_t base_real = source_now();
  int64_t base_scaled = 0;
  double scale = 1.0;
  uint32_t pause_mask = 0;

  // With base_real 1000, base_scaled 100 and scale 2, real time 1050 gives 100 + 2 * 50 = 200.
  // While paused the answer stays at base_scaled.
  int64_t scaled_at(int64_t r) const {
    if (pause_mask != 0 || scale == 0.0) {
      return base_scaled;
    }
    return base_scaled + static_cast<int64_t>(scale * static_cast<double>(r - base_real));
  }
  // The scaled base comes first, because scaled_at still needs the old base_real.
  void rebase(int64_t r) {
    base_scaled = scaled_at(r);
    base_real = r;
  }
};

State& state() {
  static State s; // thread-safe one-time creation
  return s;
}

} // namespace

int64_t now() {
  State& s = state();
  std::shared_lock lk(s.lock);
  return s.scaled_at(source_now());
}

void real_now(int64_t* out_ns) { *out_ns = source_now(); }

void set_scale(float x) {
  if (std::isnan(x) || std::isinf(x) || x < 0.0f) {
    return; // -0 compares equal to 0 and passes
  }
  double v = std::min(static_cast<double>(x), 16.0);
  State& s = state();
  std::unique_lock lk(s.lock);
  if (v != s.scale) {
    s.rebase(source_now());
    s.scale = v;
  }
}

float get_scale() {
  State& s = state();
  std::shared_lock lk(s.lock);
  return static_cast<float>(s.scale);
}

void set_pause_bit(uint32_t bits, bool on) {
  State& s = state();
  std::unique_lock lk(s.lock);
  bool act = on ? (s.pause_mask & bits) == 0 : (s.pause_mask & bits) != 0;
  if (!act) {
    return;
  }
  s.rebase(source_now());
  if (on) {
    s.pause_mask |= bits;
  } else {
    s.pause_mask &= ~bits;
  }
}

void set_source(Source source) {
  // Stored before the reset, so that base_real is taken from the new source.
  g_source.store(source ? source : steady_now);
  reset();
}

void reset() {
  State& s = state();
  std::unique_lock lk(s.lock);
  s.base_real = source_now();
  s.base_scaled = 0;
  s.scale = 1.0;
  s.pause_mask = 0;
}

} // namespace easel::clock
