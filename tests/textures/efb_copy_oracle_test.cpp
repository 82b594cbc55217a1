// EFB copies compared with the emulator's FIFO player: the same host GX stream draws a known scene and
// copies it into guest memory here and on the emulator, whose copied bytes are read from its memory (drawn
// as an I8 texture and dumped), without and with the vertical copy filter; and a frame that draws with
// copied textures is compared with its frame.
#include "../gx_draw/draw_fixture.h"
#include "easel/frame/frame_core.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/host_ranges.h"
#include "easel/textures/efb_ram.h"
#include "easel/textures/gx_texture_formats.h"
#include "fifo_log.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

using namespace easel::gx;
using namespace gxdraw;
namespace gfx = easel::gfx;
namespace efb_ram = easel::gfx::efb_ram;

namespace {

// The copied rectangle: 32 x 8 EFB pixels at (8, 4).
constexpr uint16_t kCopyX = 8, kCopyY = 4, kCopyW = 32, kCopyH = 8;

// Flat colours whose conversions round in different directions: 16 columns of 4 pixels over x = 0..63.
constexpr GXColor kColumns[16] = {
    {255, 255, 255, 255}, {0, 0, 0, 0},        {255, 0, 0, 224},     {0, 255, 0, 223},
    {0, 0, 255, 128},     {200, 100, 50, 255}, {17, 130, 250, 96},   {128, 128, 128, 32},
    {127, 127, 127, 16},  {1, 2, 3, 4},        {254, 253, 252, 251}, {64, 192, 32, 160},
    {240, 8, 120, 200},   {99, 199, 149, 100}, {33, 66, 99, 50},     {250, 250, 5, 240},
};

// Records a stream that continues the one recorded before it (no GXInit): what `draw` writes.
std::vector<uint8_t> record_more(const std::function<void()>& draw) {
  std::vector<uint8_t> buffer(1 << 16);
  fifo::begin_record(buffer.data(), static_cast<uint32_t>(buffer.size()));
  draw();
  buffer.resize(fifo::end_record());
  return buffer;
}

void copy_tex(void* dest, uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint32_t format, bool clear = false) {
  GXSetTexCopySrc(x, y, w, h);
  GXSetTexCopyDst(w, h, format, 0);
  GXCopyTex(dest, clear);
}

void copy_quad(const void* data, uint16_t w, uint16_t h, uint32_t format, float x0, float y0, float x1, float y1) {
  gxoracle::texture_format();
  GXTexObj obj;
  GXInitTexObj(&obj, data, w, h, format, 0, 0, 0);
  GXInitTexObjLOD(&obj, 0, 0, 0, 0, 0, 0, 0, 0); // nearest
  GXLoadTexObj(&obj, 0);
  gxoracle::textured_quad(x0, y0, x1, y1);
}

// The colour columns, over rows 0..15. Dithering is off: the emulator's default configuration does
// not dither a 6-bit EFB, where the console (and our EFB) add the ordered dither before truncating.
void colour_scene(uint32_t pixel_format) {
  GXSetPixelFmt(pixel_format, 0);
  GXSetDither(0);
  GXSetAlphaUpdate(1);
  color_format();
  for (int i = 0; i < 16; ++i) {
    const GXColor c = kColumns[i];
    quad(4.0f * i, 0, 4.0f * i + 4, 16, -0.5f, c.r, c.g, c.b, c.a);
  }
}

// Depth columns: z from near to far across the columns, written whatever the depth test finds.
void depth_scene(uint32_t) {
  color_format();
  GXSetZMode(1, GX_ALWAYS, 1);
  for (int i = 0; i < 16; ++i) quad(4.0f * i, 0, 4.0f * i + 4, 16, -(i + 0.37f) / 16.0f, 255, 255, 255);
  GXSetZMode(0, GX_ALWAYS, 0);
}

struct CopyCase {
  const char* name;
  uint32_t format;
  void (*scene)(uint32_t);
  uint32_t pixel_format;
  int tolerance; ///< 0: every byte exact; else per Z24X8 depth
};

// The 16 texels of two Z24X8 tiles: alpha bytes equal, depths within the tolerance.
bool near_z24x8(const uint8_t* a, const uint8_t* b, int tolerance) {
  for (int t = 0; t < 16; ++t) {
    auto depth = [t](const uint8_t* p) { return p[2 * t + 1] << 16 | p[32 + 2 * t] << 8 | p[33 + 2 * t]; };
    if (a[2 * t] != b[2 * t] || std::abs(depth(a) - depth(b)) > tolerance) return false;
  }
  return true;
}

class EfbCopyOracle : public DrawTest {
protected:
  void SetUp() override {
    if (!gxoracle::player()) GTEST_SKIP() << "no X display or no emulator: the oracle cannot run";
    DrawTest::SetUp();
    if (IsSkipped()) return;
    memory_.assign(1 << 20, 0);
    register_host_range(memory_.data(), memory_.size());
    efb_ram::detail::reset();
  }
  void TearDown() override {
    if (!memory_.empty()) {
      efb_ram::detail::reset();
      unregister_host_range(memory_.data());
    }
    DrawTest::TearDown();
  }
  uint8_t* at(size_t offset) { return memory_.data() + offset; }

