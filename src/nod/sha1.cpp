// SHA-1 (FIPS 180-4) of a byte buffer.
#include "nod/sha1.h"

#include <cstring>

namespace nod {
namespace {

// Hashes a complete buffer in one call and keeps nothing between calls. The full 64-byte blocks
// are folded one after another into five state words straight from the input; the remainder is
// then padded in a local buffer and folded the same way, and the state is written out big-endian.
uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void block(uint32_t h[5], const uint8_t* p) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[i * 4]) << 24 | uint32_t(p[i * 4 + 1]) << 16 | uint32_t(p[i * 4 + 2]) << 8 | p[i * 4 + 3];
  for (int i = 16; i < 80; ++i)
    w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

} // namespace

void sha1(const void* data, size_t length, uint8_t digest[20]) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* p = static_cast<const uint8_t*>(data);
  size_t full = length / 64;
  for (size_t i = 0; i < full; ++i)
    block(h, p + i * 64);
  uint8_t tail[128] = {};
  size_t rest = length % 64;
  std::memcpy(tail, p + full * 64, rest);
  tail[rest] = 0x80;
  // The 0x80 mark and the 8-byte length need 9 bytes after the rest: 55 left over fill one block
  // exactly (55 + 1 + 8 = 64), 56 spill into a second.
  size_t tailLength = rest < 56 ? 64 : 128;
  uint64_t bits = uint64_t(length) * 8;
  // The length goes in as bits, lowest byte last.
  for (int i = 0; i < 8; ++i)
    tail[tailLength - 1 - i] = uint8_t(bits >> (i * 8));
  block(h, tail);
  if (tailLength == 128)
    block(h, tail + 64);
  for (int i = 0; i < 5; ++i) {
    digest[i * 4] = uint8_t(h[i] >> 24);
    digest[i * 4 + 1] = uint8_t(h[i] >> 16);
    digest[i * 4 + 2] = uint8_t(h[i] >> 8);
    digest[i * 4 + 3] = uint8_t(h[i]);
  }
}

} // namespace nod
