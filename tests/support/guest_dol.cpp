// DOL sections into guest memory.
#include "support/guest_dol.h"

#include "recomp/ctx.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace tktest {

namespace {
// Shifts assemble the big-endian word whatever the host's byte order; off + 3 must lie inside b.
uint32_t be32(const std::vector<uint8_t>& b, size_t off) {
    return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
}
} // namespace

std::vector<uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void copyDolSections(const std::vector<uint8_t>& dol) {
    // Offsets, addresses and sizes are three parallel tables of 18 words, 0x48 bytes each, so
    // section 1 has its words at 0x04, 0x4C and 0x94.
    for (int i = 0; i < 18; i++) {
        const uint32_t off = be32(dol, 4 * i), addr = be32(dol, 0x48 + 4 * i), size = be32(dol, 0x90 + 4 * i);
        if (size) std::memcpy(recomp::hostp(addr), dol.data() + off, size);
    }
    const uint32_t bss = be32(dol, 0xD8), bssSize = be32(dol, 0xDC);
    if (bssSize) std::memset(recomp::hostp(bss), 0, bssSize);
}

} // namespace tktest