  // Applies readbacks until one was written or dropped (or about two seconds went by).
  void apply_readback() {
    efb_ram::Stats start;
    efb_ram::get_stats(start);
    for (int i = 0; i < 2000; ++i) {
      efb_ram::apply_late_readbacks();
      efb_ram::Stats now;
      efb_ram::get_stats(now);
      if (now.writebacks + now.skipped > start.writebacks + start.skipped) break;
      gfx::wait_pumping_events(1000000);
    }
  }

  // Each case's copy is read from the emulator's memory: its stream (kept in streams_) is followed by an
  // I8 texture drawn over the copy and more (a texture of another size than the copy is loaded from
  // memory, and dumped), of a width of its own (kept in dumps_). The whole log is played once; dumps_dir_
  // holds its dumps.
  template <class Case, size_t N>
  void play_copies(const Case (&cases)[N], const char* log_name,
                   const std::type_identity_t<std::function<void(const Case&)>>& draw) {
    std::vector<gxoracle::ConsoleFrame> console;
    for (size_t i = 0; i < N; ++i) {
      const Case& c = cases[i];
      streams_.push_back(gxoracle::record_2d([&] { draw(c); }));
      const uint32_t bytes = efb_ram::detail::copy_byte_size(c.format, kCopyW, kCopyH);
      const uint32_t width = 8 * static_cast<uint32_t>(i + 4);
      const uint32_t height = 4 * ((bytes + 4 * width - 1) / (4 * width) + 1);
      dumps_.push_back({width, height});
      std::vector<uint8_t> stream = streams_.back();
      const std::vector<uint8_t> read = record_more([&] { copy_quad(at(0), width, height, GX_TF_I8, 600, 440, 632, 472); });
      stream.insert(stream.end(), read.begin(), read.end());
      std::string error;
      auto frame = gxoracle::console_frame(stream, 16, 32, 48, &error);
      ASSERT_TRUE(frame) << c.name << ": " << error;
      console.push_back(std::move(*frame));
    }
    std::string error, log;
    ASSERT_TRUE(gxoracle::write_fifo_log(work_ / log_name, console, &error)) << error;
    dumps_dir_ = gxoracle::replay_texture_dumps(work_ / log_name, work_.path(), &log);
    ASSERT_TRUE(dumps_dir_) << "the player dumped no texture:\n" << log;
  }

  // The emulator's dump of case `i`'s copy.
  std::optional<std::vector<uint8_t>> their_copy(size_t i) {
    return gxoracle::read_i8_dump(*dumps_dir_, dumps_[i].width, dumps_[i].height);
  }

  // Case `i`'s stream replayed here, its copy of `bytes` read back into guest memory at 0.
  void copy_here(size_t i, uint32_t bytes) {
    efb_ram::detail::reset();
    std::memset(at(0), 0xCD, bytes);
    efb_ram::add_readback_range(at(0), bytes);
    const std::vector<uint8_t>& stream = streams_[i];
    frame([&] { fifo::replay(stream.data(), static_cast<uint32_t>(stream.size())); });
    apply_readback();
  }

  struct Dump {
    uint32_t width, height;
  };
  std::vector<std::vector<uint8_t>> streams_;
  std::vector<Dump> dumps_;
  std::optional<std::filesystem::path> dumps_dir_;

