// EFB copy conversion: one full-screen pipeline per GX copy format that converts the EFB rectangle into
// the copy texture, a plain blit, and depth snapshots into R32Float textures.
#pragma once

#include "easel/frame/frame_packet.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

namespace easel::gfx {

/// A GX texture format value, printed by name.
struct GXTexFmtName {
  uint32_t value;
};
/// "GX_TF_I4" ... or "GXTexFmt(9)" for values without a name.
std::string gx_tex_fmt_name(uint32_t value);

} // namespace easel::gfx

template <>
struct fmt::formatter<easel::gfx::GXTexFmtName> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(easel::gfx::GXTexFmtName f, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(easel::gfx::gx_tex_fmt_name(f.value), ctx);
  }
};

namespace easel::gfx::tex_copy_conv {

/// One copy handed over by the pass executor.
struct CopyRequest {
  uint32_t format = 0;       ///< GX copy format
  uint32_t pixel_format = 0; ///< EFB pixel format
  WGPUTextureView source = nullptr;
  uint32_t uniform_offset = 0; ///< the copy's uniform block in the shared uniform buffer
  uint32_t uniform_size = 0;
  std::shared_ptr<TextureRef> destination;
  bool linear = false;
  uint32_t sample_count = 1; ///< of the source (depth formats)
};

void initialize();
void shutdown();
/// A conversion pipeline exists for the format (single-sampled sources).
bool has_pipeline(uint32_t format);
/// Converts one copy; fatal for a format without a pipeline.
void encode_copy(WGPUCommandEncoder encoder, const CopyRequest& request);
/// Copies one rectangle without format conversion (scaling, filtering, forced alpha).
void encode_blit(WGPUCommandEncoder encoder, const CopyRequest& request);
/// Draws the source depth into an R32Float target of the same size.
void encode_depth_snapshot(WGPUCommandEncoder encoder, WGPUTextureView source, uint32_t sample_count,
                           WGPUTextureView target);
bool depth_snapshot_supported();

/// The WGSL of a conversion row (colour or depth prelude and the row's fragment), for checks; empty for
/// a format without a row. `multisampled` picks the multisampled depth source.
std::string shader_text(uint32_t format, bool multisampled = false);

} // namespace easel::gfx::tex_copy_conv
