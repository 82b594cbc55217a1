// main.dol identification: SHA-1 against OpenSSL, digest matching, the DOL state and reads by guest address.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>

#include "setup/main_dol.h"
#include "support/captured_output.h"

namespace setup {
namespace {

TEST(Sha1, KnownVectorsAndOpenSslAtEveryPaddingBoundary) {
    uint8_t d[20];
    sha1Digest(d, "abc", 3);
    const uint8_t abc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                             0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(0, memcmp(d, abc, 20));

    // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(1000);
    for (auto& b : data) b = uint8_t(rng());
    // Padding adds at least nine bytes, 0x80 and a 64-bit length, to 64-byte blocks: 55 is the
    // last length that fits one block (55 + 9 = 64) and 56 spills into a second, as 119 and 120 do
    // one block later.
    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 999}) {
        uint8_t want[20];
        SHA1(data.data(), n, want);
        EXPECT_EQ(0, memcmp(sha1Digest(d, data.data(), n), want, 20)) << n;
    }
}

// A big-endian DOL image with only its first section set; the zeros leave the other sections
// empty. From 0x100 on, each byte is the low byte of its own file offset, so a read shows where it
// came from. fileSize must cover the size word, which ends at 0x94.
std::vector<uint8_t> dolWith(uint32_t off, uint32_t addr, uint32_t size, size_t fileSize) {
    std::vector<uint8_t> dol(fileSize, 0);
    auto put = [&](size_t o, uint32_t v) {
        for (int i = 0; i < 4; i++) dol[o + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    };
    put(0, off), put(0x48, addr), put(0x90, size);
    for (size_t i = 0x100; i < fileSize; i++) dol[i] = uint8_t(i);
    return dol;
}

TEST(MainDol, IdentifiesByDigestAndNeedsAFullHeader) {
    std::vector<uint8_t> dol = dolWith(0x100, 0x80003100, 0x20, 0x120);
    std::array<Sha1, 3> digests{};
    sha1Digest(digests[1].data(), dol.data(), dol.size());
    // The result is the matching index plus one, since 0 means no match: the digest in slot 1
    // gives 2.
    EXPECT_EQ(identifyDolWith(dol.data(), dol.size(), digests), 2);
    // One byte short of the 0x100-byte header.
    EXPECT_EQ(identifyDolWith(dol.data(), 255, digests), 0);
    EXPECT_EQ(identifyDolWith(nullptr, 1000, digests), 0);
    dol.back() ^= 1;
    EXPECT_EQ(identifyDolWith(dol.data(), dol.size(), digests), 0);
    // A table without digests (this tree carries none) recognises nothing, not even zeros.
    EXPECT_EQ(identifyDol(dol.data(), dol.size()), 0);
}

TEST(MainDol, LoadKeepsTheSectionTableAndReadsByAddress) {
    tktest::captureStdout();
    std::vector<uint8_t> dol = dolWith(0x100, 0x80003100, 0x20, 0x120);
    // An unrecognised image returns 0, yet its section table is kept and the reads below work.
    EXPECT_EQ(loadMainDolFrom(dol.data(), int64_t(dol.size())), 0);
    EXPECT_EQ(tktest::capturedStdout(),
              "[dol] main.dol does not match a supported retail build (GTKE52/GTKP52/GTKJ52 rev 0)\n");
    EXPECT_EQ(dolSections()[0].address, 0x80003100u);
    EXPECT_EQ(dolRead8(0x80003100), 0x00);
    EXPECT_EQ(dolRead16(0x80003102), 0x0203);
    // The last word that fits: file bytes 0x11C to 0x11F, ending where the section does.
    EXPECT_EQ(dolRead32(0x8000311C), 0x1C1D1E1Fu);
    EXPECT_EQ(dolRead32(0x8000311E), 0u);  // runs past the section
    EXPECT_EQ(dolRead32(0x80003000), 0u);
    EXPECT_EQ(dolPointer(0x8000311E, 4).first, nullptr);
    // The length is the 8 bytes asked for, not the 28 left in the section.
    EXPECT_EQ(dolPointer(0x80003104, 8).second, 8u);

    // Too short: the previous section table stays.
    tktest::captureStdout();
    EXPECT_EQ(loadMainDolFrom(dol.data(), 255), 0);
    EXPECT_EQ(loadMainDolFrom(nullptr, -5), 0);
    EXPECT_EQ(tktest::capturedStdout(), "[dol] no DOL found in disc image\n[dol] no DOL found in disc image\n");
    EXPECT_EQ(dolSections()[0].size, 0x20u);
    EXPECT_EQ(dolRelease(), 0);
}

TEST(MainDol, SectionsPastTheImageAreNeverRead) {
    tktest::captureStdout();
    std::vector<uint8_t> dol = dolWith(0x100, 0x80003100, 0x40, 0x120);  // claims more than the file holds
    loadMainDolFrom(dol.data(), int64_t(dol.size()));
    tktest::capturedStdout();
    // These four bytes are in the file, but the section would end at 0x140, past 0x120, so all of
    // it is refused.
    EXPECT_EQ(dolPointer(0x80003100, 4).first, nullptr);
    EXPECT_EQ(dolRead32(0x80003100), 0u);
}

}  // namespace
}  // namespace setup
