// The pipeline configuration of a draw, built from the GX state, and its canonical form.
#include "easel/gx/config_build.h"

#include "easel/gx/backend.h"
#include "easel/gx/config_validate.h"
#include "easel/gx/processor.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/shader_usage.h"
#include "easel/log.h"

#include <algorithm>

namespace easel::gx {

// Turns the current GX register state into the PipelineConfig of one draw. build_draw_config calls
// populate_pipeline_config, which starts from defaults, copies the state over them, adds
// generators read beyond the count, repairs meaningless values and asks the backend for the
// lighting variant, and then validates the result. normalize_pipeline_config is a separate step
// that folds configurations differing only in unused fields into one form. The input is the shared
// g_gxState; besides the configuration, populating also rewrites g_blend6Draw for the draw, and
// the log masks keep warnings from repeating.
uint8_t g_blend6Draw = 0;
// One bit per pair of generator count (its low two bits) and texture coordinate, so each
// combination is logged once per process.
std::atomic<uint32_t> g_texgenBeyondLogged{0};

namespace {

constexpr LogModule Log{"easel::gx"};

// Default field values, written field by field so padding stays zero.
void reset_texgen(TexGen& g) {
  g.type = GX_TG_MTX2x4;
  // The same source that repair() stores for a generator without usable input, which its warnings
  // describe as reading (0, 0).
  g.source = 21;
  g.matrix = GX_IDENTITY;
  g.postMatrix = GX_PTIDENTITY;
  g.normalize = 0;
  g.embossSource = 0;
}
void reset_channel(ColorChannelConfig& c) {
  c.matSrc = 0;
  c.ambSrc = 0;
  c.diffFn = 0;
  c.attnFn = GX_AF_NONE;
  c.lightingEnabled = 0;
}

// True when a colour input selects 8 or 9 or an alpha input selects 4. A stage can name a texture
// map without any input using it.
bool reads_texture(const TevStage& t) {
  return std::any_of(std::begin(t.colorIn), std::end(t.colorIn), [](uint32_t v) { return v == 8 || v == 9; }) ||
         std::any_of(std::begin(t.alphaIn), std::end(t.alphaIn), [](uint32_t v) { return v == 4; });
}

// [SECTION] Values the console's tables do not know
//
// The state holds whatever the guest wrote into the register fields, and some field values have no
// meaning (konstant selectors 8-11, fog function 1, indirect matrix 4, wrap 7, ...). They get a defined
// value here, with one warning per kind of value for the process, so that every configuration built
// from the state validates and compiles.

enum Repair : uint32_t {
  kRepairFog,
  kRepairKonst,
  kRepairIndirect,
  kRepairIndScale,
  kRepairDiffuse,
  kRepairTexMatrix,
  kRepairTexSource,
  kRepairEmboss,
  kRepairMatrixIndex,
  kRepairCount
};

std::atomic<uint32_t> g_repairs_logged{0};

template <typename... T>
void warn_once(Repair kind, fmt::format_string<T...> text, T&&... args) {
  const uint32_t bit = 1u << kind;
  // fetch_or returns the mask from before the call, so of several threads hitting the same kind
  // only the first sees the bit clear and logs. Relaxed order is enough because the bit guards no
  // other data.
  if ((g_repairs_logged.fetch_or(bit, std::memory_order_relaxed) & bit) == 0) {
    Log.report(EASEL_LOG_WARNING, text, std::forward<T>(args)...);
  }
}

// Rejects 1, 3, 8, 9 and 11. There is no upper limit here because populate_pipeline_config has
// already masked the field to four bits.
bool valid_fog(uint32_t f) { return f == 0 || f == 2 || (f >= 4 && f <= 7) || f == 10 || f >= 12; }
bool valid_ind_matrix(uint32_t m) { return m <= 3 || (m >= 5 && m <= 7) || (m >= 9 && m <= 11); }
// Bump mapping and the binormal and tangent sources need a normal attribute that is present and
// has nine components, three for each vector.
bool has_nbt(const ShaderConfig& c) {
  const VertexAttributeRecord& n = c.attrs[GX_VA_NRM];
  return n.attrType != 0 && n.compCount == 9 && n.compType < 5;
}

// Works on the configuration, not on the GX state, so the guest's register values stay as written
// and a later draw is repaired afresh. It must run after the attributes are filled in, since the
// generator checks look at them.
void repair(ShaderConfig& c) {
  if (!valid_fog(c.fogType)) {
    warn_once(kRepairFog, "unknown fog function {}: drawn without fog", uint32_t{c.fogType});
    c.fogType = 0;
  }
  for (uint32_t s = 0; s < c.numTevStages; s++) {
    TevStage& t = c.tevStages[s];
    if ((t.kcSel >= 8 && t.kcSel <= 11) || t.kcSel > 31 || (t.kaSel >= 8 && t.kaSel <= 15) || t.kaSel > 31) {
      warn_once(kRepairKonst, "unknown konst selector (colour {}, alpha {}) in TEV stage {}: reads 1.0", t.kcSel,
                t.kaSel, s);
      // Colour and alpha are tested again separately so that a valid selector survives next to a
      // bad one: colour 9 with alpha 20 becomes colour 0 with alpha 20.
      if ((t.kcSel >= 8 && t.kcSel <= 11) || t.kcSel > 31) t.kcSel = 0;
      if ((t.kaSel >= 8 && t.kaSel <= 15) || t.kaSel > 31) t.kaSel = 0;
    }
    if (!valid_ind_matrix(t.indMatrix) || t.indWrapS > 6 || t.indWrapT > 6) {
      warn_once(kRepairIndirect, "unknown indirect matrix {} or wrap {}/{} in TEV stage {}: taken as off",
                t.indMatrix, t.indWrapS, t.indWrapT, s);
      if (!valid_ind_matrix(t.indMatrix)) t.indMatrix = 0;
      if (t.indWrapS > 6) t.indWrapS = 0;
      if (t.indWrapT > 6) t.indWrapT = 0;
    }
    // A stage that reads a texture but has no coordinate has nothing to sample with, so its map is
    // dropped, without a warning.
    if (t.texMap != 0xFF && t.texCoord == 0xFF && reads_texture(t)) t.texMap = 0xFF;
  }
  for (uint32_t i = 0; i < 4; i++) {
    IndStage& ind = c.indStages[i];
    if (ind.scaleS > 8 || ind.scaleT > 8) {
      warn_once(kRepairIndScale, "unknown indirect scale {}/{} of indirect stage {}: taken as 1", ind.scaleS,
                ind.scaleT, i);
      if (ind.scaleS > 8) ind.scaleS = 0;
      if (ind.scaleT > 8) ind.scaleT = 0;
    }
  }
  for (ColorChannelConfig& ch : c.channels) {
    if (ch.diffFn > 2) {
      warn_once(kRepairDiffuse, "unknown diffuse function {}: taken as none", ch.diffFn);
      ch.diffFn = 0;
    }
  }
  const bool nbt = has_nbt(c);
  for (uint32_t k = 0; k < 8; k++) {
    TexGen& g = c.texGens[k];
    // Texture matrices are numbered in steps of three: 30, 33, up to 57. Matrix 31 leaves
    // remainder 1 and is replaced by the identity.
    const bool matrix_ok = g.matrix == GX_IDENTITY || (g.matrix >= 30 && g.matrix <= 57 && g.matrix % 3 == 0);
    // Post matrices also step by three but start at 64, hence remainder 1: 64, 67, up to 121.
    const bool post_ok = g.postMatrix == GX_PTIDENTITY || (g.postMatrix >= 64 && g.postMatrix <= 121 && g.postMatrix % 3 == 1);
    if (!matrix_ok || !post_ok) {
      warn_once(kRepairTexMatrix, "texture coordinate {}: unknown matrix {} or post matrix {}: identity taken", k,
                g.matrix, g.postMatrix);
      if (!matrix_ok) g.matrix = GX_IDENTITY;
      if (!post_ok) g.postMatrix = GX_PTIDENTITY;
    }
    if (g.type >= GX_TG_BUMP0 && g.type <= GX_TG_BUMP0 + 7) {
      if (g.embossSource >= 8 || !nbt) {
        warn_once(kRepairEmboss, "texture coordinate {}: bump mapping without normal, binormal and tangent: reads (0, 0)", k);
        // The whole generator is reset, not just its source, because the bump type itself cannot
        // work without these vectors.
        reset_texgen(g);
      }
    } else if (g.type <= GX_TG_MTX2x4) {
      // A texture coordinate source is missing when the vertex lacks that attribute; binormal and
      // tangent are missing without a nine-component normal.
      const bool missing = (g.source >= GX_TG_TEX0 && g.source <= GX_TG_TEX0 + 7 &&
                            c.attrs[GX_VA_TEX0 + g.source - GX_TG_TEX0].attrType == 0) ||
                           ((g.source == GX_TG_BINRM || g.source == GX_TG_TANGENT) && !nbt);
      if ((g.source >= GX_TG_TEXCOORD0 && g.source < GX_TG_COLOR0) || g.source > 21 || missing) {
        warn_once(kRepairTexSource, "texture coordinate {}: source {} is not in the vertex: reads (0, 0)", k, g.source);
        g.source = 21;
      }
    }
  }
}

// Generators the TEV stages read beyond numTexGens (the texgen-beyond option).
void generators_beyond(ShaderConfig& c, const GXState& s, uint32_t option) {
  if (option == 0 || s.numTexGens > 7) return;
  auto fill = [&](uint32_t tc) {
    // Coordinates below the count were already copied, and 0xFF, meaning no coordinate, is stopped
    // by the upper bound.
    if (tc < s.numTexGens || tc >= 8) return;
    // Option 2 reuses generator 0 for the extra coordinate if the state has one; otherwise the
    // coordinate's own stale registers are used.
    const TexGen& g = (option == 2 && s.numTexGens != 0) ? s.texGens[0] : s.texGens[tc];
    const bool present = g.source == GX_TG_POS ||
                         (g.source == GX_TG_NRM && c.attrs[GX_VA_NRM].attrType != 0) ||
                         (g.source >= GX_TG_TEX0 && g.source <= GX_TG_TEX0 + 7 &&
                          c.attrs[GX_VA_TEX0 + g.source - GX_TG_TEX0].attrType != 0);
    if (!present || g.type > GX_TG_MTX2x4) return;
    std::memcpy(&c.texGens[tc], &g, sizeof g);
    // With numTexGens 2 and coordinate 5 the bit is 2 * 8 + 5 = 21.
    const uint32_t bit = 1u << ((s.numTexGens & 3) * 8 + tc);
    if ((g_texgenBeyondLogged.fetch_or(bit, std::memory_order_relaxed) & bit) == 0) {
      Log.report(EASEL_LOG_INFO, "texcoord {} read beyond numTexGens {}: generated from its texgen (src {}, mtx {})", tc,
                 s.numTexGens, g.source, GXTexMtx{g.matrix});
    }
  };
  for (uint32_t k = 0; k < c.numTevStages; k++) {
    const TevStage& t = c.tevStages[k];
    if (t.texCoord != 0xFF && t.texMap != 0xFF && reads_texture(t)) fill(t.texCoord);
  }
  for (uint32_t i = 0; i < c.numIndStages; i++) fill(c.indStages[i].texCoord);
}

} // namespace

// The result becomes part of the shader configuration, so a logic operation can change the shader
// as well as the fixed-function state.
uint32_t logic_op_source(uint32_t op) {
  switch (op) {
  case 10:
  case 14:
  case 15: return 1;
  case 8:
  case 9:
  case 12:
  case 13: return 2;
  default: return 0;
  }
}

void depth_bias_for(DepthBias& out, uint32_t cull_mode) {
  // Slot 1 applies only when front faces are culled; every other mode, including no culling, takes
  // slot 0.
  out = g_gxState.depthBias[cull_mode == GX_CULL_FRONT ? 1 : 0];
}

void populate_pipeline_config(PipelineConfig& out, uint8_t primitive, uint32_t format) {
  const GXState& s = g_gxState;
  const uint32_t accuracy = easel_gx_get_accuracy();
  static const PipelineConfig kDefaults;
  // Copies the whole object, so whatever the code below leaves alone holds a default and not data
  // from the caller's previous draw.
  std::memcpy(static_cast<void*>(&out), &kDefaults, sizeof out);
  ShaderConfig& c = out.shader;

  // Fog.
  c.fogType = s.fogType & 0xF;
  c.fogRangeEnabled = s.fogRangeEnabled & 1;
  // Cleared for every draw, so the value set for an earlier draw cannot carry over.
  g_blend6Draw = 0;

  // Accuracy: integer TEV, EFB colour depth, deferred 6-bit blending.
  c.integerTev = (accuracy & 0x01) != 0;
  if (accuracy & 0x02) {
    const uint32_t pf = s.pixelFormat;
    c.efbFormat = pf == GX_PF_RGBA6_Z24 ? 1 : pf == GX_PF_RGB565_Z16 ? 2 : 0;
    const bool q = pf == GX_PF_RGBA6_Z24 || pf == GX_PF_RGB565_Z16;
    c.ditherQuantize = q && s.dither;
    c.blendQuantize = q && s.blendMode != GX_BM_NONE;
    const bool plain_copy = s.blendMode == GX_BM_BLEND && s.blendSrcFactor == 1 && s.blendDstFactor == 0;
    const bool logic_copy = s.blendMode == GX_BM_LOGIC && s.logicOp == 3;
    // Deferred blending needs accuracy bits 0x02 and 0x08, an RGBA6_Z24 buffer and a blend that is
    // more than a copy of the source. Blend factors 1 and 0, or logic operation 3, count as such a
    // copy.
    if (!plain_copy && (accuracy & 0x08) && pf == GX_PF_RGBA6_Z24 && c.blendQuantize && !logic_copy) {
      // 1 without dithering, 3 with it. The shader's own quantizing is then switched off for this
      // draw.
      g_blend6Draw = static_cast<uint8_t>(1 + 2 * (s.dither ? 1 : 0));
      c.efbFormat = 0;
      c.ditherQuantize = 0;
      c.blendQuantize = 0;
    }
  }

  // Vertex attributes and their offsets in the vertex.
  uint8_t o = 0;
  for (uint32_t i = 0; i <= GX_VA_TEX7; i++) {
    uint32_t t = s.vtxDesc[i];
    if (t == GX_NONE) continue;
    if (t > GX_INDEX16) Log.fatal("populate_pipeline_config: Invalid vertex type {}", GXAttrType{t});
    if (i <= GX_VA_TEX7MTXIDX && t != GX_DIRECT) {
      // Matrix indices have no arrays: the console sends them directly.
      warn_once(kRepairMatrixIndex, "{} sent as an index: read directly", GXAttr{i});
      t = GX_DIRECT;
    }
    const VtxAttrFmt& f = s.vtxFmts[format & 7][i];
    VertexAttributeRecord& a = c.attrs[i];
    a.attrType = static_cast<uint8_t>(t);
    a.compCount = static_cast<uint8_t>(comp_cnt_count(i, f.cnt));
    a.compType = static_cast<uint8_t>(f.type);
    a.offset = o;
    a.frac = f.frac;
    // NBT3 sends separate indices for normal, binormal and tangent, which triples the indexed size
    // below.
    a.nbt3 = i == GX_VA_NRM && f.cnt == GX_NRM_NBT3;
    a.arrayStride = 0;
    a.arrayHostOrder = 0;
    if (t == GX_DIRECT) {
      o = static_cast<uint8_t>(o + comp_type_size(i, f.type) * a.compCount);
    } else {
      a.arrayStride = s.arrays[i].stride;
      a.arrayHostOrder = s.arrays[i].hostOrder;
      // An 8-bit index takes 1 byte and a 16-bit one 2; a 16-bit NBT3 normal takes 2 * 3 = 6.
      o = static_cast<uint8_t>(o + (t == GX_INDEX8 ? 1 : 2) * (a.nbt3 ? 3 : 1));
    }
  }
  c.vertexSize = o;

  // Primitive kind and wireframe.
  c.primitiveKind = primitive == GX_LINES ? 1 : primitive == GX_LINESTRIP ? 2 : primitive == GX_POINTS ? 3 : 0;
  c.wireframe = c.primitiveKind == 0 && s.wireframe;

  // Swap tables, TEV stages, indirect stages. Before the first GEN_MODE write the state counts no
  // stage; the console always runs at least one.
  std::memcpy(c.tevSwapTable, s.tevSwapTable, sizeof c.tevSwapTable);
  // The lower bound also keeps the lookup of the last stage, at numTevStages - 1, from wrapping
  // below zero.
  c.numTevStages = std::clamp<uint32_t>(s.numTevStages, 1, 16);
  std::memcpy(c.tevStages, s.tevStages, sizeof(TevStage) * c.numTevStages);
  c.numIndStages = std::min<uint32_t>(s.numIndStages, 4);
  std::memcpy(c.indStages, s.indStages, sizeof(IndStage) * c.numIndStages);

  // Channels: lighting fields only matter for a lit channel.
  for (uint32_t i = 0; i < 4; i++) {
    const ColorChannelConfig& src = s.chanCtrl[i];
    ColorChannelConfig& dst = c.channels[i];
    dst.matSrc = src.matSrc;
    // An unlit channel keeps the default lighting fields, so leftover register values do not
    // produce a different configuration.
    if (src.lightingEnabled) {
      dst.ambSrc = src.ambSrc;
      dst.diffFn = src.diffFn;
      dst.attnFn = src.attnFn;
      dst.lightingEnabled = 1;
    }
  }

  // Generators, also those read beyond numTexGens.
  std::memcpy(c.texGens, s.texGens, sizeof(TexGen) * std::min<uint32_t>(s.numTexGens, 8));
  generators_beyond(c, s, easel_gx_get_texgen_beyond());

  // Alpha test, Z texture, logic-op source.
  if (s.alphaCompare.comp0 != GX_ALWAYS || s.alphaCompare.comp1 != GX_ALWAYS) c.alphaCompare = s.alphaCompare;
  const TevStage& last = c.tevStages[c.numTevStages - 1];
  // The Z texture is sampled by the last TEV stage, so the operation is kept only if that stage
  // has both a map and a coordinate.
  if ((s.zTexOp == 1 || s.zTexOp == 2) && last.texMap != 0xFF && last.texCoord != 0xFF) {
    c.zTexOp = s.zTexOp;
    c.zTexFormat = std::min<uint32_t>(s.zTexFormat, 2);
  }
  c.logicOpSource = s.blendMode == GX_BM_LOGIC ? logic_op_source(s.logicOp) : 0;

  // Culling and depth bias as they apply to this draw.
  uint32_t cull = c.primitiveKind != 0 ? GX_CULL_NONE : s.noCull ? GX_CULL_NONE : s.cullMode;
  if (c.wireframe) cull = GX_CULL_NONE;
  DepthBias bias{};
  float bias_clamp = 0.0f;
  if (!c.wireframe) {
    depth_bias_for(bias, cull);
    bias_clamp = s.depthBiasClamp;
  }

  // Only RGBA6_Z24 has a destination alpha.
  uint32_t src_factor = s.blendSrcFactor, dst_factor = s.blendDstFactor;
  if (s.pixelFormat == GX_PF_RGBA6_Z24) {
    out.alphaUpdate = s.alphaUpdate;
    out.dstAlpha = s.alphaUpdate ? s.dstAlpha : -1;
  } else {
    // Without a stored destination alpha it counts as 1, so factor 6 (destination alpha) becomes
    // one and factor 7 (its inverse) becomes zero.
    auto fold = [](uint32_t f) { return f == 6 ? 1u : f == 7 ? 0u : f; };
    src_factor = fold(src_factor);
    dst_factor = fold(dst_factor);
    out.alphaUpdate = 0;
    // -1 means that no constant destination alpha is written.
    out.dstAlpha = -1;
  }

  // The fixed-function tail.
  out.depthFunc = s.depthFunc;
  out.cullMode = cull;
  out.blendMode = s.blendMode;
  out.blendSrcFactor = src_factor;
  out.blendDstFactor = dst_factor;
  out.logicOp = s.logicOp;
  out.depthBias = bias.constant;
  out.depthBiasSlopeScale = bias.slopeScale;
  out.depthBiasClamp = bias_clamp;
  out.depthCompare = s.depthCompare;
  out.depthUpdate = s.depthUpdate;
  out.colorUpdate = s.colorUpdate;

  repair(c);
  clear_config_padding(c);

  // The enhanced-lighting variant of the finished shader part.
  const bool additive = s.blendMode == GX_BM_BLEND && dst_factor == 1;
  // Comes last because the backend is given the finished, repaired shader part. The mask holds the
  // result to the two bits of the variant.
  c.enhancedVariant = backend().enhanced_shader_variant(c, s.drawClass, s.blendMode != GX_BM_NONE, additive) & 3;
}

// Returns false after reporting the refused draw; `out` has been filled in even then. The
// validator returns null for a valid configuration, otherwise the name of the offending field.
bool build_draw_config(PipelineConfig& out, uint8_t primitive, uint32_t format) {
  populate_pipeline_config(out, primitive, format);
  const char* why = gfx::pipeline_cache::validate_gx_config(reinterpret_cast<const uint8_t*>(&out));
  if (why == nullptr) return true;
  report_refused_command(
      fmt::format("draw 0x{:02X} refused: its pipeline configuration has an invalid {}", primitive | format, why));
  return false;
}

void normalize_pipeline_config(PipelineConfig& config) {
  // Draws that differ only in a nonzero alpha share one form: 128 becomes 255, while 0 and -1 stay
  // distinct.
  if (config.dstAlpha != -1 && config.dstAlpha != 0) config.dstAlpha = 255;
  ShaderConfig& c = config.shader;
  if (c.enhancedDepthPass || c.enhancedAuxPass) c.enhancedVariant = 0;
  // The loops below index fixed arrays by these counts, so a configuration with counts out of
  // range is left without the remaining steps.
  if (c.numTevStages > 16 || c.numIndStages > 4) return;

  ShaderUsage usage{};
  build_shader_info(usage, c);
  uint32_t used = usage.usedTexCoords;
  for (uint32_t s = 0; s < c.numTevStages; s++) {
    // Coordinates named by a stage count as used even if the usage analysis did not list them, so
    // a generator is reset only when nothing refers to it.
    if (c.tevStages[s].texCoord < 8) used |= 1u << c.tevStages[s].texCoord;
  }
  for (uint32_t i = 0; i < c.numIndStages; i++) {
    if (c.indStages[i].texCoord < 8) used |= 1u << c.indStages[i].texCoord;
  }
  for (uint32_t k = 0; k < 8; k++) {
    if ((used & (1u << k)) == 0) reset_texgen(c.texGens[k]);
  }
  for (uint32_t ch = 0; ch < 2; ch++) {
    if ((usage.usedChannels & (1u << ch)) == 0) {
      reset_channel(c.channels[ch]);
      // Channels k and k + 2 share one usage bit, so both are reset together.
      reset_channel(c.channels[ch + 2]);
    }
  }
}

} // namespace easel::gx
