// Test support: collects the graphics layer's log lines while in scope.
#pragma once

#include "easel/log.h"

#include <mutex>
#include <string>
#include <vector>

// Swaps the process-wide log sink for its own on construction and puts the saved configuration
// back on destruction. The sink is a static function with no instance to reach, so lines land in a
// static list that all captures share, and constructing another one empties it.
struct LogCapture {
  struct Line {
    EaselLogLevel level;
    std::string module, text;
  };
  static inline std::mutex lock;
  static inline std::vector<Line> lines;
  easel::LogConfig saved;

  LogCapture() {
    saved = easel::log_config();
    std::lock_guard lk(lock);
    lines.clear();
    easel::set_log_config({&LogCapture::sink, 0});
  }
  ~LogCapture() { easel::set_log_config(saved); }

  static void sink(EaselLogLevel level, const char* module, const char* message, uint32_t) {
    std::lock_guard lk(lock);
    // Copies both strings, so the caller's buffers need not outlive the call.
    lines.push_back({level, module, message});
  }
  size_t count(const std::string& needle) const {
    std::lock_guard lk(lock);
    size_t n = 0;
    // Adds 0 or 1 per line: a line holding the needle twice counts once.
    for (const Line& l : lines) n += l.text.find(needle) != std::string::npos;
    return n;
  }
  size_t count_level(EaselLogLevel level) const {
    std::lock_guard lk(lock);
    size_t n = 0;
    for (const Line& l : lines) n += l.level == level;
    return n;
  }
  std::string all() const {
    std::lock_guard lk(lock);
    std::string out;
    for (const Line& l : lines) out += l.module + ": " + l.text + "\n";
    return out;
  }
};
