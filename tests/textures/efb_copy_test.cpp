// EFB copies on the software Vulkan driver: host GX streams draw, copy the EFB into textures and guest
// memory (read back through the copy's RAM image), clear by drawing, draw with the copies, decode copy
// memory in other formats; the 6-bit blend resolve and depth peek on real passes.
#include "../gx_draw/draw_fixture.h"
#include "easel/device/gpu.h"
#include "easel/frame/frame_core.h"
#include "easel/gx/host_ranges.h"
#include "easel/pipeline_cache/pipelines.h"
#include "easel/textures/depth_peek.h"
#include "easel/textures/efb_blend6.h"
#include "easel/textures/efb_ram.h"
#include "easel/textures/gx_texture_formats.h"
#include "easel/textures/texture_convert.h"
#include "easel/textures/texture_ref.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

using namespace easel::gx;
using namespace gxdraw;
namespace gfx = easel::gfx;
namespace efb_ram = easel::gfx::efb_ram;

namespace {

// The destination gets the same size as the source rectangle, so a copied texel is one EFB pixel
// and expected bytes can be worked out from the drawn columns. Source and destination must both be
// set before GXCopyTex, which carries only the address and the clear flag.
void copy_tex(void* dest, uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint32_t format, bool clear = false) {
  GXSetTexCopySrc(x, y, w, h);
  GXSetTexCopyDst(w, h, format, 0);
  GXCopyTex(dest, clear);
}

// Switches the stream from coloured to textured vertices: position and one texture coordinate,
// passed through the identity matrix. There are no colour channels, so the quad shows only what
// texture map 0 holds, which is what the tests compare. It must run before textured_quad, whose
// vertices follow this descriptor.
void textured_format() {
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(0, GX_VA_TEX0, GX_TEX_ST, GX_F32, 0);
  GXSetNumChans(0);
  GXSetNumTexGens(1);
  GXSetTexCoordGen2(0, GX_TG_MTX2x4, GX_TG_TEX0, GX_IDENTITY, 0, GX_PTIDENTITY);
  GXSetNumTevStages(1);
  GXSetTevOrder(0, 0, 0, GX_COLOR_NULL);
  GXSetTevOp(0, 3);
}

// The texture spans the quad exactly once, s growing with x and t with y. A 64x64 texture on a
// 64x64 quad is therefore drawn one texel to a pixel, and a larger quad magnifies each texel into
// a block that can be sampled at its centre.
void textured_quad(float x0, float y0, float x1, float y1) {
  GXBegin(GX_QUADS, 0, 4);
  const float xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
  const float ss[4] = {0, 1, 1, 0}, ts[4] = {0, 0, 1, 1};
  for (int i = 0; i < 4; ++i) {
    GXPosition3f32(xs[i], ys[i], -0.5f);
    GXTexCoord2f32(ss[i], ts[i]);
  }
  GXEnd();
}

// The zeros select clamping and nearest filtering without mipmaps, so a magnified texel stays one
// flat colour. The address in `data` is also what ties a texture to an earlier copy: binding the
// address a copy was written to draws the copy.
void bind_texture(GXTexObj& obj, const void* data, uint16_t w, uint16_t h, uint32_t format) {
  GXInitTexObj(&obj, data, w, h, format, 0, 0, 0);
  GXInitTexObjLOD(&obj, 0, 0, 0, 0, 0, 0, 0, 0);
  GXLoadTexObj(&obj, 0);
}

// Gives each test 4 MiB of zeroed memory registered as a host range, so that copy destinations are
// addresses the readback may write to. Most tests follow one path: mark a readback range, run a
// frame that draws and copies, then call apply_readbacks and look at the bytes.
class EfbCopies : public DrawTest {
protected:
  void SetUp() override {
    DrawTest::SetUp();
    // A skipped test leaves memory_ empty, and TearDown uses that to know that nothing was
    // registered.
    if (IsSkipped()) return;
    memory_.assign(4 << 20, 0);
    // The range is registered by address, so memory_ must not be resized or reassigned until
    // TearDown has unregistered it.
    register_host_range(memory_.data(), memory_.size());
    efb_ram::detail::reset();
  }
  void TearDown() override {
    if (!memory_.empty()) {
      // The readback state goes first, while the addresses it may refer to are still registered;
      // the vector itself outlives both calls.
      efb_ram::detail::reset();
      unregister_host_range(memory_.data());
    }
    DrawTest::TearDown();
  }
  uint8_t* at(size_t offset) { return memory_.data() + offset; }
  // Applies readbacks until `expected` of them were written or dropped (or about two seconds went by);
  // the number written.
  uint32_t apply_readbacks(uint32_t expected) {
    // The counters run on across calls, so progress is measured against a snapshot. A second call
    // in the same test waits for its own readbacks and not for those already counted.
    efb_ram::Stats start;
    efb_ram::get_stats(start);
    uint32_t written = 0;
    for (int i = 0; i < 2000; ++i) {
      written += efb_ram::apply_late_readbacks();
      efb_ram::Stats now;
      efb_ram::get_stats(now);
      // Dropped readbacks count as progress too. A test that expects a refusal asks for one,
      // leaves the loop as soon as it is skipped and gets 0 back, without sitting out the timeout.
      if (now.writebacks + now.skipped - start.writebacks - start.skipped >= expected) break;
      // One wait is at most a million nanoseconds, so 2000 rounds make up the two seconds.
      gfx::wait_pumping_events(1000000);
    }
    return written;
  }
  // One frame whose stream draws a quad of one colour over the whole EFB and copies its top-left corner.
  std::vector<uint8_t> copied_bytes(uint32_t format, uint16_t w, uint16_t h, GXColor color, uint32_t pixel_format,
                                    uint32_t clear_z = 0xFFFFFF) {
    return copied_drawing(format, w, h, pixel_format, clear_z,
                          [&] { quad(0, 0, kWidth, kHeight, -0.5f, color.r, color.g, color.b, color.a); });
  }
  // The same over columns one pixel wide, `even` from column 0 on and `odd` between them: neighbouring
  // texels differ, so their order in the copy's bytes shows.
  std::vector<uint8_t> striped_bytes(uint32_t format, uint16_t w, uint16_t h, GXColor even, GXColor odd) {
    return copied_drawing(format, w, h, 0, 0xFFFFFF, [&] {
      quad(0, 0, kWidth, kHeight, -0.5f, even.r, even.g, even.b, even.a);
      // For a width of 8 this paints columns 1, 3, 5 and 7 over the full-screen `even` quad, so
      // even columns keep the first colour.
      for (uint16_t x = 1; x < w; x += 2) quad(x, 0, x + 1, h, -0.5f, odd.r, odd.g, odd.b, odd.a);
    });
  }
  std::vector<uint8_t> copied_drawing(uint32_t format, uint16_t w, uint16_t h, uint32_t pixel_format, uint32_t clear_z,
                                      const std::function<void()>& draw) {
    // The size is that of the encoded copy and not of the pixels: an 8x8 copy is 32 bytes in I4
    // and 128 in RGB565.
    const uint32_t size = efb_ram::detail::copy_byte_size(format, w, h);
    // The fill makes bytes the readback did not reach visible; with zeroed memory, a depth copy
    // expected to be zero would pass without being written.
    std::memset(at(0), 0xCD, size);
    // Without a marked range the copy would stay a texture and guest memory would keep the fill.
    efb_ram::add_readback_range(at(0), size);
    // Set before the frame begins, so that the frame's depth starts from this value; the depth
    // formats are checked against it.
    g_gxState.clearDepth = clear_z;
    frame([&] {
      setup_2d();
      color_format();
      GXSetPixelFmt(pixel_format, 0);
      // Alpha updates must be on for the quad's alpha to reach the EFB, which the RGB5A3 cases
      // depend on.
      GXSetAlphaUpdate(1);
      draw();
      copy_tex(at(0), 0, 0, w, h, format);
    });
    EXPECT_EQ(apply_readbacks(1), 1u) << "format " << format;
    return std::vector<uint8_t>(at(0), at(size));
  }

