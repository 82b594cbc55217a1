// The shader usage analysis of a configuration, the vertex-format helpers and the GX enumeration names.
#include "easel/gx/shader_usage.h"

#include "easel/gx/uniform_window.h"
#include "easel/log.h"

#include <bit>

namespace easel::gx {

namespace {

// Works out from a ShaderConfig what its shader reads, as bit sets, and from those sets the size
// of its uniform block. build_shader_info scans the TEV stages first, then the indirect stages and
// the Z texture, and then follows the coordinate generators, which can add further coordinates and
// channels. Lighting, post-transform matrices and the size depend on the finished sets, so they
// come last. Results go only into the caller's ShaderUsage. The enum_name overloads turn GX values
// into log text, with a numeric form for values they don't know.
constexpr LogModule Log{"easel::gx"};

// Sets bit `v` of `set` when it exists; configurations that the validator refuses may carry larger values.
void put(uint32_t& set, uint32_t v) {
  // Shifting a 32-bit value by 32 or more is undefined, so a value such as 0xFF (none) is dropped
  // here.
  if (v < 32) set |= 1u << v;
}
bool has(uint32_t set, uint32_t v) { return v < 32 && ((set >> v) & 1) != 0; }

void use_register(ShaderUsage& u, uint32_t reg) {
  // Depends on stages being scanned in order: a register written by stage 0 and read by stage 1
  // needs no value on entry.
  if (!has(u.writtenTevRegs, reg)) put(u.loadedTevRegs, reg);
}

void use_texture(ShaderUsage& u, const TevStage& st) {
  if (st.texMap == 0xFF) return;
  put(u.usedTexCoords, st.texCoord);
  put(u.sampledTextures, st.texMap);
}

void use_raster(ShaderUsage& u, const TevStage& st) {
  const uint32_t ch = st.channel;
  // These ids need no rasterised colour and must be filtered out first, because
  // color_channel_index is fatal for them.
  if (ch == GX_COLOR_ZERO || ch == GX_ALPHA_BUMP || ch == GX_ALPHA_BUMPN || ch == GX_COLOR_NULL) return;
  put(u.usedChannels, color_channel_index(ch));
}

void scan_texgens(ShaderUsage& u, const ShaderConfig& c) {
  for (uint32_t k = 0; k < 8; k++) {
    if (!has(u.usedTexCoords, k)) continue;
    const TexGen& g = c.texGens[k];
    if (g.type >= GX_TG_BUMP0 && g.type <= GX_TG_BUMP0 + 7) {
      // A source above k is reached later in this same pass; one below k waits for the caller's
      // next pass.
      put(u.usedTexCoords, g.embossSource);
      // Emboss needs the light data, even when no colour channel has lighting enabled.
      u.flags |= kUsageLighting;
    } else if (g.type == GX_TG_SRTG) {
      // The coordinate comes from a rasterised colour, so that channel counts as used even if no
      // TEV stage reads it.
      put(u.usedChannels, g.source == GX_TG_COLOR1 ? 1 : 0);
    }
  }
}

} // namespace

ShaderUsage& build_shader_info(ShaderUsage& u, const ShaderConfig& c) {
  // Clear; keep the caller's bit; primitive kind and wireframe.
  const uint8_t caller = u.flags & kUsageCallerBit;
  u = ShaderUsage{};
  // Kinds up to 3 fit bits 3-4 (3 becomes 24); a kind of 4 would spill into the wireframe bit, 32.
  u.flags = static_cast<uint8_t>(caller | (c.primitiveKind << kUsageLineKindShift) | (c.wireframe ? kUsageWireframe : 0));

  // Attributes sent as indices, and matrix indices sent directly.
  for (uint32_t i = 0; i < GX_VA_MAX_ATTR; i++) {
    const uint32_t t = c.attrs[i].attrType;
    if (t == GX_INDEX8 || t == GX_INDEX16 || (t == GX_DIRECT && i <= GX_VA_TEX7MTXIDX)) put(u.indexedAttributes, i);
  }

  // TEV stages in order.
  const uint32_t stages = c.numTevStages < 16 ? c.numTevStages : 16;
  // The count is capped at 16, so a larger one in the configuration cannot index past stage 15.
  for (uint32_t s = 0; s < stages; s++) {
    const TevStage& st = c.tevStages[s];
    for (uint32_t in : st.colorIn) {
      // Codes 0-7 hold two per register, so 4 and 5 both mean register 2. For code 14, selections
      // 12-31 repeat the four konstant colours: kcSel 21 gives (21 - 12) % 4 = 1. Lower selections
      // read none.
      if (in <= 7) use_register(u, in / 2);
      else if (in == 8 || in == 9) use_texture(u, st);
      else if (in == 10 || in == 11) use_raster(u, st);
      else if (in == 14 && st.kcSel >= 12 && st.kcSel <= 31) put(u.usedKColors, (st.kcSel - 12) % 4);
    }
    put(u.writtenTevRegs, st.colorOp.outReg);
    for (uint32_t in : st.alphaIn) {
      // Alpha codes 0-3 name the register directly, unlike the colour codes. Konstant selections
      // start at 16 here: kaSel 22 gives colour 2.
      if (in <= 3) use_register(u, in);
      else if (in == 4) use_texture(u, st);
      else if (in == 5) use_raster(u, st);
      else if (in == 6 && st.kaSel >= 16 && st.kaSel <= 31) put(u.usedKColors, (st.kaSel - 16) % 4);
    }
    // A register that only the alpha operation has written keeps its colour part from entry, so it
    // is loaded as well as written.
    const uint32_t r = st.alphaOp.outReg;
    if (!has(u.writtenTevRegs, r)) {
      put(u.loadedTevRegs, r);
      put(u.writtenTevRegs, r);
    }
  }

  // Indirect references.
  for (uint32_t s = 0; s < stages; s++) {
    const TevStage& st = c.tevStages[s];
    const uint32_t n = st.indStage;
    if (n >= c.numIndStages) continue;
    const uint32_t m = st.indMatrix;
    const bool bump = st.channel == GX_ALPHA_BUMP || st.channel == GX_ALPHA_BUMPN;
    if (m == 0 && st.indWrapS == 0 && st.indWrapT == 0 && st.indAddPrev != 1) {
      // Without matrix, wrap or add-previous, only a bump alpha channel still needs the indirect
      // texture.
      if (!bump) continue;
    } else {
      // The stage's own coordinate is modified here, so it counts even when no TEV input reads the
      // texture.
      if (st.texCoord != 0xFF) put(u.usedTexCoords, st.texCoord);
      if (st.texMap != 0xFF && (m != 0 || st.indAddPrev == 1)) put(u.sampledTextures, st.texMap);
      if (m == 0 && !bump) continue;
    }
    // There are four indirect stages; this protects the index below if numIndStages is larger.
    if (n >= 4) continue;
    put(u.usedIndStages, n);
    put(u.sampledTextures, c.indStages[n].texMap);
    put(u.indTextures, c.indStages[n].texMap);
    put(u.usedTexCoords, c.indStages[n].texCoord);
    // Codes 1-3, 5-7 and 9-11 are three forms of the same matrices 0-2: 2, 6 and 10 all set bit 1.
    if (m >= 1 && m <= 3) put(u.usedIndMatrices, m - 1);
    else if (m >= 5 && m <= 7) put(u.usedIndMatrices, m - 5);
    else if (m >= 9 && m <= 11) put(u.usedIndMatrices, m - 9);
  }

  // Z texture reads the last stage's texture.
  if (c.zTexOp != 0 && stages != 0) {
    u.flags |= kUsageZTexture;
    // The stage count was checked against zero above, since stages - 1 would wrap.
    const TevStage& last = c.tevStages[stages - 1];
    if (last.texCoord != 0xFF) put(u.usedTexCoords, last.texCoord);
    if (last.texMap != 0xFF) put(u.sampledTextures, last.texMap);
  }

  // Generators of the used coordinates, until no emboss source adds a coordinate: a source whose
  // index is below its bump generator's (and the sources of bump sources) is counted as well.
  for (uint32_t before = ~0u; before != u.usedTexCoords;) {
    // Bits are only added, so this ends. If 5 takes its source from 3 and 3 from 1, the first pass
    // adds 3, the second adds 1 and the third finds nothing new.
    before = u.usedTexCoords;
    scan_texgens(u, c);
  }

  // Lighting of the used channels.
  if ((has(u.usedChannels, 0) && (c.channels[0].lightingEnabled || c.channels[2].lightingEnabled)) ||
      (has(u.usedChannels, 1) && (c.channels[1].lightingEnabled || c.channels[3].lightingEnabled))) {
    u.flags |= kUsageLighting;
  }

  // Post-transform matrices.
  for (uint32_t k = 0; k < 8; k++) {
    if (!has(u.usedTexCoords, k)) continue;
    const uint32_t p = c.texGens[k].postMatrix;
    // Matrix ids are three apart, so GX_PTTEXMTX0 + 3 is matrix 1. The identity id lies above them
    // and needs its own test.
    if (p != GX_PTIDENTITY && p >= GX_PTTEXMTX0) put(u.usedPostMatrices, (p - GX_PTTEXMTX0) / 3);
  }

  // Fog and enhanced lighting.
  if (c.fogType != 0) u.flags |= kUsageFog;
  if (c.enhancedVariant != 0) u.flags |= kUsageEnhanced;

  // Size, in the order of the Uniform members.
  uint32_t size = 32;
  if (c.primitiveKind != 0) size += 16;
  if (c.wireframe) size += 16;
  size += 64 + 960 + 480;
  // The mask drops bits that an out-of-range output register may have set. Each loaded register
  // takes 16 bytes.
  size += 16 * std::popcount(u.loadedTevRegs & 0xF);
  if (u.flags & kUsageLighting) size += 656;
  for (uint32_t ch = 0; ch < 2; ch++) {
    if (!has(u.usedChannels, ch)) continue;
    // Entries ch and ch + 2 are the colour and alpha halves of one channel. Colours taken from the
    // vertex need no member, and the ambient colour counts only when lit, so a channel adds at
    // most 64 bytes.
    for (const ColorChannelConfig& cc : {c.channels[ch], c.channels[ch + 2]}) {
      if (cc.lightingEnabled == 1 && cc.ambSrc == 0) size += 16;
      if (cc.matSrc == 0) size += 16;
    }
  }
  size += 16 * std::popcount(u.usedKColors & 0xF);
  // One used matrix brings in the whole array of 20, at 48 bytes each.
  if (u.usedPostMatrices != 0) size += 960;
  if (u.flags & kUsageFog) size += 80;
  size += 128;
  if (u.usedIndMatrices != 0) size += 96;
  size += 16 * std::popcount(u.sampledTextures & 0xFF);
  if (u.flags & kUsageZTexture) size += 16;
  if (u.flags & kUsageEnhanced) size += 80;

  // Rounded; every configuration fits the window (a configuration that used every member needs
  // 3968 bytes), so this only guards the arithmetic above.
  const uint32_t alignment = uniform_alignment();
  // Works only for a power-of-two alignment: with 256, a size of 1680 becomes 1792.
  u.uniformSize = (size + alignment - 1) & ~(alignment - 1);
  if (u.uniformSize > kUniformWindow) Log.fatal("Uniform size exceeds maximum: {} > {}", u.uniformSize, kUniformWindow);
  return u;
}

uint32_t color_channel_index(uint32_t channel) {
  switch (channel) {
  case GX_COLOR0:
  case GX_ALPHA0:
  case GX_COLOR0A0: return 0;
  case GX_COLOR1:
  case GX_ALPHA1:
  case GX_COLOR1A1: return 1;
  // No return follows, so this relies on Log.fatal not returning.
  default: Log.fatal("unimplemented color channel {}", GXChannelID{channel});
  }
}

// One number means different things for colours and for other attributes, so the text gives both
// names: 1 prints as GX_S8|GX_RGB8.
std::string enum_name(GXCompType v) {
  static constexpr const char* kNames[6] = {"GX_U8|GX_RGB565", "GX_S8|GX_RGB8",    "GX_U16|GX_RGBX8",
                                            "GX_S16|GX_RGBA4", "GX_F32|GX_RGBA6", "GX_RGBA8"};
  const auto n = static_cast<uint32_t>(v);
  return n < 6 ? kNames[n] : fmt::format("GXCompType({})", n);
}

std::string enum_name(GXCompCnt v) {
  static constexpr const char* kNames[3] = {"GX_POS_XY|GX_NRM_XYZ|GX_CLR_RGB|GX_TEX_S",
                                            "GX_POS_XYZ|GX_NRM_NBT|GX_CLR_RGBA|GX_TEX_ST", "GX_NRM_NBT3"};
  const auto n = static_cast<uint32_t>(v);
  return n < 3 ? kNames[n] : fmt::format("GXCompCnt({})", n);
}

std::string enum_name(GXAttr v) {
  const auto n = static_cast<uint32_t>(v);
  // Must come before the next test, where n - 1 would wrap for zero.
  if (n == GX_VA_PNMTXIDX) return "GX_VA_PNMTXIDX";
  if (n <= GX_VA_TEX7MTXIDX) return fmt::format("GX_VA_TEX{}MTXIDX", n - 1);
  if (n >= GX_VA_TEX0 && n <= GX_VA_TEX7) return fmt::format("GX_VA_TEX{}", n - GX_VA_TEX0);
  switch (n) {
  case GX_VA_POS: return "GX_VA_POS";
  case GX_VA_NRM: return "GX_VA_NRM";
  case GX_VA_CLR0: return "GX_VA_CLR0";
  case GX_VA_CLR1: return "GX_VA_CLR1";
  case GX_POS_MTX_ARRAY: return "GX_POS_MTX_ARRAY";
  case GX_NRM_MTX_ARRAY: return "GX_NRM_MTX_ARRAY";
  case GX_TEX_MTX_ARRAY: return "GX_TEX_MTX_ARRAY";
  case GX_LIGHT_ARRAY: return "GX_LIGHT_ARRAY";
  case GX_VA_NBT: return "GX_VA_NBT";
  case GX_VA_NULL: return "GX_VA_NULL";
  default: return fmt::format("GXAttr({})", n);
  }
}

std::string enum_name(GXChannelID v) {
  static constexpr const char* kNames[9] = {"GX_COLOR0",   "GX_COLOR1",     "GX_ALPHA0",
                                            "GX_ALPHA1",   "GX_COLOR0A0",   "GX_COLOR1A1",
                                            "GX_COLOR_ZERO", "GX_ALPHA_BUMP", "GX_ALPHA_BUMPN"};
  const auto n = static_cast<uint32_t>(v);
  if (n < 9) return kNames[n];
  // The null id lies outside the table, so it is matched separately.
  if (n == GX_COLOR_NULL) return "GX_COLOR_NULL";
  return fmt::format("GXChannelID({})", n);
}

std::string enum_name(GXAttrType v) {
  static constexpr const char* kNames[4] = {"GX_NONE", "GX_DIRECT", "GX_INDEX8", "GX_INDEX16"};
  const auto n = static_cast<uint32_t>(v);
  return n < 4 ? kNames[n] : fmt::format("GXAttrType({})", n);
}

std::string enum_name(GXTexMtx v) {
  const auto n = static_cast<uint32_t>(v);
  // Ids step by three: 36 is GX_TEXMTX2, while 31 falls through to the numeric form.
  if (n >= 30 && n <= 57 && n % 3 == 0) return fmt::format("GX_TEXMTX{}", (n - 30) / 3);
  if (n == GX_IDENTITY) return "GX_IDENTITY";
  return fmt::format("GXTexMtx({})", n);
}

} // namespace easel::gx
