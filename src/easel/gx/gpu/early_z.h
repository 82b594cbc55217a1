// Early-Z split: an alpha-tested draw that compares depth before texturing is drawn as a depth-only draw
// without alpha test, then a colour draw with the alpha test and no depth writes.
#pragma once

#include "easel/gx/draw_record.h"
#include "easel/gx/pipeline_config.h"

namespace easel::gx {

bool alpha_test_passes(const AlphaCompare& compare, uint32_t alpha);
/// Whether the configuration qualifies; when it does, the depth-only and colour configurations.
bool split_early_z_config(const PipelineConfig& config, PipelineConfig& depth, PipelineConfig& color);
bool split_early_z_config_fwd(const PipelineConfig& config, PipelineConfig& depth, PipelineConfig& color);
/// Whether the current draw is split (the draw cache's configuration and pipeline).
bool should_split_early_z();
/// Records the pair for a split draw.
void submit_early_z_split(const DrawRecord& record);
/// Forgets the cached decision and reads the switches again (tests).
void reset_early_z();

} // namespace easel::gx
