// Depth peek: the EFB depth read back as 24-bit GX depth words at the console's frame-buffer size, at
// most about 30 times a second, served by pixel from the newest completed readback.
#pragma once

#include <webgpu/webgpu.h>

#include <cstdint>
#include <string>
#include <vector>

namespace easel::gfx::depth_peek {

void initialize();
void shutdown();
void reset();
/// Asks for a readback of the current frame's EFB depth (extension 0x0038).
void request();
bool requested();
/// End of the frame's last pass (render worker): converts the depth when a request is due.
void encode(WGPUCommandEncoder encoder, WGPUTextureView depth, uint32_t width, uint32_t height, uint32_t samples);
/// After the frame's submission (render worker): maps the encoded readbacks.
void map_readback();
/// The GX depth of pixel (x, y) of the newest readback; false without one or outside it.
bool read(uint16_t x, uint16_t y, uint32_t& out);
void set_result(uint32_t width, uint32_t height, const std::vector<uint32_t>& words);

/// The compute shader's parameter block.
struct Params {
  uint32_t dst_size[2];
  uint32_t src_size[2];
  float offset[2];
  float scale[2];
};
static_assert(sizeof(Params) == 32);
/// The block for an EFB of `src` pixels read at a frame buffer of `dst` pixels under a viewport policy.
Params make_params(uint32_t src_width, uint32_t src_height, uint32_t dst_width, uint32_t dst_height, uint32_t policy);
std::string shader_source(bool multisampled);

namespace detail {
/// encode with an injected steady-clock time (tests).
void encode_at(int64_t now_ns, WGPUCommandEncoder encoder, WGPUTextureView depth, uint32_t width, uint32_t height,
               uint32_t samples);
/// Slot states (0 free, 1 encoded, 2 mapping).
uint32_t slot_state(uint32_t slot);
} // namespace detail

} // namespace easel::gfx::depth_peek
