// Fragment texts for texture sampling: texture coordinates, indirect texture reads, the per-stage indirect
// coordinate arithmetic and each stage's sample.
#include "easel/gx/shader/emitters.h"

#include "easel/gx/gx_enums.h"
#include "easel/gx/shader_usage.h"

#include <fmt/format.h>

namespace easel::gfx {

using namespace gx;

namespace {

// Turns a shift count into a WGSL divisor, so 3 gives "(1.0 / 8.0)".
std::string scale_text(uint32_t scale) {
  if (scale > 8) GxShaderLog.fatal("unhandled indirect scale {}", scale);
  if (scale == 0) return "1.0";
  return fmt::format("(1.0 / {}.0)", 1u << scale);
}

} // namespace

// Emits the text in the order it runs: coordinates, indirect reads, then the stages in ascending
// order. Stage order matters because t_TexCoord carries a result from one stage to the next.
std::string build_texture_sampling(const ShaderConfig& config, const GxShaderOptions& opts) {
  ShaderUsage usage{};
  build_shader_info(usage, config);
  const bool integer = config.integerTev != 0;
  std::string out;

  // Texture coordinates of the fragment.
  for (uint32_t i = 0; i < 8; i++) {
    if ((usage.usedTexCoords & (1u << i)) == 0) continue;
    // The 3x4 form needs the perspective divide by the third component; other types carry finished
    // coordinates.
    out += config.texGens[i].type == GX_TG_MTX3x4 ? fmt::format("\n    var tex{0}_uv = in.tex{0}_uvw.xy / in.tex{0}_uvw.z;", i)
                                                  : fmt::format("\n    var tex{0}_uv = in.tex{0}_uv.xy;", i);
  }

  // Indirect texture reads: the s, t and u offsets in 0-255 from alpha, blue and green.
  for (uint32_t n = 0; n < 4; n++) {
    if ((usage.usedIndStages & (1u << n)) == 0) continue;
    const IndStage& ind = config.indStages[n];
    const std::string t = scale_text(ind.scaleT);
    const std::string s = scale_text(ind.scaleS);
    // Multiplying by texcoord_scale leaves normalised units, the indirect scale is applied there,
    // and dividing by the map's size_bias.xy returns to them.
    const std::string coord = fmt::format("tex{0}_uv * ubuf.texcoord_scale[{0}].xy * vec2f({1}, {2}) / ubuf.tex{3}_size_bias.xy",
                                          ind.texCoord, s, t, ind.texMap);
    out += fmt::format("\n    // Indirect stage {0}\n    var t_IndTexCoord{0} = 255.0 * textureSampleBias(tex{1}, tex{1}_samp, {2}, "
                       "ubuf.tex{1}_size_bias.z).abg;",
                       n, ind.texMap, coord);
    // A filtered sample can fall between two byte values, so integer mode rounds it back to a
    // whole one.
    if (integer) out += fmt::format("\n    t_IndTexCoord{0} = round(t_IndTexCoord{0});", n);
  }
  // Declared only when an indirect stage is in use; the write to it further down is guarded by the
  // same test.
  if (usage.usedIndStages != 0) out += "\n    var t_TexCoord = vec2f(0.0);";

  const uint32_t count = config.numTevStages;
  for (uint32_t s = 0; s < count; s++) {
    const TevStage& st = config.tevStages[s];
    const uint32_t c = st.texCoord, m = st.texMap;
    // The last stage also samples when a Z texture is in use, even if its own combiner inputs
    // don't ask for it.
    const bool samples = stage_samples_texture(st) || (s + 1 == count && (usage.flags & kUsageZTexture) != 0);
    const bool indirect = st.indMatrix != 0 || st.indWrapS != 0 || st.indWrapT != 0 || st.indAddPrev != 0;
    if (!indirect && !samples) continue;

    std::string uv;
    if (indirect) {
      out += fmt::format("\n    // TEV stage {} indirect", s);
      // Stays empty when there is no matrix or the indirect stage is out of range, and the join
      // below then uses the texel part alone.
      std::string offset;
      if (st.indMatrix != 0 && st.indStage < config.numIndStages) {
        const uint32_t k = st.indStage;
        if (st.indFormat == 0) {
          out += fmt::format("\n    var ind{0}_coord = t_IndTexCoord{1};", s, k);
        } else if (st.indFormat <= 3) {
          // Formats 1 to 3 keep the low 5, 4 or 3 bits: 0xB7 & 0x1F is 23. The high bits are what
          // emit_indirect_coord reads.
          static constexpr uint32_t kMasks[4] = {0, 0x1F, 0xF, 0x7};
          out += fmt::format("\n    var ind{0}_coord = vec3f(vec3u(round(t_IndTexCoord{1})) & vec3u(0x{2:X}u));", s, k,
                             kMasks[st.indFormat]);
        } else {
          GxShaderLog.fatal("unhandled indirect format {}", st.indFormat);
        }
        if (st.indBias != 0) {
          // Bits 0 to 2 of indBias choose x, y and z. Format 0 is centred by -128, so a byte of
          // 128 means no offset; the narrower formats add 1 instead.
          out += fmt::format("\n    ind{0}_coord = ind{0}_coord + vec3f({1}, {2}, {3}) * {4};", s,
                             (st.indBias & 1) ? "1.0" : "0.0", (st.indBias & 2) ? "1.0" : "0.0",
                             (st.indBias & 4) ? "1.0" : "0.0", st.indFormat == 0 ? "-128.0" : "1.0");
        }
        const uint32_t mtx = st.indMatrix;
        const bool has_coord_map = c != 0xFF && m != 0xFF;
        if (mtx >= 1 && mtx <= 3) {
          // The two vec4 columns pack a 2x3 matrix: its rows are (c0.x, c0.z, c1.x) and (c0.y,
          // c0.w, c1.y), and c1.z is the scale.
          out += fmt::format("\n    let ind{0}_c0 = ubuf.ind_mtx[{1}][0];\n    let ind{0}_c1 = ubuf.ind_mtx[{1}][1];", s, mtx - 1);
          if (integer) {
            out += fmt::format("\n    let ind{0}_raw = round(1024.0 * vec2f(dot(vec3f(ind{0}_c0.xz, ind{0}_c1.x), ind{0}_coord), "
                               "dot(vec3f(ind{0}_c0.yw, ind{0}_c1.y), ind{0}_coord)));",
                               s);
            // Works in steps of 1/128. A dot product of 10.3 gives raw 10547, floor(raw / 8) =
            // 1318, and a scale of 0.5 makes it 659 / 128, about 5.148.
            offset = fmt::format("(floor(floor(ind{0}_raw / 8.0) * ind{0}_c1.z) / 128.0)", s);
          } else {
            offset = fmt::format("vec2f(dot(vec3f(ind{0}_c0.xz, ind{0}_c1.x), ind{0}_coord), dot(vec3f(ind{0}_c0.yw, "
                                 "ind{0}_c1.y), ind{0}_coord)) * ind{0}_c1.z",
                                 s);
          }
        } else if (((mtx >= 5 && mtx <= 7) || (mtx >= 9 && mtx <= 11)) && has_coord_map) {
          // Here the coordinate itself is scaled by one indirect component: 5 to 7 use x, 9 to 11
          // use y, so 10 means slot 1 with y. A coordinate of 100.5, a component of 64 and scale 1
          // give 100.5 * 64 / 256 = 25.125.
          const uint32_t j = mtx >= 9 ? mtx - 9 : mtx - 5;
          const char axis = mtx >= 9 ? 'y' : 'x';
          offset = integer ? fmt::format("(floor(floor(floor(tex{1}_uv * ubuf.texcoord_scale[{1}].xy * 128.0) * ind{0}_coord.{3} / "
                                         "256.0) * ubuf.ind_mtx[{2}][1][2]) / 128.0)",
                                         s, c, j, axis)
                           : fmt::format("tex{1}_uv * ubuf.texcoord_scale[{1}].xy * ind{0}_coord.{3} * ubuf.ind_mtx[{2}][1][2] / 256.0",
                                         s, c, j, axis);
        }
      }

      // The texel part. A coordinate that no stage reads through the shader usage has no varying.
      const bool has_coord = c < 8 && m != 0xFF && (usage.usedTexCoords & (1u << c)) != 0;
      std::string texel;
      bool normalised = false;
      // Built before the coordinate is known to exist, so it may be appended only in branches
      // where has_coord holds; otherwise it would name an undeclared variable.
      const std::string texel_decl =
          integer ? fmt::format("\n    var ind{0}_texel = floor(tex{1}_uv * ubuf.texcoord_scale[{1}].xy * 128.0) / 128.0;", s, c)
                  : fmt::format("\n    var ind{0}_texel = tex{1}_uv * ubuf.texcoord_scale[{1}].xy;", s, c);
      if (st.indMatrix != 0) {
        if (has_coord) {
          out += texel_decl;
          texel = fmt::format("ind{}_texel", s);
        }
      } else if (!has_coord) {
        normalised = st.indAddPrev == 0;
      } else if (st.indAddPrev) {
        out += texel_decl;
        texel = fmt::format("ind{}_texel", s);
      } else {
        texel = fmt::format("tex{}_uv", c);
        normalised = true;
      }
      if (!texel.empty() && (st.indWrapS != 0 || st.indWrapT != 0)) {
        // The wrap acts on the base coordinate alone, with separate modes for s and t. The offset
        // is added afterwards and can carry the sum beyond the period.
        texel = fmt::format("vec2f({}, {})", emit_indirect_wrap(st.indWrapS, texel + ".x"),
                            emit_indirect_wrap(st.indWrapT, texel + ".y"));
      }
      std::string coord = !texel.empty() && !offset.empty() ? fmt::format("{} + ({})", texel, offset)
                                                           : (!texel.empty() ? texel : offset);
      if (usage.usedIndStages != 0 && !coord.empty()) {
        // With indAddPrev the stage adds to the running value, otherwise it replaces it. This
        // happens even if the stage samples nothing, since a later stage may build on it.
        out += (st.indAddPrev ? "\n    t_TexCoord += " : "\n    t_TexCoord = ") + coord + ";";
        if (m != 0xFF && samples) {
          out += normalised ? fmt::format("\n    var ind{0}_uv = t_TexCoord;", s)
                            : fmt::format("\n    var ind{0}_uv = t_TexCoord / ubuf.tex{1}_size_bias.xy;", s, m);
          uv = fmt::format("ind{}_uv", s);
        }
      }
    }
    if (samples) {
      // Used by direct stages and by indirect ones that left uv empty. When texcoord_scale equals
      // the map's size, the factor is 1.
      if (uv.empty()) uv = fmt::format("(tex{0}_uv * (ubuf.texcoord_scale[{0}].xy / ubuf.tex{1}_size_bias.xy))", c, m);
      // The z of size_bias is passed as the level-of-detail bias, so it shifts the mip choice and
      // not the coordinate.
      out += fmt::format("\n    var sampled{0} = textureSampleBias(tex{1}, tex{1}_samp, {2}, ubuf.tex{1}_size_bias.z);", s, m, uv);
    }
  }
  (void)opts;
  return out;
}

} // namespace easel::gfx
