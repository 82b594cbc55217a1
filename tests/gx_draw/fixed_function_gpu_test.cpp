// Depth, culling, blending and logic operations of GX streams, drawn and read back: each case draws into a
// cell of its own and is checked at the cell's centre.
#include "draw_fixture.h"
#include "easel/gx/gpu/draw_execute.h"

using namespace easel::gx;
using namespace gxdraw;

namespace {

constexpr uint32_t GX_NEVER = 0, GX_LESS = 1, GX_GREATER = 4, GX_CULL_FRONT = 1, GX_CULL_BACK = 2;
constexpr uint32_t GX_BM_SUBTRACT = 3;

// Cell c of a 8 x 6 grid of 80-pixel cells.
struct Cell {
  float x, y;
};
Cell cell(int c) { return {80.0f * (c % 8), 80.0f * (c / 8)}; }
void cell_quad(int c, float z, Rgb color, uint8_t a = 255, float inset = 10) {
  const Cell k = cell(c);
  quad(k.x + inset, k.y + inset, k.x + 80 - inset, k.y + 80 - inset, z, static_cast<uint8_t>(color.r),
       static_cast<uint8_t>(color.g), static_cast<uint8_t>(color.b), a);
}
Rgb centre(const Frame& f, int c) {
  const Cell k = cell(c);
  return f.at(static_cast<uint32_t>(k.x + 40), static_cast<uint32_t>(k.y + 40));
}

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kGrey{128, 128, 128};
constexpr float kNear = -0.25f, kMid = -0.5f, kFar = -0.75f; // larger z is nearer the eye

// Every fixed-function case of this file in one frame.
void fixed_function_frame() {
  setup_2d();
  color_format();
  // Depth (reversed on the GPU): the nearer quad wins under LESS whatever the order.
  GXSetZMode(1, GX_LESS, 1);
  cell_quad(0, kNear, kRed);
  cell_quad(0, kFar, kGreen);
  cell_quad(1, kFar, kGreen);
  cell_quad(1, kNear, kRed);
  // LEQUAL passes at equal depth; NEVER draws nothing; no depth writes leave the later quad drawn.
  GXSetZMode(1, GX_LEQUAL, 1);
  cell_quad(2, kMid, kRed);
  cell_quad(2, kMid, kGreen);
  GXSetZMode(1, GX_NEVER, 1);
  cell_quad(3, kMid, kRed);
  GXSetZMode(1, GX_LESS, 0);
  cell_quad(4, kNear, kRed);
  cell_quad(4, kFar, kGreen);
  // GREATER: a farther quad passes, a nearer one does not.
  GXSetZMode(1, GX_ALWAYS, 1);
  cell_quad(5, kMid, kGreen);
  cell_quad(6, kMid, kGreen);
  GXSetZMode(1, GX_GREATER, 1);
  cell_quad(5, kNear, kRed);
  cell_quad(6, kFar, kBlue);
  GXSetZMode(0, GX_ALWAYS, 0);
  // Culling: the quads are clockwise on screen (front faces).
  GXSetCullMode(GX_CULL_BACK);
  cell_quad(8, kMid, kRed);
  GXSetCullMode(GX_CULL_FRONT);
  cell_quad(9, kMid, kRed);
  GXSetCullMode(GX_CULL_ALL);
  cell_quad(10, kMid, kRed);
  GXSetCullMode(GX_CULL_NONE);
  // Blending over a grey background quad.
  for (int c = 16; c < 24; ++c) cell_quad(c, kMid, kGrey, 255, 0);
  GXSetBlendMode(GX_BM_BLEND, GX_BL_SRCALPHA, GX_BL_INVSRCALPHA, 0);
  cell_quad(16, kMid, kRed, 64);
  GXSetBlendMode(GX_BM_BLEND, 1, 1, 0); // one, one: additive
  cell_quad(17, kMid, {100, 0, 0});
  GXSetBlendMode(GX_BM_SUBTRACT, 0, 0, 0);
  cell_quad(18, kMid, {100, 28, 0});
  GXSetBlendMode(2, 0, 0, 0); // logic CLEAR
  cell_quad(19, kMid, kRed);
  GXSetBlendMode(2, 0, 0, 15); // SET
  cell_quad(20, kMid, kRed);
  GXSetBlendMode(2, 0, 0, 12); // INVCOPY
  cell_quad(21, kMid, {255, 0, 100});
  GXSetBlendMode(2, 0, 0, 1); // AND
  cell_quad(22, kMid, {255, 0, 100});
  GXSetBlendMode(2, 0, 0, 7); // OR
  cell_quad(23, kMid, {255, 0, 100});
  GXSetBlendMode(GX_BM_NONE, 1, 0, 3);
  // Colour writes off: the quad leaves the clear colour.
  GXSetColorUpdate(0);
  cell_quad(24, kMid, kRed);
  GXSetColorUpdate(1);
}

void expect_fixed_function(const Frame& f) {
  const Rgb clear{16, 32, 48};
  struct Case {
    int cell;
    Rgb expected;
    int tolerance;
    const char* what;
  };
  const Case cases[] = {
      {0, kRed, 2, "LESS, near first"},
      {1, kRed, 2, "LESS, far first"},
      {2, kGreen, 2, "LEQUAL at equal depth"},
      {3, clear, 0, "NEVER"},
      {4, kGreen, 2, "no depth writes"},
      {5, kGreen, 2, "GREATER refuses a nearer quad"},
      {6, kBlue, 2, "GREATER passes a farther quad"},
      {8, kRed, 2, "back faces culled, front drawn"},
      {9, clear, 0, "front faces culled"},
      {10, clear, 0, "cull all"},
      {16, {160, 96, 96}, 3, "source alpha blend"},
      {17, {228, 128, 128}, 2, "additive"},
      {18, {28, 100, 128}, 2, "subtract"},
      {19, {0, 0, 0}, 1, "logic clear"},
      {20, {255, 255, 255}, 1, "logic set"},
      {21, {0, 255, 155}, 2, "logic inverted copy"},
      {22, {128, 0, 100}, 2, "logic and (as min)"},
      {23, {255, 128, 128}, 2, "logic or (as max)"},
      {24, clear, 0, "colour writes off"},
  };
  for (const Case& k : cases) {
    const Rgb got = centre(f, k.cell);
    EXPECT_TRUE(near(got, k.expected, k.tolerance))
        << k.what << ": got " << got.r << "," << got.g << "," << got.b << " expected " << k.expected.r << ","
        << k.expected.g << "," << k.expected.b;
  }
}

TEST_F(DrawTest, DepthCullBlendAndLogicTables) {
  const Frame f = frame(fixed_function_frame);
  ASSERT_FALSE(f.empty());
  expect_fixed_function(f);
}

// The command callbacks draw the same image as the sequential executor, with more WebGPU calls.
TEST_F(DrawTest, SequentialPathOffDrawsTheSameImage) {
  easel::gfx::detail::set_gx_fast_path(true);
  uint64_t calls = easel::gfx::gx_encoder_calls();
  const Frame fast = frame(fixed_function_frame);
  const uint64_t fast_calls = easel::gfx::gx_encoder_calls() - calls;
  easel::gfx::detail::set_gx_fast_path(false);
  calls = easel::gfx::gx_encoder_calls();
  const Frame slow = frame(fixed_function_frame);
  const uint64_t slow_calls = easel::gfx::gx_encoder_calls() - calls;
  easel::gfx::detail::set_gx_fast_path(true);
  ASSERT_FALSE(fast.empty());
  EXPECT_TRUE(fast.rgb == slow.rgb);
  EXPECT_GT(slow_calls, fast_calls);
}

} // namespace
