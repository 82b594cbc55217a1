// Texture dumps and packs against the emulator in Debian: the same textures (every format the texture
// layer decodes, whole and partial tiles, mip levels, partial palettes) are drawn by the emulator's player
// from a FIFO log with its texture dump on, and here through the whole GX path with ours on. Every file
// we write must exist in its dump under the same name with the same pixels; and a pack made from its dump,
// with the colours inverted, must show on our screen in place of the game's textures.
#include "../gx_draw/draw_fixture.h"
#include "easel/gx/host_ranges.h"
#include "easel/replacement/engine_state.h"
#include "easel/replacement/texture_hashes.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/png.h"
#include "easel/textures/texture_convert.h"
#include "gx_oracle/texture_frame.h"
#include "textures/test_bytes.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

using namespace easel::gx;
namespace fs = std::filesystem;

namespace {

struct Case {
  const char* name;
  uint32_t format, width, height, mips;
  uint32_t tlut_format = 0;
  uint32_t entries = 0;          ///< palette entries, a multiple of 16
  uint32_t low = 0, high = 0;    ///< the indices level 0 uses
  bool solid = false;            ///< one texel value: the levels are reductions of level 0
};

const std::vector<Case>& cases() {
  static const std::vector<Case> list = {
      {"I4", GX_TF_I4, 16, 16, 1},
      {"I8 partial tiles", GX_TF_I8, 13, 7, 1},
      {"IA4", GX_TF_IA4, 16, 8, 1},
      {"IA8 partial tiles", GX_TF_IA8, 11, 6, 1},
      {"RGB565", GX_TF_RGB565, 16, 8, 1},
      {"RGB565 mips", GX_TF_RGB565, 16, 8, 4, 0, 0, 0, 0, true},
      {"RGB5A3 partial tiles", GX_TF_RGB5A3, 10, 14, 1},
      {"RGBA8", GX_TF_RGBA8, 8, 8, 1},
      {"RGBA8 mips", GX_TF_RGBA8, 8, 8, 3, 0, 0, 0, 0, true},
      {"IA8 mips, partial tiles", GX_TF_IA8, 12, 6, 3, 0, 0, 0, 0, true},
      {"CMPR", GX_TF_CMPR, 16, 16, 1},
      {"CMPR partial tiles", GX_TF_CMPR, 12, 20, 1},
      {"C4 indices 2 to 6", GX_TF_C4, 16, 8, 1, GX_TL_RGB565, 16, 2, 6},
      {"C4 partial tiles", GX_TF_C4, 13, 11, 1, GX_TL_IA8, 16, 0, 15},
      {"C8 of a 64-entry palette", GX_TF_C8, 16, 8, 1, GX_TL_RGB5A3, 64, 10, 50},
      {"C8 partial tiles", GX_TF_C8, 5, 6, 1, GX_TL_RGB565, 256, 0, 255},
      // The emulator takes the C14X2 palette range from the indices' high bytes: indices with a low byte of
      // 0 give both programs the same range.
      {"C14X2 of a 1024-entry palette", GX_TF_C14X2, 8, 8, 1, GX_TL_RGB5A3, 1024, 0x100, 0x300},
  };
  return list;
}

// Narrows level 0's indices to [low, high] (C14X2: multiples of 256 with the top bits set at random).
void limit_indices(const Case& c, std::vector<uint8_t>& texels) {
  const uint32_t span = c.high - c.low + 1;
  const uint64_t level0 = easel::gfx::gx_texture_buffer_size(c.format, c.width, c.height, 1);
  for (uint64_t i = 0; i < level0; i++) {
    if (c.format == GX_TF_C4) {
      texels[i] = static_cast<uint8_t>((c.low + (texels[i] >> 4) % span) << 4 | (c.low + texels[i] % span));
    } else if (c.format == GX_TF_C8) {
      texels[i] = static_cast<uint8_t>(c.low + texels[i] % span);
    } else if (i % 2 == 0) {
      const uint32_t v = c.low + (texels[i] % (span / 256 + 1)) * 256;
      texels[i] = static_cast<uint8_t>((v >> 8) | (texels[i] & 0xC0));
      texels[i + 1] = 0;
    }
  }
}

struct Prepared {
  Case c;
  std::vector<uint8_t> texels, palette;
  size_t offset = 0, palette_offset = 0; ///< in our guest memory
  uint32_t x = 0, y = 0;                  ///< where our frame draws it
};

constexpr uint32_t kScale = 4;

class PackOracle : public gxdraw::DrawTest {
protected:
  void SetUp() override {
    if (!gxoracle::player()) GTEST_SKIP() << "the emulator is not installed or there is no X display";
    DrawTest::SetUp();
    if (IsSkipped()) return;
    memory_.assign(1 << 20, 0);
    register_host_range(memory_.data(), memory_.size());
    prepare();
  }
  void TearDown() override {
    if (!memory_.empty()) unregister_host_range(memory_.data());
    DrawTest::TearDown();
  }

