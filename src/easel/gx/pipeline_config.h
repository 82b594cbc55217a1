// The stored byte layout of a GX pipeline configuration: the record every draw's pipeline and shader are
// identified by, hashed, cached in the pipeline database and read by the WGSL generator.
#pragma once

#include "easel/gx/gx_enums.h"
#include "easel/gx/state.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace easel::gx {

/// Configuration version of the stored blobs.
inline constexpr uint32_t kPipelineConfigVersion = 15;

/// One vertex attribute of the draw's vertex format (8 bytes).
struct VertexAttributeRecord {
  uint8_t attrType;       ///< 0 none, 1 direct, 2 8-bit index, 3 16-bit index
  uint8_t compCount;      ///< number of components (comp_cnt_count)
  uint8_t compType;       ///< component type 0-5 (colours: the colour format)
  uint8_t offset;         ///< byte offset of the data (direct) or of the index (indexed) in the vertex
  uint8_t arrayStride;    ///< indexed: stride of the attribute's array
  uint8_t frac;           ///< fraction bits
  uint8_t arrayHostOrder; ///< indexed: 1 when the array is in host (little-endian) byte order
  uint8_t nbt3;           ///< normal only: normal, binormal and tangent each have an index
};

/// The shader part: everything the WGSL generator reads (2720 bytes, hashed whole for the shader key).
struct ShaderConfig {
  // Mode byte 0.
  uint8_t fogType : 4;           ///< GX fog function, +8 orthographic; 0 none
  uint8_t logicOpSource : 2;     ///< 0 none, 1 constant white source, 2 inverted source
  uint8_t enhancedDepthPass : 1; ///< depth-only configuration of the enhanced renderer
  uint8_t modeReserved0 : 1;
  uint8_t vertexSize; ///< bytes per vertex, modulo 256
  // Mode byte 2.
  uint8_t primitiveKind : 2; ///< 0 filled, 1 lines, 2 line strip, 3 points
  uint8_t fogRangeEnabled : 1;
  uint8_t integerTev : 1;
  uint8_t ditherQuantize : 1;
  uint8_t blendQuantize : 1; ///< quantise a blended draw (the alpha is kept)
  uint8_t wireframe : 1;
  uint8_t enhancedAuxPass : 1; ///< enhanced tile pass: instanced per screen tile
  // Mode byte 3.
  uint8_t zTexOp : 2;     ///< 0 off, 1 add, 2 replace
  uint8_t zTexFormat : 2; ///< 0 one byte, 1 two bytes, 2 three bytes
  uint8_t efbFormat : 2;  ///< 0 none, 1 RGBA6, 2 RGB565
  uint8_t enhancedVariant : 2;

  VertexAttributeRecord attrs[GX_VA_MAX_ATTR];
  TevSwap tevSwapTable[4];
  TevStage tevStages[16];
  uint32_t numTevStages;
  ColorChannelConfig channels[4]; ///< COLOR0, COLOR1, ALPHA0, ALPHA1
  TexGen texGens[8];
  AlphaCompare alphaCompare;
  IndStage indStages[4];
  uint32_t numIndStages;

  /// The defaults: every byte zero, then the field defaults (no stage, identity swaps, default stages,
  /// unlit channels, identity generators, alpha test off).
  ShaderConfig();
};

/// The whole pipeline: header, shader part and the fixed-function state (2772 bytes).
struct PipelineConfig {
  uint32_t version; ///< kPipelineConfigVersion
  uint32_t header;  ///< always 1
  ShaderConfig shader;
  uint32_t depthFunc;
  uint32_t cullMode; ///< as it applies to this draw
  uint32_t blendMode;
  uint32_t blendSrcFactor;
  uint32_t blendDstFactor;
  uint32_t logicOp;
  int32_t dstAlpha; ///< -1: no constant destination alpha, else 0 or 255
  float depthBias;
  float depthBiasSlopeScale;
  float depthBiasClamp;
  uint8_t depthCompare;
  uint8_t depthUpdate;
  uint8_t alphaUpdate;
  uint8_t colorUpdate;

  PipelineConfig();
};

static_assert(sizeof(VertexAttributeRecord) == 8);
static_assert(sizeof(TevStage) == 132);
static_assert(sizeof(ColorChannelConfig) == 20);
static_assert(sizeof(TexGen) == 20);
static_assert(sizeof(AlphaCompare) == 20);
static_assert(sizeof(IndStage) == 16);
static_assert(sizeof(ShaderConfig) == 2720);
static_assert(sizeof(PipelineConfig) == 2772);
static_assert(std::is_trivially_copyable_v<PipelineConfig>);
static_assert(offsetof(ShaderConfig, vertexSize) == 1);
static_assert(offsetof(ShaderConfig, attrs) == 4);
static_assert(offsetof(ShaderConfig, tevSwapTable) == 212);
static_assert(offsetof(ShaderConfig, tevStages) == 276);
static_assert(offsetof(ShaderConfig, numTevStages) == 2388);
static_assert(offsetof(ShaderConfig, channels) == 2392);
static_assert(offsetof(ShaderConfig, texGens) == 2472);
static_assert(offsetof(ShaderConfig, alphaCompare) == 2632);
static_assert(offsetof(ShaderConfig, indStages) == 2652);
static_assert(offsetof(ShaderConfig, numIndStages) == 2716);
static_assert(offsetof(PipelineConfig, shader) == 8);
static_assert(offsetof(PipelineConfig, depthFunc) == 2728);
static_assert(offsetof(PipelineConfig, dstAlpha) == 2752);
static_assert(offsetof(PipelineConfig, depthBias) == 2756);
static_assert(offsetof(PipelineConfig, depthCompare) == 2768);
static_assert(offsetof(PipelineConfig, colorUpdate) == 2771);
static_assert(offsetof(TevStage, colorOp) == 32);
static_assert(offsetof(TevStage, alphaOp) == 52);
static_assert(offsetof(TevStage, kcSel) == 72);
static_assert(offsetof(TevStage, indStage) == 100);
static_assert(offsetof(TevStage, indUtcLod) == 128);

/// Zeroes the padding bytes inside the records of the shader part (TEV operations, stages, channels,
/// generators), which the stored format defines as zero whatever a copied record held there.
void clear_config_padding(ShaderConfig& shader);

inline bool operator==(const PipelineConfig& a, const PipelineConfig& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
inline bool operator==(const ShaderConfig& a, const ShaderConfig& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace easel::gx
