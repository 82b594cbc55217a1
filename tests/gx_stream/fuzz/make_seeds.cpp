// Writes the seed corpus of the GX stream fuzzer: small well-formed streams of every command kind.
#include "fuzz_region.h"
#include "stream_bytes.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using gxtest::Bytes;

// Builds six command streams as byte buffers and stores each in its own numbered file in the
// directory given on the command line. The chained calls append commands in stream order, so
// register and array setup stands before the loads and draws that use it. Pointers are offsets
// from one fixed address, so a stored seed still points into the region in a later process that
// maps it there. The last stream is put together from two earlier ones.
constexpr uint64_t kRegion = gxfuzz::kRegionAddress;

// Replaces an existing file of that name and ends the program with status 1 if a step fails. The
// close is checked too, because buffered bytes may be written only then.
void write(const std::string& dir, int n, const Bytes& b) {
  const std::string path = dir + "/seed_" + std::to_string(n);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(b.v.data(), 1, b.v.size(), f) != b.v.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  int n = 0;
  // Register loads of every kind.
  Bytes regs;
  regs.bp(0x00000410).bp(0xFE00000F).bp(0x41000FFF).bp(0x20156156).bp(0x213D53D5).bp(0xF1400000).bp(0xEE3F8000);
  regs.bp(0xC008FAFF).bp(0xC1000000).bp(0x2800004C).bp(0xE0800FFF).bp(0x65003C02).bp(0x52000803);
  regs.cp(0x50, 0x0000A600).cp(0x60, 0x5).cp(0x70, 0x4000D0B9).cp(0x80, 0x80000000).cp(0x90, 0).cp(0xB0, 12);
  // The upper half of the load word is the value count less one: 0x0005101A announces six values,
  // 0x00061020 seven.
  regs.u8(0x10).u32(0x0005101A);
  for (float f : {320.0f, -240.0f, 16777215.0f, 660.0f, 580.0f, 16777215.0f}) regs.f32(f);
  regs.u8(0x10).u32(0x00061020);
  for (int i = 0; i < 7; i++) regs.u32(i == 6 ? 1 : 0x3F800000);
  regs.u8(0x10).u32(0x000B0000);
  for (int i = 0; i < 12; i++) regs.f32(1.0f);
  regs.u8(0x10).u32(0x000F0600);
  for (int i = 0; i < 16; i++) regs.u32(0xFF8000FF);
  write(dir, n++, regs);

  // Extension commands with pointers into the registered region.
  Bytes ext;
  ext.ext(0x0010).u64(kRegion).u32(0).u8(0).ext(0x001C).u64(kRegion + 256).u32(4096).u8(1);
  ext.ext(0x0030).u8(1).u64(kRegion + 1024).u32(16).u32(16).u32(6).u32(0).u8(0).u32(1).u32(1).u64(0);
  ext.ext(0x0031).u8(2).u64(kRegion + 8192).u32(1).u16(256).u32(3).u32(1);
  ext.ext(0x0036).u32(32).u32(32).u32(6).u8(0).ext(0x0037).u64(kRegion + 16384).bp(0x52000000);
  ext.ext(0x0001).f32(0).f32(0).f32(640).f32(480).f32(0).f32(1).ext(0x0002).u32(0).u32(0).u32(640).u32(480);
  ext.ext(0x0050).u8(1).u32(0xFF00FFFF).ext(0x0051).u8(1).ext(0x0053).u8(1);
  // 22 words of 4 bytes are the 88 bytes of the one entry counted by the byte after 0x0053.
  for (int i = 0; i < 22; i++) ext.u32(i == 8 ? 1u << 30 : i);
  ext.ext(0x0060).u8(3).bp(0x41000001).ext(0x0061).u8(3).ext(0x0062).u8(0xC1).ext(0x0064).u8(0).ext(0x1000);
  for (int i = 0; i < 5; i++) ext.f32(0.5f);
  ext.ext(0x0020).u16(4).u32(0x61626364).ext(0x0021);
  write(dir, n++, ext);

  // Indexed XF loads through the matrix arrays, and a draw-done in the middle.
  Bytes indexed;
  // The load takes element 3 at stride 48, which starts at byte 144. The top four bits of 0xB000
  // are the count less one, so 12 words fill the stride exactly.
  indexed.ext(0x001C).u64(kRegion).u32(0).u8(0).cp(0xBC, 48).u8(0x20).u16(3).u16(0xB000).bp(0x45000002);
  indexed.ext(0x001D).u64(kRegion + 4096).u32(1024).u8(1).cp(0xBD, 36).u8(0x28).u16(1).u16(0x8400);
  indexed.ext(0x001F).u64(kRegion + 512).u32(0).u8(0).cp(0xBF, 64).u8(0x38).u16(2).u16(0xF600).u8(0x48);
  write(dir, n++, indexed);

  // Draws in a position-and-colour format, every primitive, counted and sized.
  Bytes draws;
  draws.ext(0x0068).u32(1).cp(0x50, 1u << 9 | 1u << 13).cp(0x70, 1 | 4 << 1 | 5 << 14 | 1 << 13);
  for (uint8_t prim : {0x80, 0x90, 0x98, 0xA0, 0xA8, 0xB0, 0xB8}) {
    draws.u8(prim).u16(4);
    for (int v = 0; v < 4; v++) draws.f32(v).f32(v * 2.0f).f32(0).u32(0xFF0000FF);
  }
  // A vertex has 12 position bytes and 4 colour bytes, so three need 48.
  draws.ext(0x0040).u8(0x90).u32(48);
  for (int v = 0; v < 3; v++) draws.f32(v).f32(1).f32(0).u32(0x00FF00FF);
  // The indices are written low byte first as 0, 1, 2, all below the vertex count of 3.
  draws.ext(0x0041).u8(0x90).u16(3).u32(3).u8(0).u8(0).u8(1).u8(0).u8(2).u8(0);
  for (int v = 0; v < 3; v++) draws.f32(v).f32(1).f32(0).u32(0x00FF00FF);
  write(dir, n++, draws);

  // Indexed attributes read from the region.
  Bytes arrays;
  arrays.ext(0x0010).u64(kRegion).u32(0).u8(0).cp(0xB0, 12).ext(0x0012).u64(kRegion + 2048).u32(64).u8(0).cp(0xB2, 4);
  arrays.cp(0x50, 3u << 9 | 2u << 13).cp(0x70, 1 | 4 << 1 | 5 << 14 | 1 << 13).u8(0x90).u16(3);
  // The last vertex uses the largest index of each width. As an offset, 65535 times 12 = 786420
  // lies far past the 64 KiB region.
  arrays.u16(0).u8(0).u16(1).u8(1).u16(0xFFFF).u8(0xFF);
  write(dir, n++, arrays);
  // Register state, then draws in it: what configuration building and shader generation start from.
  Bytes lit;
  lit.v = regs.v;
  lit.bp(0x00042402).bp(0xC2FFFFFF).bp(0xC3FFFFFF).bp(0x29000049).bp(0xF4000000).bp(0x10000013);
  lit.u8(0x10).u32(0x0001100E).u32(0x00000702).u32(0x00000702);
  lit.u8(0x10).u32(0x00011040).u32(0x00000280).u32(0x00000100);
  // Draws use the state set before them, so they have to come last.
  lit.v.insert(lit.v.end(), draws.v.begin(), draws.v.end());
  write(dir, n++, lit);
  std::printf("%d seeds\n", n);
  return 0;
}
