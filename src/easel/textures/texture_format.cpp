// Block sizes of the WebGPU formats textures use, byte sizes of textures, and host formats of GX formats.
#include "easel/textures/texture_format.h"

#include "easel/device/gpu.h"
#include "easel/device/webgpu_names.h"
#include "easel/log.h"
#include "easel/textures/gx_texture_formats.h"

#include <algorithm>
#include <atomic>

namespace easel::gfx {
namespace {

constexpr LogModule Log{"easel::gfx"};

// Both outputs are written only when the result is true; for a format that is not ASTC they keep
// whatever they held. The Unorm and UnormSrgb variants of a footprint share one case because they
// differ in colour encoding, not in block shape.
bool astc(WGPUTextureFormat f, uint8_t& w, uint8_t& h) {
  switch (f) {
  case WGPUTextureFormat_ASTC4x4Unorm: case WGPUTextureFormat_ASTC4x4UnormSrgb: w = 4, h = 4; return true;
  case WGPUTextureFormat_ASTC5x4Unorm: case WGPUTextureFormat_ASTC5x4UnormSrgb: w = 5, h = 4; return true;
  case WGPUTextureFormat_ASTC5x5Unorm: case WGPUTextureFormat_ASTC5x5UnormSrgb: w = 5, h = 5; return true;
  case WGPUTextureFormat_ASTC6x5Unorm: case WGPUTextureFormat_ASTC6x5UnormSrgb: w = 6, h = 5; return true;
  case WGPUTextureFormat_ASTC6x6Unorm: case WGPUTextureFormat_ASTC6x6UnormSrgb: w = 6, h = 6; return true;
  case WGPUTextureFormat_ASTC8x5Unorm: case WGPUTextureFormat_ASTC8x5UnormSrgb: w = 8, h = 5; return true;
  case WGPUTextureFormat_ASTC8x6Unorm: case WGPUTextureFormat_ASTC8x6UnormSrgb: w = 8, h = 6; return true;
  case WGPUTextureFormat_ASTC8x8Unorm: case WGPUTextureFormat_ASTC8x8UnormSrgb: w = 8, h = 8; return true;
  case WGPUTextureFormat_ASTC10x5Unorm: case WGPUTextureFormat_ASTC10x5UnormSrgb: w = 10, h = 5; return true;
  case WGPUTextureFormat_ASTC10x6Unorm: case WGPUTextureFormat_ASTC10x6UnormSrgb: w = 10, h = 6; return true;
  case WGPUTextureFormat_ASTC10x8Unorm: case WGPUTextureFormat_ASTC10x8UnormSrgb: w = 10, h = 8; return true;
  case WGPUTextureFormat_ASTC10x10Unorm: case WGPUTextureFormat_ASTC10x10UnormSrgb: w = 10, h = 10; return true;
  case WGPUTextureFormat_ASTC12x10Unorm: case WGPUTextureFormat_ASTC12x10UnormSrgb: w = 12, h = 10; return true;
  case WGPUTextureFormat_ASTC12x12Unorm: case WGPUTextureFormat_ASTC12x12UnormSrgb: w = 12, h = 12; return true;
  default: return false;
  }
}

} // namespace

// Tries the fixed table first and the ASTC footprints second, so a new non-ASTC format needs a
// case in the switch. The size and alignment helpers get their block shapes here, so a format
// missing from both is fatal for them too.
FormatInfo format_info(WGPUTextureFormat format) {
  switch (format) {
  case WGPUTextureFormat_R8Unorm: return {1, 1, 1, false};
  case WGPUTextureFormat_R16Sint:
  case WGPUTextureFormat_RG8Unorm: return {1, 1, 2, false};
  case WGPUTextureFormat_R32Float:
  case WGPUTextureFormat_RGBA8Unorm:
  case WGPUTextureFormat_BGRA8Unorm: return {1, 1, 4, false};
  case WGPUTextureFormat_BC1RGBAUnorm: return {4, 4, 8, true};
  case WGPUTextureFormat_BC3RGBAUnorm:
  case WGPUTextureFormat_BC5RGUnorm:
  case WGPUTextureFormat_BC7RGBAUnorm: return {4, 4, 16, true};
  default: break;
  }
  // Left uninitialised on purpose of astc(), which fills both before it returns true. The 16
  // covers every footprint, as an ASTC block always takes 128 bits.
  uint8_t w, h;
  if (astc(format, w, h)) return {w, h, 16, true};
  Log.fatal("unimplemented texture format {}", webgpu::name_of(format));
}

// Adds up the levels, each halved from the one before and counted in whole blocks. BC1 at 10x6
// with 3 mips gives 3x2 blocks (48 bytes), then 5x3 as 2x1 blocks (16), then 2x1 as one block (8):
// 72 bytes. Zero mips give 0.
uint64_t texture_buffer_size(WGPUTextureFormat format, uint32_t width, uint32_t height, uint32_t mips) {
  const FormatInfo info = format_info(format);
  uint64_t total = 0;
  for (uint32_t level = 0; level < mips; level++) {
    // The shorter side stops at 1 while the longer one goes on halving: 8x2, 4x1, 2x1, 1x1. A zero
    // side also counts as 1.
    const uint64_t w = level >= 32 ? 1 : std::max<uint64_t>(1, width >> level);
    const uint64_t h = level >= 32 ? 1 : std::max<uint64_t>(1, height >> level);
    // Two sides near 2^32 at 4 bytes a texel come to about 2^66 bytes, more than 64 bits hold, so
    // the product is formed in 128 bits.
    const unsigned __int128 wide = static_cast<unsigned __int128>((w + info.block_width - 1) / info.block_width) *
                                   ((h + info.block_height - 1) / info.block_height) * info.block_bytes;
    // Compared with the room left rather than with the sum, so the test itself cannot wrap.
    if (wide > UINT64_MAX - total) return UINT64_MAX;
    const auto bytes = static_cast<uint64_t>(wide);
    total += bytes;
    // From 1x1 on, every level costs the same, so the remainder is multiplied out instead of
    // looped over. RGBA8 at 2x2 with 5 mips has 16 + 4 = 20 bytes here and 3 levels left, so 32 in
    // total.
    if (w == 1 && h == 1) {
      // The rest of the chain is one block per level.
      const uint64_t rest = mips - level - 1;
      // A level holds at least one block, so the divisor is never zero.
      return rest > (UINT64_MAX - total) / bytes ? UINT64_MAX : total + rest * bytes;
    }
  }
  return total;
}

// An empty size is answered before the format is looked up, so it gives false even for a format
// that format_info() would stop on. For BC1, 12x8 passes and 10x8 fails, since 10 % 4 is 2.
bool is_block_aligned(WGPUTextureFormat format, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return false;
  const FormatInfo info = format_info(format);
  if (!info.compressed) return true;
  return width % info.block_width == 0 && height % info.block_height == 0;
}

WGPUTextureFormat host_texture_format(uint32_t gx_format) {
  switch (gx_format) {
  // All three index formats share one signed 16-bit format; the largest 14-bit index, 16383, fits
  // in it.
  case GX_TF_C4:
  case GX_TF_C8:
  case GX_TF_C14X2: return WGPUTextureFormat_R16Sint;
  case GX_TF_R8_PC: return webgpu::g_has_texture_swizzle ? WGPUTextureFormat_R8Unorm : WGPUTextureFormat_RGBA8Unorm;
  case GX_TF_RG8_PC: return webgpu::g_has_texture_swizzle ? WGPUTextureFormat_RG8Unorm : WGPUTextureFormat_RGBA8Unorm;
  case GX_TF_BC1_PC:
    return webgpu::g_has_bc_compression ? WGPUTextureFormat_BC1RGBAUnorm : WGPUTextureFormat_RGBA8Unorm;
  default: return WGPUTextureFormat_RGBA8Unorm;
  }
}

// BC1 is the only compressed format the one-argument overload returns, so it is the only one
// tested: 8x8 data stays BC1, while 6x6 becomes RGBA8. Another compressed host format would need
// the same test here.
WGPUTextureFormat host_texture_format(uint32_t gx_format, uint32_t width, uint32_t height) {
  const WGPUTextureFormat format = host_texture_format(gx_format);
  if (format == WGPUTextureFormat_BC1RGBAUnorm && !is_block_aligned(format, width, height)) {
    return WGPUTextureFormat_RGBA8Unorm;
  }
  return format;
}

namespace {
// Zero means no override. Relaxed ordering is enough because no other data is published through
// this value.
std::atomic<uint32_t> g_side_override{0};
} // namespace

uint32_t max_texture_dimension() {
  if (const uint32_t side = g_side_override.load(std::memory_order_relaxed)) return side;
  const uint32_t side = webgpu::max_texture_side();
  return side != 0 ? side : 8192;
}

void testing::set_max_texture_dimension(uint32_t side) { g_side_override.store(side, std::memory_order_relaxed); }

} // namespace easel::gfx
