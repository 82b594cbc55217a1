// Test support: seeded random GX states (as the register handlers can leave them) and random pipeline
// configurations within the stored-configuration validator's rules.
#pragma once

#include "easel/gx/pipeline_config.h"
#include "easel/gx/state.h"

#include <cstdint>
#include <random>

namespace gxcorpus {

/// Fills the live GX state with random values of the ranges the console's register fields can hold;
/// returns the primitive of the draw. The vertex always has a position unless `allow_no_position`.
uint8_t random_gx_state(std::mt19937& rng, bool allow_no_position = false);

/// A random configuration that passes validate_gx_config, normalised; never the same bytes twice in a row.
easel::gx::PipelineConfig random_valid_config(std::mt19937& rng);

/// Resets the live GX state and its save slots to the start-up defaults.
void reset_gx_state();

} // namespace gxcorpus
