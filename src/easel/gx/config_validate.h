// The field-by-field check of a GX pipeline configuration read back from storage.
#pragma once

#include <cstdint>

namespace easel::gfx::pipeline_cache {

/// Checks the 2772 bytes of a stored GX configuration. Returns null when every field lies in its range and
/// the texture coordinates and attributes the stages use are valid and present, else a short reason word
/// (the first rule that fails). A configuration that passes can be generated and compiled.
const char* validate_gx_config(const uint8_t* bytes);

} // namespace easel::gfx::pipeline_cache
