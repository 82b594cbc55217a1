// The start of a PNG file, for files that claim an image they do not hold, and chunks to put in files.
#pragma once

#include <cstdint>
#include <vector>

namespace tktest {

// The signature and IHDR chunk of a square RGBA image of `side` texels.
std::vector<uint8_t> pngHeader(uint32_t side, uint8_t depth, uint8_t interlace);

// One chunk: length, the four-letter type, the data and its CRC.
std::vector<uint8_t> pngChunk(const char (&type)[5], const std::vector<uint8_t>& data);

} // namespace tktest
