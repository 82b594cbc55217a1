// The host's own motion sensors (tablets, handhelds), read with their x and y turned to the display.
#pragma once

#include <SDL3/SDL_sensor.h>

namespace easel::input {

enum MotionSlot : int { GyroSlot = 0, AccelerometerSlot = 1 };

/// The slot's sensor, opened at the first call that finds one of `type`; null when none.
SDL_Sensor* open_motion_sensor(SDL_SensorType type, MotionSlot slot);
bool has_host_gyro();
bool has_host_accelerometer();
/// Fills `values` from the sensor and turns x and y to the display; false on any failure.
bool read_motion(SDL_SensorType type, MotionSlot slot, float* values, int count);
void close_motion_sensor(MotionSlot slot);
void close_motion_sensors();
/// Quarter turns of an SDL display orientation; -1 for an unknown one.
int orientation_quarter_turns(int orientation);
/// Turns (x, y) by the difference of the two orientations; nothing when either is unknown.
void rotate_values(float* values, int count, int natural, int current);

} // namespace easel::input
