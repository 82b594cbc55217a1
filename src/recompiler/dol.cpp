// main.dol header parsing and guest-address reads for the recompiler.
#include "recompiler/dol.h"

#include <stdexcept>

#include "recompiler/text.h"

namespace tkrc::detail {

namespace {
constexpr uint32_t kHeaderSize = 0x100;
constexpr int kSlots = 18;
constexpr int kTextSlots = 7;
}  // namespace

Dol::Dol(const std::vector<uint8_t>& bytes) : bytes_(bytes) {
    if (bytes.size() < kHeaderSize) throw std::runtime_error("main.dol is too small");
    for (int i = 0; i < kSlots; i++) {
        uint32_t off = be(uint32_t(4 * i));
        uint32_t addr = be(uint32_t(72 + 4 * i));
        uint32_t size = be(uint32_t(144 + 4 * i));
        if (size == 0) continue;
        if (uint64_t(off) + size > bytes.size()) throw std::runtime_error("main.dol section out of range");
        sections.push_back({addr, off, size});
        if (i < kTextSlots) textCount++;
    }
}

uint32_t Dol::be(uint32_t off) const {
    const uint8_t* p = bytes_.data() + off;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t Dol::word(uint32_t addr) const {
    for (const Section& s : sections) {
        // The whole word must lie in the section: a section at the end of the file
        // whose size is not a multiple of 4 must not be read past.
        if (inRange(addr, s.addr, s.size) && uint64_t(addr - s.addr) + 4 <= s.size)
            return be(s.off + (addr - s.addr));
    }
    throw std::runtime_error(fmt("address %08X is outside main.dol", addr));
}

bool Dol::has(uint32_t addr) const {
    for (const Section& s : sections)
        if (inRange(addr, s.addr, s.size)) return true;
    return false;
}

}  // namespace tkrc::detail
