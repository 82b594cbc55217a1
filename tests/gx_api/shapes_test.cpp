// Host GX shapes: batch counts and sizes, saved vertex state, refused and clamped arguments.
#include "api_test_util.h"
#include "easel/gx/gx_enums.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace easel::gx;

namespace {

// The draws a shape wrote, decoded by the processor into a fake frame.
class Shapes : public ::testing::Test {
protected:
  void SetUp() override {
    gxapi::fresh_initialised_api();
  }
  gxtest::FakeFrame frame;
  // Must stay declared after `frame`: it takes the frame's address, and members are destroyed in
  // reverse order, so the backend is unhooked while the frame still exists.
  gxtest::ScopedBackend scoped{&frame};
  // Every draw submitted separately (no merging): a state change before each.
  void draw(const std::function<void()>& shape) { gxapi::processed(shape); }
  std::vector<float> positions_of(const gxtest::FakeFrame::Draw& d, uint32_t stride) const {
    std::vector<float> out;
    for (uint32_t v = 0; v < d.decoded.vertex_count; v++) {
      for (int i = 0; i < 3; i++) {
        out.push_back(std::bit_cast<float>(load_be32(&frame.verts[d.decoded.vertices.offset + v * stride + 4 * i])));
      }
    }
    return out;
  }
};

TEST_F(Shapes, CylinderOfFourSides) {
  const auto bytes = gxapi::written_by([] { GXDrawCylinder(4); });
  // Three counted draws in format 3: a strip of 10 and two fans of 6.
  std::vector<std::pair<uint8_t, uint16_t>> headers;
  std::vector<size_t> starts;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const uint8_t op = bytes[pos];
    // Opcodes from 0x80 up are draws with the vertex format in the low three bits: 0x9B is a strip
    // and 0xA3 a fan, both in format 3. A 16-bit vertex count follows.
    if (op >= 0x80) {
      const uint16_t count = load_be16(&bytes[pos + 1]);
      headers.push_back({op, count});
      starts.push_back(pos + 3);
      // The draw header is three bytes, and a vertex is 24: position and normal, three floats
      // each.
      pos += 3 + count * 24u;
    } else {
      // State commands are measured by splitting the rest of the stream and taking the first one.
      // Its body excludes the opcode, hence the + 1.
      pos += gxapi::split(std::vector<uint8_t>(bytes.begin() + pos, bytes.end()))[0].body.size() + 1;
    }
  }
  // Four sides need 2 x 4 + 2 = 10 strip vertices, and 4 + 2 = 6 for each fan, since a fan of n
  // vertices makes n - 2 triangles.
  const std::vector<std::pair<uint8_t, uint16_t>> expected = {{0x9B, 10}, {0xA3, 6}, {0xA3, 6}};
  ASSERT_EQ(headers, expected);
  // The top fan runs clockwise seen from +z (its y is negated), the bottom fan counter-clockwise.
  auto y_of = [&](size_t fan, int vertex) { return std::bit_cast<float>(load_be32(&bytes[starts[fan] + vertex * 24 + 4])); };
  EXPECT_NEAR(y_of(1, 2), -1.0f, 1e-6f) << "top fan, i = 1 at 90 degrees";
  EXPECT_NEAR(y_of(2, 2), 1.0f, 1e-6f) << "bottom fan";
  // The processor draws them: 22 vertices, 8 + 4 + 4 triangles.
  draw([] { GXDrawCylinder(4); });
  uint32_t vertices = 0, indices = 0;
  for (const auto& d : frame.draws) vertices += d.ranges.vertex_count, indices += d.ranges.index_count;
  EXPECT_EQ(vertices, 22u);
  // The strip yields 10 - 2 = 8 triangles and each fan 6 - 2 = 4. The 16 triangles reach the frame
  // as a list of three indices each.
  EXPECT_EQ(indices, 3u * 16);
}

TEST_F(Shapes, SphereOfDepthOneIsEightyUnitTriangles) {
  draw([] { GXDrawSphere1(1); });
  uint32_t vertices = 0;
  for (const auto& d : frame.draws) vertices += d.ranges.vertex_count;
  // Each level of subdivision splits a triangle into four, so the 20 faces become 80 at depth 1.
  EXPECT_EQ(vertices, 240u) << "80 batches of 3 vertices";
  for (size_t i = 0; i + 23 < frame.verts.size(); i += 24) {
    float p[6];
    for (int k = 0; k < 6; k++) p[k] = std::bit_cast<float>(load_be32(&frame.verts[i + 4 * k]));
    EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 1.0f, 1e-6f);
    EXPECT_EQ(p[0], p[3]);
    EXPECT_EQ(p[2], p[5]) << "the normal equals the position";
  }
}