  std::vector<uint8_t> memory_;
  tktest::TempDir work_{"efb-copy-oracle"};
};

TEST_F(EfbCopyOracle, CopiedBytesAgreeWithTheEmulator) {
  const CopyCase cases[] = {
      {"I4", GX_TF_I4, colour_scene, 0, 0},
      {"I8", GX_TF_I8, colour_scene, 0, 0},
      {"IA8", GX_TF_IA8, colour_scene, 0, 0},
      {"RGB565", GX_TF_RGB565, colour_scene, 0, 0},
      {"RGB5A3", GX_TF_RGB5A3, colour_scene, 0, 0},
      {"RGBA8", GX_TF_RGBA8, colour_scene, 0, 0},
      // The EFB with alpha keeps 6 bits a channel: each truncated, then widened by bit replication.
      {"I8 from RGBA6", GX_TF_I8, colour_scene, 1, 0},
      {"RGB565 from RGBA6", GX_TF_RGB565, colour_scene, 1, 0},
      {"RGB5A3 from RGBA6", GX_TF_RGB5A3, colour_scene, 1, 0},
      {"RGBA8 from RGBA6", GX_TF_RGBA8, colour_scene, 1, 0},
      {"Z8", GX_TF_Z8, depth_scene, 0, 0},
      {"Z16", GX_TF_Z16, depth_scene, 0, 0},
      // The two rasterisers' depths differ in the last of 24 bits at some pixels (the 16 bits above agree).
      {"Z24X8", GX_TF_Z24X8, depth_scene, 0, 1},
  };
  ASSERT_NO_FATAL_FAILURE(play_copies(cases, "copies.dff", [&](const CopyCase& c) {
    c.scene(c.pixel_format);
    copy_tex(at(0), kCopyX, kCopyY, kCopyW, kCopyH, c.format);
  }));

  for (size_t i = 0; i < std::size(cases); ++i) {
    const CopyCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto theirs = their_copy(i);
    ASSERT_TRUE(theirs) << "no dump of " << dumps_[i].width << "x" << dumps_[i].height;
    const uint32_t bytes = efb_ram::detail::copy_byte_size(c.format, kCopyW, kCopyH);
    copy_here(i, bytes);
    int differing = 0;
    std::string first;
    const uint32_t step = c.tolerance == 0 ? 1 : 64;
    for (uint32_t k = 0; k < bytes; k += step) {
      const uint8_t* o = at(k);
      const uint8_t* t = theirs->data() + k;
      if (step == 1 ? *o == *t : near_z24x8(o, t, c.tolerance)) continue;
      if (differing++ < 8) {
        first += " byte " + std::to_string(k) + ": ours " + std::to_string(*at(k)) + " theirs " +
                 std::to_string((*theirs)[k]) + ";";
      }
    }
    EXPECT_EQ(differing, 0) << "of " << bytes << ":" << first;
  }
}

// ---- The vertical copy filter ------------------------------------------------------------------

// The accuracy mask that the program's default settings give: integer TEV, EFB colour depth, the texture
// copy filter, 6-bit blending and early depth (0x01 | 0x02 | 0x04 | 0x08 | 0x10).
constexpr uint32_t kDefaultAccuracy = 0x1F;

struct Rgba {
  int r, g, b, a;
};

// Cells of 4 x 1 pixels over x = 0..63, y = 0..15: every row differs from the rows beside it.
Rgba cell_colour(int column, int row) {
  uint32_t h = static_cast<uint32_t>(column * 16 + row) * 2654435761u + 0x9E3779B9u;
  auto next = [&h] {
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return static_cast<int>(h >> 24);
  };
  const int r = next(), g = next(), b = next(), a = next();
  return {r, g, b, a};
}

void detail_scene(uint32_t pixel_format, bool dither) {
  GXSetPixelFmt(pixel_format, 0);
  GXSetDither(dither ? 1 : 0);
  GXSetAlphaUpdate(1);
  color_format();
  for (int row = 0; row < 16; ++row) {
    for (int column = 0; column < 16; ++column) {
      const Rgba c = cell_colour(column, row);
      quad(4.0f * column, static_cast<float>(row), 4.0f * column + 4, static_cast<float>(row + 1), -0.5f,
           static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g), static_cast<uint8_t>(c.b), static_cast<uint8_t>(c.a));
    }
  }
}

