// The log sink: hands each report to the host's callback or prints it on stderr.
#include "easel/log.h"

#include <cstdio>

namespace easel {

namespace detail {
std::atomic<int32_t> g_log_threshold{0};
std::atomic<EaselLogCallback> g_log_callback{nullptr};
} // namespace detail

void set_log_config(LogConfig config) noexcept {
  detail::g_log_callback.store(config.callback);
  detail::g_log_threshold.store(config.level);
}

LogConfig log_config() noexcept { return {detail::g_log_callback.load(), detail::g_log_threshold.load()}; }

void set_log_level(int32_t level) noexcept { detail::g_log_threshold.store(level); }

const char* log_level_name(EaselLogLevel level) noexcept {
  switch (level) {
  case EASEL_LOG_DEBUG: return "debug";
  case EASEL_LOG_INFO: return "info";
  case EASEL_LOG_WARNING: return "warning";
  case EASEL_LOG_ERROR: return "error";
  case EASEL_LOG_FATAL: return "fatal";
  }
  return "unknown";
}

extern "C" void log_sink(EaselLogLevel level, const char* module, const char* message, uint32_t len) noexcept {
  if (module == nullptr) {
    module = "";
  }
  if (EaselLogCallback cb = detail::g_log_callback.load()) {
    cb(level, module, message, len);
    return;
  }
  // One write per line so lines from several threads never interleave.
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "[{}] [{}] {}\n", log_level_name(level), module,
                 fmt::string_view(message, len));
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace easel
