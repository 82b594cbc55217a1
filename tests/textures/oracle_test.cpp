// The GX texture decoders and the texture-pack hashes against the emulator in Debian: one FIFO log draws a
// quad with every case below (each texture format, whole and partial tiles, with and without mip levels,
// copy formats sampled through the texture format that shares their layout); the emulator dumps every
// texture it decodes, named by the XXH64 of the texel bytes (and of the palette range used). Each dump
// must exist under the name our content keys give and hold exactly our decoded texels.
#include "easel/gx/host_ranges.h"
#include "easel/gx/state.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/png.h"
#include "easel/textures/texture_cache.h"
#include "easel/textures/texture_convert.h"
#include "gx_oracle/fifo_log.h"
#include "gx_oracle/texture_frame.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace easel::gfx;
using textest::random_bytes;
namespace fs = std::filesystem;

namespace {

struct Case {
  const char* name;
  uint32_t format;         ///< format the texture is decoded as here
  uint32_t sampled_format; ///< format the emulator samples it as (the copy formats' layout format)
  uint32_t width, height, mips;
  uint32_t tlut_format = 0;
  uint32_t index_low = 0, index_high = 0; ///< indices of the colour-indexed formats (0, 0: any)
  bool solid = false; ///< every texel the same: the levels are reductions of level 0
};

const std::vector<Case>& cases() {
  static const std::vector<Case> list = {
      {"I4", GX_TF_I4, GX_TF_I4, 16, 16, 1},
      {"I4 partial tiles, mips", GX_TF_I4, GX_TF_I4, 21, 13, 3},
      {"I8", GX_TF_I8, GX_TF_I8, 16, 8, 1},
      {"I8 partial tiles", GX_TF_I8, GX_TF_I8, 13, 7, 1},
      {"IA4 mips", GX_TF_IA4, GX_TF_IA4, 32, 16, 6},
      {"IA4 partial tiles", GX_TF_IA4, GX_TF_IA4, 9, 5, 1},
      {"IA8", GX_TF_IA8, GX_TF_IA8, 8, 8, 1},
      {"IA8 partial tiles, mips", GX_TF_IA8, GX_TF_IA8, 11, 6, 4},
      {"RGB565 mips", GX_TF_RGB565, GX_TF_RGB565, 16, 16, 5},
      {"RGB565 partial tiles", GX_TF_RGB565, GX_TF_RGB565, 7, 3, 1},
      {"RGB565 solid, mips", GX_TF_RGB565, GX_TF_RGB565, 16, 8, 4, 0, 0, 0, true},
      {"RGB5A3", GX_TF_RGB5A3, GX_TF_RGB5A3, 16, 8, 1},
      {"RGB5A3 partial tiles, mips", GX_TF_RGB5A3, GX_TF_RGB5A3, 10, 14, 3},
      {"RGBA8", GX_TF_RGBA8, GX_TF_RGBA8, 8, 8, 1},
      {"RGBA8 partial tiles, mips", GX_TF_RGBA8, GX_TF_RGBA8, 6, 9, 4},
      {"CMPR mips", GX_TF_CMPR, GX_TF_CMPR, 32, 32, 6},
      {"CMPR partial tiles", GX_TF_CMPR, GX_TF_CMPR, 12, 20, 1},
      {"C4 IA8", GX_TF_C4, GX_TF_C4, 16, 16, 1, GX_TL_IA8},
      {"C4 RGB565 indices 3 to 9", GX_TF_C4, GX_TF_C4, 16, 8, 1, GX_TL_RGB565, 3, 9},
      {"C4 RGB5A3 partial tiles", GX_TF_C4, GX_TF_C4, 13, 11, 1, GX_TL_RGB5A3},
      {"C8 RGB565", GX_TF_C8, GX_TF_C8, 16, 8, 1, GX_TL_RGB565},
      {"C8 RGB5A3 indices 40 to 90, mips", GX_TF_C8, GX_TF_C8, 16, 16, 5, GX_TL_RGB5A3, 40, 90},
      {"C8 IA8 partial tiles", GX_TF_C8, GX_TF_C8, 5, 6, 1, GX_TL_IA8},
      {"C14X2 RGB5A3", GX_TF_C14X2, GX_TF_C14X2, 8, 8, 1, GX_TL_RGB5A3},
      {"C14X2 IA8 partial tiles", GX_TF_C14X2, GX_TF_C14X2, 6, 7, 1, GX_TL_IA8, 100, 4000},
      {"R4 copy", GX_CTF_R4, GX_TF_I4, 16, 8, 1},
      {"RA4 copy", GX_CTF_RA4, GX_TF_IA4, 8, 4, 1},
      {"RA8 copy", GX_CTF_RA8, GX_TF_IA8, 8, 4, 1},
      {"R8 copy", GX_CTF_R8, GX_TF_I8, 8, 8, 1},
      {"Z24X8 copy", GX_TF_Z24X8, GX_TF_RGBA8, 4, 4, 1},
  };
  return list;
}

uint32_t palette_entries(uint32_t format) {
  return format == GX_TF_C4 ? 16 : format == GX_TF_C8 ? 256 : format == GX_TF_C14X2 ? 16384 : 0;
}

// Narrows the indices of level 0 to [low, high] (other levels keep theirs).
void limit_indices(const Case& c, std::vector<uint8_t>& texels) {
  if (c.index_high == 0) return;
  const uint32_t span = c.index_high - c.index_low + 1;
  const uint64_t level0 = gx_texture_buffer_size(c.format, c.width, c.height, 1);
  for (uint64_t i = 0; i < level0; i++) {
    if (c.format == GX_TF_C4) {
      texels[i] = static_cast<uint8_t>((c.index_low + (texels[i] >> 4) % span) << 4 | (c.index_low + texels[i] % span));
    } else if (c.format == GX_TF_C8) {
      texels[i] = static_cast<uint8_t>(c.index_low + texels[i] % span);
    } else if (i % 2 == 0) {
      const uint32_t v = c.index_low + ((uint32_t{texels[i]} << 8 | texels[i + 1]) % span);
      texels[i] = static_cast<uint8_t>(v >> 8 | (texels[i] & 0xC0));
      texels[i + 1] = static_cast<uint8_t>(v);
    }
  }
}

struct Prepared {
  Case c;
  std::vector<uint8_t> texels;
  std::vector<uint8_t> palette;
  uint32_t address = 0;
  uint32_t palette_address = 0;
  std::string base_name; ///< the dump's name as our content key gives it
};

class Oracle : public ::testing::Test {
protected:
  void SetUp() override {
    if (!gxoracle::player()) GTEST_SKIP() << "the emulator is not installed or there is no X display";
    char tmpl[] = "/tmp/tex-oracle-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!dir_.empty() && std::getenv("TK_KEEP_ORACLE") == nullptr) fs::remove_all(dir_);
  }
  std::string dir_;
};

// The name our content key gives a case, built from the replacement part of compute_texture_key.
std::string dump_name(const Prepared& p) {
  std::vector<uint8_t> guest = p.texels;
  std::vector<uint8_t> palette = p.palette;
  easel::gx::register_host_range(guest.data(), guest.size());
  if (!palette.empty()) easel::gx::register_host_range(palette.data(), palette.size());
  easel::gx::TexMapSlot r = easel::gx::default_tex_map_slot();
  r.data = reinterpret_cast<uint64_t>(guest.data());
  r.width = p.c.width;
  r.height = p.c.height;
  r.format = p.c.sampled_format;
  r.mode1 = (p.c.mips - 1) * 16 << 8;
  r.flags = p.c.mips > 1 ? 1 : 0;
  TlutSlot slot{};
  slot.data = reinterpret_cast<uint64_t>(palette.data());
  slot.entryCount = static_cast<uint16_t>(palette.size() / 2);
  slot.format = p.c.tlut_format;
  TextureCacheKey key;
  const bool ok = compute_texture_key(r, palette.empty() ? nullptr : &slot, true, key);
  easel::gx::unregister_host_range(guest.data());
  if (!palette.empty()) easel::gx::unregister_host_range(palette.data());
  if (!ok) return {};
  std::string name = fmt::format("tex1_{}x{}{}_{:016x}", p.c.width, p.c.height, p.c.mips > 1 ? "_m" : "",
                                 key.replacement.texture_hash);
  // The emulator takes the C14X2 palette range from the indices' high bytes alone (whole blocks of 256
  // entries), where our keys use the indices: those names differ in their palette part.
  if (!palette.empty()) name += p.c.format == GX_TF_C14X2 ? "_*" : fmt::format("_{:016x}", key.replacement.tlut_hash);
  return name + fmt::format("_{}", p.c.sampled_format);
}

// The one dump whose name matches `pattern` ('*': any text), or the pattern itself when none or several do.
std::string find_dump(const fs::path& dir, const std::string& pattern) {
  const size_t star = pattern.find('*');
  if (star == std::string::npos) return pattern;
  const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail) &&
        name.find('_', head.size()) == name.size() - tail.size()) {
      found.push_back(name);
    }
  }
  return found.size() == 1 ? found[0] : pattern;
}

