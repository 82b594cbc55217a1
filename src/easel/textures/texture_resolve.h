// Per-draw texture resolution of the bound texture maps, copies seen through palettes, invalidation and
// sweeping of EFB-copy textures, the end-of-frame upkeep, the surface-change clear and shutdown.
#pragma once

#include "easel/gx/state.h"

#include <webgpu/webgpu.h>

#include <cstdint>
#include <memory>

namespace easel::gfx {

struct TextureRef;

/// Resolves every texture map in `maps` (bit n: map n) into the GX state's bound texture records: a texture
/// decoded from EFB-copy memory, the copy texture at the texel pointer (through a palette for colour-indexed
/// maps), or a game texture from the caches. Thread that processes the GX command stream.
void resolve_bound_textures(uint8_t maps);
/// The sampling view and sampler descriptor of the texture bound to `map` (0-7) at its last resolve; false
/// when the map has no texture (the bind group then uses its placeholder).
bool bound_texture_binding(unsigned map, WGPUTextureView& view, WGPUSamplerDescriptor& sampler);
/// The level-0 width of a texture whose smaller levels are not reductions of it (the draw's LOD bias
/// keeps choosing them as at the console's resolution); false for any other texture.
bool custom_mip_width(const TextureRef& texture, uint32_t& width);
/// A copy seen through a palette: converted on the GPU when the copy or the palette changed.
std::shared_ptr<TextureRef> resolve_dynamic_palette_texture(const gx::TexMapSlot& r, const CopyTexture& copy,
                                                            const TlutSlot& slot);
/// Forgets the copy textures at a destination address and the palette conversions made from them.
void invalidate_texture_copy(uint64_t address);
/// Every 64 frames: drops overwritten copies, copy textures not copied into for 1800 frames, and trims the
/// copy-address map to 128 entries, oldest first.
void sweep_texture_copies();
/// The sweep at frame index `frame`.
void sweep_texture_copies_at(uint32_t frame);
/// Main thread, frame end, with the command stream drained.
void texture_cache_end_frame();
/// Drops every copy texture and palette conversion (the surface changed size, or GX shutdown).
void clear_texture_copies();
/// Empties every texture cache and resets the epoch and counters.
void texture_cache_shutdown();

} // namespace easel::gfx
