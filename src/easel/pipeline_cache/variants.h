// Known configurations turned into all the pipeline requests they imply (variants), and the rebuild of every
// known configuration when the layout, the accuracy mask or the enhanced-lighting bits change.
#pragma once

#include "easel/frame/frame_core.h"
#include "easel/gx/pipeline_config.h"

#include <absl/container/flat_hash_set.h>

#include <cstdint>

namespace easel::gfx {

/// Folds the accuracy mask into the configuration's flag bits.
void apply_accuracy_mask(gx::PipelineConfig& config, uint32_t mask);
/// Queues (priority 0) every variant of the configuration; `seen` (optional) drops repeats within a rebuild.
void queue_gx_variants(const gx::PipelineConfig& config, uint32_t accuracy, uint32_t enhanced_bits,
                       absl::flat_hash_set<uint64_t>* seen);
void rebuild_pipeline_cache();
/// The last step of each frame tick: rebuilds when the shaping state changed.
void rebuild_check();
/// Clears the remembered layout, accuracy mask and enhanced bits (the next tick rebuilds).
void forget_shaping_state();

/// The enhanced renderer's feature bits that shape the variants, and the wait for its prewarm.
uint32_t enhanced_variant_bits();
void join_enhanced_prewarm();

} // namespace easel::gfx