  void prepare() {
    size_t offset = 0;
    uint32_t x = 8, y = 8, row = 0;
    for (size_t i = 0; i < cases().size(); i++) {
      Prepared p;
      p.c = cases()[i];
      p.texels = textest::random_bytes(
          easel::gfx::gx_texture_buffer_size(p.c.format, p.c.width, p.c.height, p.c.mips), static_cast<uint32_t>(i + 7));
      if (p.c.solid) std::fill(p.texels.begin(), p.texels.end(), 0x5A);
      if (p.c.entries != 0) {
        limit_indices(p.c, p.texels);
        p.palette = textest::random_bytes(size_t{p.c.entries} * 2, static_cast<uint32_t>(500 + i));
      }
      p.offset = offset;
      std::copy(p.texels.begin(), p.texels.end(), memory_.begin() + offset);
      offset += (p.texels.size() + 0xFFF) & ~size_t{0xFFF};
      if (!p.palette.empty()) {
        p.palette_offset = offset;
        std::copy(p.palette.begin(), p.palette.end(), memory_.begin() + offset);
        offset += (p.palette.size() + 0xFFF) & ~size_t{0xFFF};
      }
      if (x + p.c.width * kScale > 632) x = 8, y += row + 8, row = 0;
      p.x = x;
      p.y = y;
      x += p.c.width * kScale + 8;
      row = std::max(row, p.c.height * kScale);
      prepared_.push_back(std::move(p));
    }
  }

  // The emulator's texture dump of the same textures.
  fs::path emulator_dump() {
    std::vector<gxoracle::ConsoleTexture> textures;
    uint32_t address = gxoracle::kDataAddress;
    for (const Prepared& p : prepared_) {
      gxoracle::ConsoleTexture t{p.c.format, p.c.width, p.c.height, p.c.mips, address, p.texels, 0, 0, {}};
      address += static_cast<uint32_t>((p.texels.size() + 31) / 32 * 32);
      if (!p.palette.empty()) {
        t.palette_address = address;
        t.tlut_format = p.c.tlut_format;
        t.palette = p.palette;
        address += static_cast<uint32_t>(p.palette.size());
      }
      textures.push_back(std::move(t));
    }
    const fs::path log = fs::path(dir_) / "textures.dff";
    std::string error;
    EXPECT_TRUE(gxoracle::write_fifo_log(log, {gxoracle::texture_frame(textures)}, &error)) << error;
    std::string output;
    const auto found = gxoracle::replay_texture_dumps(log, fs::path(dir_) / "emulator", &output);
    EXPECT_TRUE(found) << "the emulator dumped no textures:\n" << output;
    return found.value_or(fs::path());
  }

  // Draws every texture at kScale pixels per texel through the host GX API.
  gxdraw::Frame draw() {
    std::vector<GXTexObj> objects(prepared_.size());
    GXTlutObj tlut{};
    return frame([&] {
      gxoracle::setup_2d();
      gxoracle::texture_format();
      for (size_t i = 0; i < prepared_.size(); i++) {
        const Prepared& p = prepared_[i];
        uint8_t* texels = &memory_[p.offset];
        if (!p.palette.empty()) {
          GXInitTlutObj(&tlut, &memory_[p.palette_offset], p.c.tlut_format, static_cast<uint16_t>(p.c.entries));
          GXLoadTlut(&tlut, 0);
          GXInitTexObjCI(&objects[i], texels, p.c.width, p.c.height, p.c.format, 0, 0, p.c.mips > 1, 0);
        } else {
          GXInitTexObj(&objects[i], texels, p.c.width, p.c.height, p.c.format, 0, 0, p.c.mips > 1);
        }
        // Nearest; a point mip filter over every level when mipmapped.
        GXInitTexObjLOD(&objects[i], p.c.mips > 1 ? 2 : 0, 0, 0, static_cast<float>(p.c.mips - 1), 0, 0, 0, 0);
        GXLoadTexObj(&objects[i], 0);
        gxoracle::textured_quad(static_cast<float>(p.x), static_cast<float>(p.y),
                                static_cast<float>(p.x + p.c.width * kScale),
                                static_cast<float>(p.y + p.c.height * kScale));
      }
    });
  }