// The EFB pixel the scene leaves: 8 bits a channel and opaque, or 6 bits a channel widened back.
Rgba efb_pixel(int x, int y, uint32_t pixel_format) {
  Rgba c = cell_colour(x / 4, y);
  if (pixel_format == 0) return {c.r, c.g, c.b, 255};
  auto six = [](int v) { return (v >> 2) << 2 | v >> 6; };
  return {six(c.r), six(c.g), six(c.b), six(c.a)};
}

// How the weighted sum of three lines, in 64ths of an 8-bit value, becomes 8 bits again.
enum class Rounding { kTruncate, kNearestHalfUp, kNearestHalfDown };

int filtered(int sum, Rounding rounding) {
  const int half = rounding == Rounding::kTruncate ? 0 : rounding == Rounding::kNearestHalfUp ? 32 : 31;
  return std::min((sum + half) >> 6, 255);
}

struct FilterCase {
  const char* name;
  uint32_t format;
  uint32_t pixel_format;
  bool dither;
  uint8_t clamp;
  uint8_t weights[7];
};

// The copy rectangle's pixels after the vertical filter: line above, this line and line below weighted
// by the summed coefficients, the neighbour lines held inside the rectangle where the clamp says so.
std::vector<Rgba> filtered_copy(const FilterCase& c, Rounding rounding) {
  const int top = c.weights[0] + c.weights[1], middle = c.weights[2] + c.weights[3] + c.weights[4],
            bottom = c.weights[5] + c.weights[6];
  std::vector<Rgba> out;
  for (int y = kCopyY; y < kCopyY + kCopyH; ++y) {
    const int above = (c.clamp & 1) != 0 ? std::max<int>(y - 1, kCopyY) : y - 1;
    const int below = (c.clamp & 2) != 0 ? std::min<int>(y + 1, kCopyY + kCopyH - 1) : y + 1;
    for (int x = kCopyX; x < kCopyX + kCopyW; ++x) {
      const Rgba a = efb_pixel(x, above, c.pixel_format), m = efb_pixel(x, y, c.pixel_format),
                 b = efb_pixel(x, below, c.pixel_format);
      auto f = [&](int Rgba::*channel) {
        return filtered(a.*channel * top + m.*channel * middle + b.*channel * bottom, rounding);
      };
      out.push_back({f(&Rgba::r), f(&Rgba::g), f(&Rgba::b), m.a});
    }
  }
  return out;
}

int luma(const Rgba& p) { return ((66 * p.r + 129 * p.g + 25 * p.b + 128) >> 8) + 16; }

// The copy's bytes in guest memory (the console's tiled layouts) for the formats these cases use.
std::vector<uint8_t> copy_bytes(const std::vector<Rgba>& pixels, uint32_t format) {
  std::vector<uint8_t> out(efb_ram::detail::copy_byte_size(format, kCopyW, kCopyH));
  for (uint32_t y = 0; y < kCopyH; ++y) {
    for (uint32_t x = 0; x < kCopyW; ++x) {
      const Rgba& p = pixels[y * kCopyW + x];
      if (format == GX_TF_I8) {
        out[((y / 4) * (kCopyW / 8) + x / 8) * 32 + (y % 4) * 8 + x % 8] = static_cast<uint8_t>(luma(p));
        continue;
      }
      const uint32_t tile = (y / 4) * (kCopyW / 4) + x / 4, texel = (y % 4) * 4 + x % 4;
      if (format == GX_TF_RGBA8) {
        uint8_t* t = &out[tile * 64 + 2 * texel];
        t[0] = static_cast<uint8_t>(p.a);
        t[1] = static_cast<uint8_t>(p.r);
        t[32] = static_cast<uint8_t>(p.g);
        t[33] = static_cast<uint8_t>(p.b);
        continue;
      }
      uint8_t* t = &out[tile * 32 + 2 * texel];
      if (format == GX_TF_IA8) {
        t[0] = static_cast<uint8_t>(p.a);
        t[1] = static_cast<uint8_t>(luma(p));
      } else { // RGB565
        const int v = (p.r >> 3) << 11 | (p.g >> 2) << 5 | p.b >> 3;
        t[0] = static_cast<uint8_t>(v >> 8);
        t[1] = static_cast<uint8_t>(v);
      }
    }
  }
  return out;
}

