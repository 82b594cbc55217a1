// Which swap-chain statuses are drawn, and how often a suboptimal surface asks to be reconfigured.
#include "easel/frame/present_status.h"

#include <gtest/gtest.h>

using easel::present::SuboptimalLatch;

// Suboptimal still counts as a success that delivers a texture, so it is drawn like an optimal
// one; the other four statuses give nothing to draw.
TEST(PresentStatusTest, SuboptimalTexturesAreStillDrawn) {
  struct Case {
    WGPUSurfaceGetCurrentTextureStatus status;
    bool drawn;
  };
  const Case cases[] = {
      {WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal, true},
      {WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal, true},
      {WGPUSurfaceGetCurrentTextureStatus_Timeout, false},
      {WGPUSurfaceGetCurrentTextureStatus_Outdated, false},
      {WGPUSurfaceGetCurrentTextureStatus_Lost, false},
      {WGPUSurfaceGetCurrentTextureStatus_Error, false},
  };
  for (const Case& c : cases) EXPECT_EQ(easel::present::is_drawable_status(c.status), c.drawn) << c.status;
}

TEST(PresentStatusTest, SuboptimalSurfaceAsksOncePerSize) {
  // One latch runs through the whole test, so the order of calls matters: each answer depends on
  // the size it last asked for.
  SuboptimalLatch latch;
  EXPECT_TRUE(latch.should_refresh(800, 600));
  for (int frame = 0; frame < 100; ++frame) ASSERT_FALSE(latch.should_refresh(800, 600)) << frame;
  EXPECT_TRUE(latch.should_refresh(1024, 768)) << "a new size asks again";
  EXPECT_FALSE(latch.should_refresh(1024, 768));
  // Clearing forgets the remembered size, so 1024 x 768, refused just above, is granted again.
  latch.clear();
  EXPECT_TRUE(latch.should_refresh(1024, 768)) << "suboptimal again after an optimal frame";
}
