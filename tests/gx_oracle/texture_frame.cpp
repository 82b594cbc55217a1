// A console frame that draws textures from console memory: vertex and texture set-up, palette loads and one
// full-screen quad per texture.
#include "texture_frame.h"

#include <cstring>

namespace gxoracle {
namespace {

// Console command-stream bytes: register loads and draws.
struct Commands {
  std::vector<uint8_t>& out;
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) { u8(static_cast<uint8_t>(v >> 8)), u8(static_cast<uint8_t>(v)); }
  void u32(uint32_t v) { u16(static_cast<uint16_t>(v >> 16)), u16(static_cast<uint16_t>(v)); }
  void f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    u32(bits);
  }
  void bp(uint8_t reg, uint32_t value) { u8(0x61), u32(uint32_t{reg} << 24 | (value & 0xFFFFFF)); }
  void cp(uint8_t reg, uint32_t value) { u8(0x08), u8(reg), u32(value); }
  void xf(uint16_t address, const std::vector<uint32_t>& words) {
    u8(0x10);
    u32(static_cast<uint32_t>(words.size() - 1) << 16 | address);
    for (uint32_t w : words) u32(w);
  }
  void xf_floats(uint16_t address, const std::vector<float>& values) {
    std::vector<uint32_t> words(values.size());
    std::memcpy(words.data(), values.data(), values.size() * 4);
    xf(address, words);
  }
};

} // namespace

ConsoleFrame texture_frame(const std::vector<ConsoleTexture>& textures) {
  ConsoleFrame frame;
  Commands f{frame.fifo};
  // Vertices: position xyz and one texture coordinate st, both direct f32, in format 0.
  f.cp(0x50, 1 << 9);
  f.cp(0x60, 1);
  f.cp(0x70, 1 | 4 << 1 | 1 << 21 | 4 << 22 | 1u << 30);
  f.cp(0x80, 1u << 31);
  f.cp(0x90, 0);
  f.cp(0x30, 0);
  f.cp(0x40, 0);
  f.xf(0x1018, {0, 0});
  f.xf(0x1008, {0x10});   // one texture coordinate in, no colours or normals
  f.xf(0x1009, {0});      // no colour channels
  f.xf(0x103F, {1});      // one texture coordinate generated
  f.xf(0x1040, {5 << 7}); // from TEX0, regular, ST
  f.xf(0x1050, {0});
  f.xf(0x1012, {0});
  f.xf_floats(0x101A, {320, -240, 16777215, 342 + 320, 342 + 240, 16777215});
  std::vector<uint32_t> projection(7);
  const float ortho[6] = {1, 0, 1, 0, 1, 0};
  std::memcpy(projection.data(), ortho, sizeof ortho);
  projection[6] = 1;
  f.xf(0x1020, projection);
  f.xf_floats(0x0000, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}); // position and texture matrix 0: identity
  f.bp(0x00, 1);                                              // one texgen, no colour channels, one TEV stage
  f.bp(0x20, 342 | 342 << 12);
  f.bp(0x21, (342 + 479) | (342 + 639) << 12);
  f.bp(0x59, 171 | 171 << 10);
  f.bp(0x28, 1 << 6 | 7 << 7);   // stage 0: map 0, coordinate 0, no colour channel
  f.bp(0xC0, 1 << 19 | 0xFFF8);  // colour = texture colour
  f.bp(0xC1, 1 << 19 | 0xFFC0);  // alpha = texture alpha
  f.bp(0xF3, 7 << 16 | 7 << 19); // alpha test always passes
  f.bp(0xF6, 1 << 2);
  f.bp(0xF7, 2 | 3 << 2);
  f.bp(0x40, 0);
  f.bp(0x41, 0x18);
  f.bp(0x43, 0);
  for (const ConsoleTexture& p : textures) {
    frame.updates.push_back({0, p.address, p.texels, 1});
    if (!p.palette.empty()) {
      frame.updates.push_back({0, p.palette_address, p.palette, 1});
      // Palette load into the upper TMEM half, then the texture's palette register.
      f.bp(0x64, p.palette_address >> 5);
      f.bp(0x65, 0x200 | static_cast<uint32_t>(p.palette.size() / 2 / 16) << 10);
      f.bp(0x98, 0x200 | p.tlut_format << 10);
    }
    f.bp(0x80, p.mips > 1 ? 1 << 5 : 0); // clamped, nearest; point mip filter when mipmapped
    f.bp(0x84, (p.mips - 1) * 16 << 8);
    f.bp(0x88, (p.width - 1) | (p.height - 1) << 10 | p.format << 20);
    f.bp(0x8C, 3 << 15 | 3 << 18);
    f.bp(0x90, 3 << 15 | 3 << 18);
    f.bp(0x94, p.address >> 5);
    f.bp(0x30, p.width - 1);
    f.bp(0x31, p.height - 1);
    f.u8(0x80); // quads, vertex format 0
    f.u16(4);
    const float quad[4][5] = {{-1, 1, -0.5f, 0, 0}, {1, 1, -0.5f, 1, 0}, {1, -1, -0.5f, 1, 1}, {-1, -1, -0.5f, 0, 1}};
    for (const auto& v : quad) {
      for (float x : v) f.f32(x);
    }
  }
  finish_frame(frame, 0, 0, 0);
  return frame;
}

} // namespace gxoracle
