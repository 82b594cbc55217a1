// Shared GPU textures: the handle every sampled or rendered texture is held by, the three ways of making
// one, uploads into existing textures, and the sampler a bound texture is read with.
#pragma once

#include "easel/device/wgpu_ref.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace easel::gx {
struct BoundTexture;
} // namespace easel::gx

namespace easel::gfx {

/// A GPU texture with its sampling view (and render view when it can be drawn into).
struct TextureRef {
  TextureRef(webgpu::Texture texture, webgpu::TextureView view, webgpu::TextureView render_view, WGPUExtent3D size,
             WGPUTextureFormat format, uint32_t mip_count, uint32_t gx_format);
  ~TextureRef();
  TextureRef(const TextureRef&) = delete;
  TextureRef& operator=(const TextureRef&) = delete;

  // Released in reverse order: render view, view, texture.
  webgpu::Texture texture;
  webgpu::TextureView view;
  webgpu::TextureView render_view; ///< the same view as `view` on render targets; empty on static textures
  WGPUExtent3D size;
  WGPUTextureFormat format;
  uint32_t mip_count;
  uint32_t gx_format; ///< GX format of the data handed over; 0xFFFFFFFF: already in `format`
  bool has_custom_mips = false; ///< the mip levels are not reductions of level 0
  bool is_replacement = false;  ///< a texture-pack replacement (set by the texture packs)
  uint64_t byte_size;           ///< texture_buffer_size of format, size and mip count, times the layers
};

/// Live handles and their bytes, over all threads.
uint64_t live_texture_count();
uint64_t live_texture_bytes();
/// byte_size of a texture, 0 for none.
inline uint64_t texture_ref_size(const std::shared_ptr<TextureRef>& t) { return t ? t->byte_size : 0; }

/// A texture sampled from CPU texels: GX data is converted first (palettes when `is_tlut`: one RGBA8 row of
/// `width` entries). Data shorter than the texture needs is refused with an error line (nothing uploaded).
std::shared_ptr<TextureRef> new_static_texture_2d(uint32_t width, uint32_t height, uint32_t mip_count,
                                                  uint32_t gx_format, std::span<const uint8_t> data, bool is_tlut,
                                                  const char* label);
/// An empty texture sampled in `format` itself (data uploaded with write_texture, no GX conversion).
std::shared_ptr<TextureRef> new_sampled_texture_2d(WGPUTextureFormat format, uint32_t width, uint32_t height,
                                                   uint32_t mip_count, const char* label);
/// A texture in the main render target's colour format that copies and passes render into.
std::shared_ptr<TextureRef> new_render_texture(uint32_t width, uint32_t height, uint32_t gx_format, const char* label);
/// A texture the GPU writes (converted copies, palette conversions), in the host format of `gx_format`.
std::shared_ptr<TextureRef> new_dynamic_texture_2d(uint32_t width, uint32_t height, uint32_t gx_format,
                                                   const char* label);
/// Uploads new texels (converted from the texture's GX format) into every level of a static texture.
void write_texture(TextureRef& texture, std::span<const uint8_t> data);

/// The sampler descriptor of a bound texture's GX sampler words (label "Generated Filtering Sampler").
WGPUSamplerDescriptor make_sampler_descriptor(const gx::BoundTexture& bound);

} // namespace easel::gfx
