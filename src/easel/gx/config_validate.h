// The field-by-field check of a GX pipeline configuration read back from storage.
#pragma once

#include <cstdint>

namespace easel::gfx::pipeline_cache {

/// Checks the 2772 bytes of a stored GX configuration. Returns null when every field lies in its range and
/// the texture coordinates and attributes the stages use are valid and present, else a short reason word
/// (the first rule that fails). A configuration that passes can be generated and compiled.
const char* validate_gx_config(const uint8_t* bytes);

} // namespace easel::gfx::pipeline_cache

namespace easel::gx {
struct PipelineConfig;
}

namespace easel::gfx::pipeline_cache {

/// Checks the 8 bytes of a stored clear configuration: null, "config version" or "clear flags".
const char* validate_clear_config(const uint8_t* bytes);
/// "checksum mismatch" unless XXH3-64 of the bytes (seed 0 clear, 1 GX) is the stored hash, else the validator's result.
const char* check_clear_row(const uint8_t* bytes, uint64_t stored_hash);
const char* check_gx_row(const uint8_t* bytes, uint64_t stored_hash);
/// Copies 2772 stored bytes and normalizes the copy.
void copy_gx_config(gx::PipelineConfig& destination, const uint8_t* source);

} // namespace easel::gfx::pipeline_cache
