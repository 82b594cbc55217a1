// Test support: the graphics layer started headless (SDL's offscreen driver, Dawn's null device) for the
// sanitizer tests.
#pragma once

#include "easel/easel.h"

#include <cstdlib>
#include <string>

namespace tsantest {

/// Starts the layer with its configuration and caches in a new temporary folder; returns that folder
/// (with a trailing '/').
inline std::string start_headless_layer() {
  setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
  char tmpl[] = "/tmp/easel-tsan-XXXXXX";
  static std::string dir;
  dir = std::string(mkdtemp(tmpl)) + "/";
  EaselConfig cfg{};
  cfg.config_path = dir.c_str();
  cfg.cache_path = dir.c_str();
  cfg.allow_cpu_adapter = true;
  cfg.log_level = EASEL_LOG_ERROR;
  easel_initialize(0, nullptr, &cfg);
  return dir;
}

} // namespace tsantest
