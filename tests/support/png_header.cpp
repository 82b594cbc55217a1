/*
 * Assembles PNG bytes in memory. pngHeader uses the side as both width and height and puts the
 * IHDR chunk from pngChunk behind the signature; no image data follows.
 */
#include "png_header.h"

#include <zlib.h>

namespace tktest {

namespace {

void put32be(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 3; i >= 0; i--) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

std::vector<uint8_t> pngChunk(const char (&type)[5], const std::vector<uint8_t>& data) {
    // The fifth character of type is the literal's terminating zero and stays out.
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    std::vector<uint8_t> chunk;
    chunk.reserve(body.size() + 8);
    put32be(chunk, static_cast<uint32_t>(data.size()));
    chunk.insert(chunk.end(), body.begin(), body.end());
    // The CRC covers type and data but not the length, so body is built apart.
    put32be(chunk, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    return chunk;
}

std::vector<uint8_t> pngHeader(uint32_t side, uint8_t depth, uint8_t interlace) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    put32be(ihdr, side);
    put32be(ihdr, side);
    ihdr.insert(ihdr.end(), {depth, 6, 0, 0, interlace});
    const std::vector<uint8_t> chunk = pngChunk("IHDR", ihdr);
    png.insert(png.end(), chunk.begin(), chunk.end());
    return png;
}

} // namespace tktest
