// What a GX shader uses of its configuration (textures, registers, channels, matrices), which decides
// the members of its uniform block, plus the vertex-format helpers and GX enumeration names for logs.
#pragma once

#include "easel/gx/pipeline_config.h"
#include "easel/gx/stream.h" // comp_type_size, comp_cnt_count

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace easel::gx {

// Flag bits of ShaderUsage::flags.
inline constexpr uint8_t kUsageFog = 1;
inline constexpr uint8_t kUsageLighting = 2;
inline constexpr uint8_t kUsageZTexture = 4;
inline constexpr uint8_t kUsageLineKindShift = 3; ///< bits 3-4: 1 lines, 2 line strip, 3 points
inline constexpr uint8_t kUsageWireframe = 32;
inline constexpr uint8_t kUsageEnhanced = 64;
inline constexpr uint8_t kUsageCallerBit = 128; ///< belongs to the caller and is kept

/// The result of build_shader_info: bit sets over the configuration, the uniform size and flags.
struct ShaderUsage {
  uint32_t usedTexCoords;    ///< read by a TEV stage, an indirect stage or an emboss generator
  uint32_t sampledTextures;  ///< texture maps sampled; one tex{}_size_bias member each
  uint32_t usedKColors;      ///< konstant colours 0-3 read
  uint32_t usedChannels;     ///< bit 0 rasterised colour 0, bit 1 colour 1
  uint32_t loadedTevRegs;    ///< PREV, REG0-2 whose value on entry is read
  uint32_t writtenTevRegs;   ///< PREV, REG0-2 written by some stage
  uint32_t usedPostMatrices; ///< post-transform matrices 0-19
  uint32_t indexedAttributes; ///< attributes sent as indices, or matrix indices sent directly
  uint32_t usedIndStages;    ///< indirect stages referenced by TEV stages
  uint32_t indTextures;      ///< texture maps sampled by those indirect stages
  uint32_t usedIndMatrices;  ///< indirect matrices 0-2
  uint32_t uniformSize;      ///< bytes of the Uniform block, rounded with align_uniform
  uint8_t flags;             ///< kUsage* bits
};

/// Fills `usage` from `config` (a pure function of the configuration) and returns it.
ShaderUsage& build_shader_info(ShaderUsage& usage, const ShaderConfig& config);

/// The rasterised colour (0 or 1) a GX channel id 0-5 feeds; fatal for any other id.
uint32_t color_channel_index(uint32_t channel);

/// Byte size of the Uniform block members that exist for every shader: viewport (32), proj (64),
/// postex_mtx (960), nrm_mtx (480) and texcoord_scale (128).
inline constexpr uint32_t kUniformAlwaysBytes = 32 + 64 + 960 + 480 + 128;

// Typed GX values whose log text is the SDK name (width and fill options apply to the name).
enum class GXCompType : uint32_t {};
enum class GXCompCnt : uint32_t {};
enum class GXAttr : uint32_t {};
enum class GXChannelID : uint32_t {};
enum class GXAttrType : uint32_t {};
enum class GXTexMtx : uint32_t {};

std::string enum_name(GXCompType v);
std::string enum_name(GXCompCnt v);
std::string enum_name(GXAttr v);
std::string enum_name(GXChannelID v);
std::string enum_name(GXAttrType v);
std::string enum_name(GXTexMtx v);

} // namespace easel::gx

namespace easel::gx::detail {
/// Formats a typed GX value as its name.
template <typename E>
struct EnumNameFormatter : fmt::formatter<fmt::string_view> {
  template <typename Ctx>
  auto format(E v, Ctx& ctx) const {
    const std::string name = easel::gx::enum_name(v);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(name), ctx);
  }
};
} // namespace easel::gx::detail

template <>
struct fmt::formatter<easel::gx::GXCompType> : easel::gx::detail::EnumNameFormatter<easel::gx::GXCompType> {};
template <>
struct fmt::formatter<easel::gx::GXCompCnt> : easel::gx::detail::EnumNameFormatter<easel::gx::GXCompCnt> {};
template <>
struct fmt::formatter<easel::gx::GXAttr> : easel::gx::detail::EnumNameFormatter<easel::gx::GXAttr> {};
template <>
struct fmt::formatter<easel::gx::GXChannelID> : easel::gx::detail::EnumNameFormatter<easel::gx::GXChannelID> {};
template <>
struct fmt::formatter<easel::gx::GXAttrType> : easel::gx::detail::EnumNameFormatter<easel::gx::GXAttrType> {};
template <>
struct fmt::formatter<easel::gx::GXTexMtx> : easel::gx::detail::EnumNameFormatter<easel::gx::GXTexMtx> {};
