// Test support: DDS files made byte by byte, with header fields a test may break on purpose.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace textest {

// A DDS file with a 128-byte header (and 20 more bytes with a DX10 FourCC) and `data_bytes` of texels.
struct DdsSpec {
  uint32_t width = 4, height = 4, mips = 1;
  const char* fourcc = "DXT1"; // null: 32-bit RGB with the masks below
  uint32_t red_mask = 0x000000FF, blue_mask = 0x00FF0000;
  bool mip_flag = true, caps_complex = true, caps_mipmap = true;
  uint32_t caps2 = 0;
  uint32_t dxgi = 71, dimension = 3, array_size = 1;
  uint64_t data_bytes = 0;
};

inline void put(std::vector<uint8_t>& b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<uint8_t> make_dds(const DdsSpec& s) {
  const bool dx10 = s.fourcc != nullptr && std::string(s.fourcc) == "DX10";
  const size_t header = dx10 ? 148 : 128;
  std::vector<uint8_t> b(header + s.data_bytes);
  for (size_t i = header; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 7);
  put(b, 0, 0x20534444);
  put(b, 4, 124);
  put(b, 8, 0x1007 | (s.mip_flag ? 0x20000 : 0));
  put(b, 12, s.height);
  put(b, 16, s.width);
  put(b, 28, s.mips);
  put(b, 76, 32);
  if (s.fourcc != nullptr) {
    put(b, 80, 0x4);
    std::memcpy(&b[84], s.fourcc, 4);
  } else {
    put(b, 80, 0x41);
    put(b, 88, 32);
    put(b, 92, s.red_mask);
    put(b, 96, 0x0000FF00);
    put(b, 100, s.blue_mask);
    put(b, 104, 0xFF000000);
  }
  put(b, 108, 0x1000 | (s.caps_complex ? 0x8 : 0) | (s.caps_mipmap ? 0x400000 : 0));
  put(b, 112, s.caps2);
  if (dx10) {
    put(b, 128, s.dxgi);
    put(b, 132, s.dimension);
    put(b, 140, s.array_size);
  }
  return b;
}

} // namespace textest
