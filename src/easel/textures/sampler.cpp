// The WebGPU sampler of a bound texture, from the GX texture mode registers and the texture's properties.
#include "easel/device/gpu.h"
#include "easel/gx/state.h"
#include "easel/log.h"
#include "easel/textures/texture_ref.h"

#include <algorithm>

namespace easel::gfx {
namespace {

// Builds a WebGPU sampler descriptor from the two mode words of a bound texture. Word 0 gives
// wrapping, filters and anisotropy, and word 1 the level range; the flags on the texture then
// override parts of that. Nothing is cached and no sampler is created here: the caller gets a
// plain descriptor.
constexpr LogModule Log{"easel::gfx"};

// Takes a 2-bit field, so 3 is the one value that can reach the fatal path.
WGPUAddressMode address_mode(uint32_t wrap) {
  switch (wrap) {
  case 0: return WGPUAddressMode_ClampToEdge;
  case 1: return WGPUAddressMode_Repeat;
  case 2: return WGPUAddressMode_MirrorRepeat;
  default: Log.fatal("invalid wrap mode {}", wrap);
  }
}

struct FilterPair {
  WGPUFilterMode min;
  WGPUMipmapFilterMode mip; ///< Undefined: no mipmapping
};

} // namespace

WGPUSamplerDescriptor make_sampler_descriptor(const gx::BoundTexture& bound) {
  // Minification field of mode 0 (bits 5-7) to a filter pair; 3 and 7 are not GX filters.
  static constexpr uint32_t kPairOf[8] = {0, 2, 4, 0, 1, 3, 5, 0};
  // Field 6, for instance, maps to index 5: linear within a level and linear between levels.
  static constexpr FilterPair kPairs[6] = {
      {WGPUFilterMode_Nearest, WGPUMipmapFilterMode_Undefined}, {WGPUFilterMode_Linear, WGPUMipmapFilterMode_Undefined},
      {WGPUFilterMode_Nearest, WGPUMipmapFilterMode_Nearest},   {WGPUFilterMode_Linear, WGPUMipmapFilterMode_Nearest},
      {WGPUFilterMode_Nearest, WGPUMipmapFilterMode_Linear},    {WGPUFilterMode_Linear, WGPUMipmapFilterMode_Linear},
  };
  const uint32_t mode0 = bound.map.mode0, mode1 = bound.map.mode1;
  // With no texture bound both flags are false, so the registers alone decide.
  const bool replacement = bound.texture && bound.texture->is_replacement;
  const bool custom_mips = bound.texture && bound.texture->has_custom_mips;

  WGPUSamplerDescriptor d{};
  d.label = webgpu::sv("Generated Filtering Sampler");
  d.addressModeU = address_mode(mode0 & 3);
  d.addressModeV = address_mode(mode0 >> 2 & 3);
  d.addressModeW = WGPUAddressMode_Repeat;
  const uint32_t pair_index = kPairOf[mode0 >> 5 & 7];
  if (pair_index > 5) Log.fatal("invalid filter mode {}", pair_index);
  const FilterPair pair = kPairs[pair_index];
  d.magFilter = (mode0 >> 4 & 1) ? WGPUFilterMode_Linear : WGPUFilterMode_Nearest;
  d.minFilter = pair.min;
  d.mipmapFilter = pair.mip;

  const uint32_t aniso_field = mode0 >> 19 & 3;
  const uint32_t configured = webgpu::g_present_config.max_anisotropy;
  uint32_t aniso = 1;
  // A configured maximum of 16 gives 8 for field 1 and 16 for field 2; max keeps a setting of 0 or
  // 1 from yielding 0.
  switch (aniso_field) {
  case 1: aniso = std::max<uint32_t>(1, configured / 2); break;
  case 2: aniso = std::max<uint32_t>(1, configured); break;
  default: break;
  }

  const bool has_mip_filter = pair.mip != WGPUMipmapFilterMode_Undefined;
  if (replacement) {
    // Replacements carry their own levels: all of them are used.
    d.lodMinClamp = 0.0f;
    d.lodMaxClamp = 1000.0f;
    if (!has_mip_filter) d.mipmapFilter = WGPUMipmapFilterMode_Nearest;
  } else if (!has_mip_filter) {
    // Pinning the range to level 0 is what turns mipmapping off, since WebGPU has no such filter
    // mode.
    d.lodMinClamp = 0.0f;
    d.lodMaxClamp = 0.0f;
  } else {
    // Both limits are in sixteenths of a level: 0x24 is 36 / 16 = 2.25.
    d.lodMinClamp = static_cast<float>(mode1 & 0xFF) / 16.0f;
    d.lodMaxClamp = static_cast<float>(mode1 >> 8 & 0xFF) / 16.0f;
  }
  d.compare = WGPUCompareFunction_Undefined;
  // WebGPU rejects anisotropy above 1 unless all three filters are linear, so the register's
  // choices are overridden.
  if (has_mip_filter && !custom_mips && aniso >= 2) {
    d.minFilter = d.magFilter = WGPUFilterMode_Linear;
    d.mipmapFilter = WGPUMipmapFilterMode_Linear;
    d.maxAnisotropy = static_cast<uint16_t>(std::min<uint32_t>(aniso, 0xFFFF));
  } else {
    d.maxAnisotropy = 1;
  }
  return d;
}

} // namespace easel::gfx
