// Test support: a console frame that draws textures from console memory, one full-screen quad each, so
// the emulator's player decodes (and dumps) every one of them.
#pragma once

#include "fifo_log.h"

#include <cstdint>
#include <vector>

namespace gxoracle {

/// A texture in console memory, with its palette for the colour-indexed formats.
struct ConsoleTexture {
  uint32_t format = 0; ///< the format the texture registers name
  uint32_t width = 0, height = 0, mips = 1;
  uint32_t address = 0;
  std::vector<uint8_t> texels; ///< every level
  uint32_t palette_address = 0;
  uint32_t tlut_format = 0;
  std::vector<uint8_t> palette; ///< empty: none; a multiple of 16 entries
};

/// One frame drawing each texture in order on a quad over the whole screen (clamped, nearest, a point mip
/// filter when mipmapped), cleared to black first.
ConsoleFrame texture_frame(const std::vector<ConsoleTexture>& textures);

} // namespace gxoracle
