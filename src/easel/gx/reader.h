// The cursor over one block of the command stream, shared by the processor and the extension commands.
#pragma once

#include "easel/gx/stream.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace easel::gx {

/// Reads big-endian fields from a block; reading past its end is an internal fault (the callers
/// check sizes first) and ends the program.
struct Reader {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t position = 0;

  uint64_t remaining() const { return size - position; }

  uint8_t read_u8() { return *take(1); }
  uint16_t read_u16() { return load_be16(take(2)); }
  uint32_t read_u32() { return load_be32(take(4)); }
  uint64_t read_u64() { return load_be64(take(8)); }
  float read_f32() { return std::bit_cast<float>(read_u32()); }
  /// Returns a pointer to the next n bytes and steps over them.
  const uint8_t* read_bytes(uint64_t n) { return take(n); }
  void skip(uint64_t n) { take(n); }
  /// A big-endian u16 length, then that many bytes.
  std::string_view read_string16() {
    const uint16_t n = read_u16();
    return {reinterpret_cast<const char*>(take(n)), n};
  }

private:
  const uint8_t* take(uint64_t n) {
    if (n > size - position) overrun(n);
    const uint8_t* p = data + position;
    position += n;
    return p;
  }
  [[noreturn]] void overrun(uint64_t n) const;
};

} // namespace easel::gx
