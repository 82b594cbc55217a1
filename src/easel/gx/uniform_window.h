// The window through which a GX draw's uniform block is bound, and the device's uniform-block alignment
// as GX processing sees it.
#pragma once

#include <cstdint>

namespace easel::gx {

/// Bytes of the uniform binding every GX draw's block is read through. The largest block any shader
/// configuration can need is 3968 bytes (4096 once aligned), so every block fits and none is refused.
inline constexpr uint32_t kUniformWindow = 4096;

/// The device's minimum uniform-buffer offset alignment (256, WebGPU's default limit, until the graphics
/// layer stores the device's own).
uint32_t uniform_alignment();
/// Stores the alignment (a power of two, at most 256; anything else counts as 256).
void set_uniform_alignment(uint32_t alignment);

} // namespace easel::gx
