// Viewport and scissor scaling to the render target, and the pending viewport policy.
#include "easel/gx/registers.h"
#include "easel/gx/viewport.h"
#include "gx_test_util.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

using namespace easel::gx;

namespace {

class ViewportScaling : public ::testing::Test {
protected:
  void SetUp() override { gxtest::reset_gx(); }
  gxtest::RecordingBackend backend;
  gxtest::ScopedBackend scoped{&backend};
  // The logical size comes first and the render target's second; the scale factor is target over
  // logical on each axis.
  void sizes(uint32_t lw, uint32_t lh, uint32_t tw, uint32_t th) { backend.sizes = {lw, lh, tw, th}; }
};

void expect_scissor(const Scissor& s, int32_t l, int32_t t, int32_t w, int32_t h, const char* what) {
  EXPECT_EQ(s.left, l) << what;
  EXPECT_EQ(s.top, t) << what;
  EXPECT_EQ(s.width, w) << what;
  EXPECT_EQ(s.height, h) << what;
}

TEST_F(ViewportScaling, ScalesToTheTarget) {
  struct Case {
    const char* name;
    uint32_t policy, tw, th;
    Scissor in;
    Scissor out;
  };
  // Edges are scaled first, then rounded outward and clamped, and the width is what remains
  // between them. For "grows outward" the factor is 1000 / 640 = 1.5625: the left edge 1 becomes
  // 1.5625 and rounds down to 1, the right edge 2 becomes 3.125 and rounds up to 4, so the width
  // is 3. For "negative left" the edges -10 and 90 become -20 and 180, and clamping the left to 0
  // leaves 180. A rectangle past the right edge ends with its left at 1280 and width 0, never a
  // negative width.
  const Case cases[] = {
      {"double size", 0, 1280, 960, {10, 10, 100, 100}, {20, 20, 200, 200}},
      {"policy 1 scales too", 1, 1280, 960, {10, 10, 100, 100}, {20, 20, 200, 200}},
      {"grows outward", 1, 1000, 750, {1, 1, 1, 1}, {1, 1, 3, 3}},
      {"clamped to the target", 0, 1280, 960, {600, 0, 100, 480}, {1200, 0, 80, 960}},
      {"negative left", 0, 1280, 960, {-10, 0, 100, 480}, {0, 0, 180, 960}},
      {"wholly past the right edge", 0, 1280, 960, {700, 10, 10, 10}, {1280, 20, 0, 20}},
      {"policy 2: unchanged, unclamped", 2, 1280, 960, {600, 0, 100, 480}, {600, 0, 100, 480}},
      {"no target yet", 0, 0, 0, {600, 0, 100, 480}, {600, 0, 100, 480}},
  };
  for (const Case& c : cases) {
    g_gxState.viewportPolicy = c.policy;
    sizes(640, 480, c.tw, c.th);
    const Scissor s = scale_scissor(c.in);
    expect_scissor(s, c.out.left, c.out.top, c.out.width, c.out.height, c.name);
  }
  sizes(640, 480, 1280, 960);
  g_gxState.viewportPolicy = 0;
  const Viewport v = scale_viewport({0, 0, 640, 480, 0, 1});
  EXPECT_FLOAT_EQ(v.width, 1280);
  EXPECT_FLOAT_EQ(v.height, 960);
  EXPECT_FLOAT_EQ(v.zfar, 1);
  // With a zero logical width there is no ratio to compute, so the input passes through unscaled.
  sizes(0, 480, 1280, 960);
  EXPECT_FLOAT_EQ(scale_viewport({0, 0, 640, 480, 0, 1}).width, 640) << "a VI size of 0 leaves values alone";
}

TEST_F(ViewportScaling, OffscreenPassesScaleByOne) {
  sizes(256, 256, 256, 256); // inside an offscreen pass both sizes are the offscreen target's
  const Viewport v = scale_viewport({10, 20, 30, 40, 0, 1});
  EXPECT_FLOAT_EQ(v.left, 10);
  EXPECT_FLOAT_EQ(v.height, 40);
  // The right edge is -5 + 300 = 295, which clamps to 256, while the left clamps to 0.
  expect_scissor(scale_scissor({-5, 10, 300, 20}), 0, 10, 256, 20, "clamped, not scaled");
}

TEST_F(ViewportScaling, DirtyOnlyWhenThePictureMoves) {
  sizes(640, 480, 1280, 960);
  GXState& s = g_gxState;
  set_viewport({0, 0, 640, 480, 0, 1}); // the logical default, but the effective one grows
  EXPECT_EQ(s.dirty, kDirtyUniforms);
  s.dirty = 0;
  set_viewport({0, 0, 640, 480, 0, 1});
  EXPECT_EQ(s.dirty, 0);
  // The target is twice the logical size, so a top of 10 becomes an effective 20 and the picture
  // moves.
  set_viewport({0, 10, 640, 480, 0, 1});
  EXPECT_EQ(s.dirty, kDirtyUniforms);
  EXPECT_FLOAT_EQ(s.effectiveViewport.top, 20);
  s.dirty = 0;
  set_viewport({0, 10, 640, 480, 0.5f, 1});
  EXPECT_EQ(s.dirty, 0) << "depth ranges inside 0..1 are not compared";
  set_viewport({0, 10, 640, 480, 0.5f, 2});
  EXPECT_EQ(s.dirty, kDirtyUniforms) << "the projection makes up for a clamped depth range";
  s.dirty = 0;
  set_viewport({0, 10, 640, 480, 0.5f, 1});
  EXPECT_EQ(s.dirty, kDirtyUniforms) << "and stops doing so";
  s.dirty = 0;
  // Index 3 is the first call with a near depth of 0.5 and index 4 the one with a far depth of 2.
  // The assertion stops the test before those indexes could run past the end.
  ASSERT_EQ(backend.viewports.size(), 6u) << "every one is recorded; the pass drops duplicates";
  EXPECT_FLOAT_EQ(backend.viewports[3].znear, 0.5f);
  EXPECT_FLOAT_EQ(backend.viewports[4].zfar, 2);
  // NaN is unequal to everything, itself included, so a comparison by value sees a difference.
  set_viewport({0, 10, NAN, 480, 0, 1});
  EXPECT_EQ(s.dirty, kDirtyUniforms) << "NaN counts as a change";
  s.dirty = 0;
  // A new scissor reaches the backend but leaves the uniforms clean, unlike a viewport that moves.
  set_scissor({10, 10, 100, 100});
  EXPECT_EQ(s.dirty, 0);
  expect_scissor(s.scissor, 10, 10, 100, 100, "logical");
  expect_scissor(s.effectiveScissor, 20, 20, 200, 200, "effective");
  expect_scissor(backend.scissors.back(), 20, 20, 200, 200, "recorded");
}

TEST_F(ViewportScaling, PendingPolicyAppliesOnceTheLastWins) {
  set_pending_viewport_policy(2);
  set_pending_viewport_policy(0);
  apply_viewport_policy();
  // The first apply consumes the pending value, so this second one makes no backend call. Policy 2
  // was overwritten before any apply and never reaches the backend.
  apply_viewport_policy();
  EXPECT_EQ(g_gxState.viewportPolicy, 0u);
  ASSERT_EQ(backend.calls.size(), 1u);
  EXPECT_EQ(backend.calls[0], "keep_aspect 1");
  set_pending_viewport_policy(1);
  apply_viewport_policy();
  EXPECT_EQ(backend.calls.back(), "keep_aspect 0");
}

TEST_F(ViewportScaling, XfViewportTwiceDirtiesOnce) {
  sizes(640, 480, 640, 480);
  auto f = [](float v) { return std::bit_cast<uint32_t>(v); };
  gxtest::Bytes words;
  // The words are float bit patterns: three scales, then three offsets. The scales are half
  // extents, so 320 and -240 stand for 640 by 480. The extra 5 on the vertical offset is what
  // shows up as a top of 5 at the end.
  for (uint32_t w : {f(320), f(-240), f(16777215), f(660), f(580 + 5), f(16777215)}) words.u32(w);
  // Calls the loader directly with the payload alone, without opcode or header. The 6 counts
  // words, not bytes.
  command_processor::load_xf(0x101A, words.data(), 6);
  EXPECT_EQ(g_gxState.dirty, kDirtyUniforms);
  g_gxState.dirty = 0;
  command_processor::load_xf(0x101A, words.data(), 6);
  EXPECT_EQ(g_gxState.dirty, 0);
  EXPECT_FLOAT_EQ(g_gxState.viewport.top, 5);
}

} // namespace