// Copies through the vertical filter at the program's default accuracy, of a scene whose every line
// differs from the lines beside it. The filter's weighted sum of three lines comes back to 8 bits
// rounded to the nearest here (the conversion writes the filtered colour to an 8-bit target) and
// truncated by the emulator. Ours is checked against the rounded sum at every byte, whatever the
// emulator gives; the emulator's bytes then differ from ours exactly where truncating the same sum
// gives another byte than our rounding, and there they are the truncated byte.
TEST_F(EfbCopyOracle, FilteredCopiesAgreeWithTheEmulatorButForItsTruncation) {
  const FilterCase cases[] = {
      {"RGBA8, the filter GXInit sets", GX_TF_RGBA8, 0, true, 3, {8, 8, 10, 12, 10, 8, 8}},
      {"RGBA8, lopsided, unclamped", GX_TF_RGBA8, 0, true, 0, {2, 8, 12, 16, 14, 6, 6}},
      {"RGBA8, weights over 64", GX_TF_RGBA8, 0, true, 3, {16, 8, 16, 16, 16, 4, 8}},
      {"I8", GX_TF_I8, 0, true, 3, {8, 8, 10, 12, 10, 8, 8}},
      {"RGB565, lopsided, unclamped", GX_TF_RGB565, 0, true, 0, {2, 8, 12, 16, 14, 6, 6}},
      {"IA8 from RGBA6", GX_TF_IA8, 1, false, 3, {8, 8, 10, 12, 10, 8, 8}},
      {"RGBA8 from RGBA6", GX_TF_RGBA8, 1, false, 0, {2, 8, 12, 16, 14, 6, 6}},
  };
  ASSERT_NO_FATAL_FAILURE(play_copies(cases, "filtered.dff", [&](const FilterCase& c) {
    detail_scene(c.pixel_format, c.dither);
    GXSetCopyFilter(0, nullptr, 1, c.weights);
    GXSetCopyClamp(c.clamp);
    copy_tex(at(0), kCopyX, kCopyY, kCopyW, kCopyH, c.format);
  }));

  struct Accuracy {
    Accuracy() { easel_gx_set_accuracy(kDefaultAccuracy); }
    ~Accuracy() { easel_gx_set_accuracy(3); }
  } accuracy;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const FilterCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto theirs = their_copy(i);
    ASSERT_TRUE(theirs) << "no dump of " << dumps_[i].width << "x" << dumps_[i].height;
    const uint32_t bytes = efb_ram::detail::copy_byte_size(c.format, kCopyW, kCopyH);
    copy_here(i, bytes);
    // A sum that ends in exactly half a unit may round either way in floating point.
    const std::vector<uint8_t> up = copy_bytes(filtered_copy(c, Rounding::kNearestHalfUp), c.format);
    const std::vector<uint8_t> down = copy_bytes(filtered_copy(c, Rounding::kNearestHalfDown), c.format);
    const std::vector<uint8_t> cut = copy_bytes(filtered_copy(c, Rounding::kTruncate), c.format);
    const FilterCase off{"unfiltered", c.format, c.pixel_format, false, 3, {0, 0, 21, 22, 21, 0, 0}};
    const std::vector<uint8_t> unfiltered = copy_bytes(filtered_copy(off, Rounding::kTruncate), c.format);
    int unrounded = 0, misplaced = 0, rounded = 0, changed = 0;
    std::string first_unrounded, first_misplaced;
    for (uint32_t k = 0; k < bytes; ++k) {
      const int o = *at(k), t = (*theirs)[k];
      changed += up[k] != unfiltered[k] ? 1 : 0;
      const std::string model = " (the sum rounded " + std::to_string(up[k]) + ", truncated " + std::to_string(cut[k]) + ");";
      if (o != up[k] && o != down[k] && unrounded++ < 8) {
        first_unrounded += " byte " + std::to_string(k) + ": ours " + std::to_string(o) + model;
      }
      const bool apart = o != t, truncating_differs = o != cut[k];
      rounded += truncating_differs ? 1 : 0;
      if ((apart != truncating_differs || (apart && t != cut[k])) && misplaced++ < 8) {
        first_misplaced += " byte " + std::to_string(k) + ": ours " + std::to_string(o) + " theirs " +
                           std::to_string(t) + model;
      }
    }
    EXPECT_EQ(unrounded, 0) << "of " << bytes << " bytes, ours are not the filtered sum rounded to the nearest:"
                            << first_unrounded;
    EXPECT_EQ(misplaced, 0) << "of " << bytes << " bytes (" << rounded << " where rounding and truncating differ), "
                            << "ours and the emulator's differ elsewhere than where it truncates:" << first_misplaced;
    EXPECT_GT(changed, static_cast<int>(bytes) / 3) << "the scene has lines the filter changes";
    EXPECT_GT(rounded, static_cast<int>(bytes) / 16) << "the scene has sums that rounding and truncating take apart";
  }
}

