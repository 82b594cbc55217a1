// Checks of stored clear configurations and of stored rows' hashes.
#include "easel/gx/config_build.h"
#include "easel/gx/config_validate.h"
#include "easel/gx/pipeline_config.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstring>

namespace easel::gfx::pipeline_cache {

// Null means the bytes passed; otherwise the result is a short fixed reason. The row checks
// compare the stored hash first, so damaged bytes are reported as a checksum mismatch before any
// field is judged.
const char* validate_clear_config(const uint8_t* b) {
  uint32_t version;
  std::memcpy(&version, b, 4);
  if (version != 5) return "config version";
  if (b[4] > 1 || b[5] > 1 || b[6] > 1 || b[7] != 0) return "clear flags";
  return nullptr;
}

const char* check_clear_row(const uint8_t* bytes, uint64_t stored_hash) {
  if (XXH3_64bits_withSeed(bytes, 8, 0) != stored_hash) return "checksum mismatch";
  return validate_clear_config(bytes);
}

// Seed 1 here against 0 for clear rows, so the two kinds hash differently.
const char* check_gx_row(const uint8_t* bytes, uint64_t stored_hash) {
  if (XXH3_64bits_withSeed(bytes, sizeof(gx::PipelineConfig), 1) != stored_hash) return "checksum mismatch";
  return validate_gx_config(bytes);
}

// Copied bytewise, so the source needs no alignment.
void copy_gx_config(gx::PipelineConfig& destination, const uint8_t* source) {
  std::memcpy(&destination, source, sizeof destination);
  gx::normalize_pipeline_config(destination);
}

} // namespace easel::gfx::pipeline_cache
