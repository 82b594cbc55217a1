// Test support: fixed pseudo-random bytes, the same for the same seed on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace textest {

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x >> 7);
  }
  return out;
}

} // namespace textest
