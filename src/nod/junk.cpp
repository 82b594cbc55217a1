// The console's disc padding generator (lagged Fibonacci, k = 521, j = 32).
#include "nod/junk.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace nod {

static_assert(std::endian::native == std::endian::little, "the generator keeps its words byte-swapped for a little-endian host");

void JunkGenerator::start(const uint8_t seed[SeedBytes], uint64_t position) {
  for (size_t i = 0; i < 17; ++i)
    buf_[i] = uint32_t(seed[i * 4]) << 24 | uint32_t(seed[i * 4 + 1]) << 16 | uint32_t(seed[i * 4 + 2]) << 8 |
              seed[i * 4 + 3];
  for (size_t i = 17; i < K; ++i)
    buf_[i] = (buf_[i - 17] << 23) ^ (buf_[i - 16] >> 9) ^ buf_[i - 1];
  // The output takes byte 2 of each word from bits 18..25 and is stored big-endian;
  // doing that once here keeps generate() a plain copy.
  for (uint32_t& x : buf_) {
    uint32_t v = (x & 0xFF00FFFF) | ((x >> 2) & 0x00FF0000);
    x = __builtin_bswap32(v);
  }
  for (int i = 0; i < 4; ++i)
    forward();
  pos_ = 0;
  position %= Block;
  while (position >= K * 4) {
    forward();
    position -= K * 4;
  }
  pos_ = size_t(position);
}

void JunkGenerator::forward() {
  for (size_t i = 0; i < J; ++i)
    buf_[i] ^= buf_[i + K - J];
  for (size_t i = J; i < K; ++i)
    buf_[i] ^= buf_[i - J];
}

void JunkGenerator::generate(uint8_t* out, size_t length) {
  while (length) {
    size_t n = std::min(length, K * 4 - pos_);
    std::memcpy(out, reinterpret_cast<const uint8_t*>(buf_) + pos_, n);
    pos_ += n;
    out += n;
    length -= n;
    if (pos_ == K * 4) {
      forward();
      pos_ = 0;
    }
  }
}

} // namespace nod
