// Palettes applied on the GPU: a full-screen pass that looks each source texel's index up in a palette
// texture, for indexed textures whose indices the GPU holds (EFB copies sampled through a palette).
#pragma once

#include "easel/frame/frame_packet.h"

#include <webgpu/webgpu.h>

#include <cstdint>

namespace easel::gfx::tex_palette_conv {

/// How the source texel holds its index.
enum Variant : uint8_t {
  Direct = 0,     ///< a 16-bit signed-integer index texture
  FromFloat8 = 1, ///< a normalised red channel: index = round(r x 255)
  FromFloat4 = 2, ///< a normalised red channel: index = round(r x 15)
};

/// The WGSL of a variant (vertex prelude and fragment stage).
const char* shader_text(Variant variant);
/// Builds the three pipelines and the sampler (device start).
void initialize();
/// Releases them.
void shutdown();
/// Records one conversion pass into the destination's render view.
void encode(WGPUCommandEncoder encoder, const PaletteConversion& conversion);

} // namespace easel::gfx::tex_palette_conv
