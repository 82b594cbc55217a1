// Host motion readings turned to the display's orientation.
#include "easel/input/motion.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cmath>

namespace easel::input {
namespace {

// Runs rotate_values over pairs of natural and current orientation: a quarter turn swaps x and y
// and negates one, a half turn negates both, and z stays. An unknown orientation or a count below
// 2 leaves the values alone.
TEST(Motion, TurnsXAndYWithTheDisplay) {
  struct Case {
    int natural, current, count;
    float in[3];
    float out[3];
  } cases[] = {
      {SDL_ORIENTATION_PORTRAIT, SDL_ORIENTATION_LANDSCAPE, 3, {1, 2, 3}, {-2, 1, 3}},
      {SDL_ORIENTATION_LANDSCAPE, SDL_ORIENTATION_LANDSCAPE_FLIPPED, 2, {1, 2, 0}, {-1, -2, 0}},
      {SDL_ORIENTATION_LANDSCAPE, SDL_ORIENTATION_PORTRAIT, 2, {1, 2, 0}, {2, -1, 0}},
      {SDL_ORIENTATION_LANDSCAPE, SDL_ORIENTATION_LANDSCAPE, 2, {1, 2, 0}, {1, 2, 0}},
      {SDL_ORIENTATION_UNKNOWN, SDL_ORIENTATION_LANDSCAPE, 2, {1, 2, 0}, {1, 2, 0}},
      {SDL_ORIENTATION_PORTRAIT, SDL_ORIENTATION_LANDSCAPE, 1, {1, 2, 0}, {1, 2, 0}},
  };
  for (const Case& c : cases) {
    float v[3] = {c.in[0], c.in[1], c.in[2]};
    rotate_values(v, c.count, c.natural, c.current);
    // All three values are compared, also those past count, which must stay untouched.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], c.out[i]) << c.natural << "->" << c.current << " [" << i << "]";
  }
  // EXPECT_EQ takes 0.0 and -0.0 as equal, so the sign bit is read directly.
  float zero[2] = {0.0f, 1.0f};
  rotate_values(zero, 2, SDL_ORIENTATION_PORTRAIT, SDL_ORIENTATION_PORTRAIT_FLIPPED);
  EXPECT_TRUE(std::signbit(zero[0])); // negation flips the sign bit, also of zero
  close_motion_sensors(); // nothing was opened: nothing happens
  EXPECT_FALSE(read_motion(SDL_SENSOR_GYRO, GyroSlot, nullptr, 3));
}

} // namespace
} // namespace easel::input
