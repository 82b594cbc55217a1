// Small fragment texts: indirect wraps and bump alpha, the alpha-test condition, EFB colour-depth
// quantisation, and the generator's environment switches.
#include "easel/gx/shader/emitters.h"

#include <fmt/format.h>

#include <cstdlib>

namespace easel::gfx {

using namespace gx;

// Modes 1 to 5 emit a floor-based modulo, which also brings negative input into range: mode 2 has
// period 128, so -3 becomes -3 + 128 = 125. The operand is pasted in twice without parentheses, so
// it has to be a single term; a sum would be split by the division.
std::string emit_indirect_wrap(uint32_t mode, const std::string& x) {
  static constexpr uint32_t kPeriods[6] = {0, 256, 128, 64, 32, 16};
  if (mode == 0) return x;
  if (mode <= 5) return fmt::format("({0} - {1}.0 * floor({0} / {1}.0))", x, kPeriods[mode]);
  if (mode == 6) return "0.0";
  GxShaderLog.fatal("unhandled indirect wrap {}", mode);
}

// Picks x, y or z of the indirect sample by indAlphaSel 1 to 3 and keeps its high bits. The masks
// for formats 1 to 3 complement the low-bit masks in build_texture_sampling. With format 1, 0xB7 &
// 0xE0 is 160, giving 160 / 255. Nothing is rescaled, so 0xF8 tops out at 248 / 255.
std::string emit_indirect_coord(uint32_t s, uint32_t ind_stage_count, const TevStage& stage) {
  if (stage.indStage >= ind_stage_count || stage.indAlphaSel == 0) return "0.0";
  if (stage.indAlphaSel > 3) GxShaderLog.fatal("invalid indTexAlphaSel {} for stage {}", stage.indAlphaSel, s);
  const char component = "xyz"[stage.indAlphaSel - 1];
  uint32_t mask;
  switch (stage.indFormat) {
  case 0:
  case 3: mask = 0xF8; break;
  case 1: mask = 0xE0; break;
  case 2: mask = 0xF0; break;
  default: GxShaderLog.fatal("invalid indirect format {} for stage {}", stage.indFormat, s);
  }
  return fmt::format("(f32(u32(t_IndTexCoord{}.{}) & 0x{:X}u) / 255.0)", stage.indStage, component, mask);
}

// [SECTION] Alpha test

AlphaCondition make_constant_condition(bool value) { return {value ? "true" : "false", value ? 1 : 0}; }

// Folding at the ends relies on alphaCompare lying in 0 to 255: f = 4 with r = 255 can never pass
// and becomes constant false, while f = 6 with r = 0 becomes constant true.
AlphaCondition emit_alpha_compare(uint32_t f, uint32_t r) {
  switch (f) {
  case 0: return make_constant_condition(false);
  case 1: return r == 0 ? make_constant_condition(false) : AlphaCondition{fmt::format("(alphaCompare < {}u)", r)};
  case 2: return {fmt::format("(alphaCompare == {}u)", r)};
  case 3: return r == 255 ? make_constant_condition(true) : AlphaCondition{fmt::format("(alphaCompare <= {}u)", r)};
  case 4: return r == 255 ? make_constant_condition(false) : AlphaCondition{fmt::format("(alphaCompare > {}u)", r)};
  case 5: return {fmt::format("(alphaCompare != {}u)", r)};
  case 6: return r == 0 ? make_constant_condition(true) : AlphaCondition{fmt::format("(alphaCompare >= {}u)", r)};
  case 7: return make_constant_condition(true);
  default: GxShaderLog.fatal("invalid alpha comp {}", f);
  }
}

AlphaCondition emit_alpha_not(const AlphaCondition& p) {
  if (p.state >= 0) return make_constant_condition(p.state == 0);
  // No parentheses are added, so the operand has to bring its own, as the compare and combine
  // texts do.
  return {fmt::format("!{}", p.text)};
}

AlphaCondition emit_alpha_and(const AlphaCondition& p, const AlphaCondition& q) {
  if (p.state == 0 || q.state == 0) return make_constant_condition(false);
  if (p.state == 1) return q;
  if (q.state == 1) return p;
  return {fmt::format("({} && {})", p.text, q.text)};
}

AlphaCondition emit_alpha_or(const AlphaCondition& p, const AlphaCondition& q) {
  if (p.state == 1 || q.state == 1) return make_constant_condition(true);
  if (p.state == 0) return q;
  if (q.state == 0) return p;
  return {fmt::format("({} || {})", p.text, q.text)};
}

AlphaCondition emit_alpha_xor(const AlphaCondition& p, const AlphaCondition& q) {
  if (p.state >= 0 && q.state >= 0) return make_constant_condition(p.state != q.state);
  // One known side reduces the operation to the other side or its negation: true xor q is !q,
  // false xor q is q.
  if (p.state == 1) return emit_alpha_not(q);
  if (q.state == 1) return emit_alpha_not(p);
  if (p.state == 0) return q;
  if (q.state == 0) return p;
  return {fmt::format("({} != {})", p.text, q.text)};
}

AlphaCondition emit_alpha_xnor(const AlphaCondition& p, const AlphaCondition& q) {
  if (p.state >= 0 && q.state >= 0) return make_constant_condition(p.state == q.state);
  if (p.state == 1) return q;
  if (q.state == 1) return p;
  if (p.state == 0) return emit_alpha_not(q);
  if (q.state == 0) return emit_alpha_not(p);
  return {fmt::format("({} == {})", p.text, q.text)};
}

// [SECTION] EFB colour depth

std::string emit_efb_quantization(const ShaderConfig& config, bool dither4x4) {
  const bool rgb565 = config.efbFormat == 2;
  const bool dither = config.ditherQuantize != 0;
  // With keep_alpha the alpha passes through unchanged; otherwise it is cut to 6 bits like the
  // colour and widened again.
  const bool keep_alpha = rgb565 || config.blendQuantize != 0;
  // A run-time flag selects between two paths: this first one blends between neighbouring levels,
  // the else branch below rounds to hard ones.
  std::string out =
      "\n    // EFB pixel format quantization\n    if ((imm.current_pnmtx & 0x10000u) != 0u) {\n      let sv = clamp(prev.rgb, "
      "vec3f(0.0), vec3f(1.0)) * 255.0;";
  out += fmt::format("\n      let slev = {};", rgb565 ? "vec3f(32.0, 64.0, 32.0)" : "vec3f(64.0)");
  out += "\n      let sstep = vec3f(256.0) / slev;";
  // Takes the 0-255 value to a fractional level. At 64 levels sstep is 4, so 130 gives (130 - 1.5)
  // / 4 = 32.125 without dither and (130 - 2) / 4 = 32 with it.
  out += dither ? "\n      let st = (sv - floor(sv / slev)) / sstep;" : "\n      let st = (sv - (sstep - 1.0) * 0.5) / sstep;";
  // Levels are widened as bit replication would do it: level 32 of 64 becomes 128 + floor(32 / 16)
  // = 130 and level 33 becomes 134, so 32.125 blends to 130.5. The second flag adds position-based
  // noise of up to half an 8-bit step either way.
  out += "\n      let sk = clamp(floor(st), vec3f(0.0), slev - 1.0);\n      let sk1 = min(sk + 1.0, slev - 1.0);\n      let sdiv = "
         "slev * slev / 256.0;\n      var so = mix(sk * sstep + floor(sk / sdiv), sk1 * sstep + floor(sk1 / sdiv), clamp(st - sk, "
         "vec3f(0.0), vec3f(1.0)));\n      if ((imm.current_pnmtx & 0x20000u) != 0u) {\n        let sn = fract(52.9829189 * "
         "fract(dot(in.pos.xy, vec2f(0.06711056, 0.00583715))));\n        so = so + (sn - 0.5);\n      }";
  out += keep_alpha ? "\n      prev = vec4f(so / 255.0, prev.a);"
                    : "\n      let sa = u32(round(clamp(prev.a, 0.0, 1.0) * 255.0)) >> 2u;\n      prev = vec4f(so / 255.0, f32((sa << "
                      "2u) | (sa >> 4u)) / 255.0);";
  out += "\n    } else {\n      let q8 = vec4i(round(clamp(prev, vec4f(0.0), vec4f(1.0)) * 255.0));\n      var rgb = q8.rgb;";
  out += fmt::format("\n      let bits = {};", rgb565 ? "vec3u(5u, 6u, 5u)" : "vec3u(6u)");
  if (dither && dither4x4) {
    // dq runs from 0 to 15 over a 4x4 pixel block; pixel (1, 0) gets 8 and (0, 1) gets 12.
    // Subtracting rgb >> bits first leaves headroom: at 6 bits, 255 - 3 + 4 * 15 / 16 is 255
    // again, where 255 + 3 would overflow the top level.
    out += "\n      let dp = vec2u(in.pos.xy);\n      let d0 = dp & vec2u(1u);\n      let d1 = (dp >> vec2u(1u)) & vec2u(1u);\n      let dq = "
           "i32(4u * (((d0.x ^ d0.y) << 1u) + d0.y) + ((d1.x ^ d1.y) << 1u) + d1.y);\n      let step = vec3i(1) << (vec3u(8u) - "
           "bits);\n      rgb = rgb - (rgb >> bits) + (step * dq) / 16;";
  } else if (dither) {
    // The 2x2 thresholds are 0 and 2 on even rows, 3 and 1 on odd rows.
    out += "\n      let dp = vec2u(in.pos.xy) & vec2u(1u);\n      let dq = i32(select(select(0u, 2u, dp.x == 1u), select(3u, 1u, dp.x == "
           "1u), dp.y == 1u));\n      let step = vec3i(1) << (vec3u(8u) - bits);\n      rgb = rgb - (rgb >> bits) + (step * dq) / 4;";
  }
  // Refills the low bits from the high ones so that full scale stays 255: a 5-bit 17 becomes 136 |
  // 4 = 140.
  out += "\n      let qn = rgb >> (vec3u(8u) - bits);\n      rgb = (qn << (vec3u(8u) - bits)) | (qn >> (bits + bits - vec3u(8u)));";
  out += keep_alpha ? "\n      prev = vec4f(vec3f(rgb) / 255.0, prev.a);"
                    : "\n      let qa = q8.a >> 2u;\n      prev = vec4f(vec4i(rgb, (qa << 2u) | (qa >> 4u))) / 255.0;";
  out += "\n    }";
  return out;
}

// [SECTION] Environment switches

bool read_env_switch(const char* name) {
  // On by default: only a value starting with the character 0 turns the switch off, so "false"
  // still counts as on.
  const char* v = std::getenv(name);
  return v == nullptr || v[0] != '0';
}

bool read_dither4x4_setting() {
  // The static keeps the first answer for the life of the process, so the generated text can't
  // change midway; the settings below do the same.
  static const bool value = read_env_switch("EASEL_DITHER_4X4");
  return value;
}

bool read_pixel_snap_setting() {
  static const bool value = read_env_switch("EASEL_PIXEL_SNAP");
  return value;
}

bool read_tev_div2_setting() {
  static const bool value = read_env_switch("EASEL_TEV_DIV2_TRUNC");
  return value;
}

bool read_enh_tevkey_setting() {
  // Off by default, unlike the switches above, and the value isn't looked at: setting it to 0 also
  // enables it.
  static const bool value = std::getenv("EASEL_ENH_TEVKEY") != nullptr;
  return value;
}

} // namespace easel::gfx
