// State the frame core's own files share (not for other layers).
#pragma once

#include "easel/frame/frame_core.h"
#include "easel/frame/index_pool.h"

#include <atomic>

namespace easel::gfx {

namespace frame_state {
extern detail::FramePacket g_packets[kFrameSlots];
extern IndexPool g_slot_pool;
extern IndexPool g_staging_pool;
extern Buffer g_staging[kStagingBuffers];
extern std::atomic<uint32_t> g_map_state[kStagingBuffers];
extern std::atomic<uint32_t> g_frame_index;
extern std::atomic<bool> g_pump_pending;
} // namespace frame_state

/// Maps a staging buffer for writing unless a map is pending or done; with `requeue` the index goes
/// back to the staging pool once mapped.
void request_staging_map(uint64_t index, bool requeue);
/// Empties both registries (shutdown).
void clear_registries();
/// Lets GX command processing record into the frame (viewport, scissor, offscreen passes, sizes).
void install_gx_frame_backend();
void uninstall_gx_frame_backend();

} // namespace easel::gfx
