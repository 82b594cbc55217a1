#include "png_header.h"

#include <zlib.h>

namespace tktest {

namespace {

void put32be(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 3; i >= 0; i--) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

std::vector<uint8_t> pngHeader(uint32_t side, uint8_t depth, uint8_t interlace) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr = {'I', 'H', 'D', 'R'};
    put32be(ihdr, side);
    put32be(ihdr, side);
    ihdr.insert(ihdr.end(), {depth, 6, 0, 0, interlace});
    put32be(png, 13);
    png.insert(png.end(), ihdr.begin(), ihdr.end());
    put32be(png, static_cast<uint32_t>(crc32(0, ihdr.data(), static_cast<uInt>(ihdr.size()))));
    return png;
}

} // namespace tktest
