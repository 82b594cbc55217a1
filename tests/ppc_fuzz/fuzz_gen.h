// Random PowerPC instruction sequences with their initial register files and memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tkfuzz {

// Every sequence runs on one state block at a fixed guest address, the same
// under qemu-ppc and on the runtime, so that addresses computed from it agree.
constexpr uint32_t kBlockAddr = 0x81400000;
// The block through the uncached mirror, where sequences point r1 now and then.
constexpr uint32_t kMirrorAddr = 0xC1400000;
constexpr uint32_t kBlockSize = 1536;

// Offsets inside the block.
constexpr uint32_t kGprOff = 0;     // 32 words
constexpr uint32_t kFprOff = 128;   // 32 doubles
constexpr uint32_t kCrOff = 384;
constexpr uint32_t kXerOff = 388;
constexpr uint32_t kLrOff = 392;
constexpr uint32_t kCtrOff = 396;
constexpr uint32_t kFpscrOff = 400;  // a double whose low word is the FPSCR, as mtfsf and mffs move it
constexpr uint32_t kIntZone = 512;   // integer loads and stores, stfiwx; exact
constexpr uint32_t kIntZoneSize = 512;
constexpr uint32_t kFsZone = 1024;   // lfs and stfs only
constexpr uint32_t kFsZoneSize = 256;
constexpr uint32_t kFdZone = 1280;   // lfd and stfd only
constexpr uint32_t kFdZoneSize = 256;

// Floating-point register classes. Single-precision instructions read and write
// only S, which always holds values representable as singles; conversions write
// only C, whose NaN-looking images are compared bit for bit.
constexpr unsigned kFirstD = 16, kFirstC = 28;

struct Corpus {
    std::string assembly;             // one function per sequence, words as .long
    std::vector<std::string> names;   // function names in order
    std::vector<uint8_t> states;      // kBlockSize bytes per sequence, big-endian
    // Per sequence, the FPSCR bits its final block is compared in: the control bits, and the compare
    // result where on every path the last instruction that writes it is a compare (qemu-ppc sets it
    // from an arithmetic result's class too, which the recompiler does not keep).
    std::vector<uint32_t> fpscrBits;
    // Per sequence, the polls its run with one pending at every poll fires at least: the rounds of its
    // loops entered past their counter's set-up, which must keep their polls.
    std::vector<uint64_t> minPolls;
    uint64_t instructions = 0;        // words between prologue and epilogue
};

// Deterministic for a given seed. Only the sequences numbered first to last - 1
// are kept: a part of a corpus is the same as in the whole corpus. With loops,
// sequences hold small CTR loops whose back edges test CR bits just written.
Corpus generate(uint64_t seed, unsigned sequences, unsigned unitsPerSequence, unsigned first = 0,
                unsigned last = ~0u, bool loops = true);

// The FPSCR's control bits (the enables, NI and the rounding mode), NI alone, and its compare result.
constexpr uint32_t kFpscrControl = 0x000000FF, kFpscrNi = 0x00000004, kFpscrCompare = 0x0000F000;

// Differences between two final blocks, one line each; empty when they agree
// under the comparison rules (NaNs of the S and D classes and of the float zones
// match any NaN; the FPSCR in fpscrBits; everything else bit for bit).
std::vector<std::string> compareBlocks(const uint8_t* expected, const uint8_t* actual, uint32_t fpscrBits);

}  // namespace tkfuzz
