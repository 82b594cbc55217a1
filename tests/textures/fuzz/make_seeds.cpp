// Writes the seed corpora of the DDS and PNG fuzzers: small valid files of each kind the readers take.
#include "easel/textures/dds.h"
#include "easel/textures/png.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Any failure ends the whole program with status 1. The fclose result counts too, because buffered
// bytes may reach the disk only there. The directory must already exist, as fopen does not create
// it.
void write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// Stores v least significant byte first, as DDS headers need on any host; b must already reach
// offset + 4.
void put(std::vector<uint8_t>& b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A DDS of `fourcc` (null: 32-bit RGBA) with a mip chain and `data` bytes of texels.
std::vector<uint8_t> dds(const char* fourcc, uint32_t w, uint32_t h, uint32_t mips, size_t data, uint32_t dxgi = 0) {
  const bool dx10 = fourcc && std::strcmp(fourcc, "DX10") == 0;
  // Magic and header take 128 bytes, and the DX10 extension adds 20. The 0x5A fill stays only in
  // the texels, since the header is zeroed next.
  std::vector<uint8_t> b((dx10 ? 148 : 128) + data, 0x5A);
  std::memset(b.data(), 0, dx10 ? 148 : 128);
  put(b, 0, 0x20534444);
  put(b, 4, 124);
  put(b, 8, 0x21007);
  put(b, 12, h);
  put(b, 16, w);
  put(b, 28, mips);
  put(b, 76, 32);
  if (fourcc) {
    put(b, 80, 4);
    std::memcpy(&b[84], fourcc, 4);
  } else {
    // Uncompressed pixels are described by bit count and channel masks instead of a fourcc; these
    // masks put red in the lowest byte.
    put(b, 80, 0x41);
    put(b, 88, 32);
    put(b, 92, 0xFF);
    put(b, 96, 0xFF00);
    put(b, 100, 0xFF0000);
    put(b, 104, 0xFF000000);
  }
  put(b, 108, 0x401008);
  if (dx10) {
    put(b, 128, dxgi);
    put(b, 132, 3);
    put(b, 140, 1);
  }
  return b;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string dds_dir = argv[1], png_dir = argv[2];
  // Each data size must equal the sum of its levels: 16x16 DXT1 has 16, 4, 1, 1 and 1 blocks of 8
  // bytes, and 4x2 RGBA has 8, 2 and 1 texels of 4 bytes.
  const std::vector<std::vector<uint8_t>> dds_seeds = {
      dds("DXT1", 16, 16, 5, 128 + 32 + 8 + 8 + 8), dds("DXT5", 8, 4, 1, 32), dds("ATI2", 4, 4, 3, 48),
      dds(nullptr, 4, 2, 3, 32 + 8 + 4),          dds("DX10", 8, 8, 1, 64, 98), dds("DX10", 12, 12, 1, 64, 178),
  };
  for (size_t i = 0; i < dds_seeds.size(); i++) {
    write(dds_dir + "/seed_" + std::to_string(i) + ".dds", dds_seeds[i].data(), dds_seeds[i].size());
  }
  for (uint32_t size : {1u, 7u, 32u}) {
    std::vector<uint8_t> pixels(size * size * 4);
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>(i * 29 + i / 5);
    std::vector<uint8_t> file;
    if (!easel::gfx::png::encode_png(size, size, pixels, file)) return 1;
    write(png_dir + "/seed_" + std::to_string(size) + ".png", file.data(), file.size());
  }
  return 0;
}
