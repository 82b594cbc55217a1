// A screenshot's PPM file, written whole or not at all, and what the process knows of screenshots lost.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace easel::screenshot {

/// Writes the binary PPM of `rgb` (width x height x 3 bytes, top row first) through a temporary file
/// created new beside `path` (never through a link) and a rename over `path`, every write checked. A file
/// of that name that is replaced is said. On failure the temporary file is removed, a warning says what was
/// lost and the loss is counted (false); a pipe or a device at `path` is not replaced.
bool write_ppm(const std::string& path, uint32_t width, uint32_t height, std::span<const uint8_t> rgb);
/// Screenshots requested but not written since start-up: failed writes and failed readbacks.
uint64_t lost();
/// Counts one more lost screenshot (its warning already logged).
void count_lost();
/// A screenshot is requested or being read back and written.
bool pending();
/// Screenshots requested and not yet written or counted lost: those waiting for a frame and the one
/// being read back.
uint64_t waiting();

} // namespace easel::screenshot