  std::vector<uint8_t> memory_;
  std::vector<Prepared> prepared_;
};

std::vector<uint8_t> pixels_of(const fs::path& png) {
  const auto image = easel::gfx::png::load_png_file(png);
  if (!image) return {};
  return {image->data.data(), image->data.data() + image->data.size()};
}

TEST_F(PackOracle, DumpsCarryTheEmulatorsNamesAndPixels) {
  const fs::path theirs = emulator_dump();
  ASSERT_FALSE(theirs.empty());
  const fs::path ours = fs::path(dir_) / "ours";
  easel::texture::set_dump(ours, true, true);
  ASSERT_FALSE(draw().empty());
  easel::texture::wait_for_dumps();

  size_t expected_files = 0;
  for (const Prepared& p : prepared_) expected_files += p.c.mips;
  std::set<std::string> names, their_names;
  for (const auto& entry : fs::directory_iterator(ours)) names.insert(entry.path().filename().string());
  for (const auto& entry : fs::directory_iterator(theirs)) their_names.insert(entry.path().filename().string());
  EXPECT_EQ(names.size(), expected_files) << fmt::format("{}", fmt::join(names, "\n"));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(theirs / name)) << "the emulator dumped no file of this name; it dumped\n"
                                           << fmt::format("{}", fmt::join(their_names, "\n"));
    EXPECT_EQ(pixels_of(ours / name), pixels_of(theirs / name));
  }
}

TEST_F(PackOracle, APackMadeFromTheEmulatorsDumpReplacesTheTextures) {
  const fs::path theirs = emulator_dump();
  ASSERT_FALSE(theirs.empty());
  // The pack: the emulator's files of the single-level textures, colours inverted.
  const fs::path pack = fs::path(dir_) / "pack" / "GTKE52";
  fs::create_directories(pack);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(theirs)) {
    const auto image = easel::gfx::png::load_png_file(entry.path());
    ASSERT_TRUE(image);
    if (entry.path().filename().string().find("_mip") != std::string::npos) continue;
    std::vector<uint8_t> rgba(image->data.data(), image->data.data() + image->data.size());
    for (size_t i = 0; i < rgba.size(); i++)
      if (i % 4 != 3) rgba[i] = static_cast<uint8_t>(255 - rgba[i]);
    ASSERT_TRUE(easel::gfx::png::save_png(pack / entry.path().filename(), image->width, image->height, rgba));
    files++;
  }
  const std::vector<easel::texture::RegistrationHandle> handles = easel::texture::load_replacement_directory(pack, 1);
  ASSERT_EQ(handles.size(), files);

  // First use: the game's textures, and the loads start; once loaded, the next frames show the pack.
  ASSERT_FALSE(draw().empty());
  easel::texture::Loader& loader = easel::texture::loader();
  ASSERT_TRUE(tktest::waitUntil([&] {
    std::lock_guard lock(loader.mutex);
    return loader.completed.size() == loader.pending.size(); // every requested load decoded
  }));
  draw();
  const gxdraw::Frame f = draw();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(easel::texture::get_stats().gpu_textures, handles.size());

  for (const Prepared& p : prepared_) {
    if (p.c.mips > 1) continue;
    SCOPED_TRACE(p.c.name);
    // The pack file named by the texture's content.
    TexMapSlot o = default_tex_map_slot();
    o.data = reinterpret_cast<uint64_t>(&memory_[p.offset]);
    o.width = p.c.width;
    o.height = p.c.height;
    o.format = p.c.format;
    easel::texture::ReplacementKey key = easel::texture::texture_hash(o);
    if (!p.palette.empty()) key.tlut_hash = easel::texture::tlut_hash(o, p.palette.data(), p.palette.size()).value_or(0);
    const fs::path file = pack / (easel::texture::format_replacement_name(key, false) + ".png");
    ASSERT_TRUE(fs::exists(file));
    const std::vector<uint8_t> want = pixels_of(file);
    int wrong = 0;
    for (uint32_t ty = 0; ty < p.c.height; ty++) {
      for (uint32_t tx = 0; tx < p.c.width; tx++) {
        const uint8_t* e = &want[(size_t{ty} * p.c.width + tx) * 4];
        const gxdraw::Rgb got = f.at(p.x + tx * kScale + kScale / 2, p.y + ty * kScale + kScale / 2);
        if (!gxdraw::near(got, {e[0], e[1], e[2]}, 1) && ++wrong <= 3) {
          ADD_FAILURE() << "texel " << tx << "," << ty << ": got " << got.r << " " << got.g << " " << got.b
                        << ", want " << int{e[0]} << " " << int{e[1]} << " " << int{e[2]};
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

} // namespace
