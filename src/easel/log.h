// Named log channels of the graphics layer and the sink every message ends in.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

extern "C" {

/// Severity of a log report; values outside 0..4 print as "unknown".
typedef enum EaselLogLevel : int32_t {
  EASEL_LOG_DEBUG = 0,
  EASEL_LOG_INFO = 1,
  EASEL_LOG_WARNING = 2,
  EASEL_LOG_ERROR = 3,
  EASEL_LOG_FATAL = 4,
} EaselLogLevel;

/// Receives every report: level, module name (never null), NUL-terminated text and its length.
typedef void (*EaselLogCallback)(EaselLogLevel level, const char* module, const char* message, uint32_t len);

}

namespace easel {

/// Threshold and callback, taken together from the configuration at start-up.
struct LogConfig {
  EaselLogCallback callback = nullptr;
  int32_t level = 0;
};

/// Replaces callback and threshold (start-up, tests).
void set_log_config(LogConfig config) noexcept;
/// The current callback and threshold.
LogConfig log_config() noexcept;
/// Changes the threshold alone (easel_set_log_level); any thread may be logging meanwhile.
void set_log_level(int32_t level) noexcept;

namespace detail {
// Every thread reads these while the main thread may change them: atomics, not plain values.
extern std::atomic<int32_t> g_log_threshold;
extern std::atomic<EaselLogCallback> g_log_callback;
} // namespace detail

/// The printed name of a level ("debug" .. "fatal", else "unknown").
const char* log_level_name(EaselLogLevel level) noexcept;

/// Final destination of every report: the callback, or one line on stderr without one.
extern "C" void log_sink(EaselLogLevel level, const char* module, const char* message, uint32_t len) noexcept;

/// A named channel ("easel", "easel::gpu", ...): formats reports at or above the threshold.
struct LogModule {
  const char* name;

  template <typename... T>
  void report(EaselLogLevel level, fmt::format_string<T...> fmt, T&&... args) const noexcept {
    if (static_cast<int32_t>(level) < detail::g_log_threshold.load(std::memory_order_relaxed)) {
      return;
    }
    std::string msg = fmt::format(fmt, std::forward<T>(args)...);
    log_sink(level, name, msg.c_str(), static_cast<uint32_t>(msg.size()));
  }

  template <typename... T>
  [[noreturn]] void fatal(fmt::format_string<T...> fmt, T&&... args) const noexcept {
    report(EASEL_LOG_FATAL, fmt, std::forward<T>(args)...);
    std::abort();
  }
};

} // namespace easel

template <>
struct fmt::formatter<EaselLogLevel> : fmt::formatter<fmt::string_view> {
  template <typename Ctx>
  auto format(EaselLogLevel level, Ctx& ctx) const {
    return fmt::formatter<fmt::string_view>::format(easel::log_level_name(level), ctx);
  }
};
