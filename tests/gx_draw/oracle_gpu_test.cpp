// Host GX API streams drawn here and replayed by the emulator's FIFO player: the two frames agree at every
// sampled pixel centre whose neighbourhood in the emulator's frame is flat (away from edges), within a
// tolerance of 8 per channel (the float TEV path and the emulator's rasteriser round differently).
#include "draw_fixture.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/host_ranges.h"
#include "fifo_log.h"
#include "temp_dir.h"

using namespace easel::gx;
using namespace gxdraw;

namespace {

constexpr int kTolerance = 8;

// The frame's cases: each a stream after the 2D set-up.
void lit_triangle() {
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_NRM, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(0, GX_VA_NRM, GX_NRM_XYZ, GX_F32, 0);
  const float identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  GXLoadNrmMtxImm(identity, 0);
  GXLightObj light;
  GXInitLightPos(&light, 320, 240, 400);
  GXInitLightColor(&light, {255, 220, 160, 255});
  GXInitLightAttn(&light, 1, 0, 0, 1, 0, 0);
  GXLoadLightObjImm(&light, 1);
  GXSetNumChans(1);
  GXSetChanAmbColor(GX_COLOR0A0, {40, 40, 60, 255});
  GXSetChanMatColor(GX_COLOR0A0, {200, 200, 200, 255});
  GXSetChanCtrl(GX_COLOR0A0, 1, 0, 0, 1, 2, GX_AF_NONE);
  GXSetNumTexGens(0);
  GXSetNumTevStages(1);
  GXSetTevOrder(0, 0xFF, 0xFF, GX_COLOR0A0);
  GXSetTevOp(0, 4);
  GXBegin(GX_TRIANGLES, 0, 3);
  const float pos[3][2] = {{320, 40}, {600, 440}, {40, 440}};
  const float nrm[3][3] = {{0, -0.6f, 0.8f}, {0.6f, 0.3f, 0.74f}, {-0.5f, 0.5f, 0.707f}};
  for (int v = 0; v < 3; ++v) {
    GXPosition3f32(pos[v][0], pos[v][1], -0.5f);
    GXNormal3f32(nrm[v][0], nrm[v][1], nrm[v][2]);
  }
  GXEnd();
}

void depth_quads() {
  color_format();
  GXSetZMode(1, GX_LEQUAL, 1);
  quad(100, 100, 400, 300, -0.3f, 255, 0, 0);
  quad(250, 200, 550, 400, -0.6f, 0, 255, 0); // farther: hidden where they overlap
  quad(50, 250, 300, 450, -0.1f, 0, 0, 255);  // nearer: in front
  GXSetZMode(0, GX_ALWAYS, 0);
}

// A quad whose alpha ramps from 0 to 255 is cut out at 128 with the depth compared before texturing: the
// console writes depth where the alpha test fails too, hiding the farther quad drawn after it there.
void alpha_cutout_early_z() {
  color_format();
  GXSetAlphaCompare(4, 128, 0, GX_ALWAYS, 0); // greater than 128
  GXSetZCompLoc(1);
  GXSetZMode(1, GX_LEQUAL, 1);
  GXBegin(GX_QUADS, 0, 4);
  const float xs[4] = {100, 540, 540, 100};
  const uint8_t as[4] = {0, 255, 255, 0};
  for (int i = 0; i < 4; ++i) {
    GXPosition3f32(xs[i], i < 2 ? 100.0f : 380.0f, -0.2f);
    GXColor4u8(255, 200, 0, as[i]);
  }
  GXEnd();
  GXSetAlphaCompare(GX_ALWAYS, 0, 0, GX_ALWAYS, 0);
  GXSetZCompLoc(0);
  quad(60, 60, 580, 420, -0.7f, 0, 0, 255);
  GXSetZMode(0, GX_ALWAYS, 0);
}

void fog_quads() {
  color_format();
  GXSetFog(10, 0.0f, 1.0f, 0.0f, 1.0f, {200, 200, 255, 255}); // orthographic linear
  for (int i = 0; i < 6; ++i) quad(40.0f + 95 * i, 140, 120.0f + 95 * i, 340, -0.15f * i, 255, 60, 0);
  GXSetFog(0, 0, 0, 0, 0, {0, 0, 0, 0});
}

void lines_and_points() {
  color_format();
  for (int w = 0; w < 4; ++w) {
    GXSetLineWidth(static_cast<uint8_t>(6 + 12 * w), 0);
    GXBegin(GX_LINES, 0, 2);
    GXPosition3f32(60, 60.0f + 50 * w, -0.5f);
    GXColor4u8(255, 255, 0, 255);
    GXPosition3f32(580, 60.0f + 50 * w, -0.5f);
    GXColor4u8(255, 255, 0, 255);
    GXEnd();
  }
  for (int s = 0; s < 4; ++s) {
    GXSetPointSize(static_cast<uint8_t>(12 + 24 * s), 0);
    GXBegin(GX_POINTS, 0, 1);
    GXPosition3f32(120.0f + 120 * s, 380, -0.5f);
    GXColor4u8(0, 255, 255, 255);
    GXEnd();
  }
}

void blend_and_logic() {
  color_format();
  for (int c = 0; c < 8; ++c) quad(80.0f * c, 100, 80.0f * c + 80, 380, -0.5f, 128, 128, 128);
  const uint32_t modes[8][4] = {{GX_BM_BLEND, GX_BL_SRCALPHA, GX_BL_INVSRCALPHA, 0},
                                {GX_BM_BLEND, 1, 1, 0},
                                {3, 0, 0, 0},
                                {2, 0, 0, 0},
                                {2, 0, 0, 15},
                                {2, 0, 0, 12},
                                {2, 0, 0, 5},  // NOOP
                                {2, 0, 0, 3}}; // COPY
  // AND, OR and the other bitwise operations are approximated by blend equations (min, max, ...): their
  // results differ from the console's by design and are checked by the fixed-function table instead.
  for (int c = 0; c < 8; ++c) {
    GXSetBlendMode(modes[c][0], modes[c][1], modes[c][2], modes[c][3]);
    quad(80.0f * c + 10, 140, 80.0f * c + 70, 340, -0.5f, 200, 40, 100, 64);
  }
  GXSetBlendMode(GX_BM_NONE, 1, 0, 3);
}

// A 4x4 I8 texture (one 8x4 tile), four shades by quadrant, sampled nearest over a quad.
uint8_t g_texels[32];
void textured_quad() {
  for (int y = 0; y < 4; y++) {
    for (int x = 0; x < 8; x++) g_texels[y * 8 + x] = static_cast<uint8_t>((x < 2 ? 0x20 : 0xC0) + (y < 2 ? 0 : 0x30));
  }
  gxoracle::i8_texture_quad(g_texels);
}

struct Case {
  const char* name;
  void (*draw)();
  uint32_t accuracy;
};
const Case kCases[] = {
    {"lit triangle", lit_triangle, 0},
    {"textured quad", textured_quad, 0},
    {"depth-tested quads", depth_quads, 0},
    {"depth ranges beyond 0..1", depth_range_quads, 0},
    {"alpha cut-out with early-Z", alpha_cutout_early_z, 0x10},
    {"fog", fog_quads, 0},
    {"blend and logic-op modes", blend_and_logic, 0},
    {"line and point widths", lines_and_points, 0},
};

bool flat(const gxoracle::Image& img, uint32_t x, uint32_t y) {
  const uint8_t* c = img.at(x, y);
  for (int dy = -3; dy <= 3; ++dy) {
    for (int dx = -3; dx <= 3; ++dx) {
      const uint8_t* p = img.at(x + dx, y + dy);
      for (int k = 0; k < 3; ++k) {
        if (std::abs(p[k] - c[k]) > 3) return false;
      }
    }
  }
  return true;
}

class OracleDraw : public DrawTest {
protected:
  void SetUp() override {
    if (!gxoracle::player()) GTEST_SKIP() << "no X display or no emulator: the oracle cannot run";
    DrawTest::SetUp();
    register_host_range(g_texels, sizeof g_texels);
  }
  void TearDown() override {
    unregister_host_range(g_texels);
    DrawTest::TearDown();
  }
};

TEST_F(OracleDraw, FramesAgreeWithTheEmulator) {
  std::vector<std::vector<uint8_t>> streams;
  std::vector<gxoracle::ConsoleFrame> console;
  for (const Case& c : kCases) {
    streams.push_back(gxoracle::record_2d(c.draw));
    std::string error;
    auto frame = gxoracle::console_frame(streams.back(), 16, 32, 48, &error);
    ASSERT_TRUE(frame) << c.name << ": " << error;
    console.push_back(std::move(*frame));
  }
  tktest::TempDir work{"gx-draw-oracle"};
  std::string log;
  const std::vector<gxoracle::Image> theirs = gxoracle::replay_frames(console, work.path(), &log);
  ASSERT_GE(theirs.size(), std::size(kCases)) << log;

  for (size_t i = 0; i < std::size(kCases); ++i) {
    easel_gx_set_accuracy(kCases[i].accuracy);
    const std::vector<uint8_t>& bytes = streams[i];
    const Frame ours = frame([&] { fifo::replay(bytes.data(), static_cast<uint32_t>(bytes.size())); });
    easel_gx_set_accuracy(0);
    ASSERT_EQ(ours.width, theirs[i].width) << kCases[i].name;
    ASSERT_EQ(ours.height, theirs[i].height) << kCases[i].name;
    int compared = 0, differing = 0;
    std::string first;
    for (uint32_t y = 8; y + 8 < ours.height; y += 6) {
      for (uint32_t x = 8; x + 8 < ours.width; x += 6) {
        if (!flat(theirs[i], x, y)) continue;
        ++compared;
        const uint8_t* t = theirs[i].at(x, y);
        const Rgb o = ours.at(x, y);
        if (!near(o, {t[0], t[1], t[2]}, kTolerance)) {
          if (differing++ < 5) {
            first += fmt::format(" ({},{}) ours {},{},{} emulator {},{},{};", x, y, o.r, o.g, o.b, t[0], t[1], t[2]);
          }
        }
      }
    }
    EXPECT_GT(compared, 2000) << kCases[i].name;
    EXPECT_EQ(differing, 0) << kCases[i].name << ": " << differing << " of " << compared << " differ:" << first;
  }
}

} // namespace
