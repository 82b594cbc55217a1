// Test support: collects the graphics layer's log lines while it is alive.
#pragma once

#include "easel/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace textest {

// The sink is a plain function without a context argument, so it finds its object through one
// static pointer. Keep only one capture alive at a time.
class LogCapture {
public:
  LogCapture() {
    previous_ = easel::log_config();
    // Set before the sink is installed, so the first line already finds its object.
    instance() = this;
    easel::set_log_config({&LogCapture::sink, 0});
  }
  ~LogCapture() {
    easel::set_log_config(previous_);
    instance() = nullptr;
  }
  // Returns a copy made under the lock, so callers can walk it while other threads log.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) {
    for (const std::string& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

private:
  static LogCapture*& instance() {
    static LogCapture* current = nullptr;
    return current;
  }
  static void sink(EaselLogLevel level, const char* module, const char* message, uint32_t len) {
    LogCapture* self = instance();
    if (self == nullptr) return;
    std::lock_guard lock(self->mutex_);
    // The length is passed explicitly, so the message needs no terminator.
    self->lines_.push_back(std::string(module) + ": " + std::string(message, len));
  }
  easel::LogConfig previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

} // namespace textest
