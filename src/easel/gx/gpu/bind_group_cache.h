// Bind groups and samplers created once per descriptor and shared: draws keep the bind group's 64-bit key,
// the render worker turns it back into the bind group. Bind groups unused for 32 frames are released.
#pragma once

#include <webgpu/webgpu.h>

#include <cstdint>

namespace easel::gfx {

/// The nineteen counters of the memory report.
struct GraphicsCacheStats {
  uint64_t textures, textureBytes, textureObjects, contentEntries, contentBytes, tluts, copyTextures, copyEntries,
      copyBytes, bindGroups, samplers, pipelines, shaderModules, efbRamCopies, byteBuffers, byteBufferBytes, decoded,
      written, guestCopies;
};

/// The key of the descriptor's bind group (created on first request); its last use becomes this frame.
uint64_t get_bind_group(const WGPUBindGroupDescriptor& descriptor);
/// The bind group of a cached key with a reference the caller releases; null when the key is not cached
/// (the cache was cleared since the key was handed out).
WGPUBindGroup add_ref_bind_group(uint64_t key);
/// The key of a bind-group descriptor (entries must be zeroed whole before they are filled).
uint64_t bind_group_key(const WGPUBindGroupDescriptor& descriptor);
/// The descriptor's sampler with a reference the caller releases.
WGPUSampler get_sampler(const WGPUSamplerDescriptor& descriptor);
uint64_t sampler_key(const WGPUSamplerDescriptor& descriptor);
/// Releases bind groups unused for more than 32 frames, every 16th frame (render worker, frame end).
void update_bind_group_cache();
/// Releases every bind group (offscreen targets dropped; shutdown).
void clear_bind_group_cache();
/// Shutdown: the bind groups, then the samplers.
void clear_bind_group_caches();
/// Counts of one cache clear: draw submission forgets its bind group when this changes.
uint32_t bind_group_cache_generation();
void graphics_cache_stats(GraphicsCacheStats& stats);
/// The "[mem] easel: ..." line of the memory report.
void format_graphics_cache_stats(const GraphicsCacheStats& stats, char* out, uint32_t size);

namespace detail {
/// The frame number the caches use (null: the frame core's current frame); for tests.
void set_cache_frame_source(uint32_t (*source)());
uint32_t cached_bind_groups();
uint32_t cached_samplers();
} // namespace detail

} // namespace easel::gfx
