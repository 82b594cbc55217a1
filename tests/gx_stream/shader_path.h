// What becomes of a decoded draw without a device: the pipeline configuration that draw submission
// builds (refused when the generator could not translate it), its uniform block, its canonical form and
// the WGSL text of every fragment variant in both forms of the Immediate block.
#pragma once

#include "easel/gx/config_build.h"
#include "easel/gx/pipeline_config.h"
#include "easel/gx/shader/shader_gen.h"
#include "easel/gx/shader_usage.h"
#include "easel/gx/uniforms.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdint>
#include <unordered_set>

namespace gxtest {

/// Runs the current GX state's draw of `primitive` in `format` through to generated WGSL; false when
/// the draw was refused. With `generated`, a configuration already in the set is not generated again.
inline bool generate_draw_shaders(uint8_t primitive, uint8_t format, std::unordered_set<uint64_t>* generated = nullptr) {
  easel::gx::PipelineConfig config;
  if (!easel::gx::build_draw_config(config, primitive, format)) return false;
  easel::gx::ShaderUsage usage{};
  easel::gx::build_shader_info(usage, config.shader);
  easel::gx::build_uniforms(usage);
  easel::gx::normalize_pipeline_config(config);
  if (generated != nullptr && !generated->insert(XXH3_64bits(&config.shader, sizeof config.shader)).second) return true;
  for (bool immediates : {true, false}) {
    easel::gfx::GxShaderOptions options;
    options.immediates = immediates;
    for (uint8_t variant : {easel::gfx::kGxVariantPlain, easel::gfx::kGxVariantOpaqueAlpha, easel::gfx::kGxVariantDualSource}) {
      easel::gfx::build_wgsl_source(config.shader, variant, -1, options);
    }
  }
  return true;
}

} // namespace gxtest
