// Test support: a Dawn device on the software Vulkan driver set up as the graphics layer sets up its own
// (it becomes the layer's device), WGSL compilation with its messages, and a small draw harness that
// renders one generated GX module with given vertices, uniforms and textures and reads the pixels back.
#pragma once

#include "easel/gx/pipeline_config.h"
#include "easel/gx/shader/shader_gen.h"

#include <webgpu/webgpu.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gxgpu {

/// The process's test device, opened on first use; null when no adapter could be had (the caller skips).
struct Device {
  WGPUInstance instance = nullptr;
  WGPUAdapter adapter = nullptr;
  WGPUDevice device = nullptr;
  WGPUQueue queue = nullptr;
  bool dual_source = false;
  uint32_t immediate_size = 0;
  std::string why_not; ///< why there is no device
};
Device* device();

/// Creates a module from `wgsl` and returns its error and warning messages with line numbers (empty when
/// it compiled cleanly), plus any uncaptured device error.
std::string compile_messages(const std::string& wgsl, bool* had_error = nullptr);

/// An RGBA8 texture bound to a texture map.
struct Texture {
  uint32_t map = 0;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

/// One draw of a generated module into an RGBA8 target.
struct Draw {
  std::string wgsl;
  uint32_t width = 64, height = 64;
  uint32_t clear_rgba = 0x000000FF; ///< 0xRRGGBBAA
  std::vector<uint8_t> vertices;    ///< vbuf: raw GX vertices
  std::vector<uint8_t> arrays;      ///< abuf
  std::vector<uint8_t> uniforms;    ///< the Uniform block
  easel::gfx::GxImmediate imm{};
  std::vector<uint16_t> indices;    ///< triangle list; empty: `vertex_count` vertices, `instances` instances
  uint32_t vertex_count = 0;
  uint32_t instances = 1;
  bool strip = false;               ///< triangle strip (line and point quads)
  bool uses_mbuf = false;
  std::vector<Texture> textures;
  bool immediates = false;          ///< the module reads imm as immediates
};

/// Renders `draw` and returns width x height RGBA8 pixels; empty with `error` set on failure.
std::vector<uint8_t> render(const Draw& draw, std::string* error);

/// Pixel (x, y) as 0xRRGGBBAA.
inline uint32_t rgba_at(const std::vector<uint8_t>& px, uint32_t width, uint32_t x, uint32_t y) {
  const uint8_t* p = px.data() + (size_t{y} * width + x) * 4;
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace gxgpu
