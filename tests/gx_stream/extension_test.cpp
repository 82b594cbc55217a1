// Extension commands through the processor: compare-before-store, forwarded requests and pointer checks.
#include "easel/gx/gx_enums.h"
#include "easel/gx/stream.h"
#include "gx_test_util.h"

#include <gtest/gtest.h>

#include <vector>

using namespace easel::gx;
using gxtest::Bytes;

namespace {

// Sends extension commands as bytes through gxtest::run and checks what they leave behind:
// g_gxState with its dirty bits, the calls noted by a RecordingBackend, the error count and the
// log. The fixture registers a 4096-byte buffer as host memory for the commands that carry
// pointers. Dirty bits add up, so tests zero them before a command whose own effect they check.
class Extensions : public ::testing::Test {
protected:
  void SetUp() override {
    gxtest::reset_gx();
    register_host_range(memory.data(), memory.size());
  }
  // The buffer dies with the fixture, so its range must not stay registered.
  void TearDown() override { clear_host_ranges(); }
  std::vector<uint8_t> memory = std::vector<uint8_t>(4096);
  // Checks no bounds, so tests can also build blocks that start inside and run out: at(4000)
  // leaves 96 bytes.
  uint64_t at(size_t offset) const { return reinterpret_cast<uint64_t>(memory.data()) + offset; }
  gxtest::RecordingBackend backend;
  gxtest::ScopedBackend scoped{&backend};
  GXState& s = g_gxState;
  // The payload is 8 + 4 + 1 = 13 bytes, 16 with the three-byte extension header, which is the
  // block size the log check expects.
  Bytes array_base(uint32_t index, uint64_t data, uint32_t size, uint8_t flag) {
    return std::move(Bytes().ext(0x0010 + index).u64(data).u32(size).u8(flag));
  }
  // The remaining fields are constants, so equal arguments give identical commands, which the
  // compare tests depend on.
  Bytes texture(uint8_t map, uint64_t data, uint32_t w, uint32_t h, uint32_t fmt, uint64_t override_data = 0) {
    return std::move(Bytes().ext(0x0030).u8(map).u64(data).u32(w).u32(h).u32(fmt).u32(0).u8(1).u32(7).u32(1).u64(override_data));
  }
  Bytes tlut(uint8_t slot, uint64_t data, uint16_t entries, uint32_t id) {
    return std::move(Bytes().ext(0x0031).u8(slot).u64(data).u32(1).u16(entries).u32(id).u32(1));
  }
};

TEST_F(Extensions, ArrayBaseComparesFirst) {
  gxtest::run(array_base(0, at(0), 64, 0));
  EXPECT_EQ(s.arrays[GX_VA_POS].data, at(0));
  EXPECT_EQ(s.arrays[GX_VA_POS].hostOrder, 0);
  EXPECT_EQ(s.dirty, kDirtyPipeline | kDirtyArrays);
  s.dirty = 0;
  // Stands for a finished upload. If the equal load below were stored again, this record would be
  // lost.
  s.arrays[GX_VA_POS].storage = {4, 64};
  gxtest::run(array_base(0, at(0), 64, 2)); // flag 2 is not host order either
  EXPECT_EQ(s.dirty, 0);
  EXPECT_EQ(s.arrays[GX_VA_POS].storage.size, 64u);
  gxtest::run(array_base(15, at(16), 0, 1));
  EXPECT_EQ(s.arrays[GX_LIGHT_ARRAY].data, at(16));
  EXPECT_EQ(s.dirty, kDirtyArrays);
}

TEST_F(Extensions, TextureAndTlutLoads) {
  gxtest::run(texture(2, at(0), 8, 8, 0x16));
  EXPECT_EQ(s.texMaps[2].format, 6u) << "Z24X8 is sampled as RGBA8";
  EXPECT_EQ(s.texMaps[2].flags, 1);
  s.dirty = 0;
  gxtest::run(texture(2, at(0), 8, 8, 6));
  EXPECT_EQ(s.dirty, 0) << "the same texture after the format mapping";
  s.texMaps[2].flags |= 0x80; // invalidated by id
  // The slot holds the same texture, but the 0x80 mark forces a new store, which resets the flags
  // and dirties the textures.
  gxtest::run(texture(2, at(0), 8, 8, 6));
  EXPECT_EQ(s.texMaps[2].flags, 1);
  EXPECT_EQ(s.dirty, kDirtyTextures);

  gxtest::run(tlut(3, at(0), 16, 9));
  EXPECT_EQ(backend.calls, std::vector<std::string>{"mark_textures_dirty"});
  backend.calls.clear();
  s.dirty = 0;
  s.tluts[3].flags = 0x80;
  gxtest::run(tlut(3, at(0), 16, 9));
  EXPECT_EQ(s.tluts[3].flags, 0);
  EXPECT_EQ(s.dirty, kDirtyTextures);
  EXPECT_TRUE(backend.calls.empty()) << "same id and generation: no new texture epoch";
}

TEST_F(Extensions, PointersOutsideTheRegisteredMemoryAreMalformed) {
  gxtest::LogCapture log;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<uint8_t> elsewhere(64);
  const uint64_t outside = reinterpret_cast<uint64_t>(elsewhere.data());
  // Three cases start inside and fail by size: 4000 + 200 passes 4096, 64 x 64 x 4 is 16384 bytes,
  // and 256 two-byte palette entries need 512 where 96 are left.
  const Case cases[] = {
      {"array base", array_base(0, outside, 0, 0)},
      {"array past the end", array_base(1, at(4000), 200, 0)},
      {"texture", texture(0, outside, 8, 8, 1)},
      {"texture past the end", texture(0, at(3000), 64, 64, 6)},
      {"texture override", texture(0, at(0), 8, 8, 1, outside)},
      {"palette past the end", tlut(0, at(4000), 256, 1)},
      {"wild pointer", array_base(2, 0xDEAD000000000000ull, 0, 0)},
  };
  uint32_t errors = 0;
  for (const Case& c : cases) {
    gxtest::run(c.bytes);
    EXPECT_EQ(stream_error_count(), ++errors) << c.name;
  }
  // A refused command stores nothing, not even its good part: the override case has a valid main
  // pointer, yet that stays 0 too.
  for (const VertexArray& a : s.arrays) EXPECT_EQ(a.data, 0u);
  for (const TexMapSlot& m : s.texMaps) EXPECT_EQ(m.data, 0u);
  EXPECT_EQ(s.tluts[0].data, 0u);
  EXPECT_EQ(log.count("outside the registered memory"), 7u);
  EXPECT_EQ(log.count("(offset 0 of a 16-byte block); 16 bytes skipped"), 3u) << "array bases skipped whole";

  // Copy destinations are checked against the size of the copy that was set up.
  gxtest::run(Bytes().ext(0x0036).u32(64).u32(64).u32(6).u8(0).ext(0x0037).u64(at(0)));
  EXPECT_EQ(stream_error_count(), ++errors) << "64x64 RGBA8 does not fit in 4 KiB";
  // 16 x 16 x 4 is 1024 bytes and fits. The size comes from 0x0036, which must therefore precede
  // 0x0037.
  gxtest::run(Bytes().ext(0x0036).u32(16).u32(16).u32(6).u8(0).ext(0x0037).u64(at(0)));
  EXPECT_EQ(stream_error_count(), errors);
  EXPECT_EQ(s.copyDest, at(0));
  // Inside the range, and null pointers (no data), pass.
  gxtest::run(array_base(0, at(0), 4096, 0));
  gxtest::run(texture(1, 0, 8, 8, 1));
  EXPECT_EQ(stream_error_count(), errors);
}

TEST_F(Extensions, OptionsAndForwardedRequests) {
  gxtest::run(Bytes().ext(0x0050).u8(2).u32(0x11223344));
  EXPECT_EQ(s.wireframe, 1);
  EXPECT_EQ(s.wireframeColor, 0x11223344u);
  EXPECT_EQ(s.dirty, kDirtyPipeline | kDirtyUniforms);
  s.dirty = 0;
  gxtest::run(Bytes().ext(0x0052).u8(3));
  EXPECT_EQ(s.drawClass, 3);
  EXPECT_EQ(s.dirty, 0) << "class changes dirty the pipeline only while enhanced lighting is active";
  backend.enhanced = true;
  gxtest::run(Bytes().ext(0x0052).u8(1));
  EXPECT_EQ(s.dirty, kDirtyPipeline);

  s.dirty = 0;
  gxtest::run(Bytes().ext(0x1000).f32(1).f32(2).f32(3).f32(4).f32(5));
  EXPECT_EQ(s.dirty, kDirtyPipeline);
  s.dirty = 0;
  gxtest::run(Bytes().ext(0x1000).f32(1).f32(2).f32(3).f32(4).f32(5));
  EXPECT_EQ(s.dirty, 0);

  gxtest::run(Bytes().ext(0x0053).u8(0));
  EXPECT_EQ(backend.calls.back(), "lights 0") << "an empty light list still reaches enhanced lighting";

  backend.calls.clear();
  // Suppression is a state: after 0x0064 with 1, the requests that follow are parsed but do not
  // reach the backend, until 0x0064 with 0 lifts it.
  gxtest::run(Bytes().ext(0x0064).u8(1).ext(0x0032).u32(5).ext(0x0039).u32(8).u32(8).ext(0x0053).u8(0).ext(0x0054)
                  .ext(0x0038).ext(0x0034).u64(9).ext(0x003A));
  EXPECT_TRUE(backend.calls.empty()) << "all suppressed";
  // 0xC2 packs three values: the low bits give slot 2, the two top bits the 1 1 that end the call.
  gxtest::run(Bytes().ext(0x0064).u8(0).ext(0x0032).u32(5).ext(0x0033).u32(6).ext(0x0039).u32(8).u32(4).ext(0x003A)
                  .ext(0x0062).u8(0xC2));
  const std::vector<std::string> expected = {"invalidate_texture 5", "invalidate_tlut 6", "begin_offscreen 8x4",
                                             "end_offscreen", "efb_slot 2 1 1"};
  EXPECT_EQ(backend.calls, expected);
  EXPECT_EQ(s.efbCopySlot, 2);

  gxtest::run(Bytes().ext(0x0068).u32(0x12345).ext(0x0063).u8(0x40).ext(0x0055).u8(1));
  EXPECT_EQ(draw_tag(), 0x12345u);
  EXPECT_EQ(s.drawFlags, 0x40);
  EXPECT_EQ(s.materialMode, 1);
}

TEST_F(Extensions, RawViewportScissorAndProjection) {
  // The two sizes differ by a factor of 2, so a scaled viewport would be 6 wide instead of 3.
  backend.sizes = {640, 480, 1280, 960};
  gxtest::run(Bytes().ext(0x0001).f32(1).f32(2).f32(3).f32(4).f32(0).f32(1).ext(0x0002).u32(5).u32(6).u32(7).u32(8));
  EXPECT_FLOAT_EQ(s.effectiveViewport.width, 3) << "already in target pixels";
  EXPECT_FLOAT_EQ(s.viewport.width, 640) << "the logical viewport stays";
  EXPECT_EQ(s.effectiveScissor.height, 8);
  Bytes projection;
  projection.ext(0x0003);
  for (int i = 0; i < 16; i++) projection.f32(static_cast<float>(i));
  // Marks the projection as already written through XF. The raw matrix must clear the mark, or a
  // later XF load of equal values could pass for no change.
  set_bit(s.xfWritten, 0x20);
  gxtest::run(projection);
  // The floats fill the matrix row by row, so [1][2] is number 1 x 4 + 2.
  EXPECT_FLOAT_EQ(s.projMtx[1][2], 6);
  EXPECT_FALSE(test_bit(s.xfWritten, 0x20)) << "the next XF projection load takes effect";
}

TEST_F(Extensions, LabelsAndUnknownSubcommands) {
  gxtest::LogCapture log;
  // The length prefix lets the text be skipped as data; otherwise 'a', which is 0x61, would be
  // read as a BP load.
  gxtest::run(Bytes().ext(0x0020).u16(3).raw({'a', 'b', 'c'}).ext(0x0021).ext(0x0022).u16(0));
  EXPECT_EQ(stream_error_count(), 0u);
  // An unknown subcommand: logged, then its "payload" is read as commands (two NOPs here).
  const uint64_t result = gxtest::run(Bytes().ext(0x0099).u8(0).u8(0).bp(0x41000005));
  // 3 header bytes, 2 NOPs and a 5-byte BP load: the block is consumed to its end.
  EXPECT_EQ(result, 10u);
  EXPECT_EQ(log.count("Unknown Easel subcommand: 0099"), 1u);
  EXPECT_EQ(stream_error_count(), 0u);
  EXPECT_EQ(s.bpRegs[0x41], 0x41000005u);
}

} // namespace
