// Test support: random GX states and random valid pipeline configurations.
#include "config_corpus.h"

#include "easel/gx/config_build.h"
#include "easel/gx/config_validate.h"
#include "easel/gx/gx_enums.h"

#include <cstring>

using namespace easel::gx;

namespace gxcorpus {

namespace {

// Draws one value from lo to hi, both ends included, so lo must not exceed hi. A draw advances the
// shared generator, so adding, removing or moving a call changes what the later draws of the same
// seed give.
uint32_t pick(std::mt19937& rng, uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); }
// Compares a draw from 0 to 99 with the percentage: chance(rng, 30) holds for 0 to 29, 0 can't
// succeed and 100 can't fail.
bool chance(std::mt19937& rng, uint32_t percent) { return pick(rng, 0, 99) < percent; }
// Picks by index with equal weight per entry, so a value listed twice in a table comes up twice as
// often. The tables below use this to favour common settings.
template <size_t N>
uint32_t one_of(std::mt19937& rng, const uint32_t (&values)[N]) {
  return values[pick(rng, 0, N - 1)];
}

// Colour inputs 8 and 9 and alpha input 4 count as texture reads. random_valid_config uses this to
// decide whether a stage with a texture map also needs a coordinate.
bool reads_texture(const TevStage& t) {
  for (uint32_t v : t.colorIn) {
    if (v == 8 || v == 9) return true;
  }
  for (uint32_t v : t.alphaIn) {
    if (v == 4) return true;
  }
  return false;
}

} // namespace

void reset_gx_state() {
  auto fresh = make_state();
  // The defaults are copied into the existing global object instead of replacing it, so references
  // to g_gxState stay usable.
  copy_state(g_gxState, *fresh);
  for (auto& slot : g_stateSlots) slot.reset();
}

