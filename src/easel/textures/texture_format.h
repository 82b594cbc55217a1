// The WebGPU texture formats textures are made in: block sizes, byte sizes and the host format of a GX format.
#pragma once

#include <webgpu/webgpu.h>

#include <cstdint>

namespace easel::gfx {

/// Block shape and size of a texture format (1x1 for uncompressed formats).
struct FormatInfo {
  uint8_t block_width;
  uint8_t block_height;
  uint8_t block_bytes;
  bool compressed;
};

/// The block description of a supported format; any other format is fatal.
FormatInfo format_info(WGPUTextureFormat format);
/// Bytes of `mips` levels (each rounded up to whole blocks); saturates at UINT64_MAX.
uint64_t texture_buffer_size(WGPUTextureFormat format, uint32_t width, uint32_t height, uint32_t mips);
/// False for an empty size; for compressed formats, whether the size is whole blocks.
bool is_block_aligned(WGPUTextureFormat format, uint32_t width, uint32_t height);
/// The format a texture of GX format `gx_format` is made in (0xFFFFFFFF: data already RGBA8).
WGPUTextureFormat host_texture_format(uint32_t gx_format);
/// The same for a texture of that size: a compressed texture must be whole blocks, so BC1 data of any
/// other size is decoded to RGBA8.
WGPUTextureFormat host_texture_format(uint32_t gx_format, uint32_t width, uint32_t height);
/// The device's largest 2D texture size (8192, WebGPU's default, before a device exists).
uint32_t max_texture_dimension();

namespace testing {
/// Stands in for the device's largest 2D texture size (0: the device's again), for tests and benchmarks of
/// what a larger device accepts.
void set_max_texture_dimension(uint32_t side);
} // namespace testing

} // namespace easel::gfx
