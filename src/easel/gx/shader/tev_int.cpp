// TEV stages on the integer path: 8-bit inputs, the lerp with 8 fraction bits, rounding, shifts and the
// clamps of the hardware, and the WGSL functions that compute them.
#include "easel/gx/shader/emitters.h"

#include <fmt/format.h>

namespace easel::gfx {

using namespace gx;

namespace {

// Operations, biases and scales the float path refuses are refused here too, with the same texts.
void check_operation(const TevOp& op) {
  // Valid operations are 0, 1 and 8-15. Checking them before any text is built lets the code below
  // treat everything above 1 as a compare.
  if (op.op > 1 && (op.op < 8 || op.op > 15)) GxShaderLog.fatal("unimplemented tev op {}", op.op);
  if (op.scale > 3) GxShaderLog.fatal("invalid tev scale {}", op.scale);
  if (op.bias > 2) GxShaderLog.fatal("invalid tev bias {}", op.bias);
}

// Half of the 8-bit range, matching the float path's 0.5. The WGSL functions multiply it by 256
// where they work with fraction bits.
int32_t bias_value(uint32_t bias) { return bias == 1 ? 128 : bias == 2 ? -128 : 0; }
const char* boolean(bool v) { return v ? "true" : "false"; }

} // namespace

const char* int_register_name(uint32_t reg) {
  static constexpr const char* kNames[4] = {"iprev", "ireg0", "ireg1", "ireg2"};
  return kNames[reg & 3];
}

// Eighths in 8-bit units: sel 1 gives 224, 4 gives 128 and 7 gives 32. Selector 0 is special
// because the formula would give 256, which does not fit in 8 bits.
int32_t konst_fraction_int(uint32_t sel) { return sel == 0 ? 255 : 256 - 32 * static_cast<int32_t>(sel); }

// Of the compare operations the even ones test greater-than and the odd ones equality. The alpha
// part also asks for operations 0 and 1, but does not use the answer then.
bool compare_is_greater(uint32_t op) { return op == 8 || op == 10 || op == 12 || op == 14; }

// Meant for operations 8-13; callers handle 14 and 15 themselves, since those compare without a
// packed key. The inputs are already integers, so no rounding is needed: r = 52 and g = 18 give
// 4660.
std::string emit_compare_key(uint32_t op, const std::string& input) {
  if (op == 8 || op == 9) return fmt::format("({}).r", input);
  if (op == 10 || op == 11) return fmt::format("(({0}).g * 256 + ({0}).r)", input);
  return fmt::format("(({0}).b * 65536 + ({0}).g * 256 + ({0}).r)", input);
}

// Colour inputs as vec3i. With input_d set, a register keeps its signed range; otherwise only its
// low 8 bits count, so 300 is read as 44 and -1 as 255.
std::string emit_int_color_input(uint32_t sel, uint32_t s, const ShaderConfig& config, const TevStage& stage,
                                 bool input_d) {
  if (sel <= 7) {
    const char* reg = int_register_name(sel / 2);
    const std::string v = sel % 2 ? fmt::format("vec3i({}.a)", reg) : fmt::format("{}.rgb", reg);
    return input_d ? v : fmt::format("({} & vec3i(255))", v);
  }
  if (sel == 12) return "vec3i(255)";
  if (sel == 13) return "vec3i(128)";
  // The eighths are written as integers because converting the float text gives a different value:
  // 7/8 * 255 rounds to 223, while the table holds 224.
  if (sel == 14 && stage.kcSel <= 7) return fmt::format("vec3i({})", konst_fraction_int(stage.kcSel));
  if (sel == 15) return "vec3i(0)";
  // Textures, rasterised colours and uniform constants arrive here. They reuse the float path's
  // text, which also rejects invalid selectors, and are rounded to 8 bits.
  return fmt::format("itev_f2i3({})", emit_tev_color_input(sel, s, config, stage));
}

std::string emit_int_alpha_input(uint32_t sel, uint32_t s, const ShaderConfig& config, const TevStage& stage,
                                 bool input_d) {
  if (sel <= 3) {
    const std::string v = fmt::format("{}.a", int_register_name(sel));
    return input_d ? v : fmt::format("({} & 255)", v);
  }
  if (sel == 6 && stage.kaSel <= 7) return fmt::format("{}", konst_fraction_int(stage.kaSel));
  if (sel == 7) return "0";
  return fmt::format("itev_f2i1({})", emit_tev_alpha_input(sel, s, config, stage));
}

// Works without a clamp state, unlike the float path: the & 255 on a, b and c leaves a clamped
// register unchanged, so it can be applied to all registers alike.
std::string build_tev_stage_integer(uint32_t s, const ShaderConfig& config, const TevStage& st,
                                    const GxShaderOptions& opts) {
  check_operation(st.colorOp);
  check_operation(st.alphaOp);
  std::string out = fmt::format("\n    // TEV stage {} (integer)", s);

  // Colour.
  const std::string ca = emit_int_color_input(st.colorIn[0], s, config, st, false);
  const std::string cb = emit_int_color_input(st.colorIn[1], s, config, st, false);
  const std::string cc = emit_int_color_input(st.colorIn[2], s, config, st, false);
  const std::string cd = emit_int_color_input(st.colorIn[3], s, config, st, true);
  const TevOp& co = st.colorOp;
  std::string colour;
  if (co.op <= 1) {
    colour = fmt::format("itev_op3({}, {}, {}, {}, {}, {}, {}u, {})", ca, cb, cc, cd, boolean(co.op == 1),
                         bias_value(co.bias), co.scale, boolean(co.clamp));
  } else {
    const char* cmp = compare_is_greater(co.op) ? ">" : "==";
    // Operations 14 and 15 compare the vectors directly, giving one bool per channel. The
    // packed-key compares give a single bool, which vec3<bool> spreads over the three channels so
    // that select sees one type.
    const std::string cond = co.op >= 14 ? fmt::format("({} {} {})", ca, cmp, cb)
                                         : fmt::format("vec3<bool>({} {} {})", emit_compare_key(co.op, ca), cmp,
                                                       emit_compare_key(co.op, cb));
    // As on the float path, a compare adds c or zero to d and uses neither bias nor scale.
    colour = fmt::format("itev_clamp3({} + select(vec3i(0), {}, {}), {})", cd, cc, cond, boolean(co.clamp));
  }
  out += fmt::format("\n    let tevc{} = {};", s, colour);

  // Alpha.
  const std::string ac = emit_int_alpha_input(st.alphaIn[2], s, config, st, false);
  const std::string ad = emit_int_alpha_input(st.alphaIn[3], s, config, st, true);
  const TevOp& ao = st.alphaOp;
  const char* cmp = compare_is_greater(ao.op) ? ">" : "==";
  std::string alpha;
  if (ao.op <= 1) {
    const std::string aa = emit_int_alpha_input(st.alphaIn[0], s, config, st, false);
    const std::string ab = emit_int_alpha_input(st.alphaIn[1], s, config, st, false);
    alpha = fmt::format("itev_op1({}, {}, {}, {}, {}, {}, {}u, {})", aa, ab, ac, ad, boolean(ao.op == 1),
                        bias_value(ao.bias), ao.scale, boolean(ao.clamp));
  } else if (ao.op >= 14) {
    const std::string aa = emit_int_alpha_input(st.alphaIn[0], s, config, st, false);
    const std::string ab = emit_int_alpha_input(st.alphaIn[1], s, config, st, false);
    alpha = fmt::format("itev_clamp1({} + select(0, {}, ({} {} {})), {})", ad, ac, aa, cmp, ab, boolean(ao.clamp));
  } else {
    // R8, GR16 and BGR24 compare the stage's colour inputs a and b.
    const std::string key_a = emit_compare_key(ao.op, ca), key_b = emit_compare_key(ao.op, cb);
    const std::string cond = fmt::format("({} {} {})", key_a, cmp, key_b);
    if (is_soft_shadow_stage(config, st)) {
      // Goes into the text before the alpha expression, which reads the enh_sf variable declared
      // here.
      out += emit_soft_shadow(s, config, st, key_a, cond, opts);
      // Scales c by the soft factor and rounds back to an integer before adding d: c = 255 with a
      // factor of 0.5 gives 128.
      alpha = fmt::format("itev_clamp1({} + i32(round(f32({}) * enh_sf{})), {})", ad, ac, s, boolean(ao.clamp));
    } else {
      alpha = fmt::format("itev_clamp1({} + select(0, {}, {}), {})", ad, ac, cond, boolean(ao.clamp));
    }
  }
  out += fmt::format("\n    let teva{} = {};", s, alpha);
  // Both results are already held in let constants, so neither write can affect the other, even
  // when both name the same register.
  out += fmt::format("\n    {0} = vec4i(tevc{1}, {0}.a);", int_register_name(co.outReg), s);
  out += fmt::format("\n    {}.a = teva{};", int_register_name(ao.outReg), s);
  return out;
}

// WGSL text for the itev functions that the stage text calls. div2_trunc selects how scale 3
// halves: either the lerp drops its fraction before d and the bias are added, or the full sum is
// rounded once at the end. With a 0, b 255, c 255, d 0 and no bias the lerp is 65280; the first
// way gives 255 >> 1 = 127, the second (65280 + 256) >> 9 = 128.
std::string integer_tev_library(bool div2_trunc) {
  std::string out = div2_trunc ? "\nconst itev_div2_trunc = true;" : "\nconst itev_div2_trunc = false;";
  // Adding c >> 7 stretches c from 0-255 to 0-256, so that c = 255 returns exactly b. The lerp
  // then carries 8 fraction bits, which is why d and the bias are multiplied by 256 before the
  // sum, and why 128 is added for rounding before the shift by 8. Shifts of signed values are
  // arithmetic, so negative results round downwards consistently.
  out += R"(
fn itev_lerp3(a: vec3i, b: vec3i, c: vec3i) -> vec3i {
    let cc = c + (c >> vec3u(7u));
    return a * (vec3i(256) - cc) + b * cc;
}
fn itev_lerp1(a: i32, b: i32, c: i32) -> i32 {
    let cc = c + (c >> 7u);
    return a * (256 - cc) + b * cc;
}
fn itev_clamp3(r: vec3i, clamp8: bool) -> vec3i {
    if (clamp8) { return clamp(r, vec3i(0), vec3i(255)); }
    return clamp(r, vec3i(-1024), vec3i(1023));
}
fn itev_clamp1(r: i32, clamp8: bool) -> i32 {
    if (clamp8) { return clamp(r, 0, 255); }
    return clamp(r, -1024, 1023);
}
fn itev_finish3(v: vec3i, scale: u32, clamp8: bool) -> vec3i {
    var r: vec3i;
    if (scale == 3u) { r = (v + vec3i(256)) >> vec3u(9u); } else { r = (v * vec3i(1i << scale) + vec3i(128)) >> vec3u(8u); }
    return itev_clamp3(r, clamp8);
}
fn itev_finish1(v: i32, scale: u32, clamp8: bool) -> i32 {
    var r: i32;
    if (scale == 3u) { r = (v + 256) >> 9u; } else { r = (v * (1i << scale) + 128) >> 8u; }
    return itev_clamp1(r, clamp8);
}
fn itev_div2_3(l: vec3i, d: vec3i, sub: bool, bias: i32, clamp8: bool) -> vec3i {
    let lf = l >> vec3u(8u);
    return itev_clamp3((d + vec3i(bias) + select(lf, -lf, sub)) >> vec3u(1u), clamp8);
}
fn itev_div2_1(l: i32, d: i32, sub: bool, bias: i32, clamp8: bool) -> i32 {
    let lf = l >> 8u;
    return itev_clamp1((d + bias + select(lf, -lf, sub)) >> 1u, clamp8);
}
fn itev_op3(a: vec3i, b: vec3i, c: vec3i, d: vec3i, sub: bool, bias: i32, scale: u32, clamp8: bool) -> vec3i {
    let l = itev_lerp3(a, b, c);
    if (scale == 3u && itev_div2_trunc) { return itev_div2_3(l, d, sub, bias, clamp8); }
    return itev_finish3(d * 256 + vec3i(bias * 256) + select(l, -l, sub), scale, clamp8);
}
fn itev_op1(a: i32, b: i32, c: i32, d: i32, sub: bool, bias: i32, scale: u32, clamp8: bool) -> i32 {
    let l = itev_lerp1(a, b, c);
    if (scale == 3u && itev_div2_trunc) { return itev_div2_1(l, d, sub, bias, clamp8); }
    return itev_finish1(d * 256 + bias * 256 + select(l, -l, sub), scale, clamp8);
}
fn itev_f2i3(v: vec3f) -> vec3i {
    return vec3i(round(clamp(v, vec3f(0.0), vec3f(1.0)) * 255.0));
}
fn itev_f2i1(v: f32) -> i32 {
    return i32(round(clamp(v, 0.0, 1.0) * 255.0));
}
)";
  return out;
}

} // namespace easel::gfx
