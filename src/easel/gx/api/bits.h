// Bit-field helpers of the host API's register words.
#pragma once

#include <cstdint>

namespace easel::gx {

/// `word` with `n` bits from bit `lo` replaced by `value` (masked to the field).
inline constexpr uint32_t set_bits(uint32_t word, uint32_t lo, uint32_t n, uint32_t value) {
  const uint32_t mask = (n >= 32 ? ~0u : ((1u << n) - 1)) << lo;
  return (word & ~mask) | ((value << lo) & mask);
}
inline constexpr uint32_t get_bits(uint32_t word, uint32_t lo, uint32_t n) { return (word >> lo) & ((1u << n) - 1); }
/// A BP word: the register in the top byte, the value in the low 24 bits.
inline constexpr uint32_t bp_word(uint32_t reg, uint32_t value) { return reg << 24 | (value & 0xFFFFFF); }

} // namespace easel::gx
