// Test support: a Dawn device on the software Vulkan driver installed as the graphics layer's device
// (no window), a source image standing in for the finished frame, and one present of the
// post-process chain into an offscreen "swap-chain" texture that is read back.
#pragma once

#include "easel/device/gpu.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pfxgpu {

/// Skips the test when there is no device.
#define REQUIRE_DEVICE()                                                                                               \
  do {                                                                                                                 \
    std::string why;                                                                                                   \
    if (!pfxgpu::open(&why)) GTEST_SKIP() << why;                                                                      \
  } while (0)

/// Opens the device once per process (with timestamp queries when the adapter has them); false (with
/// the reason) when there is none.
bool open(std::string* why_not = nullptr);
/// The device's uncaptured errors since the last call.
std::vector<std::string> take_errors();
/// Every log report of the graphics layer since the last call, as "level module: text".
std::vector<std::string> take_log();
/// Counts reports that contain `needle` (and keeps them).
int count_log(const std::string& needle);

/// Makes the frame the chain reads: an image of `format` filled with `bytes` (tightly packed rows).
void set_source(uint32_t width, uint32_t height, WGPUTextureFormat format, const std::vector<uint8_t>& bytes);

/// The "swap chain" format, RGBA8Unorm by default; RGBA32Float lets a test read a pass's values exactly.
void set_surface_format(WGPUTextureFormat format);

struct Present {
  bool applied = false;            ///< the chain ran (else the output stays cleared to 0)
  uint32_t width = 0, height = 0;  ///< the surface
  std::vector<uint8_t> rgba;       ///< the surface's texels, rows packed
  uint32_t at(uint32_t x, uint32_t y) const;                ///< RGBA8: 0xRRGGBBAA
  float channel(uint32_t x, uint32_t y, int c) const;       ///< RGBA32Float
};
/// One present: apply, the present pass over `rect`, draw_output when applied; waits and reads back.
Present present(uint32_t surface_width, uint32_t surface_height, const easel::webgpu::Viewport& rect);

/// Runs `encode` on a new encoder, submits it and waits for the queue.
void submit_and_wait(void (*encode)(WGPUCommandEncoder, void*), void* user);

} // namespace pfxgpu
