// Draw decoding: index lists, merging of consecutive draws, wireframe, array uploads, the vertex callback.
#include "easel/gx/draw_decode.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/stream.h"
#include "gx_test_util.h"

#include <gtest/gtest.h>

#include <vector>

using namespace easel::gx;
using gxtest::Bytes;

namespace {

// Checks how draw commands turn into index lists, merged draws, array uploads and vertex
// callbacks. One test calls IndexBuilder directly; the others push command bytes through
// gxtest::run and read the result from a FakeFrame that collects draws, vertices and storage.
// Decoder state is the global g_gxState, so the fixture resets it and clears the dirty bits,
// because a state change keeps draws from merging.
struct IndexCase {
  const char* name;
  uint8_t primitive;
  uint16_t base;
  uint32_t count;
  std::vector<uint16_t> expected;
};

TEST(IndexBuilderTest, PrimitivesBecomeTriangleLists) {
  // Only whole primitives count: 6 vertices as quads give one quad and the last two are dropped.
  // In a strip every second triangle swaps its first two corners to keep the winding, so 5
  // vertices give 0 1 2, 2 1 3, 2 3 4. Lines and points ignore base and count, because one quad
  // serves each instance.
  const std::vector<IndexCase> cases = {
      {"quads of 6 vertices: one quad", GX_QUADS, 0, 6, {0, 1, 2, 2, 3, 0}},
      {"quads of 3 vertices: none", GX_QUADS, 0, 3, {}},
      {"quads from base 4", GX_QUADS, 4, 8, {4, 5, 6, 6, 7, 4, 8, 9, 10, 10, 11, 8}},
      {"triangles", GX_TRIANGLES, 2, 3, {2, 3, 4}},
      {"strip of 5", GX_TRIANGLESTRIP, 0, 5, {0, 1, 2, 2, 1, 3, 2, 3, 4}},
      {"fan of 5", GX_TRIANGLEFAN, 0, 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {"strip of 2", GX_TRIANGLESTRIP, 0, 2, {}},
      {"lines: one quad whatever the count", GX_LINES, 9, 10, {0, 1, 3, 3, 2, 0}},
      {"points", GX_POINTS, 0, 1, {0, 1, 3, 3, 2, 0}},
  };
  for (const IndexCase& c : cases) {
    IndexBuilder b;
    EXPECT_EQ(b.append(c.primitive, c.base, c.count), c.expected.size()) << c.name;
    EXPECT_EQ(std::vector<uint16_t>(b.data(), b.data() + b.count()), c.expected) << c.name;
  }
  IndexBuilder quads;
  // 65535 / 4 is 16383 whole quads, and 16383 x 6 is 98298 indices. The last quad begins at entry
  // 98292, so entry 98296 is the fifth of its pattern 0 1 2 2 3 0, that is 65528 + 3.
  EXPECT_EQ(quads.append(GX_QUADS, 0, 65535), 98298u) << "counts are not cut to 16 bits";
  EXPECT_EQ(quads.data()[98296], 65531) << "the last quad: 65528..65531";
  IndexBuilder edges;
  const uint16_t triangles[] = {0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(edges.rewrite_indices(triangles, 8), 12u) << "a trailing partial triangle is ignored";
  EXPECT_EQ(std::vector<uint16_t>(edges.data(), edges.data() + 6), (std::vector<uint16_t>{0, 1, 1, 2, 2, 0}));
}

class Decode : public ::testing::Test {
protected:
  void SetUp() override {
    gxtest::reset_gx();
    // Format 0: position XYZ F32 (12 bytes). Format 1: position XY S8 (2 bytes).
    gxtest::run(Bytes().cp(0x50, 1u << 9).cp(0x70, 1 | GX_F32 << 1).cp(0x71, GX_S8 << 1));
    g_gxState.dirty = 0;
  }
  gxtest::FakeFrame frame;
  // Must be declared after frame, whose address it takes: members are destroyed in reverse, so
  // this goes while frame still exists.
  gxtest::ScopedBackend scoped{&frame};
  GXState& s = g_gxState;
  // The low bits of the opcode select the vertex format, so vsize must match it: 12 for format 0,
  // 2 for format 1. Otherwise the payload length differs from what the decoder expects.
  static Bytes draw(uint8_t opcode, uint16_t count, uint32_t vsize = 12) {
    Bytes b;
    b.u8(opcode).u16(count);
    for (uint32_t i = 0; i < count * vsize; i++) b.u8(static_cast<uint8_t>(i));
    return b;
  }
  // The header carries a 32-bit size in bytes where draw has a vertex count: 4 vertices of 12
  // bytes are written as 48.
  static Bytes sized(uint8_t opcode, uint32_t count, uint32_t vsize = 12) {
    Bytes b;
    b.ext(GX_EASEL_DRAW_SIZED).u8(opcode).u32(count * vsize);
    for (uint32_t i = 0; i < count * vsize; i++) b.u8(static_cast<uint8_t>(i));
    return b;
  }
};

TEST_F(Decode, TriangleRunsMergeThenQuadsAppendWithTheirBase) {
  gxtest::run(draw(0x90, 3));
  gxtest::run(draw(0x90, 6));
  ASSERT_EQ(frame.draws.size(), 1u);
  EXPECT_EQ(frame.draws[0].ranges.vertex_count, 9u);
  EXPECT_EQ(frame.draws[0].ranges.index_count, 0u) << "triangles need no index data";
  EXPECT_EQ(frame.draws[0].ranges.vertices.size, 108u);
  EXPECT_EQ(frame.verts.size(), 108u) << "merged vertices follow the last draw's directly";
  // Quads need indices, so the merged draw now needs them for its earlier vertices too: the 9
  // triangle vertices get 0 to 8 in order, then the quad follows from base 9.
  gxtest::run(draw(0x80, 4));
  ASSERT_EQ(frame.draws.size(), 1u);
  const std::vector<uint16_t> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 12, 9};
  EXPECT_EQ(frame.indices_of(frame.draws[0]), expected);
  EXPECT_EQ(frame.draws[0].ranges.vertex_count, 13u);
  EXPECT_EQ(frame.merged, 2u);
}

TEST_F(Decode, WhatStopsAMerge) {
  struct Case {
    const char* name;
    std::function<void()> between; ///< runs between two triangle draws
    size_t draws;
  };
  const Case cases[] = {
      {"nothing", [] {}, 1},
      {"a state change", [] { gxtest::run(Bytes().bp(0x41000001)); }, 2},
      {"the same state again", [] { gxtest::run(Bytes().cp(0x70, 1 | GX_F32 << 1)); }, 1},
      {"wireframe", [] { gxtest::run(Bytes().ext(0x0050).u8(1).u32(0)); }, 2},
  };
  for (const Case& c : cases) {
    // The cases share one fixture object, so the reset is done by hand. The merge record goes too,
    // or the first draw here could join the previous case's last one.
    SetUp();
    frame.draws.clear();
    frame.merge = {};
    gxtest::run(draw(0x90, 3));
    c.between();
    gxtest::run(draw(0x90, 3));
    EXPECT_EQ(frame.draws.size(), c.draws) << c.name;
  }
  // Another vertex format, another pass, lines: never merged.
  SetUp();
  frame.draws.clear();
  gxtest::run(draw(0x90, 3));
  // Draws in order: format 0, format 1, format 1 again because the frame is told its last command
  // was no draw, then two line draws.
  gxtest::run(draw(0x91, 3, 2));
  frame.last_is_draw = false;
  gxtest::run(draw(0x91, 3, 2));
  gxtest::run(draw(0xA8, 4));
  gxtest::run(draw(0xA8, 4));
  ASSERT_EQ(frame.draws.size(), 5u);
  // Four vertices make two lines, each an instance of the same six-index quad.
  EXPECT_EQ(frame.draws[3].ranges.instance_count, 2u);
  EXPECT_EQ(frame.indices_of(frame.draws[4]), (std::vector<uint16_t>{0, 1, 3, 3, 2, 0}));
}

TEST_F(Decode, MergedDrawsStayBelowSixteenBitVertexNumbers) {
  // Format 2 with no attributes... but vertices need bytes: XY S8 positions (2 bytes each).
  gxtest::run(Bytes().cp(0x72, GX_S8 << 1));
  s.dirty = 0;
  // 65000 + 600 is more than the 65536 values of a 16-bit index, so the quads open a new draw. The
  // next 400 fit into that one.
  gxtest::run(sized(0x92, 65000, 2));
  gxtest::run(sized(0x82, 600, 2));
  ASSERT_EQ(frame.draws.size(), 2u) << "65600 vertices cannot share one index space";
  gxtest::run(sized(0x82, 400, 2));
  EXPECT_EQ(frame.draws.size(), 2u);
  EXPECT_EQ(frame.draws[1].ranges.vertex_count, 1000u);
  for (uint16_t i : frame.indices_of(frame.draws[1])) ASSERT_LT(i, 1000);
}

TEST_F(Decode, ShortStripsAddNoIndices) {
  gxtest::run(sized(0x80, 4)); // a quad: has indices
  gxtest::run(sized(0x98, 2)); // merged: two vertices, no triangle
  ASSERT_EQ(frame.draws.size(), 1u);
  EXPECT_EQ(frame.draws[0].ranges.index_count, 6u);
  EXPECT_EQ(frame.draws[0].ranges.vertex_count, 6u);
  gxtest::run(Bytes().bp(0x41000001));
  gxtest::run(sized(0x98, 2)); // alone: nothing to draw
  EXPECT_EQ(frame.draws.size(), 1u);
  gxtest::run(sized(0x90, 0));
  EXPECT_EQ(frame.draws.size(), 1u) << "an empty sized draw draws nothing";
}

TEST_F(Decode, Wireframe) {
  gxtest::run(Bytes().ext(0x0050).u8(1).u32(0xFFFFFFFF));
  gxtest::run(draw(0x90, 6));
  ASSERT_EQ(frame.draws.size(), 1u);
  EXPECT_EQ(frame.indices_of(frame.draws[0]), (std::vector<uint16_t>{0, 1, 1, 2, 2, 0, 3, 4, 4, 5, 5, 3}));
  gxtest::run(sized(0x90, 2));
  EXPECT_EQ(frame.draws.size(), 1u) << "no whole triangle: nothing submitted";
  gxtest::run(draw(0xB8, 2));
  EXPECT_EQ(frame.draws.size(), 2u) << "points are not drawn as edges";
  EXPECT_EQ(frame.draws[1].ranges.index_count, 6u);
}

TEST_F(Decode, IndexedDraws) {
  Bytes b;
  // Layout: opcode, 16-bit vertex count, 32-bit index count, indices with the low byte first, then
  // vertices. Here 6 indices and 4 x 12 = 48 vertex bytes.
  b.ext(GX_EASEL_DRAW_INDEXED).u8(0x90).u16(4).u32(6).raw({0, 0, 1, 0, 2, 0, 2, 0, 3, 0, 1, 0});
  for (int i = 0; i < 48; i++) b.u8(static_cast<uint8_t>(i));
  gxtest::run(b);
  ASSERT_EQ(frame.draws.size(), 1u);
  EXPECT_EQ(frame.indices_of(frame.draws[0]), (std::vector<uint16_t>{0, 1, 2, 2, 3, 1}));
  EXPECT_EQ(frame.draws[0].ranges.vertex_count, 4u);
  // An index past the vertex count is refused before anything is read through it.
  Bytes bad;
  bad.ext(GX_EASEL_DRAW_INDEXED).u8(0x90).u16(2).u32(3).raw({0, 0, 1, 0, 2, 0});
  for (int i = 0; i < 24; i++) bad.u8(0);
  gxtest::run(bad);
  EXPECT_EQ(stream_error_count(), 1u);
  EXPECT_EQ(frame.draws.size(), 1u);
  // No indices: the vertices reach the frame, no draw does.
  const size_t verts = frame.verts.size();
  Bytes none;
  none.ext(GX_EASEL_DRAW_INDEXED).u8(0x90).u16(1).u32(0);
  for (int i = 0; i < 12; i++) none.u8(0);
  gxtest::run(none);
  EXPECT_EQ(frame.draws.size(), 1u);
  EXPECT_GT(frame.verts.size(), verts);
}

TEST_F(Decode, UndeclaredArraysUploadWhatTheDrawsUse) {
  std::vector<uint8_t> positions(1024, 0x11);
  register_host_range(positions.data(), positions.size());
  // Position index8 with a stride of 12; colour 0 index16 from a 64-byte registered area.
  gxtest::run(Bytes().ext(0x0010).u64(reinterpret_cast<uint64_t>(positions.data())).u32(0).u8(0).cp(0xB0, 12)
                  .cp(0x50, 2u << 9));
  s.dirty = 0;
  // Largest index 24: 25 x 12 = 300 bytes needed, 512 uploaded; 0xFF does not count.
  gxtest::run(Bytes().u8(0x90).u16(3).u8(24).u8(0xFF).u8(3));
  ASSERT_EQ(frame.storage.size(), 512u);
  EXPECT_EQ(s.arrays[GX_VA_POS].storage.size, 512u);
  ASSERT_EQ(frame.draws.size(), 1u);
  // A second draw needing less reuses the upload.
  gxtest::run(Bytes().u8(0x90).u16(3).u8(1).u8(2).u8(3));
  EXPECT_EQ(frame.storage.size(), 512u);
  // One needing more than the registered memory holds is uploaded only up to its end.
  gxtest::run(Bytes().u8(0x90).u16(3).u8(200).u8(2).u8(3));
  // Index 200 needs 201 x 12 = 2412 bytes, but the registered range ends at 1024. The new upload
  // is added after the first 512 bytes.
  EXPECT_EQ(frame.storage.size(), 512u + 1024u);
  // positions is freed when the test returns, so its range must not stay registered.
  clear_host_ranges();
}

uint32_t g_callbacks = 0;
DrawVertexInfo g_info;
// The callback gets no user pointer, so results go through globals. The struct is copied because
// the checks run after the call has returned.
void on_vertices(const DrawVertexInfo* info) {
  g_callbacks++;
  g_info = *info;
}

TEST_F(Decode, VertexCallbackFollowsTheDrawTag) {
  g_callbacks = 0;
  set_draw_vertex_callback(on_vertices);
  // Identity position matrix, orthographic projection.
  gxtest::run(Bytes().xf(0, {0x3F800000, 0, 0, 0, 0, 0x3F800000, 0, 0, 0, 0, 0x3F800000, 0}));
  gxtest::run(Bytes().xf(0x1020, {0x3F800000, 0, 0x3F800000, 0, 0x3F800000, 0, 1}));
  Bytes tri;
  tri.u8(0x90).u16(3);
  for (float v : {0.5f, 0.25f, 0.0f, -0.5f, 0.75f, 1.0f, 0.0f, -1.0f, 2.0f}) tri.f32(v);
  gxtest::run(tri);
  EXPECT_EQ(g_callbacks, 0u) << "the start tag 0xFFFFFFFF disables the callback";
  gxtest::run(Bytes().ext(0x0068).u32(0x12300000));
  gxtest::run(tri);
  // An equal draw is reported again, so the callback runs per draw command, not per tag change.
  gxtest::run(tri);
  EXPECT_EQ(g_callbacks, 2u);
  EXPECT_EQ(g_info.tag, 0x12300000u);
  EXPECT_EQ(g_info.firstPositionValid, 1);
  EXPECT_FLOAT_EQ(g_info.firstPosition[1], 0.25f);
  // The smallest x of 0.5, -0.5 and 0. Entry 3 is the largest y of 0.25, 0.75 and -1.
  EXPECT_FLOAT_EQ(g_info.screenBounds[0], -0.5f);
  EXPECT_FLOAT_EQ(g_info.screenBounds[3], 0.75f);
  // Behind the camera (perspective, w = -z <= 0): bounds stay at their start values.
  gxtest::run(Bytes().xf(0x1020, {0x3F800000, 0, 0x3F800000, 0, 0x3F800000, 0, 0}));
  // The z values 0, 1 and 2 give w = 0, -1 and -2, so no vertex widens the bounds.
  gxtest::run(tri);
  EXPECT_FLOAT_EQ(g_info.screenBounds[0], 1e30f);
  EXPECT_FLOAT_EQ(g_info.screenBounds[2], -1e30f);
  set_draw_vertex_callback(nullptr);
}

} // namespace
