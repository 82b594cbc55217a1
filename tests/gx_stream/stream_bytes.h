// A builder of command-stream bytes for tests and fuzz seeds (big-endian, like the stream).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace gxtest {

/// Builds command-stream bytes, big-endian.
struct Bytes {
  std::vector<uint8_t> v;
  // Returning the builder lets calls be chained. The wider integer writers all end up here, high
  // byte first whatever the host's byte order.
  Bytes& u8(uint8_t x) {
    v.push_back(x);
    return *this;
  }
  Bytes& u16(uint16_t x) { return u8(x >> 8).u8(x & 0xFF); }
  Bytes& u32(uint32_t x) { return u16(x >> 16).u16(x & 0xFFFF); }
  Bytes& u64(uint64_t x) { return u32(x >> 32).u32(x & 0xFFFFFFFF); }
  Bytes& f32(float x) { return u32(std::bit_cast<uint32_t>(x)); }
  Bytes& raw(std::initializer_list<uint8_t> bytes) {
    v.insert(v.end(), bytes);
    return *this;
  }
  Bytes& zeros(size_t n) {
    v.insert(v.end(), n, 0);
    return *this;
  }
  Bytes& bp(uint32_t word) { return u8(0x61).u32(word); }
  Bytes& cp(uint8_t reg, uint32_t value) { return u8(0x08).u8(reg).u32(value); }
  // The header carries the word count minus one above the address, so at least one word is needed.
  // Two words at 0x0004 begin 10 00 01 00 04.
  Bytes& xf(uint16_t address, std::initializer_list<uint32_t> words) {
    u8(0x10).u32(static_cast<uint32_t>(words.size() - 1) << 16 | address);
    for (uint32_t w : words) u32(w);
    return *this;
  }
  // Writes only the three-byte header; the caller appends the payload, as in ext(0x0060).u8(5).
  Bytes& ext(uint16_t sub) { return u8(0x50).u16(sub); }
  size_t size() const { return v.size(); }
  const uint8_t* data() const { return v.data(); }
};

} // namespace gxtest
