// The RGBA6 EFB's blending at 6-bit precision: after a pass whose draws blended without in-shader
// rounding, the colour target is rewritten with every pixel rounded to its 6-bit level (with the
// console's 2x2 dither where the draws were dithered).
#pragma once

#include "easel/frame/frame_packet.h"

#include <cstdint>
#include <string>

namespace easel::gfx::efb_blend6 {

void initialize();
void shutdown();
/// After a pass's render pass (render worker): resolves now, defers, carries or does nothing.
void resolve(WGPUCommandEncoder encoder, gfx::detail::FramePacket& packet, const RenderPass& pass);
/// Before each recorded operation: runs (or drops) a deferred resolve; `next` is the next pass or null.
void resolve_pending(WGPUCommandEncoder encoder, gfx::detail::FramePacket& packet, const RenderPass* next);
/// End of frame: a deferred resolve runs before the frame is submitted.
void flush(WGPUCommandEncoder encoder, gfx::detail::FramePacket& packet);
/// Encodes a resolve of the pass now.
void encode_resolve(WGPUCommandEncoder encoder, gfx::detail::FramePacket& packet, const RenderPass& pass, uint32_t flags);

/// The resolve shader: multisampled source, dithered, quantised (0: the plain store).
std::string shader_source(bool multisampled, bool dither, bool quantise);

namespace detail {
/// Whether a resolve is pending or carried (tests).
bool has_pending();
bool has_carried();
/// Resolves encoded since start-up.
uint64_t encoded_resolves();
} // namespace detail

} // namespace easel::gfx::efb_blend6
