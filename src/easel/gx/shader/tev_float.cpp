// TEV stages on the float path: input selectors, the 8-bit wrap of unclamped registers, the combiner with
// bias, scale and compare modes, and the enhanced soft shadow of a shadow-map compare stage.
#include "easel/gx/shader/emitters.h"

#include "easel/gx/gx_enums.h"

#include <fmt/format.h>

namespace easel::gfx {

using namespace gx;

namespace {

// Indexed by register number. An alpha selector 0-3 indexes it directly, a colour selector 0-7
// uses sel / 2, and a stage's outReg & 3 picks the entry to write. Reads and writes share this
// order, so reordering it changes which register each selector means.
constexpr const char* kRegisters[4] = {"prev", "tevreg0", "tevreg1", "tevreg2"};

// The mask keeps the table index in 0-3 whatever the stage holds.
const TevSwap& swap(const ShaderConfig& config, uint32_t index) { return config.tevSwapTable[index & 3]; }

// The rasterised colour a stage's channel reads (0 for colour 0, 1 for colour 1).
uint32_t raster_index(uint32_t channel) {
  // Every selector not listed here falls to 0, the null and bump channels included, so callers
  // must test no_raster and bump_raster first.
  return channel == GX_COLOR1 || channel == GX_ALPHA1 || channel == GX_COLOR1A1 ? 1 : 0;
}

// Channels without a rasterised colour: a stage that reads one gets a constant zero instead of a
// rast variable.
bool no_raster(uint32_t channel) { return channel == GX_COLOR_NULL || channel == GX_COLOR_ZERO; }
bool bump_raster(uint32_t channel) { return channel == GX_ALPHA_BUMP || channel == GX_ALPHA_BUMPN; }

// The 255/248 factor stretches the coordinate's value so that 248/255 becomes exactly 1.0. The
// plain bump channel is passed on unscaled.
std::string bump_alpha(uint32_t s, const ShaderConfig& config, const TevStage& stage) {
  const std::string v = emit_indirect_coord(s, config.numIndStages, stage);
  return stage.channel == GX_ALPHA_BUMPN ? fmt::format("({} * (255.0 / 248.0))", v) : v;
}

// Selectors 0-7 are eighths falling from 1 to 1/8, 12-15 are whole constants, and 16-31 spread one
// channel of a constant over rgb. Selectors 8-11 and those above 31 end in the fatal call.
std::string konst_color(uint32_t sel) {
  static constexpr const char* kFractions[8] = {"vec3f(1.0)",     "vec3f(7.0/8.0)", "vec3f(6.0/8.0)", "vec3f(5.0/8.0)",
                                                "vec3f(4.0/8.0)", "vec3f(3.0/8.0)", "vec3f(2.0/8.0)", "vec3f(1.0/8.0)"};
  if (sel < 8) return kFractions[sel];
  if (sel >= 12 && sel <= 15) return fmt::format("ubuf.kcolor{}.rgb", sel - 12);
  // The remainder picks the constant and the quotient the channel: sel 22 gives 6 % 4 = 2 and 6 /
  // 4 = 1, so vec3f(ubuf.kcolor2.g).
  if (sel >= 16 && sel <= 31) return fmt::format("vec3f(ubuf.kcolor{}.{})", (sel - 16) % 4, "rgba"[(sel - 16) / 4]);
  GxShaderLog.fatal("invalid kcSel {}", sel);
}

// The scalar counterpart of konst_color. Selectors 12-15 are fatal here, because they name a whole
// rgb constant that has no single alpha value.
std::string konst_alpha(uint32_t sel) {
  static constexpr const char* kFractions[8] = {"1.0",       "(7.0/8.0)", "(6.0/8.0)", "(5.0/8.0)",
                                                "(4.0/8.0)", "(3.0/8.0)", "(2.0/8.0)", "(1.0/8.0)"};
  if (sel < 8) return kFractions[sel];
  if (sel >= 16 && sel <= 31) return fmt::format("ubuf.kcolor{}.{}", (sel - 16) % 4, "rgba"[(sel - 16) / 4]);
  GxShaderLog.fatal("invalid kaSel {}", sel);
}

} // namespace

// An index above 3 yields '?', which WGSL does not accept as a component name, so a bad swap entry
// breaks shader compilation instead of silently reading another channel.
char swap_channel_letter(uint32_t channel) { return channel < 4 ? "rgba"[channel] : '?'; }

// True when an input selector needs the stage's texture: colour selectors 8 and 9, alpha selector
// 4. These are the same selectors that emit a sampled variable in the two input functions below,
// so the three places must change together.
bool stage_samples_texture(const TevStage& t) {
  if (t.texMap == 0xFF) return false;
  for (uint32_t v : t.colorIn) {
    if (v == 8 || v == 9) return true;
  }
  for (uint32_t v : t.alphaIn) {
    if (v == 4) return true;
  }
  return false;
}

// Returns a vec3f expression with no 8-bit wrap. Input d uses it directly, and the integer path
// converts its result for textures, rasterised colours and uniform constants. For registers, even
// selectors take rgb and odd ones spread the alpha: sel 5 gives vec3f(tevreg1.a).
std::string emit_tev_color_input(uint32_t sel, uint32_t s, const ShaderConfig& config, const TevStage& stage) {
  if (sel <= 7) return sel % 2 == 0 ? fmt::format("{}.rgb", kRegisters[sel / 2]) : fmt::format("vec3f({}.a)", kRegisters[sel / 2]);
  const TevSwap& tex = swap(config, stage.texSwap);
  const TevSwap& ras = swap(config, stage.rasSwap);
  switch (sel) {
  case 8:
    // 0xFF means the stage has no texture map. The constant keeps the text from naming a sampled
    // variable, in line with stage_samples_texture, which answers false for such a stage.
    if (stage.texMap == 0xFF) return "vec3f(1.0)";
    return fmt::format("sampled{}.{}{}{}", s, swap_channel_letter(tex.red), swap_channel_letter(tex.green),
                       swap_channel_letter(tex.blue));
  case 9:
    if (stage.texMap == 0xFF) return "vec3f(1.0)";
    return fmt::format("vec3f(sampled{}.{})", s, swap_channel_letter(tex.alpha));
  case 10:
    // The null and bump tests must come before raster_index, which would turn both into a read of
    // rast0.
    if (no_raster(stage.channel)) return "vec3f(0.0)";
    if (bump_raster(stage.channel)) return fmt::format("vec3f({})", bump_alpha(s, config, stage));
    return fmt::format("rast{}.{}{}{}", raster_index(stage.channel), swap_channel_letter(ras.red),
                       swap_channel_letter(ras.green), swap_channel_letter(ras.blue));
  case 11:
    if (no_raster(stage.channel)) return "vec3f(0.0)";
    if (bump_raster(stage.channel)) return fmt::format("vec3f({})", bump_alpha(s, config, stage));
    return fmt::format("vec3f(rast{}.{})", raster_index(stage.channel), swap_channel_letter(ras.alpha));
  case 12: return "vec3f(1.0)";
  case 13: return "vec3f(0.5)";
  case 14: return konst_color(stage.kcSel);
  case 15: return "vec3f(0.0)";
  default: GxShaderLog.fatal("invalid color arg {}", sel);
  }
}

std::string emit_tev_alpha_input(uint32_t sel, uint32_t s, const ShaderConfig& config, const TevStage& stage) {
  // Alpha selectors number the registers directly, unlike the colour selectors, which use two
  // numbers for each register.
  if (sel <= 3) return fmt::format("{}.a", kRegisters[sel]);
  switch (sel) {
  case 4:
    if (stage.texMap == 0xFF) return "1.0";
    return fmt::format("sampled{}.{}", s, swap_channel_letter(swap(config, stage.texSwap).alpha));
  case 5:
    if (no_raster(stage.channel)) return "0.0";
    if (bump_raster(stage.channel)) return bump_alpha(s, config, stage);
    return fmt::format("rast{}.{}", raster_index(stage.channel), swap_channel_letter(swap(config, stage.rasSwap).alpha));
  case 6: return konst_alpha(stage.kaSel);
  case 7: return "0.0";
  default: GxShaderLog.fatal("invalid alpha arg {}", sel);
  }
}

// Reads the clamp flags left by the stages before this one. An even register selector checks the
// register's colour flag and an odd one its alpha flag, because a register's two halves can be
// written by stages with different clamp settings.
std::string emit_tev_color_input_wrapped(uint32_t sel, uint32_t s, const ShaderConfig& config, const TevStage& stage,
                                         const TevClampState& clamps) {
  const std::string raw = emit_tev_color_input(sel, s, config, stage);
  // Only the low 8 bits of an unclamped register reach inputs a, b and c.
  const bool clamped = sel >= 8 || (sel % 2 == 0 ? clamps.color[sel / 2] : clamps.alpha[sel / 2]);
  // The format string is chosen at run time, so fmt::runtime is needed to get past fmt's
  // compile-time check of constant format strings.
  return fmt::format(fmt::runtime(clamped ? "vec3f({})" : "tev_overflow_vec3f({})"), raw);
}

std::string emit_tev_alpha_input_wrapped(uint32_t sel, uint32_t s, const ShaderConfig& config, const TevStage& stage,
                                         const TevClampState& clamps) {
  const std::string raw = emit_tev_alpha_input(sel, s, config, stage);
  // Selectors from 4 up are not registers, and a clamped register already lies in 0 to 1, so
  // neither needs the wrap.
  if (sel >= 4 || clamps.alpha[sel]) return raw;
  return fmt::format("tev_overflow_f32({})", raw);
}

std::string emit_tev_compare_alpha_input(uint32_t color_sel, uint32_t alpha_sel, uint32_t s, const ShaderConfig& config,
                                         const TevStage& stage, const TevClampState& clamps) {
  // The R8, GR16 and BGR24 alpha compares compare the stage's colour inputs.
  if (stage.alphaOp.op >= 8 && stage.alphaOp.op <= 13) {
    // The result is a vec3f, from which emit_tev_compare takes .r, .rg or .rgb. The other
    // operations, 14 and 15 among them, use the scalar alpha input below.
    return fmt::format("vec3f({})", emit_tev_color_input(color_sel, s, config, stage));
  }
  return emit_tev_alpha_input_wrapped(alpha_sel, s, config, stage, clamps);
}

// The text is appended after the bracketed sum, so it scales the lerp, d and the bias together.
// Scale 0 appends nothing.
std::string tev_scale_text(uint32_t scale) {
  switch (scale) {
  case 0: return "";
  case 1: return " * 2.0";
  case 2: return " * 4.0";
  case 3: return " / 2.0";
  default: GxShaderLog.fatal("invalid tev scale {}", scale);
  }
}

std::string tev_bias_text(uint32_t bias) {
  switch (bias) {
  case 0: return "";
  case 1: return " + 0.5";
  case 2: return " - 0.5";
  default: GxShaderLog.fatal("invalid tev bias {}", bias);
  }
}

// Builds the unclamped expression for colour and alpha alike; the callers add the clamp. The zero
// argument must have the same type as c, since WGSL's select needs matching types. Only operations
// 0 and 1 use bias and scale; the compares ignore them.
std::string emit_tev_compare(uint32_t op, const std::string& a, const std::string& b, const std::string& c,
                             const std::string& d, const std::string& bias, const std::string& scale,
                             const std::string& zero) {
  std::string condition;
  switch (op) {
  case 0:
  // Operation 1 negates the lerp, not d. With a 0.25, b 0.75, c 0.5, d 0.5, bias + 0.5 and scale *
  // 2.0, the lerp is 0.5 and the result is ((-0.5 + 0.5) + 0.5) * 2.0 = 1.0.
  case 1: return fmt::format("(({0}mix({1}, {2}, {3}) + {4}){5}){6}", op == 1 ? "-" : "", a, b, c, d, bias, scale);
  case 8:
  // Rounding turns the normalised floats back into whole 8-bit steps; without it, tiny float
  // differences would upset the equality test.
  case 9: condition = fmt::format("round({0}.r * 255.0) {1} round({2}.r * 255.0)", a, op == 8 ? ">" : "==", b); break;
  case 10:
  case 11:
    // Red is the low byte and green the high byte: r = 52 and g = 18 give 52 + 18 * 256 = 4660.
    condition = fmt::format("round(dot({0}.rg * 255.0, vec2(1.0, 256.0))) {2} round(dot({1}.rg * 255.0, vec2(1.0, 256.0)))", a,
                            b, op == 10 ? ">" : "==");
    break;
  case 12:
  case 13:
    // The largest key is 16777215, which an f32 still holds exactly, so neighbouring 24-bit keys
    // stay distinct.
    condition = fmt::format("round(dot({0}.rgb * 255.0, vec3(1.0, 256.0, 65536.0))) {2} "
                            "round(dot({1}.rgb * 255.0, vec3(1.0, 256.0, 65536.0)))",
                            a, b, op == 12 ? ">" : "==");
    break;
  case 14:
  // With vec3f operands this compares each channel separately and select then picks per channel.
  // With alpha operands the condition is a single bool.
  case 15: condition = fmt::format("round({0} * 255.0) {1} round({2} * 255.0)", a, op == 14 ? ">" : "==", b); break;
  default: GxShaderLog.fatal("unimplemented tev op {}", op);
  }
  // WGSL's select takes the false value first. With c 0.5 and d 0.25 the result is 0.75 when the
  // condition holds and 0.25 when it does not.
  return fmt::format("select({}, {}, {}) + {}", zero, c, condition, d);
}

std::string emit_tev_color_combine(uint32_t op, const std::string& bias, const std::string& scale, bool clamp,
                                   const std::string& a, const std::string& b, const std::string& c,
                                   const std::string& d) {
  const std::string v = emit_tev_compare(op, a, b, c, d, bias, scale, "vec3(0)");
  // The wide range lets a later stage receive negative values or values above 1 through the
  // register. It is close to the integer path's -1024 to 1023, as 4.0 * 255 is 1020.
  return fmt::format(fmt::runtime(clamp ? "clamp({}, vec3f(0.0), vec3f(1.0))" : "clamp({}, vec3f(-4.0), vec3f(4.0))"), v);
}

std::string emit_tev_alpha_combine(uint32_t op, const std::string& bias, const std::string& scale, bool clamp,
                                   const std::string& a, const std::string& b, const std::string& c,
                                   const std::string& d) {
  const std::string v = emit_tev_compare(op, a, b, c, d, bias, scale, "0.0");
  return fmt::format(fmt::runtime(clamp ? "clamp({}, 0.0, 1.0)" : "clamp({}, -4.0, 4.0)"), v);
}

// Both TEV paths reach this test through is_soft_shadow_stage, and the vertex stage uses it to
// decide on the enhanced varyings, so these features switch on and off together.
bool enhanced_active(const ShaderConfig& c) { return c.enhancedVariant != 0 && !c.enhancedAuxPass && !c.enhancedDepthPass; }

// Recognises a shadow-map compare by its shape: a 16-bit greater-than alpha compare whose colour
// input b is the sampled texture. The map and coordinate must both be present, because
// emit_soft_shadow writes their numbers into variable names.
bool is_soft_shadow_stage(const ShaderConfig& config, const TevStage& stage) {
  return enhanced_active(config) && stage.alphaOp.op == 10 && stage.colorIn[1] == 8 && stage.texMap != 0xFF &&
         stage.texCoord != 0xFF;
}

// Emits the declaration of enh_sf, which the caller multiplies into input c, so this text must
// precede the stage's alpha expression. The factor starts as the hard 0 or 1 compare, is replaced
// by the filtered value when bit 2 of enh_flags is set, and is then scaled. The text also expects
// enh_s_lit, enh_s_amb and enh_s_xl to be in scope.
std::string emit_soft_shadow(uint32_t s, const ShaderConfig& config, const TevStage& stage,
                             const std::string& receiver_key, const std::string& compare, const GxShaderOptions& opts) {
  std::string r = fmt::format("f32({})", receiver_key);
  // Stage 0 has no predecessor, and s - 1 would wrap around for it.
  if (s != 0 && !opts.enh_tevkey) {
    // The previous stage looked the receiver's depth up in a ramp texture through a projected coordinate:
    // prefer that coordinate's exact 16-bit value when it is close to the looked-up key.
    const TevStage& prev = config.tevStages[s - 1];
    // The previous stage must have used a texture and a coordinate, written its colour to register
    // 0 and had a three-row projected generator; otherwise the looked-up key stands.
    if (prev.texMap != 0xFF && prev.texCoord < 8 && prev.colorOp.outReg == 0 &&
        config.texGens[prev.texCoord].type == GX_TG_MTX3x4) {
      // A coordinate of 0.5 becomes 32768. The min is needed at 1.0, where the product is 65536,
      // one above the largest 16-bit key.
      r = fmt::format("enh_pick_key({}, min(floor(clamp(tex{}_uv.x, 0.0, 1.0) * 65536.0), 65535.0))", r, prev.texCoord);
    }
  }
  const TevSwap& sw = swap(config, stage.texSwap);
  // The slope is the key's change per screen pixel divided by the shadow texels covered per pixel,
  // so it is a change per texel; the 1e-3 floor prevents division by zero. The swap table's red
  // and green go in as channel numbers because the compare key takes its low and high bytes from
  // them.
  return fmt::format("\n    // Enhanced soft shadow (stage {0})"
                     "\n    let enh_recv{0} = {1};"
                     "\n    let enh_slope{0} = fwidth(enh_recv{0}) / max(length(fwidth(tex{2}_uv * vec2f(textureDimensions(tex{3})))), 1e-3);"
                     "\n    var enh_sf{0} = select(0.0, 1.0, {4});"
                     "\n    if ((ubuf.enh_flags & 4u) != 0u) {{"
                     "\n      enh_sf{0} = enh_shadow(tex{3}, tex{2}_uv, enh_recv{0}, {5}u, {6}u, in.pos.xy, enh_slope{0});"
                     "\n    }}"
                     "\n    enh_sf{0} = enh_sf{0} * enh_shadow_scale(enh_s_lit, enh_s_amb, enh_s_xl);",
                     s, r, stage.texCoord, stage.texMap, compare, std::min<uint32_t>(sw.red, 3), std::min<uint32_t>(sw.green, 3));
}

// Turns one stage into WGSL: the colour result, then the alpha result, then the register writes.
// Call it in stage order with the same clamps object, since each call reads the flags left by
// earlier stages and updates them for later ones.
std::string build_tev_stage_float(uint32_t s, const ShaderConfig& config, TevClampState& clamps,
                                  const GxShaderOptions& opts) {
  const TevStage& st = config.tevStages[s];
  // Colour part.
  const std::string cd = emit_tev_color_input(st.colorIn[3], s, config, st);
  // Inputs a, b and c go through the wrap. Input d, above, keeps the register's full range, so
  // sums outside 0 to 1 can accumulate over several stages.
  const std::string cc = emit_tev_color_input_wrapped(st.colorIn[2], s, config, st, clamps);
  const std::string cb = emit_tev_color_input_wrapped(st.colorIn[1], s, config, st, clamps);
  const std::string ca = emit_tev_color_input_wrapped(st.colorIn[0], s, config, st, clamps);
  const std::string cscale = tev_scale_text(st.colorOp.scale);
  const std::string cbias = tev_bias_text(st.colorOp.bias);
  std::string out = fmt::format("\n    // TEV stage {1}\n    let tevc{1} = {0};",
                                emit_tev_color_combine(st.colorOp.op, cbias, cscale, st.colorOp.clamp != 0, ca, cb, cc, cd), s);

  // Alpha part.
  const std::string ad = emit_tev_alpha_input(st.alphaIn[3], s, config, st);
  const std::string ac = emit_tev_alpha_input_wrapped(st.alphaIn[2], s, config, st, clamps);
  const std::string ab = emit_tev_compare_alpha_input(st.colorIn[1], st.alphaIn[1], s, config, st, clamps);
  const std::string aa = emit_tev_compare_alpha_input(st.colorIn[0], st.alphaIn[0], s, config, st, clamps);
  const std::string ascale = tev_scale_text(st.alphaOp.scale);
  const std::string abias = tev_bias_text(st.alphaOp.bias);
  std::string alpha;
  if (is_soft_shadow_stage(config, st)) {
    // The soft-shadow test requires alpha operation 10, for which the compare inputs are vec3f, so
    // .rg is valid. The formula matches the one emit_tev_compare uses for that operation.
    const std::string key_a = fmt::format("round(dot({}.rg * 255.0, vec2(1.0, 256.0)))", aa);
    const std::string key_b = fmt::format("round(dot({}.rg * 255.0, vec2(1.0, 256.0)))", ab);
    out += emit_soft_shadow(s, config, st, key_a, fmt::format("{} > {}", key_a, key_b), opts);
    // The factor replaces the select of the ordinary compare: 1 gives c + d, 0 gives d, and 0.25
    // lets a quarter of c through. Bias and scale stay out, as in the other compares.
    const std::string v = fmt::format("{} * enh_sf{} + {}", ac, s, ad);
    alpha = fmt::format(fmt::runtime(st.alphaOp.clamp ? "clamp({}, 0.0, 1.0)" : "clamp({}, -4.0, 4.0)"), v);
  } else {
    alpha = emit_tev_alpha_combine(st.alphaOp.op, abias, ascale, st.alphaOp.clamp != 0, aa, ab, ac, ad);
  }
  out += fmt::format("\n    let teva{0} = {1};", s, alpha);

  // Both results are computed before either register is written.
  const uint32_t co = st.colorOp.outReg & 3, ao = st.alphaOp.outReg & 3;
  // Each write leaves the other half of its register alone, so colour and alpha may go to the same
  // register or to different ones.
  out += fmt::format("\n    {0} = vec4f(tevc{1}, {0}.a);", kRegisters[co], s);
  out += fmt::format("\n    {}.a = teva{};", kRegisters[ao], s);
  // The flags change only after the stage's inputs have been generated. Set earlier, they would
  // describe this stage's own output while its inputs still read the old register value.
  clamps.color[co] = st.colorOp.clamp != 0;
  clamps.alpha[ao] = st.alphaOp.clamp != 0;
  return out;
}

} // namespace easel::gfx
