// The DOL state of the running game: main.dol's section table, its release and reads by guest address.
#include "setup/main_dol.h"

#include <cstring>

#include "recomp/log.h"
#include "setup/disc_image.h"

namespace setup {

namespace {

// Keeps the game's main.dol in g_dol and answers reads by guest address. loadMainDolFrom has to
// run first, and the caller's bytes must outlive the reads, because only a pointer to them is
// kept. The typed reads go through dolPointer, which finds the section holding the address, and
// they give zero where it finds none.
constexpr uint64_t kHeaderSize = 256;

struct DolState {
    const uint8_t* image = nullptr;
    uint64_t size = 0;
    int release = 0;
    std::array<DolSection, 18> sections{};
} g_dol;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

// Returns the matching digest's place counted from one, or 0 for no match. Digests left at their
// default are skipped as unset.
int identifyDolWith(const uint8_t* data, uint64_t length, const std::array<Sha1, 3>& digests) {
    if (!data || length < kHeaderSize) return 0;
    Sha1 d;
    sha1Digest(d.data(), data, length);
    static const Sha1 kNone{};
    for (int r = 0; r < 3; r++)
        if (digests[size_t(r)] != kNone && d == digests[size_t(r)]) return r + 1;
    return 0;
}

// One digest table for the program: the disc identification's (carried data, overridable by tests).
int identifyDol(const uint8_t* data, uint64_t length) {
    std::array<Sha1, 3> digests{};
    RetailDolDigests table = retailDolDigests();
    for (size_t r = 0; r < 3; r++)
        if (table[r]) digests[r] = *table[r];
    return identifyDolWith(data, length, digests);
}

int loadMainDolFrom(const uint8_t* data, int64_t size) {
    g_dol.image = data;
    g_dol.size = size > 0 ? uint64_t(size) : 0;
    g_dol.release = 0;
    if (!data || g_dol.size < kHeaderSize) {
        recomp::printRaw("[dol] no DOL found in disc image\n");
        return 0;
    }
    // Three arrays of 18 big-endian words: file offsets, addresses and sizes. The last ends at
    // byte 216, inside the header length checked above.
    for (int i = 0; i < 18; i++)
        g_dol.sections[size_t(i)] = {be32(data + 4 * i), be32(data + 0x48 + 4 * i), be32(data + 0x90 + 4 * i)};
    int release = identifyDol(data, g_dol.size);
    // An unknown build is only reported; its sections stay loaded and can be read.
    if (release == 0)
        recomp::printRaw("[dol] main.dol does not match a supported retail build (GTKE52/GTKP52/GTKJ52 rev 0)\n");
    g_dol.release = release;
    return release;
}

int dolRelease() { return g_dol.release; }

const std::array<DolSection, 18>& dolSections() { return g_dol.sections; }

std::pair<const uint8_t*, uint32_t> dolPointer(uint32_t address, uint32_t count) {
    if (!g_dol.image) return {nullptr, 0};
    for (const DolSection& s : g_dol.sections) {
        if (s.size == 0 || address < s.address) continue;
        // The whole range must fit in one section, and the 64-bit sum cannot wrap. In a section of
        // 0x100 bytes, 4 bytes at 0xFC fit and 4 at 0xFD do not.
        if (uint64_t(address - s.address) + count > s.size) continue;
        // Skips a section whose header claims more bytes than the image has.
        if (uint64_t(s.offset) + s.size > g_dol.size) continue;
        return {g_dol.image + s.offset + (address - s.address), count};
    }
    return {nullptr, 0};
}

uint8_t dolRead8(uint32_t address) {
    auto [p, n] = dolPointer(address, 1);
    return p ? p[0] : 0;
}

uint16_t dolRead16(uint32_t address) {
    auto [p, n] = dolPointer(address, 2);
    return p ? uint16_t(p[0] << 8 | p[1]) : 0;
}

uint32_t dolRead32(uint32_t address) {
    auto [p, n] = dolPointer(address, 4);
    return p ? be32(p) : 0;
}

float dolReadFloat(uint32_t address) {
    uint32_t v = dolRead32(address);
    float f;
    // Copies the bits unchanged: 0x3F800000 reads as 1.0.
    std::memcpy(&f, &v, 4);
    return f;
}

}  // namespace setup
