// main.dol: its header, the SHA-1 helper and identification of the retail release it came from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace setup {

// One of the 18 section slots of the DOL header (host byte order).
struct DolSection {
    uint32_t offset = 0;   // file offset of the contents
    uint32_t address = 0;  // guest load address
    uint32_t size = 0;     // bytes; 0 means the slot is empty
};

using Sha1 = std::array<uint8_t, 20>;

// SHA-1 (FIPS 180-4) of a buffer, written to out; returns out.
uint8_t* sha1Digest(uint8_t out[20], const void* data, uint64_t length);

// 0 unknown, 1 US, 2 European, 3 Japanese, by the retail digests.
int identifyDol(const uint8_t* data, uint64_t length);
// The same against a digest table of the caller's (US, European, Japanese).
int identifyDolWith(const uint8_t* data, uint64_t length, const std::array<Sha1, 3>& digests);

// Reads main.dol from the open disc image into the DOL state and identifies it.
int loadMainDol();
// The same from bytes the caller owns (they must stay valid); size may be negative.
int loadMainDolFrom(const uint8_t* data, int64_t size);

// The release found by the last load.
int dolRelease();
// The section table of the last load, empty slots included.
const std::array<DolSection, 18>& dolSections();

// (pointer into the image, count) for [address, address + count) inside one section, or (null, 0).
std::pair<const uint8_t*, uint32_t> dolPointer(uint32_t address, uint32_t count);
uint8_t dolRead8(uint32_t address);
uint16_t dolRead16(uint32_t address);
uint32_t dolRead32(uint32_t address);
float dolReadFloat(uint32_t address);

}  // namespace setup
