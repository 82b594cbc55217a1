// A blocking pool of small indices (frame slots, staging buffers).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace easel::gfx {

/// Indices 0..n-1; the lowest free index is handed out first.
class IndexPool {
public:
  explicit IndexPool(uint32_t n) : free_(n, true) {}

  /// Blocks until an index is free and takes the lowest.
  uint32_t acquire() {
    std::unique_lock lk(mutex_);
    std::optional<uint32_t> i;
    cv_.wait(lk, [&] { return (i = take_locked()).has_value(); });
    return *i;
  }
  /// The lowest free index, or nothing.
  std::optional<uint32_t> try_acquire() {
    std::lock_guard lk(mutex_);
    return take_locked();
  }
  /// Frees an index; out-of-range indices are ignored.
  void release(uint32_t i) {
    {
      std::lock_guard lk(mutex_);
      if (i >= free_.size()) return;
      free_[i] = true;
    }
    cv_.notify_one();
  }
  /// Frees every index.
  void reset() {
    {
      std::lock_guard lk(mutex_);
      free_.assign(free_.size(), true);
    }
    cv_.notify_all();
  }
  uint32_t count_free() {
    std::lock_guard lk(mutex_);
    uint32_t n = 0;
    for (bool f : free_) n += f;
    return n;
  }

private:
  std::optional<uint32_t> take_locked() {
    for (uint32_t i = 0; i < free_.size(); ++i) {
      if (free_[i]) {
        free_[i] = false;
        return i;
      }
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<bool> free_;
};

} // namespace easel::gfx