TEST_F(Shapes, CubeKeepsTheCallersVertexState) {
  GXSetVtxDesc(GX_VA_TEX0, GX_INDEX8);
  GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
  GXSetVtxAttrFmt(3, GX_VA_POS, GX_POS_XY, GX_S16, 7);
  GXSetVtxAttrFmt(3, GX_VA_TEX0, GX_TEX_S, GX_U8, 3);
  // Flushed first so that the caller's own descriptor and format loads are no longer pending when
  // the cube is drawn. The snapshot is then compared with what the shape restores.
  GXFlush();
  const GXApiState before = g_apiState;
  const auto bytes = gxapi::written_by([] { GXDrawCube(); });
  EXPECT_EQ(g_apiState.vtxDescLo, before.vtxDescLo);
  EXPECT_EQ(g_apiState.vtxDescHi, before.vtxDescHi);
  EXPECT_EQ(g_apiState.vtxFmtA[3], before.vtxFmtA[3]);
  EXPECT_EQ(g_apiState.vtxFmtB[3], before.vtxFmtB[3]);
  // Quads of 24 vertices: position and normal floats, then two signed-byte texture coordinates.
  size_t pos = 0;
  // Skips the state loads the shape writes before its first draw, leaving `pos` on the draw
  // opcode.
  for (const auto& c : gxapi::split(bytes)) {
    if (c.op >= 0x80) break;
    pos += 1 + c.body.size();
  }
  // 0x83 is a quad draw in format 3, the same format the caller had set up differently above.
  ASSERT_EQ(bytes[pos], 0x83);
  EXPECT_EQ(load_be16(&bytes[pos + 1]), 24);
  const uint8_t* v0 = &bytes[pos + 3];
  EXPECT_EQ(v0[24], 1);
  EXPECT_EQ(v0[25], 1);
  // A cube vertex is 26 bytes, 24 of floats and two of texture coordinates, so the third vertex
  // starts at 52.
  const uint8_t* v2 = v0 + 2 * 26;
  EXPECT_EQ(v2[24], 0);
  EXPECT_EQ(v2[25], 0);
}

TEST_F(Shapes, NormalTables) {
  // Sized for depth 2, the largest used here. The counts follow 4^(depth + 1) + 2, which gives 6,
  // 18 and 66 normals of three floats.
  float table[3 * 66];
  EXPECT_EQ(GXGenNormalTable(0, table), 6u);
  EXPECT_EQ(GXGenNormalTable(1, table), 18u);
  EXPECT_EQ(GXGenNormalTable(2, table), 66u);
}

TEST_F(Shapes, ArgumentsTheTablesCannotHold) {
  gxtest::LogCapture log;
  // With zero sides not even the vertex state is written, so the stream stays empty.
  EXPECT_TRUE(gxapi::written_by([] { GXDrawCylinder(0); }).empty());
  const auto wide = gxapi::written_by([] { GXDrawCylinder(120); });
  EXPECT_EQ(log.count("GXDrawCylinder: 120 sides limited to 99"), 1u);
  bool found = false;
  // Looks for the strip header, opcode 0x9B followed by the count, at every byte position, so the
  // state loads ahead of it need no decoding.
  for (size_t i = 0; i + 2 < wide.size(); i++) {
    if (wide[i] == 0x9B && load_be16(&wide[i + 1]) == 200) found = true;
  }
  EXPECT_TRUE(found) << "a strip of 2 x 99 + 2 vertices";
  EXPECT_TRUE(gxapi::written_by([] { GXDrawSphere(0, 8); }).empty());
  EXPECT_TRUE(gxapi::written_by([] { GXDrawTorus(0.25f, 8, 0); }).empty());
  draw([] { GXDrawSphere1(200); });
  EXPECT_EQ(log.count("GXDrawSphere1: subdivision depth 200 limited to 5"), 1u);
  uint32_t vertices = 0;
  for (const auto& d : frame.draws) vertices += d.ranges.vertex_count;
  // Limited to depth 5, the 20 faces become 20 x 4^5 = 20480 triangles of three vertices. Without
  // the limit the count would grow fourfold per level up to 200.
  EXPECT_EQ(vertices, 20u * 1024u * 3u);
}

TEST_F(Shapes, OtherSolids) {
  draw([] {
    GXDrawOctahedron();
    GXDrawDodeca();
    GXDrawSphere(4, 6);
    GXDrawTorus(0.25f, 3, 5);
  });
  EXPECT_EQ(stream_error_count(), 0u);
  uint32_t vertices = 0;
  for (const auto& d : frame.draws) vertices += d.ranges.vertex_count;
  // 24 for the octahedron, 60 for twelve pentagons, 4 x 2 x (6 + 1) = 56 for the sphere and 3 x 2
  // x (5 + 1) = 36 for the torus. The + 1 repeats the first column to close each ring.
  EXPECT_EQ(vertices, 8u * 3 + 12u * 5 + 4u * 14 + 3u * 12);
}

} // namespace