TEST_F(Oracle, EveryFormatDecodesToTheEmulatorsTexels) {
  std::vector<Prepared> prepared;
  uint32_t address = gxoracle::kDataAddress;
  for (size_t i = 0; i < cases().size(); i++) {
    Prepared p;
    p.c = cases()[i];
    p.texels = random_bytes(gx_texture_buffer_size(p.c.format, p.c.width, p.c.height, p.c.mips),
                            static_cast<uint32_t>(i + 1));
    limit_indices(p.c, p.texels);
    if (p.c.solid) {
      for (size_t k = 0; k < p.texels.size(); k++) p.texels[k] = k % 2 == 0 ? 0x12 : 0x34;
    }
    p.address = address;
    address += static_cast<uint32_t>((p.texels.size() + 31) / 32 * 32);
    if (const uint32_t entries = palette_entries(p.c.format)) {
      p.palette = random_bytes(entries * 2, static_cast<uint32_t>(1000 + i));
      p.palette_address = address;
      address += entries * 2;
    }
    p.base_name = dump_name(p);
    ASSERT_FALSE(p.base_name.empty()) << p.c.name;
    prepared.push_back(std::move(p));
  }

  const fs::path log = fs::path(dir_) / "textures.dff";
  std::string error;
  std::vector<gxoracle::ConsoleTexture> textures;
  for (const Prepared& p : prepared) {
    textures.push_back({p.c.sampled_format, p.c.width, p.c.height, p.c.mips, p.address, p.texels, p.palette_address,
                        p.c.tlut_format, p.palette});
  }
  ASSERT_TRUE(gxoracle::write_fifo_log(log, {gxoracle::texture_frame(textures)}, &error)) << error;
  std::string output;
  const auto found = gxoracle::replay_texture_dumps(log, dir_, &output);
  ASSERT_TRUE(found) << "the emulator dumped no textures:\n" << output;
  const fs::path dumps = *found;

  for (const Prepared& p : prepared) {
    SCOPED_TRACE(p.c.name);
    ConvertResult ours;
    if (p.palette.empty()) {
      ours = convert_texture(p.c.format, p.c.width, p.c.height, p.c.mips, p.texels);
    } else {
      ours = convert_texture_with_tlut(p.c.format, p.c.width, p.c.height, p.c.mips, p.texels, p.c.tlut_format,
                                       static_cast<uint16_t>(p.palette.size() / 2), p.palette);
    }
    ASSERT_EQ(ours.format, WGPUTextureFormat_RGBA8Unorm);
    // The emulator marks levels that are not reductions of level 0 as arbitrary, as our mip analysis does.
    const std::string base = p.base_name + (custom_mip_levels(p.c.format, ours) ? "_arb" : "");
    uint64_t offset = 0;
    for (uint32_t level = 0; level < p.c.mips; level++) {
      const uint32_t w = mip_dimension(p.c.width, level), h = mip_dimension(p.c.height, level);
      const std::string file = find_dump(dumps, base + (level == 0 ? "" : fmt::format("_mip{}", level)) + ".png");
      const auto theirs = png::load_png_file(dumps / file);
      ASSERT_TRUE(theirs.has_value()) << "no dump " << file << " (our content key names it)";
      ASSERT_EQ(theirs->width, w);
      ASSERT_EQ(theirs->height, h);
      const size_t bytes = size_t{w} * h * 4;
      ASSERT_EQ(theirs->data.size(), bytes);
      size_t differing = 0, first = bytes;
      for (size_t k = 0; k < bytes; k++) {
        if (theirs->data.data()[k] != ours.data.data()[offset + k]) {
          differing++;
          first = std::min(first, k);
        }
      }
      EXPECT_EQ(differing, 0u) << "level " << level << ": first difference at texel (" << first / 4 % w << ", "
                               << first / 4 / w << ") channel " << first % 4 << ": ours "
                               << int{ours.data.data()[offset + first]} << ", theirs "
                               << int{theirs->data.data()[first]};
      offset += bytes;
    }
  }
}

} // namespace
