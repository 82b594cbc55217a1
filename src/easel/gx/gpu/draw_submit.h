// Draw submission: a decoded GX draw becomes a recorded draw of the current frame, with its pipeline,
// texture bind group, uniforms and immediate data rebuilt only when the state behind them changed.
#pragma once

#include "easel/gx/backend.h"
#include "easel/gx/draw_record.h"
#include "easel/gx/pipeline_config.h"
#include "easel/gx/shader_usage.h"

#include <cstdint>

namespace easel::gx {

/// Records (or skips, splits, logs) one draw that draw decoding did not merge.
void submit_to_frame(const DecodedDraw& draw);
/// 1 GX_LINES, 2 GX_LINESTRIP, 3 GX_POINTS, else 0.
uint32_t line_point_class(uint8_t primitive);
/// Forgets the per-frame bindings of the last draw (frame end, state restore).
void invalidate_draw_cache();

/// The merge seam of draw decoding: the current pass's last GX draw as ranges, and their write-back.
GxDrawRanges* frame_last_gx_draw();
void frame_merged_draw();
DrawMergeInfo frame_draw_merge_info();

/// What the last configuration build left (early-Z split and draw log read it).
struct DrawCacheView {
  const PipelineConfig& config;
  const ShaderUsage& usage;
  uint64_t pipeline;
  uint64_t layoutHash;
};
DrawCacheView draw_cache();
/// The vertex format draw decoding may extend; kNoVertexFormat forbids merging into the last draw.
void set_last_submitted_format(uint32_t format);
/// The draw command's payload of a record: where the device reads the Immediate block from a uniform
/// binding, the block is pushed (once for equal blocks in a row) and its offset set.
GxDrawPayload draw_payload(const DrawRecord& record);
/// Appends a GX draw command with the record (and its Immediate block where the device reads it from a
/// uniform binding).
void push_draw_record(const DrawRecord& record);

/// The range-fog table of a key: `width` values (for tests).
void build_fog_range_table(const uint16_t k[10], float center, float scale, uint32_t width, float* out);

/// Configuration builds since start-up (tests).
uint64_t config_builds();
/// Resets the draw cache whole (tests; a new device).
void reset_draw_cache();

} // namespace easel::gx