  std::vector<uint8_t> memory_;
};

TEST_F(EfbCopies, CopyFormatsReachGuestMemoryAsTheConsoleStoresThem) {
  struct Case {
    const char* name;
    uint32_t format;
    GXColor color;
    uint32_t pixel_format, clear_z;
    std::vector<uint8_t> first; ///< the first bytes
  };
  // Intensity is video-range luma, 16 to 235, and I4 keeps its upper four bits: 235 >> 4 is 14 and
  // 16 >> 4 is 1, with two texels to a byte. RGB5A3 turns opaque once the top three alpha bits are
  // all set: 0xE0 gives 1 11111 and 0xFC, while 0xDF has alpha 6 and gives 0 110 1111, or 0x6F.
  // Multi-byte texels are big-endian, so red in RGB565 is 0xF8, 0x00.
  const Case cases[] = {
      {"I8 of white: 235", GX_TF_I8, {255, 255, 255, 255}, 0, 0xFFFFFF, {235, 235, 235, 235}},
      {"I8 of black: 16", GX_TF_I8, {0, 0, 0, 255}, 0, 0xFFFFFF, {16, 16}},
      {"I8 of green: 144, the fixed-point luma", GX_TF_I8, {0, 255, 0, 255}, 0, 0xFFFFFF, {144, 144}},
      {"I4 of white: 14/15", GX_TF_I4, {255, 255, 255, 255}, 0, 0xFFFFFF, {0xEE, 0xEE}},
      {"I4 of black: 1/15", GX_TF_I4, {0, 0, 0, 255}, 0, 0xFFFFFF, {0x11, 0x11}},
      {"RGB565 red", GX_TF_RGB565, {255, 0, 0, 255}, 0, 0xFFFFFF, {0xF8, 0x00, 0xF8, 0x00}},
      {"RGB5A3 alpha 0xE0 is opaque", GX_TF_RGB5A3, {255, 0, 0, 0xE0}, 1, 0xFFFFFF, {0xFC, 0x00}},
      {"RGB5A3 alpha 0xDF has 3-bit alpha", GX_TF_RGB5A3, {255, 0, 0, 0xDF}, 1, 0xFFFFFF, {0x6F, 0x00}},
      {"Z8 of host depth 0.5: 128", GX_TF_Z8, {0, 0, 0, 255}, 0, 0x800000, {128, 128}},
      {"Z16 of host depth 1: zero", GX_TF_Z16, {0, 0, 0, 255}, 0, 0, {0, 0}},
      {"Z24X8 of host depth 0.5: opaque alpha, high byte 128", GX_TF_Z24X8, {0, 0, 0, 255}, 0, 0x800000, {0xFF, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case copies to the same address in another format or colour, so each starts without
    // the copies and ranges of the one before.
    efb_ram::detail::reset();
    const std::vector<uint8_t> bytes = copied_bytes(c.format, 8, 8, c.color, c.pixel_format, c.clear_z);
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(int{bytes[i]}, int{c.first[i]}) << "byte " << i;
  }
}

// Columns one pixel wide: the left texel of each pair is the high nibble of the 4-bit formats, and
// RGB565 keeps six bits of green (0x84 is 33 in six bits, 16 in five; 0x04 is 1 in six, 0 in five).
TEST_F(EfbCopies, StripedCopiesKeepTheTexelOrderAndTheGreenWidth) {
  struct Case {
    const char* name;
    uint32_t format;
    GXColor even, odd;
    std::vector<uint8_t> repeat; ///< every tile row: these bytes again and again
  };
  // The RGB565 bytes, worked out: green 0x84 >> 2 is 33, and 33 << 5 is 0x0420. The odd colour has
  // red 1, green 1 and blue 31, so 0x0800 + 0x0020 + 0x001F is 0x083F. In R4 the odd column is
  // pure blue, which shows that only red is stored.
  const Case cases[] = {
      {"I4: white 14, black 1", GX_TF_I4, {255, 255, 255, 255}, {0, 0, 0, 255}, {0xE1}},
      {"I4 the other way round", GX_TF_I4, {0, 0, 0, 255}, {255, 255, 255, 255}, {0x1E}},
      {"R4: red 15, black 0", GX_CTF_R4, {255, 0, 0, 255}, {0, 0, 255, 255}, {0xF0}},
      {"RGB565: six bits of green", GX_TF_RGB565, {0, 0x84, 0, 255}, {0x08, 0x04, 0xF8, 255}, {0x04, 0x20, 0x08, 0x3F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    efb_ram::detail::reset();
    const std::vector<uint8_t> bytes = striped_bytes(c.format, 8, 8, c.even, c.odd);
    // The pattern can be checked over the whole copy because tiles are 4 or 8 texels wide: every
    // tile row starts on an even column, whichever tile the byte belongs to.
    for (size_t i = 0; i < bytes.size(); ++i)
      EXPECT_EQ(int{bytes[i]}, int{c.repeat[i % c.repeat.size()]}) << "byte " << i;
  }
}

TEST_F(EfbCopies, DepthZeroCopiesAsAllOnesInZ16) {
  // Host depth 0 is GX depth 0xFFFFFF: a clear Z of 0xFFFFFF.
  const std::vector<uint8_t> bytes = copied_bytes(GX_TF_Z16, 4, 4, {0, 0, 0, 255}, 0, 0xFFFFFF);
  // A 4x4 Z16 copy is a single tile of 32 bytes, so this covers both bytes of all sixteen texels.
  for (uint8_t b : bytes) ASSERT_EQ(b, 0xFF);
}

TEST_F(EfbCopies, Rgba8CopyEncodesTheArAndGbHalves) {
  // The quad is drawn with alpha 40, but pixel format 0 has no alpha in the EFB, so 40 must not
  // turn up in the copy. Four different components make any swap within or between the halves
  // visible.
  const std::vector<uint8_t> bytes = copied_bytes(GX_TF_RGBA8, 4, 4, {10, 20, 30, 40}, 0, 0xFFFFFF);
  // One 4x4 tile: 32 bytes of (A, R) pairs, then 32 bytes of (G, B) pairs. Texel t is at 2t in the
  // first half and at 32 + 2t in the second.
  ASSERT_EQ(bytes.size(), 64u);
  for (size_t t = 0; t < 16; ++t) {
    EXPECT_EQ(bytes[2 * t], 255) << t; // RGB8 EFB: alpha reads as 1
    EXPECT_EQ(bytes[2 * t + 1], 10) << t;
    EXPECT_EQ(bytes[32 + 2 * t], 20) << t;
    EXPECT_EQ(bytes[32 + 2 * t + 1], 30) << t;
  }
}

TEST_F(EfbCopies, ACopyIsDrawnAsATextureAndItsPartialClearIsDrawn) {
  GXTexObj obj{};
  const Frame f = frame([&] {
    setup_2d();
    color_format();
    quad(0, 0, 32, 64, -0.5f, 255, 0, 0);
    quad(32, 0, 64, 64, -0.5f, 0, 255, 0);
    GXSetCopyClear({0, 0, 255, 255}, 0xFFFFFF);
    // The copy has to take the red and green halves before its own clear turns the rectangle blue.
    // If the clear came first, the textured quad below would be blue.
    copy_tex(at(0), 0, 0, 64, 64, GX_TF_RGB565, true);
    textured_format();
    // No readback range is marked, so guest memory at this address is still zero and would decode
    // to black. Red and green can only come from the copy's texture.
    bind_texture(obj, at(0), 64, 64, GX_TF_RGB565);
    textured_quad(200, 100, 264, 164);
  });
  ASSERT_FALSE(f.empty());
  // The quad starts at x = 200 and is drawn one to one, so x = 210 is texel 10 in the red half and
  // x = 250 is texel 50 in the green half.
  EXPECT_TRUE(near(f.at(210, 130), {255, 0, 0}, 4)) << f.at(210, 130).r;
  EXPECT_TRUE(near(f.at(250, 130), {0, 255, 0}, 4)) << f.at(250, 130).g;
  EXPECT_TRUE(near(f.at(10, 10), {0, 0, 255}, 1)) << "the copy's clear: " << f.at(10, 10).b;
  EXPECT_TRUE(near(f.at(100, 10), {16, 32, 48}, 1)) << "outside the cleared rectangle";
  // The copy's texture is reused by the same copy in the next frame, and counted.
  frame([&] {
    setup_2d();
    color_format();
    copy_tex(at(0), 0, 0, 64, 64, GX_TF_RGB565);
  });
  // The copy maps are read from the test's own thread, so the render worker has to finish its work
  // first.
  easel::gfx::render_worker::wait_idle();
  // Two copies to the same address with the same size and format must share one target; a second
  // entry would mean that a copy repeated each frame allocates again.
  ASSERT_EQ(g_gxState.copyTargets.size(), 1u);
  EXPECT_EQ(g_gxState.copyTargets.begin()->second.copy_count, 2u);
  ASSERT_EQ(g_gxState.copyTextures.count(reinterpret_cast<uint64_t>(at(0))), 1u);
  EXPECT_EQ(g_gxState.copyTextures[reinterpret_cast<uint64_t>(at(0))]->copy_count, 2u);
}

// A copy without a destination (one refused where it entered) only clears: no copy is registered.
TEST_F(EfbCopies, ACopyWithoutADestinationOnlyClears) {
  const Frame f = frame([&] {
    setup_2d();
    color_format();
    quad(0, 0, 64, 64, -0.5f, 255, 0, 0);
    GXSetCopyClear({0, 0, 255, 255}, 0xFFFFFF);
    // The first copy clears its rectangle although it has nowhere to write; the second, at (32,
    // 32), neither writes nor clears. The three sampled pixels lie in the first rectangle, in
    // neither, and in the second.
    copy_tex(nullptr, 0, 0, 32, 32, GX_TF_RGB565, true);
    copy_tex(nullptr, 32, 32, 32, 32, GX_TF_RGB565, false);
  });
  ASSERT_FALSE(f.empty());
  EXPECT_TRUE(near(f.at(10, 10), {0, 0, 255}, 1)) << "the copy's clear: " << f.at(10, 10).b;
  EXPECT_TRUE(near(f.at(50, 10), {255, 0, 0}, 4)) << "outside the cleared rectangle";
  EXPECT_TRUE(near(f.at(50, 50), {255, 0, 0}, 4)) << "a copy without clear changes nothing";
  EXPECT_TRUE(g_gxState.copyTargets.empty());
  EXPECT_TRUE(g_gxState.copyTextures.empty());
}

TEST_F(EfbCopies, ClearZReachesTheDepthCopy) {
  // A partial clear draws its depth from the clear Z: 0x400000 is read back by a Z8 copy as 0x40.
  efb_ram::add_readback_range(at(0), 0x10000);
  frame([&] {
    setup_2d();
    // Depth writes are switched on, with a comparison that always passes, before the copy whose
    // clear has to change depth.
    GXSetZMode(1, GX_ALWAYS, 1);
    GXSetCopyClear({0, 0, 0, 255}, 0x400000);
    // The I8 copy is there for its clear. It also lies within the marked 0x10000 bytes, so it is
    // read back as well, and that is why two readbacks are awaited below.
    copy_tex(at(0x8000), 0, 0, 8, 8, GX_TF_I8, true);
    copy_tex(at(0), 0, 0, 8, 8, GX_TF_Z8);
  });
  ASSERT_EQ(apply_readbacks(2), 2u);
  EXPECT_EQ(*at(0), 0x40);
  // Byte 63 is the last of the 8x8 Z8 copy, so the clear has to cover the rectangle up to its far
  // corner.
  EXPECT_EQ(*at(63), 0x40);
}

TEST_F(EfbCopies, AClearOfDepthAloneKeepsTheColourAndTakesItsPipelineFromTheCache) {
  // A red EFB at the quad's depth, then a partial clear with colour and alpha updates off: only the
  // clear Z (0x400000, read back by a Z8 copy as 0x40) may land; the blue clear colour may not.
  efb_ram::add_readback_range(at(0), 0x10000);
  gfx::PipelineStats before{};
  gfx::get_pipeline_stats(&before);
  const Frame f = frame([&] {
    setup_2d();
    color_format();
    GXSetZMode(1, GX_ALWAYS, 1);
    quad(0, 0, kWidth, kHeight, -0.5f, 255, 0, 0);
    // Records the depth before the clear. If the quad's own depth also read back as 0x40, the
    // check after the clear would prove nothing.
    copy_tex(at(0x4000), 0, 0, 8, 8, GX_TF_Z8);
    GXSetColorUpdate(0);
    GXSetAlphaUpdate(0);
    GXSetCopyClear({0, 0, 255, 255}, 0x400000);
    // The updates are off when this copy is issued, so its clear has only depth left to write. The
    // Z8 copy after it, from the same corner, then reads the result.
    copy_tex(at(0x8000), 0, 0, 32, 32, GX_TF_I8, true);
    copy_tex(at(0), 0, 0, 8, 8, GX_TF_Z8);
    GXSetColorUpdate(1);
  });
  ASSERT_FALSE(f.empty());
  // All three copies fall into the marked range, including the I8 copy that is needed only for its
  // clear.
  ASSERT_EQ(apply_readbacks(3), 3u);
  EXPECT_NE(*at(0x4000), 0x40) << "the quad's own depth";
  EXPECT_EQ(*at(0), 0x40) << "depth cleared";
  EXPECT_EQ(*at(63), 0x40);
  EXPECT_TRUE(near(f.at(10, 10), {255, 0, 0}, 1)) << "colour kept: " << f.at(10, 10).r << " " << f.at(10, 10).b;
  // The clear draw's pipeline is one of the cache's: its configuration is known and it was built there.
  const std::vector<gfx::KnownConfig> known = gfx::known_configs();
  // Exactly one matching configuration: the depth-only clear is stored as one entry, distinct from
  // clears that also write colour or alpha.
  EXPECT_EQ(std::count_if(known.begin(), known.end(), [](const gfx::KnownConfig& k) {
              return k.type == gfx::ShaderType::Clear && k.clear.write_color == 0 && k.clear.write_alpha == 0 &&
                     k.clear.write_depth == 1;
            }), 1);
  gfx::PipelineStats after{};
  gfx::get_pipeline_stats(&after);
  // The counter must have grown during this test, which shows the pipeline was created on demand
  // through the cache and not beside it.
  EXPECT_GT(after.demand_created, before.demand_created);
}

TEST_F(EfbCopies, CopiesAfterAnInvalidateReachGuestMemoryAtTheFrameEnd) {
  // Each call is a full frame copying to the same address, so calls differ only in the grey level
  // and in what was read or written in between.
  auto draw = [&](uint8_t red) {
    frame([&] {
      setup_2d();
      color_format();
      quad(0, 0, 64, 64, -0.5f, red, red, red);
      copy_tex(at(0), 0, 0, 8, 8, GX_TF_I8);
    });
  };
  draw(255);
  efb_ram::Stats stats;
  efb_ram::get_stats(stats);
  EXPECT_EQ(stats.readbacks, 0u) << "nothing reads this copy yet";
  EXPECT_EQ(*at(0), 0);
  // A CPU read of the copy's 64 bytes marks them as wanted. It brings nothing back for the frame
  // already drawn; copies from the next frame on are read back, and so black arrives as 16.
  efb_ram::on_cpu_read(at(0), 64);
  draw(0);
  ASSERT_EQ(apply_readbacks(1), 1u);
  EXPECT_EQ(*at(0), 16);
  // Read back every frame into the same place: the earlier readback's bytes are our own.
  draw(255);
  ASSERT_EQ(apply_readbacks(1), 1u);
  EXPECT_EQ(*at(0), 235);
}

TEST_F(EfbCopies, AWriteBetweenIssueAndExecutionIsNotOverwritten) {
  efb_ram::add_readback_range(at(0), 64);
  frame([&] {
    setup_2d();
    color_format();
    quad(0, 0, 64, 64, -0.5f, 255, 255, 255);
    // Issue is announced by hand while the range still holds zeros, which puts the memset between
    // issue and execution. The bytes then no longer match what was there at issue, so the readback
    // must give way to them.
    efb_ram::on_copy_issued(at(0), 8, 8, GX_TF_I8);
    std::memset(at(0), 0x5A, 64); // the game writes the range before the copy executes
    copy_tex(at(0), 0, 0, 8, 8, GX_TF_I8);
  });
  // The readback is dropped rather than written, so the wait ends through the skipped counter and
  // the number written is 0.
  EXPECT_EQ(apply_readbacks(1), 0u);
  EXPECT_EQ(*at(0), 0x5A) << "the game's bytes stay";
  efb_ram::Stats stats;
  efb_ram::get_stats(stats);
  EXPECT_EQ(stats.late, 1u);
  EXPECT_EQ(stats.skipped, 1u);
}

TEST_F(EfbCopies, AReadbackOutsideTheGuestWindowIsNotWritten) {
  efb_ram::add_readback_range(at(0), 64);
  frame([&] {
    setup_2d();
    color_format();
    quad(0, 0, 64, 64, -0.5f, 255, 255, 255);
    copy_tex(at(0), 0, 0, 8, 8, GX_TF_I8);
  });
  unregister_host_range(memory_.data()); // the window went away before the readback arrived
  EXPECT_EQ(apply_readbacks(1), 0u);
  EXPECT_EQ(*at(0), 0);
  // Registered again because TearDown unregisters the range whenever memory_ is not empty.
  register_host_range(memory_.data(), memory_.size());
}

// A copy sampled through a palette: each copied red byte picks its own palette entry, 1.0 the last one.
TEST_F(EfbCopies, ARedCopyReadThroughAPaletteIndexesByItsBytes) {
  // The neighbours 255 and 254, and 1 and 0, would fall together or shift by an entry if the byte
  // were rounded wrongly on its way from colour to index.
  const uint8_t reds[5] = {255, 254, 128, 1, 0};
  const uint16_t colours[5] = {0x07E0, 0xF800, 0xFFFF, 0x001F, 0xFFE0}; // RGB565: green, red, white, blue, yellow
  uint8_t* palette = at(0x10000);
  std::memset(palette, 0, 512);
  for (int i = 0; i < 5; ++i) {
    // Entries are big-endian and two bytes each, so red 128 selects bytes 256 and 257. Every other
    // entry stays zero, and a wrong index shows up as black.
    palette[2 * reds[i]] = static_cast<uint8_t>(colours[i] >> 8);
    palette[2 * reds[i] + 1] = static_cast<uint8_t>(colours[i]);
  }
  const Frame f = frame([&] {
    setup_2d();
    color_format();
    // Five strips, each 8 pixels wide. Green 77 and blue 33 are not among the filled entries, so
    // an index taken from the wrong channel gives black.
    for (int i = 0; i < 5; ++i) quad(8.0f * i, 0, 8.0f * i + 8, 8, -0.5f, reds[i], 77, 33);
    copy_tex(at(0), 0, 0, 40, 8, GX_CTF_R8);
    textured_format();
    GXTlutObj tlut;
    GXInitTlutObj(&tlut, palette, 1, 256); // RGB565 entries
    GXLoadTlut(&tlut, 0);
    GXTexObj obj;
    // The texture is declared as C8 although the copy was made as R8. Both hold one byte per texel
    // and share the address, and the lookup has to accept the pair.
    GXInitTexObjCI(&obj, at(0), 40, 8, GX_TF_C8, 0, 0, 0, 0);
    GXInitTexObjLOD(&obj, 0, 0, 0, 0, 0, 0, 0, 0);
    GXLoadTexObj(&obj, 0);
    textured_quad(100, 100, 500, 180); // 10 x 10 pixels a texel
  });
  ASSERT_FALSE(f.empty());
  const Rgb expected[5] = {{0, 255, 0}, {255, 0, 0}, {255, 255, 255}, {0, 0, 255}, {255, 255, 0}};
  for (int i = 0; i < 5; ++i) {
    // A strip of 8 texels is 80 pixels wide on screen, so 140 + 80i is the middle of strip i.
    const Rgb got = f.at(140 + 80 * i, 140);
    EXPECT_TRUE(near(got, expected[i], 4)) << "red " << int{reds[i]} << ": " << got.r << "," << got.g << "," << got.b;
  }
}

TEST_F(EfbCopies, CopyMemoryReadInAnotherFormatIsDecodedFromTheCopies) {
  // Two overlapping RGBA8 copies and uncovered guest bytes under one IA8 texture of 16x8 (512 bytes).
  for (size_t i = 0; i < 0x1000; ++i) *at(i) = static_cast<uint8_t>(i * 37 + 11);
  const GXColor c1{200, 40, 90, 255}, c2{10, 220, 130, 255};
  frame([&] {
    setup_2d();
    color_format();
    quad(0, 0, 8, 8, -0.5f, c1.r, c1.g, c1.b);
    quad(8, 0, 16, 8, -0.5f, c2.r, c2.g, c2.b);
    copy_tex(at(0), 0, 0, 8, 4, GX_TF_RGBA8);  // bytes 0..127
    copy_tex(at(64), 8, 0, 4, 4, GX_TF_RGBA8); // bytes 64..127: the newer copy wins there
  });
  // The console's bytes: RGBA8 tiles of (A, R) pairs, then (G, B) pairs.
  std::vector<uint8_t> guest(at(0), at(512));
  // The first copy fills bytes 0 to 127 with c1 and the second replaces 64 to 127 with c2, so
  // writing one tile of each colour gives the final state. Alpha is 255 because the EFB has none
  // here.
  for (size_t t = 0; t < 16; ++t) {
    for (const auto& [base, c] : {std::pair{size_t{0}, c1}, std::pair{size_t{64}, c2}}) {
      guest[base + 2 * t] = 255;
      guest[base + 2 * t + 1] = c.r;
      guest[base + 32 + 2 * t] = c.g;
      guest[base + 32 + 2 * t + 1] = c.b;
    }
  }
  // The CPU decoder supplies the expected texels, four bytes each. The upper four texel rows come
  // from bytes 0 to 127, which the copies cover, and the lower four from untouched guest bytes, so
  // both sources are compared in one image.
  const gfx::ConvertResult cpu = gfx::convert_texture(GX_TF_IA8, 16, 8, 1, {guest.data(), guest.size()});
  GXTexObj obj{};
  auto draw = [&] {
    return frame([&] {
      setup_2d();
      textured_format();
      bind_texture(obj, at(0), 16, 8, GX_TF_IA8);
      textured_quad(100, 100, 100 + 16 * 8, 100 + 8 * 8);
    });
  };
  const Frame f = draw();
  ASSERT_FALSE(f.empty());
  int wrong = 0;
  for (uint32_t ty = 0; ty < 8; ++ty) {
    for (uint32_t tx = 0; tx < 16; ++tx) {
      const uint8_t* e = cpu.data.data() + (size_t{ty} * 16 + tx) * 4;
      // Each texel is drawn as 8x8 pixels, and adding 4 samples its middle, away from the edges.
      const Rgb got = f.at(100 + tx * 8 + 4, 100 + ty * 8 + 4);
      // Every mismatch is counted, but only the first four are printed; the increment sits behind
      // the && so that matching texels do not count.
      if (!near(got, {e[0], e[1], e[2]}, 1) && ++wrong <= 4) {
        ADD_FAILURE() << "texel " << tx << "," << ty << ": got " << got.r << ", want " << int{e[0]};
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  efb_ram::Stats before;
  efb_ram::get_stats(before);
  EXPECT_EQ(before.decodes, 1u);
  draw(); // no new copy: no new decode
  efb_ram::Stats after;
  efb_ram::get_stats(after);
  EXPECT_EQ(after.decodes, 1u);
}

// 6-bit blend resolves on a texture of known values, read back.
class Blend6 : public DrawTest {
protected:
  // Builds the smallest pass the resolve code accepts here, over a 4x2 texture. Each call creates
  // a new view, so two passes over one texture count as different targets until a test copies the
  // view from one to the other.
  gfx::RenderPass pass_of(const easel::webgpu::Texture& texture, uint8_t flags) {
    gfx::RenderPass p;
    p.color_count = 1;
    p.color[0].kind = 0;
    p.color[0].format = WGPUTextureFormat_RGBA8Unorm;
    p.color[0].size = {4, 2, 1};
    p.color[0].view.reset(wgpuTextureCreateView(texture.get(), nullptr));
    p.blend6_usage = flags;
    p.sealed = true;
    return p;
  }
  easel::webgpu::Texture make_texture(const std::vector<uint8_t>& rgba) {
    WGPUTextureDescriptor td{};
    td.dimension = WGPUTextureDimension_2D;
    td.size = {4, 2, 1};
    td.format = WGPUTextureFormat_RGBA8Unorm;
    td.mipLevelCount = 1;
    td.sampleCount = 1;
    td.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst |
               WGPUTextureUsage_CopySrc;
    easel::webgpu::Texture t(wgpuDeviceCreateTexture(easel::webgpu::g_device.get(), &td));
    WGPUTexelCopyTextureInfo dst{t.get(), 0, {0, 0, 0}, WGPUTextureAspect_All};
    WGPUTexelCopyBufferLayout layout{0, 16, 2};
    const WGPUExtent3D extent{4, 2, 1};
    wgpuQueueWriteTexture(easel::webgpu::g_queue.get(), &dst, rgba.data(), rgba.size(), &layout, &extent);
    return t;
  }
  std::vector<uint8_t> read(const easel::webgpu::Texture& t) {
    WGPUBufferDescriptor bd{};
    // WebGPU requires rows in a texture-to-buffer copy to start at multiples of 256 bytes, so the
    // two rows of 16 bytes take 512.
    bd.size = 256 * 2;
    bd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    easel::webgpu::Buffer b(wgpuDeviceCreateBuffer(easel::webgpu::g_device.get(), &bd));
    WGPUCommandEncoderDescriptor ed{};
    easel::webgpu::CommandEncoder enc(wgpuDeviceCreateCommandEncoder(easel::webgpu::g_device.get(), &ed));
    WGPUTexelCopyTextureInfo src{t.get(), 0, {0, 0, 0}, WGPUTextureAspect_All};
    WGPUTexelCopyBufferInfo dst{};
    dst.buffer = b.get();
    dst.layout = {0, 256, 2};
    const WGPUExtent3D extent{4, 2, 1};
    wgpuCommandEncoderCopyTextureToBuffer(enc.get(), &src, &dst, &extent);
    submit(enc);
    struct Done {
      bool ok = false;
    } done;
    WGPUBufferMapCallbackInfo cb{};
    // In this mode the callback runs only inside wgpuInstanceWaitAny below, so the pointer to the
    // local `done` is still valid when it is used.
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = [](WGPUMapAsyncStatus s, WGPUStringView, void* u, void*) noexcept {
      static_cast<Done*>(u)->ok = s == WGPUMapAsyncStatus_Success;
    };
    cb.userdata1 = &done;
    WGPUFutureWaitInfo wait{wgpuBufferMapAsync(b.get(), WGPUMapMode_Read, 0, bd.size, cb), 0};
    wgpuInstanceWaitAny(easel::webgpu::g_instance.get(), 1, &wait, UINT64_MAX);
    std::vector<uint8_t> out;
    // An unsuccessful mapping returns an empty vector, which the callers' size checks turn into a
    // test failure.
    if (!done.ok) return out;
    const auto* p = static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(b.get(), 0, bd.size));
    // Drops the row padding: 16 bytes from offset 0 and 16 from offset 256, so pixel (x, y) is at
    // 16y + 4x in the result.
    for (int y = 0; y < 2; ++y) out.insert(out.end(), p + y * 256, p + y * 256 + 16);
    wgpuBufferUnmap(b.get());
    return out;
  }
  // Finishing uses the encoder up, so everything a test wants to run has to be recorded before
  // this call.
  void submit(easel::webgpu::CommandEncoder& enc) {
    WGPUCommandBufferDescriptor cd{};
    easel::webgpu::CommandBuffer cmd(wgpuCommandEncoderFinish(enc.get(), &cd));
    WGPUCommandBuffer c = cmd.get();
    wgpuQueueSubmit(easel::webgpu::g_queue.get(), 1, &c);
  }
  easel::webgpu::CommandEncoder encoder() {
    WGPUCommandEncoderDescriptor ed{};
    return easel::webgpu::CommandEncoder(wgpuDeviceCreateCommandEncoder(easel::webgpu::g_device.get(), &ed));
  }
};

TEST_F(Blend6, ResolveRoundsToSixBitLevelsWithTheConsoleDither) {
  // From here on the test encodes and submits on its own thread, so the render worker must have
  // nothing left to do.
  easel::gfx::render_worker::wait_idle();
  // Pixels (x, y): 200 everywhere but (2, 0) = 255 and (3, 0) = 203 (a widened level already).
  std::vector<uint8_t> rgba(4 * 2 * 4, 200);
  for (int c = 0; c < 3; ++c) {
    rgba[2 * 4 + c] = 255;
    rgba[3 * 4 + c] = 203;
  }
  struct Case {
    uint8_t flags;
    uint8_t at00, at10, at20, at30;
  };
  // A 6-bit level v widens to 8 bits as (v << 2) | (v >> 4): 49 becomes 199 and 50 becomes 203.
  // 200 lies between the two, and the flags decide which one it takes. 255 is level 63 and 203 is
  // level 50, so both must come through unchanged.
  const Case cases[] = {{1, 203, 203, 255, 203}, {2, 199, 199, 255, 203}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.flags});
    easel::webgpu::Texture t = make_texture(rgba);
    gfx::RenderPass pass = pass_of(t, c.flags);
    gfx::detail::FramePacket packet;
    auto enc = encoder();
    // Calls the encoding step directly, without the deferring and carrying that resolve() adds.
    gfx::efb_blend6::encode_resolve(enc.get(), packet, pass, c.flags);
    submit(enc);
    const std::vector<uint8_t> out = read(t);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(out[0], c.at00);
    EXPECT_EQ(out[4], c.at10);
    EXPECT_EQ(out[8], c.at20);
    EXPECT_EQ(out[12], c.at30);
  }
}

TEST_F(Blend6, DeferredResolvesAreDroppedByAClearingPassAndSmallCopiesCarry) {
  easel::gfx::render_worker::wait_idle();
  easel::webgpu::Texture t = make_texture(std::vector<uint8_t>(32, 200));
  gfx::detail::FramePacket packet;
  auto enc = encoder();
  // The count is cumulative, so the checks below compare with its value at the start.
  const uint64_t before = gfx::efb_blend6::detail::encoded_resolves();
  // A pass without a copy defers; a next pass that clears the same view drops the resolve.
  gfx::RenderPass first = pass_of(t, 1);
  gfx::efb_blend6::resolve(enc.get(), packet, first);
  EXPECT_TRUE(gfx::efb_blend6::detail::has_pending());
  gfx::RenderPass clearing = pass_of(t, 0);
  // Passes are matched by view, and pass_of made a new one, so the view is shared by hand. The
  // pending resolve is then recognised as belonging to a target whose contents are about to be
  // cleared.
  clearing.color[0].view = first.color[0].view;
  clearing.color[0].clear = true;
  gfx::efb_blend6::resolve_pending(enc.get(), packet, &clearing);
  EXPECT_FALSE(gfx::efb_blend6::detail::has_pending());
  EXPECT_EQ(gfx::efb_blend6::detail::encoded_resolves(), before);
  // A loading next pass lets the deferred resolve run.
  gfx::efb_blend6::resolve(enc.get(), packet, first);
  clearing.color[0].clear = false;
  gfx::efb_blend6::resolve_pending(enc.get(), packet, &clearing);
  EXPECT_EQ(gfx::efb_blend6::detail::encoded_resolves(), before + 1);
  // A copy of at most 64 pixels carries its flags to the next pass on the same view.
  gfx::RenderPass small = pass_of(t, 2);
  small.copy_destination = gfx::new_dynamic_texture_2d(4, 4, GX_TF_RGBA8, "test copy");
  // 4x4 is 16 pixels, well under the limit, so this pass passes its flags on instead of resolving.
  small.copy_rect[2] = small.copy_rect[3] = 4;
  gfx::efb_blend6::resolve(enc.get(), packet, small);
  EXPECT_TRUE(gfx::efb_blend6::detail::has_carried());
  EXPECT_EQ(gfx::efb_blend6::detail::encoded_resolves(), before + 1);
  // This pass has no flags of its own, so a resolve pending after it can only come from the
  // carried ones.
  gfx::RenderPass next = pass_of(t, 0);
  next.color[0].view = small.color[0].view;
  gfx::efb_blend6::resolve(enc.get(), packet, next);
  EXPECT_FALSE(gfx::efb_blend6::detail::has_carried());
  EXPECT_TRUE(gfx::efb_blend6::detail::has_pending()) << "the carried flags made the next pass resolve";
  // Nothing follows that could drop the pending resolve, so flush has to encode it: the second one
  // of this test.
  gfx::efb_blend6::flush(enc.get(), packet);
  EXPECT_EQ(gfx::efb_blend6::detail::encoded_resolves(), before + 2);
  // A carried view is dropped when the scene target is replaced (a resize).
  gfx::efb_blend6::resolve(enc.get(), packet, small);
  ASSERT_TRUE(gfx::efb_blend6::detail::has_carried());
  // Replacing the render targets must make the carried view stale, so that flags meant for the old
  // target are not applied to the new one.
  easel::webgpu::create_render_targets(kWidth / 2, kHeight / 2, kWidth, kHeight, true);
  easel::webgpu::Texture other = make_texture(std::vector<uint8_t>(32, 0));
  gfx::efb_blend6::resolve(enc.get(), packet, pass_of(other, 0)); // a pass on another target
  EXPECT_FALSE(gfx::efb_blend6::detail::has_carried());
  submit(enc);
}

// Resolve timing: the switch is set before the device opens (it then asks for timestamp queries) or only
// afterwards (a device without them).
class Blend6Timing : public Blend6 {
protected:
  // Called from SetUp and not from a constructor, so the override of a derived class takes effect.
  virtual bool before_device() const { return true; }
  void SetUp() override {
    if (before_device()) {
      setenv("EASEL_EFB_BLEND6_TIMING", "1", 1);
    } else {
      unsetenv("EASEL_EFB_BLEND6_TIMING");
    }
    Blend6::SetUp();
    // Set again for the variant that opened its device without it. Resolves then run with timing
    // requested in both classes, and only the device's features differ.
    setenv("EASEL_EFB_BLEND6_TIMING", "1", 1);
  }
  void TearDown() override {
    Blend6::TearDown();
    // The environment belongs to the whole process, so the switch is removed before other tests
    // open a device.
    unsetenv("EASEL_EFB_BLEND6_TIMING");
  }
  static size_t lines_with(const std::string& needle) {
    // Lines may be added from other threads while the list is searched, so the lock is held for
    // the whole count.
    std::lock_guard lk(log_lock());
    size_t n = 0;
    for (const std::string& l : log_lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
};

class Blend6NoTimestamps : public Blend6Timing {
protected:
  bool before_device() const override { return false; }
};

TEST_F(Blend6Timing, SixHundredTimedResolvesAreReportedWithTheMixedDitherCount) {
  if (!wgpuDeviceHasFeature(easel::webgpu::g_device.get(), WGPUFeatureName_TimestampQuery)) {
    GTEST_SKIP() << "no timestamp queries on this device";
  }
  easel::gfx::render_worker::wait_idle();
  easel::webgpu::Texture t = make_texture(std::vector<uint8_t>(32, 200));
  gfx::detail::FramePacket packet;
  auto enc = encoder();
  for (int i = 0; i < 600; ++i) {
    // Alternately one pass over the EFB colour texture and two passes over another target.
    gfx::RenderPass pass = pass_of(t, i == 0 ? 3 : 1);
    if (i % 2 == 0) {
      pass.color_texture = t;
      pass.color_copy_view = pass.color[0].view;
    }
    gfx::efb_blend6::encode_resolve(enc.get(), packet, pass, pass.blend6_usage);
  }
  // Each timed resolve leaves one callback to be run after submission.
  EXPECT_EQ(packet.after_submit.size(), 600u);
  submit(enc);
  // The callbacks have to wait for the submit above, and here the test runs them itself because no
  // frame does it.
  for (auto& f : packet.after_submit) f();
  // Results arrive asynchronously, so the log is polled for at most 20000 waits of a millisecond,
  // about 20 seconds, and the loop ends as soon as the line appears.
  for (int i = 0; i < 20000 && lines_with("[efb-blend6] 600 resolves") == 0; ++i) gfx::wait_pumping_events(1000000);
  EXPECT_EQ(lines_with("[efb-blend6] 600 resolves: "), 1u);
  // A 4x2 target has 8 pixels, which rounds to 0.00 Mpx.
  EXPECT_EQ(lines_with(" ms each (0.00 Mpx each, 1 with mixed dither)"), 1u);
  // All 600 resolves work on the same texture in turn. 199 is level 49, which widens back to 199,
  // so the 599 resolves after the first leave it alone.
  EXPECT_EQ(read(t)[0], 199) << "the first resolve dithered 200 to 199, a 6-bit level the others keep";
}

TEST_F(Blend6NoTimestamps, ResolvesDrawTheSameAndSaySoOnce) {
  // If the device had the feature after all, the rest would exercise the timed path and say
  // nothing about the fallback.
  ASSERT_FALSE(wgpuDeviceHasFeature(easel::webgpu::g_device.get(), WGPUFeatureName_TimestampQuery))
      << "the device was opened without the switch";
  easel::gfx::render_worker::wait_idle();
  std::vector<uint8_t> rgba(32, 200);
  for (int c = 0; c < 3; ++c) rgba[2 * 4 + c] = 255;
  // Two rounds, because the message has to appear once however many resolves run without
  // timestamps.
  for (int round = 0; round < 2; ++round) {
    easel::webgpu::Texture t = make_texture(rgba);
    gfx::RenderPass pass = pass_of(t, 2);
    gfx::detail::FramePacket packet;
    auto enc = encoder();
    gfx::efb_blend6::encode_resolve(enc.get(), packet, pass, 2);
    // Without queries there is nothing to read back, so no callback may be queued.
    EXPECT_TRUE(packet.after_submit.empty());
    submit(enc);
    const std::vector<uint8_t> out = read(t);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(out[0], 199);
    EXPECT_EQ(out[4], 199);
    EXPECT_EQ(out[8], 255);
  }
  EXPECT_EQ(lines_with("has no timestamp queries"), 1u);
}

TEST_F(EfbCopies, DepthPeekIsThrottledToThirtyAFrameSecond) {
  if (!easel::webgpu::g_has_core_features) GTEST_SKIP() << "depth peek needs the core feature set";
  easel::gfx::render_worker::wait_idle();
  namespace dp = easel::gfx::depth_peek;
  dp::reset();
  dp::request();
  // The first argument is the time in nanoseconds, given by hand so that the throttle can be
  // tested without waiting.
  dp::detail::encode_at(1'000'000'000, nullptr, nullptr, 640, 480, 1); // served (no depth view: consumed)
  EXPECT_FALSE(dp::requested());
  dp::request();
  // 20 ms after the last one is less than the 33.3 ms interval, so the request must stay pending
  // rather than be lost.
  dp::detail::encode_at(1'000'000'000 + 20'000'000, nullptr, nullptr, 640, 480, 1);
  EXPECT_TRUE(dp::requested()) << "within 1/30 s of the last one";
  // Exactly one interval later the same request is served without being made again, so the limit
  // itself already counts as elapsed.
  dp::detail::encode_at(1'000'000'000 + 33'333'333, nullptr, nullptr, 640, 480, 1);
  EXPECT_FALSE(dp::requested());
  dp::reset();
}

TEST_F(EfbCopies, DepthPeekReadsTheEfbDepthAsGxWords) {
  if (!easel::webgpu::g_has_core_features) GTEST_SKIP() << "depth peek needs the core feature set";
  easel::gfx::depth_peek::reset();
  // The request has to be made before the frame, since the peek is encoded along with it.
  easel::gfx::depth_peek::request();
  // Nothing is drawn, so the depth at any pixel is this clear value; three different bytes would
  // show a swapped or truncated word.
  g_gxState.clearDepth = 0x123456;
  frame([&] { setup_2d(); });
  uint32_t z = 0;
  for (int i = 0; i < 2000 && !easel::gfx::depth_peek::read(10, 10, z); ++i) gfx::wait_pumping_events(1000000);
  // Asked once more after the loop, so that running out of time fails here and not at the
  // comparison.
  ASSERT_TRUE(easel::gfx::depth_peek::read(10, 10, z));
  // A little slack for the way from a 24-bit integer to host depth and back.
  EXPECT_NEAR(static_cast<double>(z), 0x123456, 2);
}

// The same copies from a multisampled EFB: depth conversion and depth peek read sample 0.
class EfbCopiesMsaa : public EfbCopies {
protected:
  void configure(EaselConfig& cfg) override { cfg.msaa_samples = 4; }
};

TEST_F(EfbCopiesMsaa, DepthReadsSampleZero) {
  // The device may grant fewer samples than configured, and with a single one this would only
  // repeat the tests above.
  if (easel::gfx::sample_count() < 2) GTEST_SKIP() << "no multisampling on this device";
  const std::vector<uint8_t> bytes = copied_bytes(GX_TF_Z8, 8, 8, {0, 0, 0, 255}, 0, 0x800000);
  EXPECT_EQ(bytes[0], 128);
  EXPECT_EQ(bytes[63], 128);
  easel::gfx::depth_peek::reset();
  easel::gfx::depth_peek::request();
  // Another clear Z than the copy used: a value left from the earlier frame would read as about
  // 0x800000 and fail.
  g_gxState.clearDepth = 0x400000;
  frame([&] { setup_2d(); });
  uint32_t z = 0;
  for (int i = 0; i < 2000 && !easel::gfx::depth_peek::read(10, 10, z); ++i) gfx::wait_pumping_events(1000000);
  ASSERT_TRUE(easel::gfx::depth_peek::read(10, 10, z)) << "a multisampled EFB is peeked, not refused";
  EXPECT_NEAR(static_cast<double>(z), 0x400000, 2);
}

} // namespace
