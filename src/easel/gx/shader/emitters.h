// The text emitters of the GX shader generator: attribute fetch, lighting channels, TEV stages (float and
// integer), indirect texturing, alpha compare and EFB quantisation.
#pragma once

#include "easel/gx/pipeline_config.h"
#include "easel/gx/shader/shader_gen.h"
#include "easel/log.h"

#include <cstdint>
#include <string>

namespace easel::gfx {

/// The generator's log module; untranslatable configurations are fatal here.
inline constexpr LogModule GxShaderLog{"easel::gfx::gx"};

// [SECTION] Vertex attribute fetch

/// Where an attribute's bytes are: offset expression, buffer and byte order.
struct AttributeOffset {
  std::string offset;
  std::string buffer; ///< "vbuf" or "abuf"
  bool little_endian = false;
};

std::string emit_array_start(uint32_t attr);
AttributeOffset emit_attr_offset(const gx::VertexAttributeRecord& rec, uint32_t attr, const std::string& index,
                                 uint32_t stride, uint32_t extra_index_offset, uint32_t extra_data_offset);
std::string emit_component_fetch(const gx::VertexAttributeRecord& rec, const std::string& buffer,
                                 const std::string& offset, bool little_endian);
std::string emit_u16_fetch(const std::string& base, const gx::VertexAttributeRecord& rec, const std::string& buffer,
                           const std::string& offset, bool little_endian);
std::string emit_color_fetch(uint32_t format, const std::string& buffer, const std::string& offset, bool little_endian);
/// The value of attribute `attr` for the vertex whose index is in the variable `index`.
std::string emit_vertex_fetch(const gx::ShaderConfig& config, uint32_t attr, const std::string& index);
/// The local's name of a present attribute, or the default expression of an absent one.
std::string emit_attribute_load(const gx::ShaderConfig& config, uint32_t attr);
/// Binormal (slice 1) or tangent (slice 2) of a normal that carries all three.
std::string emit_nbt_load(const gx::ShaderConfig& config, uint32_t slice, const std::string& index);

// [SECTION] Lighting channels

std::string emit_lighting_channel(const gx::ShaderConfig& config, const gx::ColorChannelConfig& rec, uint32_t m,
                                  bool alpha);
std::string emit_enhanced_lighting_channel(const gx::ColorChannelConfig& rec, uint32_t m, bool alpha);
std::string emit_channel_material_rgb(uint32_t material_source, uint32_t m);

// [SECTION] TEV stages, float path

/// Clamp flags of the last writer of each register's colour and alpha (PREV, REG0-2).
struct TevClampState {
  bool color[4] = {};
  bool alpha[4] = {};
};

char swap_channel_letter(uint32_t channel);
bool stage_samples_texture(const gx::TevStage& stage);
std::string emit_tev_color_input(uint32_t sel, uint32_t s, const gx::ShaderConfig& config, const gx::TevStage& stage);
std::string emit_tev_alpha_input(uint32_t sel, uint32_t s, const gx::ShaderConfig& config, const gx::TevStage& stage);
std::string emit_tev_color_input_wrapped(uint32_t sel, uint32_t s, const gx::ShaderConfig& config,
                                         const gx::TevStage& stage, const TevClampState& clamps);
std::string emit_tev_alpha_input_wrapped(uint32_t sel, uint32_t s, const gx::ShaderConfig& config,
                                         const gx::TevStage& stage, const TevClampState& clamps);
std::string emit_tev_compare_alpha_input(uint32_t color_sel, uint32_t alpha_sel, uint32_t s,
                                         const gx::ShaderConfig& config, const gx::TevStage& stage,
                                         const TevClampState& clamps);
std::string tev_scale_text(uint32_t scale);
std::string tev_bias_text(uint32_t bias);
std::string emit_tev_compare(uint32_t op, const std::string& a, const std::string& b, const std::string& c,
                             const std::string& d, const std::string& bias, const std::string& scale,
                             const std::string& zero);
std::string emit_tev_color_combine(uint32_t op, const std::string& bias, const std::string& scale, bool clamp,
                                   const std::string& a, const std::string& b, const std::string& c,
                                   const std::string& d);
std::string emit_tev_alpha_combine(uint32_t op, const std::string& bias, const std::string& scale, bool clamp,
                                   const std::string& a, const std::string& b, const std::string& c,
                                   const std::string& d);
/// Enhanced lighting is active in the module (class set, neither tile nor depth-only flag).
bool enhanced_active(const gx::ShaderConfig& config);
bool is_soft_shadow_stage(const gx::ShaderConfig& config, const gx::TevStage& stage);
std::string emit_soft_shadow(uint32_t s, const gx::ShaderConfig& config, const gx::TevStage& stage,
                             const std::string& receiver_key, const std::string& compare, const GxShaderOptions& opts);
/// The whole float-path text of stage s (both bindings, the register writes); updates `clamps`.
std::string build_tev_stage_float(uint32_t s, const gx::ShaderConfig& config, TevClampState& clamps,
                                  const GxShaderOptions& opts);

// [SECTION] TEV stages, integer path

const char* int_register_name(uint32_t reg);
int32_t konst_fraction_int(uint32_t sel);
bool compare_is_greater(uint32_t op);
std::string emit_compare_key(uint32_t op, const std::string& input);
std::string emit_int_color_input(uint32_t sel, uint32_t s, const gx::ShaderConfig& config, const gx::TevStage& stage,
                                 bool input_d);
std::string emit_int_alpha_input(uint32_t sel, uint32_t s, const gx::ShaderConfig& config, const gx::TevStage& stage,
                                 bool input_d);
std::string build_tev_stage_integer(uint32_t s, const gx::ShaderConfig& config, const gx::TevStage& stage,
                                    const GxShaderOptions& opts);
/// The integer TEV functions, preceded by the itev_div2_trunc constant.
std::string integer_tev_library(bool div2_trunc);

// [SECTION] Indirect texturing, alpha compare, EFB output

std::string emit_indirect_wrap(uint32_t mode, const std::string& coord);
std::string emit_indirect_coord(uint32_t s, uint32_t ind_stage_count, const gx::TevStage& stage);

/// A WGSL boolean over `alphaCompare`, or a constant.
struct AlphaCondition {
  std::string text;
  int32_t state = -1; ///< -1 evaluated, 0 always false, 1 always true
};
AlphaCondition make_constant_condition(bool value);
AlphaCondition emit_alpha_compare(uint32_t function, uint32_t reference);
AlphaCondition emit_alpha_and(const AlphaCondition& p, const AlphaCondition& q);
AlphaCondition emit_alpha_or(const AlphaCondition& p, const AlphaCondition& q);
AlphaCondition emit_alpha_xor(const AlphaCondition& p, const AlphaCondition& q);
AlphaCondition emit_alpha_xnor(const AlphaCondition& p, const AlphaCondition& q);
AlphaCondition emit_alpha_not(const AlphaCondition& p);

std::string emit_efb_quantization(const gx::ShaderConfig& config, bool dither4x4);

/// On unless set to a value that begins with "0" (the empty value counts as on).
bool read_env_switch(const char* name);
bool read_dither4x4_setting();
bool read_pixel_snap_setting();
bool read_tev_div2_setting();
bool read_enh_tevkey_setting();

// [SECTION] Enhanced-lighting library and module pieces

/// The enhanced-lighting WGSL functions (mask, extra lights, shadow scale, soft shadow, beam).
std::string enhanced_library();
/// `enh_ldv`, the four-word load of the enhanced tile mode.
std::string enhanced_tile_library();

/// The vertex stage's text, as build_wgsl_source puts it together: the VertexOutput members after the
/// position, then vs_main's body in two parts, the early one (vertex fetch, position, normal) and the late
/// one after it (enhanced varyings, colour channels, texture coordinates, pixel snap).
struct VertexPieces {
  std::string outputs;
  std::string early;
  std::string late;
};
VertexPieces build_vertex_stage(const gx::ShaderConfig& config, int32_t normal_target, const GxShaderOptions& opts);

/// The fragment stage's text, as build_wgsl_source puts it together: the output struct before fs_main, its
/// return type, and its body as the declarations (the values the stages read: TEV registers, rasterised
/// colours, texture samples, fog base), then the body proper (TEV stages to the screen-door fade), then the
/// return statements.
struct FragmentPieces {
  std::string declarations;
  std::string body;
  std::string output_struct;
  std::string return_type;
  std::string returns;
};
FragmentPieces build_fragment_stage(const gx::ShaderConfig& config, uint8_t variant, int32_t normal_target,
                                    const GxShaderOptions& opts);
/// Texture coordinates, indirect stage reads and the per-stage samples of the fragment declarations.
std::string build_texture_sampling(const gx::ShaderConfig& config, const GxShaderOptions& opts);

/// Whether the config's vertex carries a normal attribute.
bool has_normal(const gx::ShaderConfig& config);
/// Whether the tile flag applies (set, on a triangle primitive).
bool tile_mode(const gx::ShaderConfig& config);

} // namespace easel::gfx
