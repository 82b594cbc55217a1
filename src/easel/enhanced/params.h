// The enhanced renderer's parameter block: one field per enhanced-lighting setting the renderer reads.
#pragma once

#include <cstdint>

namespace easel::gfx::enhanced {

// The fields in their order (type, name); booleans are one byte.
#define EASEL_ENHANCED_PARAM_FIELDS(X)                                                                                 \
  X(bool, enabled)                                                                                                     \
  X(bool, per_pixel_lighting)                                                                                          \
  X(bool, flashlight_quality)                                                                                          \
  X(float, flashlight_softness)                                                                                        \
  X(float, flashlight_specular)                                                                                        \
  X(bool, soft_shadows)                                                                                                \
  X(int32_t, soft_shadow_quality)                                                                                      \
  X(float, soft_shadow_radius)                                                                                         \
  X(float, soft_shadow_penumbra)                                                                                       \
  X(float, shadow_darkness)                                                                                            \
  X(float, shadow_ambient_keep)                                                                                        \
  X(bool, extra_lights)                                                                                                \
  X(float, extra_light_intensity)                                                                                      \
  X(float, extra_light_saturation)                                                                                     \
  X(bool, extra_light_shadows)                                                                                         \
  X(int32_t, extra_shadow_quality)                                                                                     \
  X(int32_t, extra_shadow_mode)                                                                                        \
  X(int32_t, extra_shadow_lights)   /* a light count */                                                                \
  X(int32_t, extra_shadow_map_size) /* texels */                                                                       \
  X(float, extra_shadow_softness)                                                                                      \
  X(bool, volumetric_beam)                                                                                             \
  X(float, volumetric_intensity)                                                                                       \
  X(int32_t, volumetric_quality)                                                                                       \
  X(bool, bloom)                                                                                                       \
  X(float, bloom_intensity)                                                                                            \
  X(float, bloom_threshold)                                                                                            \
  X(float, bloom_radius)                                                                                               \
  X(float, bloom_flashlight_suppress)                                                                                  \
  X(float, bloom_scene)                                                                                                \
  X(float, bloom_emissive)                                                                                             \
  X(bool, ssao)                                                                                                        \
  X(float, ssao_intensity)                                                                                             \
  X(float, ssao_radius)                                                                                                \
  X(int32_t, realistic_flashlight) /* level 0-3 */                                                                     \
  X(float, beam_density)                                                                                               \
  X(float, beam_dust)

// The settings block, generated from the field list above, so a field added there becomes a member
// here. Values are held as given, with no range check; the code that reads them limits them.
// plan_atlas, for instance, clamps extra_shadow_map_size to 128..2048 and extra_shadow_lights to
// 0..16, and flush_shadows clamps ssao_intensity to 0..2. A new reader has to cope with negative
// or oversized values itself. A block holding a NaN counts as changed at each comparison, even
// against its own copy.
struct EnhancedParams {
// Turns one list entry into a member with an empty initializer: X(float, beam_dust) becomes float
// beam_dust{}; so a fresh block holds false, 0 and 0.0f throughout. Those zeros are real settings,
// not marks for "unset": enabled is off, and a map size of 0 comes out of plan_atlas as 128-texel
// faces.
#define EASEL_ENHANCED_PARAM_MEMBER(type, name) type name{};
  // Members follow the list order, so inserting or moving an entry shifts the offsets of those
  // after it, and code built with the old order would misread the block. With one-byte booleans
  // and four-byte floats, the first three flags take bytes 0 to 2, byte 3 is padding and
  // flashlight_softness starts at 4. Padding has no defined content, so blocks are compared with
  // params_equal, not memcmp. Remarks inside the list must be block comments, since a line comment
  // would swallow the continued lines after it.
  EASEL_ENHANCED_PARAM_FIELDS(EASEL_ENHANCED_PARAM_MEMBER)
#undef EASEL_ENHANCED_PARAM_MEMBER
};

/// Field-by-field equality; floats compare as values, so a NaN field never compares equal.
bool params_equal(const EnhancedParams& a, const EnhancedParams& b);

} // namespace easel::gfx::enhanced
