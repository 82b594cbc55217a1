// HUD and widescreen fitting and the transform, viewport and scissor replacements: the numeric cases
// of the projection, scissor and viewport placement, lazy projection writes and held classification.
#include "gx_game_util.h"

namespace {

using namespace gxgame;
using namespace easel::gx;

float gK = 0.75f;
s32 gAnchor = 0;
bool gScope = false;
bool gWidened = false;
float gFov = 1.0f;       // what the FOV correction answers
float gFovAsked = 0.0f;  // the vertical scale it was asked about

void wide() {
  GxWidescreenHooks h;
  h.widescreenFactor = [] { return gK; };
  h.currentEdgeAnchor = [] { return gAnchor; };
  h.inEdgeAnchoredScope = [] { return gScope; };
  h.projectionWidened = [] { return gWidened; };
  h.horizontalFovScale = [](float m11) {
    gFovAsked = m11;
    return gFov;
  };
  setGxWidescreenHooks(h);
}

constexpr u32 kProj = 0x80200000;
constexpr u32 kMtx = 0x80200100;

void orthoPlane() {
  putFloats(kProj, {1.0f / 320, 0, 0, -1, 0, -1.0f / 240, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1});
  call("GXSetProjection", {kProj, 1});
}

std::vector<uint8_t> hostProjection(const float (&m)[4][4], u32 type) {
  return gxapi::written_by([&] { GXSetProjection(m, type); });
}

size_t projectionWrites(const std::vector<uint8_t>& bytes) {
  size_t n = 0;
  for (const gxapi::Command& c : gxapi::split(bytes))
    if (c.op == 0x10 && c.xf_address() == 0x1020) n++;
  return n;
}

// The last projection register load's words (empty: none).
std::vector<uint8_t> projectionLoad(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> body;
  for (const gxapi::Command& c : gxapi::split(bytes))
    if (c.op == 0x10 && c.xf_address() == 0x1020) body = c.body;
  return body;
}

TEST(GxHud, ScaledOrthographicProjectionKeepsTheAnchoredEdge) {
  struct Case {
    s32 anchor;
    float m03;
  };
  for (const Case& t : {Case{1, -0.5f}, Case{-1, -1.0f}, Case{0, -0.75f}}) {
    freshReplacements();
    gAnchor = t.anchor;
    wide();
    orthoPlane();
    const std::vector<uint8_t> got = added([] { rewriteProjection(kHudScaled); });
    const float expect[4][4] = {{0.75f / 320, 0, 0, t.m03}, {0, -1.0f / 240, 0, 1}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    EXPECT_EQ(got, hostProjection(expect, 1)) << "anchor " << t.anchor;
  }
  gAnchor = 0;
}

TEST(GxHud, RemappedScissorUnderAScaledProjection) {
  freshReplacements();
  wide();
  orthoPlane();
  HudState& h = hudState();
  h.scLeft = 100, h.scTop = 50, h.scWidth = 200, h.scHeight = 100;
  EXPECT_EQ(added([] { applyHudScissor(true); }), gxapi::written_by([] { GXSetScissor(155, 50, 150, 100); }));
  // Past the right edge the left is capped at the frame width and the width stays 0.
  h.scLeft = 900, h.scWidth = 100;
  EXPECT_EQ(added([] { applyHudScissor(true); }), gxapi::written_by([] { GXSetScissor(640, 50, 0, 100); }));
  // A full-screen scissor is not remapped while the viewport does not follow.
  h.scLeft = 0, h.scWidth = 640;
  call("GXSetScissor", {0, 0, 640, 480});
  EXPECT_FALSE(hudState().scissorAdjusted);
}

TEST(GxHud, FollowViewportIsPlacedAtTheRightEdge) {
  freshReplacements();
  gAnchor = 1;
  gScope = true;
  wide();
  const std::vector<uint8_t> got = added([] { call("GXSetViewport", {}, {560, 0, 80, 100, 0, 1}); });
  EXPECT_EQ(got, gxapi::written_by([] { GXSetViewport(580, 0, 60, 100, 0, 1); }));
  // A full-width viewport never follows, scope or not.
  call("GXSetViewport", {}, {0, 0, 640, 480, 0, 1});
  EXPECT_FALSE(hudState().vpFollow);
  gAnchor = 0;
  gScope = false;
}

TEST(GxHud, ProjectionIsWrittenOncePerModeWhileWidened) {
  freshReplacements();
  gWidened = true;
  wide();
  call("GXSetViewport", {}, {0, 0, 640, 480, 0, 1});
  putFloats(kProj, {1, 0, 0, 0, 0, 1.5f, 0, 0, 0, 0, -1, -1, 0, 0, -1, 0});
  const std::vector<uint8_t> set = added([] { call("GXSetProjection", {kProj, 0}); });
  EXPECT_EQ(projectionWrites(set), 0u) << "a widened projection waits for the draw";
  call("GXSetVtxDesc", {GX_VA_POS, GX_DIRECT});
  call("GXSetVtxAttrFmt", {0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0});
  const std::vector<uint8_t> draws = added([] {
    for (int d = 0; d < 2; d++) {
      call("GXBegin", {GX_TRIANGLES, 0, 1});
      pipeF32(0), pipeF32(0), pipeF32(0);
    }
    call("GXSetMisc");
  });
  EXPECT_EQ(projectionWrites(draws), 1u);
  EXPECT_EQ(hudState().lastMode, kHudScaled);
  gWidened = false;
}

// Hor+: the perspective's horizontal scale takes the widescreen factor, and both scales the FOV
// correction for the projection's own vertical scale.
TEST(GxHud, WidenedPerspectiveScalesItsRowsByTheFactorAndTheFovCorrection) {
  struct Case {
    float k, fov;
  };
  for (const Case& t : {Case{0.75f, 1.0f}, Case{0.75f, 0.8f}, Case{1.0f, 1.25f}}) {
    freshReplacements();
    gK = t.k;
    gFov = t.fov;
    gWidened = true;
    wide();
    call("GXSetViewport", {}, {0, 0, 640, 480, 0, 1});
    putFloats(kProj, {1, 0, 0.25f, 0, 0, 1.5f, -0.5f, 0, 0, 0, -1, -1, 0, 0, -1, 0});
    call("GXSetProjection", {kProj, 0});
    call("GXSetVtxDesc", {GX_VA_POS, GX_DIRECT});
    call("GXSetVtxAttrFmt", {0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0});
    const std::vector<uint8_t> draw = added([] {
      call("GXBegin", {GX_TRIANGLES, 0, 1});
      pipeF32(0), pipeF32(0), pipeF32(0);
      call("GXSetMisc");
    });
    const float ke = t.k * t.fov;
    const float expect[4][4] = {{ke, 0, 0.25f * ke, 0}, {0, 1.5f * t.fov, -0.5f * t.fov, 0}, {0, 0, -1, -1}, {0, 0, -1, 0}};
    ASSERT_FALSE(projectionLoad(draw).empty()) << "the draw loads the widened projection";
    EXPECT_EQ(projectionLoad(draw), projectionLoad(hostProjection(expect, 0))) << "factor " << t.k << " fov " << t.fov;
    EXPECT_EQ(gFovAsked, 1.5f);
  }
  gK = 0.75f;
  gFov = 1.0f;
  gWidened = false;
}

// An automatic anchor is resolved from where the held quad's vertices land in clip space.
TEST(GxHud, HeldDrawWithAutomaticAnchorIsAnchoredByItsVertices) {
  struct Case {
    float x0, x1;
    bool indexedWithoutArray;
    s32 anchor;
  };
  for (const Case& t : {Case{384, 512, false, 1}, Case{128, 288, false, -1}, Case{0, 0, true, 0}}) {
    freshReplacements();
    gAnchor = 2;
    wide();
    orthoPlane();
    call("GXSetViewport", {}, {0, 0, 640, 480, 0, 1});
    putFloats(kMtx, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0});
    call("GXLoadPosMtxImm", {kMtx, 0});
    call("GXClearVtxDesc");
    call("GXSetVtxDesc", {GX_VA_POS, t.indexedWithoutArray ? GX_INDEX8 : GX_DIRECT});
    call("GXSetVtxAttrFmt", {0, GX_VA_POS, GX_POS_XY, GX_F32, 0});
    call("GXBegin", {GX_QUADS, 0, 4});
    for (float x : {t.x0, t.x1, t.x1, t.x0}) {
      if (t.indexedWithoutArray) {
        pipe(0, 1);
      } else {
        pipeF32(x);
        pipeF32(100);
      }
    }
    call("GXSetMisc");
    EXPECT_EQ(hudState().lastAnchor, t.anchor) << t.x0 << ".." << t.x1;
    EXPECT_EQ(hudState().lastMode, kHudScaled);
  }
  gAnchor = 0;
}

TEST(GxHud, RemapKeepsTheAnchoredEdge) {
  freshReplacements();
  wide();
  EXPECT_FLOAT_EQ(hudRemapX(640, 1, 0), 640);
  EXPECT_FLOAT_EQ(hudRemapX(0, -1, 0), 0);
  EXPECT_FLOAT_EQ(hudRemapX(320, 0, 0), 320);
}

TEST(GxTransform, MatrixShadowsTakeOnlyTheirIds) {
  freshReplacements();
  putFloats(kMtx, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  call("GXLoadPosMtxImm", {kMtx, 1});
  call("GXLoadPosMtxImm", {kMtx, 30});
  for (bool loaded : hudState().posMtxLoaded) EXPECT_FALSE(loaded);
  call("GXLoadPosMtxImm", {kMtx, 3});
  EXPECT_TRUE(hudState().posMtxLoaded[1]);
  EXPECT_EQ(hudState().posMtx[1][11], 12.0f);
  call("GXLoadTexMtxImm", {kMtx, 33, 0}); // 3x4: never in the 2x4 shadows
  call("GXLoadTexMtxImm", {kMtx, 60, 1}); // outside the ids
  for (const auto& m : texGenShadow().texMtx) EXPECT_EQ(m[0], 0.0f);
  call("GXLoadTexMtxImm", {kMtx, 33, 1});
  EXPECT_EQ(texGenShadow().texMtx[1][7], 8.0f);
  // A 3x3 normal matrix reaches the host widened with a zero fourth column.
  putFloats(kMtx, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  const float widened[3][4] = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
  EXPECT_EQ(added([] { call("GXLoadNrmMtxImm3x3", {kMtx, 0}); }),
            gxapi::written_by([&] { GXLoadNrmMtxImm(widened, 0); }));
}

} // namespace