// Starts from a reset, so a field not drawn below holds its default and nothing leaks in from the
// previous case. The ranges are wider than those of random_valid_config, and the result isn't run
// through the validator.
uint8_t random_gx_state(std::mt19937& rng, bool allow_no_position) {
  reset_gx_state();
  GXState& s = g_gxState;
  for (uint32_t a = 0; a <= GX_VA_TEX7; a++) {
    // 0 means absent. A matrix index becomes 1 only if both draws succeed, about 15% of the time;
    // another attribute is present 40% of the time with a type from 1 to 3.
    s.vtxDesc[a] = a <= GX_VA_TEX7MTXIDX ? pick(rng, 0, 1) * chance(rng, 30) : chance(rng, 40) ? pick(rng, 1, 3) : 0;
  }
  if (!allow_no_position && s.vtxDesc[GX_VA_POS] == 0) s.vtxDesc[GX_VA_POS] = pick(rng, 1, 3);
  for (auto& format : s.vtxFmts) {
    for (uint32_t a = 0; a <= GX_VA_TEX7; a++) {
      VtxAttrFmt& f = format[a];
      const bool colour = a == GX_VA_CLR0 || a == GX_VA_CLR1;
      f.cnt = a == GX_VA_NRM ? pick(rng, 0, 2) : pick(rng, 0, 1);
      f.type = colour ? pick(rng, 0, 5) : pick(rng, 0, 4);
      // A normal's fraction bits follow from its component type: types 0 and 1 give 6, types 2 and
      // 3 give 14, and type 4 gives 0. Other attributes take any value from 0 to 31.
      f.frac = static_cast<uint8_t>(a == GX_VA_NRM ? (f.type <= 1 ? 6 : f.type <= 3 ? 14 : 0) : pick(rng, 0, 31));
    }
  }
  for (VertexArray& arr : s.arrays) {
    arr.stride = static_cast<uint8_t>(pick(rng, 0, 255));
    arr.hostOrder = static_cast<uint8_t>(pick(rng, 0, 1));
  }
  s.numTevStages = static_cast<uint8_t>(pick(rng, 0, 16));
  static constexpr uint32_t kOps[] = {0, 1, 0, 1, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr uint32_t kChannels[] = {GX_COLOR0A0, GX_COLOR1A1, GX_ALPHA_BUMP, GX_ALPHA_BUMPN, GX_COLOR_ZERO};
  // Fills the whole stage array whatever numTevStages says, so stages past the count hold random
  // values too and not defaults.
  for (TevStage& t : s.tevStages) {
    for (uint32_t& v : t.colorIn) v = pick(rng, 0, 15);
    for (uint32_t& v : t.alphaIn) v = pick(rng, 0, 7);
    for (TevOp* op : {&t.colorOp, &t.alphaOp}) {
      op->op = one_of(rng, kOps);
      // Operations 8 and up get zero bias and scale here, while random_valid_config draws both for
      // any operation.
      op->bias = op->op >= 8 ? 0 : pick(rng, 0, 2);
      op->scale = op->op >= 8 ? 0 : pick(rng, 0, 3);
      op->outReg = pick(rng, 0, 3);
      op->clamp = static_cast<uint8_t>(pick(rng, 0, 1));
    }
    t.kcSel = pick(rng, 0, 31);
    t.kaSel = pick(rng, 0, 31);
    t.texCoord = pick(rng, 0, 7);
    t.texMap = chance(rng, 70) ? pick(rng, 0, 7) : 0xFF;
    t.channel = one_of(rng, kChannels);
    t.rasSwap = pick(rng, 0, 3);
    t.texSwap = pick(rng, 0, 3);
    t.indStage = pick(rng, 0, 3);
    t.indFormat = pick(rng, 0, 3);
    t.indBias = pick(rng, 0, 7);
    t.indAlphaSel = pick(rng, 0, 3);
    // Zero is favoured but can also come from the second draw: 60% plus a sixteenth of 40% makes
    // 62.5%.
    t.indMatrix = chance(rng, 60) ? 0 : pick(rng, 0, 15);
    t.indWrapS = chance(rng, 70) ? 0 : pick(rng, 0, 7);
    t.indWrapT = chance(rng, 70) ? 0 : pick(rng, 0, 7);
    t.indUtcLod = static_cast<uint8_t>(pick(rng, 0, 1));
    t.indAddPrev = static_cast<uint8_t>(chance(rng, 20));
  }
  s.numIndStages = static_cast<uint8_t>(pick(rng, 0, 7));
  for (IndStage& i : s.indStages) i = {pick(rng, 0, 7), pick(rng, 0, 7), pick(rng, 0, 15), pick(rng, 0, 15)};
  for (ColorChannelConfig& c : s.chanCtrl) {
    c = {pick(rng, 0, 1), pick(rng, 0, 1), pick(rng, 0, 3), pick(rng, 0, 2), static_cast<uint8_t>(pick(rng, 0, 1))};
  }
  for (TexGen& g : s.texGens) {
    g.type = pick(rng, 0, 10);
    g.source = pick(rng, 0, 21);
    g.matrix = chance(rng, 50) ? GX_IDENTITY : pick(rng, 0, 63);
    // Covers 64 to 127, so a value need not fall on a matrix boundary; random_valid_config steps
    // by three instead.
    g.postMatrix = chance(rng, 50) ? GX_PTIDENTITY : 64 + pick(rng, 0, 63);
    g.normalize = static_cast<uint8_t>(pick(rng, 0, 1));
    g.embossSource = static_cast<uint8_t>(pick(rng, 0, 7));
  }
  s.numTexGens = static_cast<uint8_t>(pick(rng, 0, 15));
  for (TevSwap& w : s.tevSwapTable) w = {pick(rng, 0, 3), pick(rng, 0, 3), pick(rng, 0, 3), pick(rng, 0, 3)};
  s.fogType = pick(rng, 0, 15);
  s.fogRangeEnabled = static_cast<uint8_t>(pick(rng, 0, 1));
  s.alphaCompare = {pick(rng, 0, 7), pick(rng, 0, 255), pick(rng, 0, 3), pick(rng, 0, 7), pick(rng, 0, 255)};
  s.zTexOp = static_cast<uint8_t>(pick(rng, 0, 3));
  s.zTexFormat = static_cast<uint8_t>(pick(rng, 0, 3));
  s.pixelFormat = pick(rng, 0, 7);
  s.dither = static_cast<uint8_t>(pick(rng, 0, 1));
  s.blendMode = pick(rng, 0, 3);
  s.blendSrcFactor = pick(rng, 0, 7);
  s.blendDstFactor = pick(rng, 0, 7);
  s.logicOp = pick(rng, 0, 15);
  s.depthFunc = pick(rng, 0, 7);
  s.cullMode = pick(rng, 0, 3);
  s.noCull = static_cast<uint8_t>(pick(rng, 0, 1));
  s.wireframe = static_cast<uint8_t>(chance(rng, 10));
  // -1 lies outside the alpha range of 0 to 255, so it can't be confused with a drawn alpha value.
  s.dstAlpha = chance(rng, 50) ? -1 : static_cast<int32_t>(pick(rng, 0, 255));
  s.depthCompare = static_cast<uint8_t>(pick(rng, 0, 1));
  s.depthUpdate = static_cast<uint8_t>(pick(rng, 0, 1));
  s.colorUpdate = static_cast<uint8_t>(pick(rng, 0, 1));
  s.alphaUpdate = static_cast<uint8_t>(pick(rng, 0, 1));
  static constexpr uint32_t kPrimitives[] = {GX_QUADS, GX_TRIANGLES, GX_TRIANGLESTRIP, GX_TRIANGLEFAN, GX_LINES, GX_LINESTRIP, GX_POINTS};
  // The primitive isn't stored in the state; the caller has to pass the returned value on to
  // whatever uses it.
  return static_cast<uint8_t>(one_of(rng, kPrimitives));
}

// Works by rejection: it builds a candidate whose known dependencies are already met, asks the
// validator, and starts over if it refuses. There is no limit on attempts, so a new validator rule
// that these ranges can't meet would make this loop forever.
PipelineConfig random_valid_config(std::mt19937& rng) {
  for (;;) {
    // Constructed anew on each attempt, so nothing from a refused candidate survives and
    // attributes or stages skipped below keep their defaults.
    PipelineConfig c;
    ShaderConfig& s = c.shader;
    // Zero takes 3 of the 13 entries, and 1, 3, 8, 9 and 11 are left out. The mask changes none of
    // the listed values; they all fit the four-bit field.
    static constexpr uint32_t kFog[] = {0, 0, 0, 2, 4, 5, 6, 7, 10, 12, 13, 14, 15};
    s.fogType = one_of(rng, kFog) & 0xF;
    s.logicOpSource = pick(rng, 0, 2) * chance(rng, 30);
    s.enhancedDepthPass = chance(rng, 5);
    s.primitiveKind = chance(rng, 70) ? 0 : pick(rng, 1, 3);
    s.fogRangeEnabled = chance(rng, 30);
    s.integerTev = chance(rng, 50);
    s.efbFormat = chance(rng, 60) ? 0 : pick(rng, 1, 2);
    // Both quantize flags depend on a nonzero efbFormat, and wireframe depends on primitiveKind 0,
    // so the fields they test must be drawn first.
    s.ditherQuantize = s.efbFormat != 0 && chance(rng, 50);
    s.blendQuantize = s.efbFormat != 0 && chance(rng, 50);
    s.wireframe = s.primitiveKind == 0 && chance(rng, 10);
    s.enhancedAuxPass = chance(rng, 5);
    s.zTexOp = chance(rng, 80) ? 0 : pick(rng, 1, 2);
    s.zTexFormat = pick(rng, 0, 2);
    s.enhancedVariant = chance(rng, 70) ? 0 : pick(rng, 1, 3);

    // Attributes: always a position; the rest at random, matrix indices direct.
    uint8_t offset = 0;
    for (uint32_t a = 0; a <= GX_VA_TEX7; a++) {
      const bool present = a == GX_VA_POS || chance(rng, a <= GX_VA_TEX7MTXIDX ? 15 : 35);
      if (!present) continue;
      VertexAttributeRecord& r = s.attrs[a];
      r.attrType = static_cast<uint8_t>(a <= GX_VA_TEX7MTXIDX ? 1 : pick(rng, 1, 3));
      const bool colour = a == GX_VA_CLR0 || a == GX_VA_CLR1;
      r.compType = static_cast<uint8_t>(colour ? pick(rng, 0, 5) : a <= GX_VA_TEX7MTXIDX ? 0 : pick(rng, 0, 4));
      // These are real component counts, unlike the small codes random_gx_state puts in cnt. A
      // normal has 3 components, or 9 when two further vectors come with it.
      r.compCount = static_cast<uint8_t>(a == GX_VA_POS ? pick(rng, 2, 3) : a == GX_VA_NRM ? (chance(rng, 50) ? 3 : 9)
                                         : a >= GX_VA_TEX0 ? pick(rng, 1, 2) : 1);
      r.offset = offset;
      // The step is random and not the attribute's real size, so offsets rise but data may
      // overlap. With attributes 0 to 20 the largest sum is 21 * 12 = 252, which still fits in a
      // byte.
      offset = static_cast<uint8_t>(offset + pick(rng, 1, 12));
      r.frac = static_cast<uint8_t>(pick(rng, 0, 31));
      if (r.attrType >= 2) {
        r.arrayStride = static_cast<uint8_t>(pick(rng, 1, 64));
        r.arrayHostOrder = static_cast<uint8_t>(pick(rng, 0, 1));
      } else {
        // Default construction sets this byte to 1, so a present direct attribute has to clear it
        // explicitly.
        r.arrayHostOrder = 0;
      }
      r.nbt3 = a == GX_VA_NRM && r.compCount == 9 && r.attrType >= 2 && chance(rng, 50);
    }
    s.vertexSize = offset;
    const VertexAttributeRecord& nrm = s.attrs[GX_VA_NRM];
    const bool nbt = nrm.attrType != 0 && nrm.compCount == 9;

    for (TevSwap& w : s.tevSwapTable) w = {pick(rng, 0, 3), pick(rng, 0, 3), pick(rng, 0, 3), pick(rng, 0, 3)};
    // At least one stage is needed, because the depth texture step below indexes numTevStages - 1.
    s.numTevStages = pick(rng, 1, 16);
    s.numIndStages = chance(rng, 60) ? 0 : pick(rng, 1, 4);
    static constexpr uint32_t kOps[] = {0, 1, 0, 1, 0, 1, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr uint32_t kChannels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 255};
    static constexpr uint32_t kKc[] = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 19, 20, 23, 24, 27, 28, 31};
    // The same selectors as kKc without 12 to 15.
    static constexpr uint32_t kKa[] = {0, 1, 2, 3, 4, 5, 6, 7, 16, 19, 20, 23, 24, 27, 28, 31};
    static constexpr uint32_t kMatrices[] = {0, 0, 0, 1, 2, 3, 5, 6, 7, 9, 10, 11};
    for (uint32_t k = 0; k < s.numTevStages; k++) {
      TevStage& t = s.tevStages[k];
      for (uint32_t& v : t.colorIn) v = pick(rng, 0, 15);
      for (uint32_t& v : t.alphaIn) v = pick(rng, 0, 7);
      for (TevOp* op : {&t.colorOp, &t.alphaOp}) {
        op->op = one_of(rng, kOps);
        op->bias = pick(rng, 0, 2);
        op->scale = pick(rng, 0, 3);
        op->outReg = pick(rng, 0, 3);
        op->clamp = static_cast<uint8_t>(pick(rng, 0, 1));
      }
      t.kcSel = one_of(rng, kKc);
      t.kaSel = one_of(rng, kKa);
      t.texMap = chance(rng, 70) ? pick(rng, 0, 7) : 255;
      t.texCoord = chance(rng, 85) ? pick(rng, 0, 7) : 255;
      // A stage that has a map and reads it needs a coordinate as well. The new draw stops at 7,
      // so it can't give 255 again.
      if (t.texMap != 255 && t.texCoord == 255 && reads_texture(t)) t.texCoord = pick(rng, 0, 7);
      t.channel = one_of(rng, kChannels);
      t.rasSwap = pick(rng, 0, 3);
      t.texSwap = pick(rng, 0, 3);
      t.indStage = pick(rng, 0, 3);
      t.indFormat = pick(rng, 0, 3);
      t.indBias = pick(rng, 0, 7);
      t.indAlphaSel = pick(rng, 0, 3);
      t.indMatrix = one_of(rng, kMatrices);
      t.indWrapS = chance(rng, 70) ? 0 : pick(rng, 1, 6);
      t.indWrapT = chance(rng, 70) ? 0 : pick(rng, 1, 6);
      t.indUtcLod = static_cast<uint8_t>(pick(rng, 0, 1));
      t.indAddPrev = static_cast<uint8_t>(chance(rng, 20));
    }
    // With a depth texture operation, the last active stage must have both a map and a coordinate,
    // whether or not its inputs read the texture. With one stage this is index 0.
    if (s.zTexOp != 0) {
      TevStage& last = s.tevStages[s.numTevStages - 1];
      if (last.texMap == 255) last.texMap = pick(rng, 0, 7);
      if (last.texCoord == 255) last.texCoord = pick(rng, 0, 7);
    }
    for (IndStage& i : s.indStages) i = {pick(rng, 0, 7), pick(rng, 0, 7), pick(rng, 0, 8), pick(rng, 0, 8)};
    // Entries past the count go back to zero: with a count of 1, entry 0 keeps its draw and
    // entries 1 to 3 are cleared.
    for (uint32_t i = s.numIndStages; i < 4; i++) s.indStages[i] = {0, 0, 0, 0};
    for (ColorChannelConfig& ch : s.channels) {
      ch.matSrc = pick(rng, 0, 1);
      ch.ambSrc = pick(rng, 0, 1);
      ch.diffFn = pick(rng, 0, 2);
      ch.attnFn = pick(rng, 0, 2);
      ch.lightingEnabled = static_cast<uint8_t>(pick(rng, 0, 1));
    }
    for (TexGen& g : s.texGens) {
      // Types 2 to 9 are drawn only if the vertex has a nine-component normal; otherwise the
      // choice is 0, 1 or 10.
      g.type = nbt ? pick(rng, 0, 10) : one_of(rng, {0u, 1u, 10u});
      if (g.type <= 1) {
        static constexpr uint32_t kSources[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 19, 20, 21};
        g.source = one_of(rng, kSources);
        // Sources 4 to 11 map to attributes 13 to 20, the texture coordinates, by adding 9.
        // Sources 2 and 3 need the nine-component normal.
        const bool missing = (g.source >= 4 && g.source <= 11 && s.attrs[g.source + 9].attrType == 0) ||
                             ((g.source == 2 || g.source == 3) && !nbt);
        // Source 0 is a usable fallback because the attribute loop gives every configuration a
        // position.
        if (missing) g.source = 0;
      } else {
        g.source = g.type == 10 ? one_of(rng, {19u, 20u}) : 21;
      }
      // Gives 60 or a multiple of three from 30 to 57. The post matrix likewise gives 125 or a
      // value from 64 to 121 in steps of three.
      g.matrix = chance(rng, 50) ? 60 : 30 + 3 * pick(rng, 0, 9);
      g.postMatrix = chance(rng, 50) ? 125 : 64 + 3 * pick(rng, 0, 19);
      g.normalize = static_cast<uint8_t>(pick(rng, 0, 1));
      g.embossSource = static_cast<uint8_t>(pick(rng, 0, 7));
    }
    s.alphaCompare = {pick(rng, 0, 7), pick(rng, 0, 255), pick(rng, 0, 3), pick(rng, 0, 7), pick(rng, 0, 255)};
    c.depthFunc = pick(rng, 0, 7);
    c.cullMode = pick(rng, 0, 3);
    c.blendMode = pick(rng, 0, 3);
    c.blendSrcFactor = pick(rng, 0, 7);
    c.blendDstFactor = pick(rng, 0, 7);
    c.logicOp = pick(rng, 0, 15);
    c.dstAlpha = one_of(rng, {0xFFFFFFFFu, 0u, 255u});
    c.depthCompare = static_cast<uint8_t>(pick(rng, 0, 1));
    c.depthUpdate = static_cast<uint8_t>(pick(rng, 0, 1));
    c.alphaUpdate = static_cast<uint8_t>(pick(rng, 0, 1));
    c.colorUpdate = static_cast<uint8_t>(pick(rng, 0, 1));
    // The validator reads the raw bytes and returns null when it accepts them. Normalising comes
    // afterwards, so the returned bytes can differ from those that were checked.
    if (easel::gfx::pipeline_cache::validate_gx_config(reinterpret_cast<const uint8_t*>(&c)) != nullptr) continue;
    normalize_pipeline_config(c);
    return c;
  }
}

} // namespace gxcorpus
