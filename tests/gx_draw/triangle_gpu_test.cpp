// A host GX command stream drawn on the software driver and read back.
#include "draw_fixture.h"

using namespace easel::gx;
using namespace gxdraw;

namespace {

TEST_F(DrawTest, ColouredTriangleReadsBack) {
  const Frame f = frame([] {
    setup_2d();
    gxoracle::rgb_triangle();
  });
  ASSERT_EQ(f.width, kWidth);
  ASSERT_EQ(f.height, kHeight);
  // Outside: the clear colour; near each corner: that corner's colour; the centroid: a third of each.
  EXPECT_TRUE(near(f.at(10, 10), {16, 32, 48}, 0));
  EXPECT_TRUE(near(f.at(320, 66), {255, 0, 0}, 12));
  EXPECT_TRUE(near(f.at(568, 416), {0, 255, 0}, 12));
  EXPECT_TRUE(near(f.at(72, 416), {0, 0, 255}, 12));
  EXPECT_TRUE(near(f.at(320, 300), {85, 85, 85}, 8));
}

} // namespace
