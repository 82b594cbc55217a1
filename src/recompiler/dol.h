// Read-only view of main.dol's sections for the recompiler.
#pragma once

#include <cstdint>
#include <vector>

namespace tkrc::detail {

// One non-empty section of main.dol.
struct Section {
    uint32_t addr;  // guest load address
    uint32_t off;   // file offset
    uint32_t size;  // bytes
};

// Keeps a reference to the bytes: they must outlive the view.
class Dol {
public:
    // Throws std::runtime_error for a file that is too small or a section past its end.
    explicit Dol(const std::vector<uint8_t>& bytes);

    std::vector<Section> sections;  // non-empty sections in header slot order
    unsigned textCount = 0;         // how many of them are text (they come first)

    // Big-endian word at a file offset (the caller keeps it inside the file).
    uint32_t be(uint32_t off) const;
    // Big-endian word at a guest address; throws "address %08X is outside main.dol".
    uint32_t word(uint32_t addr) const;
    // Whether some section holds the address.
    bool has(uint32_t addr) const;

private:
    const std::vector<uint8_t>& bytes_;
};

// Whether [lo, lo + size) holds addr, without 32-bit wrap.
inline bool inRange(uint32_t addr, uint32_t lo, uint64_t size) {
    return addr >= lo && uint64_t(addr - lo) < size;
}

}  // namespace tkrc::detail
