// BTI texture files decoded on the host into RGBA8 pixels.
#pragma once

#include "recomp/ctx.h"

#include <span>
#include <vector>

namespace recomp {

struct BtiImage {
    u32 width = 0, height = 0;
    u8 format = 0;
    u8 wrapS = 0, wrapT = 0;
    u32 texelOffset = 0;
    std::vector<u8> rgba; // width x height x 4, rows top to bottom
};

// False for a file under 32 bytes, a size outside 1..2048, a texel offset at or past the end, or
// texel data that ends inside the image. A format without a layout here decodes as all zero.
bool decodeBti(std::span<const u8> file, BtiImage& out);

} // namespace recomp
