// The host motion sensors: one open gyroscope and accelerometer, turned to the display.
#include "easel/input/motion.h"

#include <SDL3/SDL.h>

namespace easel::input {
namespace {

// Opens the host gyroscope and accelerometer on demand, reads them and turns x and y to the
// display. Each slot owns one open sensor that later calls reuse; even the has_host functions open
// it. Closing empties the slot, so the next use searches again.
SDL_Sensor* g_slots[2] = {nullptr, nullptr};

} // namespace

int orientation_quarter_turns(int orientation) {
  switch (orientation) {
  case SDL_ORIENTATION_LANDSCAPE: return 1;
  case SDL_ORIENTATION_LANDSCAPE_FLIPPED: return 3;
  case SDL_ORIENTATION_PORTRAIT: return 0;
  case SDL_ORIENTATION_PORTRAIT_FLIPPED: return 2;
  default: return -1;
  }
}

void rotate_values(float* values, int count, int natural, int current) {
  const int n = orientation_quarter_turns(natural), c = orientation_quarter_turns(current);
  if (values == nullptr || count < 2 || n < 0 || c < 0) return;
  const float x = values[0], y = values[1];
  // Adding 4 keeps a negative difference in range: natural landscape (1) and current portrait (0)
  // give -1, then 3, so (x, y) becomes (y, -x). Values after the first two stay unchanged.
  switch (((c - n) % 4 + 4) % 4) {
  case 1: values[0] = -y; values[1] = x; break;
  case 2: values[0] = -x; values[1] = -y; break;
  case 3: values[0] = y; values[1] = -x; break;
  default: break;
  }
}

SDL_Sensor* open_motion_sensor(SDL_SensorType type, MotionSlot slot) {
  if (g_slots[slot] != nullptr) return g_slots[slot];
  int count = 0;
  SDL_SensorID* ids = SDL_GetSensors(&count);
  SDL_SensorID found = 0;
  for (int i = 0; ids != nullptr && i < count; ++i) {
    if (SDL_GetSensorTypeForID(ids[i]) == type) {
      found = ids[i];
      break;
    }
  }
  // The id list belongs to the caller, and SDL_free accepts null.
  SDL_free(ids);
  if (found == 0) return nullptr;
  // A failed open leaves the slot null, so the next call tries again.
  g_slots[slot] = SDL_OpenSensor(found);
  return g_slots[slot];
}

bool has_host_gyro() { return open_motion_sensor(SDL_SENSOR_GYRO, GyroSlot) != nullptr; }
bool has_host_accelerometer() { return open_motion_sensor(SDL_SENSOR_ACCEL, AccelerometerSlot) != nullptr; }

bool read_motion(SDL_SensorType type, MotionSlot slot, float* values, int count) {
  if (values == nullptr || count <= 0) return false;
  SDL_Sensor* sensor = open_motion_sensor(type, slot);
  if (sensor == nullptr) return false;
  // SDL_GetSensorData returns the values of the last update, so refresh first.
  SDL_UpdateSensors();
  if (!SDL_GetSensorData(sensor, values, count)) return false;
  const SDL_DisplayID display = SDL_GetPrimaryDisplay();
  // Without a display the reading still counts, in the sensor's own axes.
  if (display == 0) return true;
  rotate_values(values, count, SDL_GetNaturalDisplayOrientation(display), SDL_GetCurrentDisplayOrientation(display));
  return true;
}

void close_motion_sensor(MotionSlot slot) {
  if (g_slots[slot] != nullptr) SDL_CloseSensor(g_slots[slot]);
  g_slots[slot] = nullptr;
}

void close_motion_sensors() {
  close_motion_sensor(GyroSlot);
  close_motion_sensor(AccelerometerSlot);
}

} // namespace easel::input