// Copies of the colour columns into three formats (the last one clearing the EFB rectangle), then drawn
// magnified as textures: the two frames agree at every sampled pixel whose neighbourhood in the emulator's
// frame is flat, within the draw comparison's tolerance of 8 per channel.
TEST_F(EfbCopyOracle, AFrameDrawnWithCopiesAgreesWithTheEmulator) {
  const std::vector<uint8_t> stream = gxoracle::record_2d([&] {
    colour_scene(0);
    copy_tex(at(0), 0, 0, 64, 16, GX_TF_RGB565);
    copy_tex(at(0x1000), 0, 0, 64, 16, GX_TF_I8);
    GXSetCopyClear({0, 0, 255, 255}, 0xFFFFFF);
    copy_tex(at(0x2000), 0, 0, 64, 16, GX_TF_RGBA8, true);
    copy_quad(at(0), 64, 16, GX_TF_RGB565, 32, 40, 608, 168);
    copy_quad(at(0x1000), 64, 16, GX_TF_I8, 32, 184, 608, 312);
    copy_quad(at(0x2000), 64, 16, GX_TF_RGBA8, 32, 328, 608, 456);
  });
  std::string error, log;
  auto console = gxoracle::console_frame(stream, 16, 32, 48, &error);
  ASSERT_TRUE(console) << error;
  const std::vector<gxoracle::Image> theirs = gxoracle::replay_frames({*console}, work_.path(), &log);
  ASSERT_FALSE(theirs.empty()) << log;
  const Frame ours = frame([&] { fifo::replay(stream.data(), static_cast<uint32_t>(stream.size())); });
  ASSERT_EQ(ours.width, theirs[0].width);
  ASSERT_EQ(ours.height, theirs[0].height);
  const gxoracle::Image& t = theirs[0];
  auto flat = [&t](uint32_t x, uint32_t y) {
    const uint8_t* c = t.at(x, y);
    for (int dy = -3; dy <= 3; ++dy) {
      for (int dx = -3; dx <= 3; ++dx) {
        const uint8_t* p = t.at(x + dx, y + dy);
        for (int k = 0; k < 3; ++k) {
          if (std::abs(p[k] - c[k]) > 3) return false;
        }
      }
    }
    return true;
  };
  int compared = 0, differing = 0;
  std::string first;
  for (uint32_t y = 8; y + 8 < ours.height; y += 4) {
    for (uint32_t x = 8; x + 8 < ours.width; x += 4) {
      if (!flat(x, y)) continue;
      ++compared;
      const uint8_t* p = t.at(x, y);
      const Rgb o = ours.at(x, y);
      if (near(o, {p[0], p[1], p[2]}, 8)) continue;
      if (differing++ < 6) {
        first += " (" + std::to_string(x) + "," + std::to_string(y) + ") ours " + std::to_string(o.r) + "," +
                 std::to_string(o.g) + "," + std::to_string(o.b) + " theirs " + std::to_string(p[0]) + "," +
                 std::to_string(p[1]) + "," + std::to_string(p[2]) + ";";
      }
    }
  }
  EXPECT_GT(compared, 5000);
  EXPECT_EQ(differing, 0) << "of " << compared << ":" << first;
}

} // namespace
