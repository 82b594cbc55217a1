// The console's disc padding: a lagged-Fibonacci generator restarted every 32 KiB from a stored seed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nod {

class JunkGenerator {
public:
  static constexpr size_t K = 521;
  static constexpr size_t J = 32;
  static constexpr size_t SeedBytes = 68; // 17 big-endian words
  static constexpr uint32_t Block = 0x8000;

  // Starts the sequence from a stored seed, positioned at byte `position` of its 32 KiB block.
  void start(const uint8_t seed[SeedBytes], uint64_t position);
  void generate(uint8_t* out, size_t length);

private:
  void forward();

  uint32_t buf_[K];
  size_t pos_ = 0;
};

} // namespace nod
