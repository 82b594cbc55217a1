// Diagnostics of the GX draw path: a per-draw log file for a range of frames, skipping draws by number or
// by text of their log line, and an audit of the distinct GX states met.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace easel::gx {

/// True when the draw must be skipped; writes its log line when a log file is open.
bool log_draw(uint8_t primitive, uint32_t count);
/// Prints the audit lines of the configuration just built (EASEL_GX_AUDIT).
void audit_state(uint8_t primitive);
/// Closes the frame: the array upload table, the frame counter, the end-of-frame line.
void draw_log_end_frame();
/// The frame counter (incremented at every frame end).
uint32_t draw_log_frame();

struct DrawLogSettings {
  std::string path;
  uint32_t first = 0;
  uint32_t last = 0xFFFFFFFF;
  std::vector<uint32_t> skip;
  std::vector<std::vector<std::string>> match;
};
/// Parses EASEL_DRAW_SKIP and EASEL_DRAW_SKIP_MATCH values (tests).
std::vector<uint32_t> parse_draw_skip(const char* text);
std::vector<std::vector<std::string>> parse_skip_match(const char* text);
/// Replaces the settings read from the environment (tests); the log file is opened from `path`.
void set_draw_log_settings(const DrawLogSettings& settings);
/// The text of the current draw (what the log writes and match groups search).
std::string draw_text(uint32_t frame, uint32_t draw, uint8_t primitive, uint32_t count);

} // namespace easel::gx
