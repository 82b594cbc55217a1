// The frame core as the rest of the layer sees it: start, stop and the caches a resize drops.
#pragma once

#include <cstdint>

namespace easel::gfx {

/// Starts the render worker and the frame slots.
void initialize();
/// Waits for in-flight frames, stops the render worker and releases the slots.
void shutdown();
/// Drops cached EFB-copy textures (they have the old size).
void clear_texture_copies();
/// Drops cached offscreen targets (they have the old size).
void clear_offscreen_targets();

} // namespace easel::gfx
