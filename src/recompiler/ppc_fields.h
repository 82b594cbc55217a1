// PowerPC instruction fields in the architecture's bit numbering (bit 0 is the most significant).
#pragma once

#include <cstdint>

namespace tkrc::detail {

// Bits start..end of w, IBM numbering.
constexpr uint32_t bits(uint32_t w, unsigned start, unsigned end) {
    unsigned n = end - start + 1;
    return (w >> (31 - end)) & (n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1));
}

// Sign-extends the low n bits of v.
constexpr int32_t sext(uint32_t v, unsigned n) {
    uint32_t m = 1u << (n - 1);
    v &= n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1);
    return int32_t((v ^ m) - m);
}

// A 26-bit branch displacement, sign-extended.
constexpr int32_t sext26(uint32_t v) { return sext(v, 26); }

constexpr uint32_t opOf(uint32_t w) { return bits(w, 0, 5); }
constexpr uint32_t xo10Of(uint32_t w) { return bits(w, 21, 30); }
constexpr uint32_t xo9Of(uint32_t w) { return bits(w, 22, 30); }
// OE, bit 21 of an XO-form word: the overflow-enable form.
constexpr uint32_t kOeBit = 1u << 10;
constexpr uint32_t xo5Of(uint32_t w) { return bits(w, 26, 30); }

// Branch targets as both discovery and the emitter compute them.
constexpr uint32_t branchTargetI(uint32_t w, uint32_t pc) {
    uint32_t disp = uint32_t(sext26(w & 0x03FFFFFC));
    return (w & 2) ? disp : pc + disp;
}
constexpr uint32_t branchTargetB(uint32_t w, uint32_t pc) {
    uint32_t disp = uint32_t(sext(w & 0xFFFC, 16));
    return (w & 2) ? disp : pc + disp;
}

// Rotate mask from MB to ME, wrapping when MB > ME.
constexpr uint32_t rotMask(uint32_t mb, uint32_t me) {
    uint32_t x = 0xFFFFFFFFu >> mb, y = 0xFFFFFFFFu << (31 - me);
    return mb <= me ? (x & y) : (x | y);
}

}  // namespace tkrc::detail
