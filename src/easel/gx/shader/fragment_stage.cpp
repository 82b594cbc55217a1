// The fragment stage of a GX shader: register declarations, rasterised colours, the TEV stages, fog, the
// overflow wrap, alpha test, Z texture, EFB quantisation, logic-op source, screen-door fade and outputs.
#include "easel/gx/shader/emitters.h"

#include "easel/gx/gx_enums.h"
#include "easel/gx/shader_usage.h"

#include <fmt/format.h>

namespace easel::gfx {

using namespace gx;

namespace {

// Indexed by the two-bit output register of a TEV stage. Index 0 is prev, so index r names
// tevreg(r - 1), the same shift that declarations() uses when it names the variables.
constexpr const char* kRegisters[4] = {"prev", "tevreg0", "tevreg1", "tevreg2"};

bool lit(const ColorChannelConfig& c) { return c.lightingEnabled != 0; }

// Whether rasterised colour m is the source of a colour-channel (SRTG) texture coordinate.
bool srtg_source(const ShaderConfig& c, const ShaderUsage& u, uint32_t m) {
  for (uint32_t i = 0; i < 8; i++) {
    const TexGen& g = c.texGens[i];
    // A source other than GX_TG_COLOR1 counts as colour 0. Coordinates that the shader does not
    // use are ignored, so a leftover SRTG setup does not switch off the enhanced lighting of that
    // colour.
    if ((u.usedTexCoords & (1u << i)) && g.type == GX_TG_SRTG && (g.source == GX_TG_COLOR1 ? 1u : 0u) == m) return true;
  }
  return false;
}

// Builds the opening of the fragment function in dependency order: tile discard, registers,
// enhanced-lighting inputs, rasterised colours, then texture sampling. The text of body() follows
// on from the variables declared here, so a register that a stage touches must be covered by
// loadedTevRegs or writtenTevRegs.
std::string declarations(const ShaderConfig& c, const ShaderUsage& u, const GxShaderOptions& opts) {
  std::string out;
  const bool enhanced = enhanced_active(c);
  // Without clip distances the tile's rectangle is enforced by discarding. It is half open: the
  // minimum edge belongs to the tile and the maximum edge does not, so tiles that share an edge do
  // not both draw its pixels.
  if (tile_mode(c) && !opts.clip_distances) {
    out += "\n    if (any((in.pos.xy < in.enh_tile.xy)) || any((in.pos.xy >= in.enh_tile.zw))) { discard; }";
  }

  // TEV registers: from the uniform block when read before written.
  if (c.integerTev) {
    // Integer registers hold 8-bit units, so a uniform value of 1.0 loads as 255. iprev is
    // declared even when it is not loaded, because body() reads it after the last stage.
    out += (u.loadedTevRegs & 1) ? "\n    var iprev = vec4i(round(ubuf.tevprev * 255.0));" : "\n    var iprev = vec4i(0);";
    for (uint32_t r = 1; r < 4; r++) {
      if (u.loadedTevRegs & (1u << r)) out += fmt::format("\n    var ireg{0} = vec4i(round(ubuf.tevreg{0} * 255.0));", r - 1);
      else if (u.writtenTevRegs & (1u << r)) out += fmt::format("\n    var ireg{} = vec4i(0);", r - 1);
    }
  }
  // The float prev is needed in integer mode too: body() converts iprev into it, and fog, alpha
  // test and outputs work on prev alone. A var without an initialiser starts at zero in WGSL.
  out += (u.loadedTevRegs & 1) ? "\n    var prev = ubuf.tevprev;" : "\n    var prev: vec4f;";
  for (uint32_t r = 1; r < 4; r++) {
    if (u.loadedTevRegs & (1u << r)) out += fmt::format("\n    var tevreg{0} = ubuf.tevreg{0};", r - 1);
    else if (u.writtenTevRegs & (1u << r)) out += fmt::format("\n    var tevreg{}: vec4f;", r - 1);
  }

  // Enhanced lighting: depth and its derivative in uniform control flow, the shading normal, extra lights.
  if (enhanced) {
    // Must come before the enh_extra_lights call below, which can reach enh_mask and its depth
    // tolerance. fwidth is taken here at the top level because WGSL requires derivatives in
    // uniform control flow.
    out += "\n    enh_fz = in.pos.z;\n    enh_dz = fwidth(in.pos.z);";
    if (has_normal(c)) {
      // Interpolation can shorten a normal to nearly zero. The max keeps inverseSqrt finite, and
      // the select then replaces such a normal by (0, 0, 1).
      out += "\n    let enh_nl2 = dot(in.enh_nrm, in.enh_nrm);"
             "\n    var enh_n = select(vec3f(0.0, 0.0, 1.0), in.enh_nrm * inverseSqrt(max(enh_nl2, 1e-20)), enh_nl2 > 1e-10);";
    } else {
      // With no vertex normal, the face normal comes from the screen derivatives of the position.
      // The cross product's sign depends on the triangle's orientation on screen, so the normal is
      // flipped when it points away from the eye at the view-space origin.
      out += "\n    let enh_fn = cross(dpdx(in.enh_pos), dpdy(in.enh_pos));"
             "\n    let enh_fl2 = dot(enh_fn, enh_fn);"
             "\n    var enh_n = select(vec3f(0.0, 0.0, 1.0), enh_fn * inverseSqrt(max(enh_fl2, 1e-30)), enh_fl2 > 1e-20);"
             "\n    if (dot(enh_n, in.enh_pos) > 0.0) { enh_n = -enh_n; }";
    }
    // The extra light is computed once and shared by both colours. enh_s_lit starts at -1.0, which
    // enh_shadow_scale reads as "no lit colour" and answers with the full darkening; it keeps that
    // value when colour 0 is unused, unlit or an SRTG source.
    out += fmt::format("\n    var enh_xl = vec3f(0.0);\n    if ((ubuf.enh_flags & 2u) != 0u) {{ enh_xl = enh_extra_lights(in.enh_pos, "
                       "enh_n, {}, in.pos.xy); }}\n    var enh_s_lit = -1.0;\n    var enh_s_amb = 0.0;\n    var enh_s_xl = 0.0;",
                       c.enhancedVariant == 2 ? "true" : "false");
  }

  // Rasterised colours.
  const bool lighting = (u.flags & kUsageLighting) != 0;
  for (uint32_t m = 0; m < 2; m++) {
    if ((u.usedChannels & (1u << m)) == 0) continue;
    out += fmt::format("\n    var rast{0} = in.cc{0};", m);
    if (enhanced) {
      const ColorChannelConfig& colour = c.channels[m];
      const ColorChannelConfig& alpha = c.channels[m + 2];
      // A colour that feeds a texture coordinate is a lookup position, not a visible shade.
      // Relighting it or adding extra light would move the lookup, so the three lighting steps
      // below skip it.
      const bool source = srtg_source(c, u, m);
      if (c.enhancedVariant == 1 && lighting && !source && (lit(colour) || lit(alpha))) {
        // Mask 9 lets bit 0 or bit 3 of enh_flags turn on per-pixel lighting for a spot channel;
        // other channels react to bit 0 alone. The colour part decides the kind when it is lit,
        // otherwise the alpha part does.
        const bool spot = lit(colour) ? colour.attnFn == GX_AF_SPOT : alpha.attnFn == GX_AF_SPOT;
        out += fmt::format("\n    if ((ubuf.enh_flags & {}u) != 0u) {{", spot ? 9 : 1);
        out += emit_enhanced_lighting_channel(colour, m, false);
        out += emit_enhanced_lighting_channel(alpha, m, true);
        out += "\n    }";
      }
      // These luminances must be taken before the extra light is added to rast0 below, since
      // enh_shadow_scale expects the game's own light and the extra light as separate amounts.
      if (m == 0 && lit(colour) && !source) {
        const std::string material = emit_channel_material_rgb(colour.matSrc, 0);
        const std::string ambient = colour.ambSrc == 1 ? "vec3f(0.0)" : fmt::format("{} * ubuf.cc0_amb.rgb", material);
        out += fmt::format("\n    enh_s_lit = dot(rast0.rgb, vec3f(0.299, 0.587, 0.114));\n    enh_s_amb = dot(clamp({}, vec3f(0.0), "
                           "vec3f(1.0)), vec3f(0.299, 0.587, 0.114));\n    if ((ubuf.enh_flags & 2u) != 0u) {{ enh_s_xl = dot({} * "
                           "enh_xl, vec3f(0.299, 0.587, 0.114)); }}",
                           ambient, material);
      }
      // The sum is clamped to 1, so extra light cannot push a colour out of range. Channels with
      // diffFn 0 take none, and alpha is carried over unchanged.
      if (lit(colour) && colour.diffFn != 0 && !source) {
        out += fmt::format("\n    if ((ubuf.enh_flags & 2u) != 0u) {{\n      rast{0} = vec4f(clamp(rast{0}.rgb + {1} * enh_xl, vec3f(0.0), "
                           "vec3f(1.0)), rast{0}.a);\n    }}",
                           m, emit_channel_material_rgb(colour.matSrc, m));
      }
      // Integer TEV expects colours on 8-bit steps, and interpolation or relighting leaves values
      // between them: 0.5 becomes 128 / 255.
      if (c.integerTev) out += fmt::format("\n    rast{0} = round(clamp(rast{0}, vec4f(0.0), vec4f(1.0)) * 255.0) / 255.0;", m);
    }
  }

  // Texture coordinates, indirect stages, samples.
  out += build_texture_sampling(c, opts);
  return out;
}

// The low three bits of the type pick the curve and a type above 7 picks the orthographic form, so
// 2 is linear perspective fog and 10 is linear orthographic fog. Curves 0, 1 and 3 are reported as
// fatal, hence the caller must ask for fog text only when fog is on.
std::string fog_text(const ShaderConfig& c) {
  const uint32_t type = c.fogType;
  const uint32_t f = type & 7;
  if (f < 2 || f == 3) GxShaderLog.fatal("invalid fog type {}", type);
  std::string out;
  if (type <= 7) {
    // Depth is stored reversed, so 1.0 - in.pos.z restores a value that grows with distance before
    // the fog coefficients are applied.
    out += "\n    // Perspective fog\n    var fogBase = ubuf.fog.a / (ubuf.fog.b - (1.0 - in.pos.z));";
  } else {
    out += "\n    // Orthographic fog\n    var fogBase = ubuf.fog.a * (1.0 - in.pos.z);";
  }
  // The correction factor is looked up by pixel column, and it has to scale fogBase before the
  // offset fog.c is subtracted and the result clamped.
  if (c.fogRangeEnabled) out += "\n        fogBase *= bitcast<f32>(abuf[imm.fog_range_base + u32(in.pos.x)]);";
  out += "\n    var fogF = clamp(fogBase - ubuf.fog.c, 0.0, 1.0);";
  // At fogF = 0.5, curve 4 gives 1 - 2^-4 = 0.9375 and curve 6 gives 2^-4 = 0.0625. The default
  // case cannot be reached, because the check at the top has already refused the other values.
  switch (f) {
  case 2: out += "\n    var fogZ = fogF;"; break;
  case 4: out += "\n    var fogZ = 1.0 - exp2(-8.0 * fogF);"; break;
  case 5: out += "\n    var fogZ = 1.0 - exp2(-8.0 * fogF * fogF);"; break;
  case 6: out += "\n    var fogZ = exp2(-8.0 * (1.0 - fogF));"; break;
  case 7: out += "\n    fogF = 1.0 - fogF;\n    var fogZ = exp2(-8.0 * fogF * fogF);"; break;
  default: break;
  }
  out += "\n    prev = vec4f(mix(prev.rgb, ubuf.fog.color.rgb, clamp(fogZ, 0.0, 1.0)), prev.a);";
  if (c.integerTev) out += "\n    prev = vec4f(round(prev.rgb * 255.0) / 255.0, prev.a);";
  return out;
}

// Emits everything from the TEV stages to the final fade, all of it acting on prev. The order
// matters: the alpha test sees the fogged and wrapped value, while quantisation, logic op and
// forced alpha come after it and cannot change which fragments are discarded.
std::string body(const ShaderConfig& c, const ShaderUsage& u, uint8_t variant, const GxShaderOptions& opts) {
  std::string out;
  const uint32_t count = c.numTevStages;
  // Indexing with count - 1 requires at least one TEV stage; a count of zero would wrap around.
  const TevStage& last = c.tevStages[count - 1];
  const uint32_t co = last.colorOp.outReg & 3, ao = last.alphaOp.outReg & 3;

  // TEV stages; the result in prev.
  TevClampState clamps;
  for (uint32_t s = 0; s < count; s++) {
    if (c.integerTev) out += build_tev_stage_integer(s, c, c.tevStages[s], opts);
    else out += build_tev_stage_float(s, c, clamps, opts);
  }
  if (c.integerTev) {
    // The last stage may send colour and alpha to different registers. Each half is copied only
    // when it is not already in prev's register, so the two copies do not disturb each other.
    if (co != 0) out += fmt::format("\n    iprev = vec4i({}.rgb, iprev.a);", int_register_name(co));
    if (ao != 0) out += fmt::format("\n    iprev.a = {}.a;", int_register_name(ao));
    // The mask wraps each component to eight bits, also for negative values: 256 becomes 0 and -1
    // becomes 255. That is why the overflow step further down is limited to the float path.
    out += "\n    prev = vec4f(iprev & vec4i(255)) / 255.0;";
  } else {
    if (co != 0) out += fmt::format("\n    prev = vec4f({0}.rgb, prev.a);", kRegisters[co]);
    if (ao != 0) out += fmt::format("\n    prev.a = {0}.a;", kRegisters[ao]);
  }

  // Fog, then the 8-bit wrap of what the last stage left unclamped.
  if (u.flags & kUsageFog) out += fog_text(c);
  if (!c.integerTev) {
    // The flags are looked up by the register the last stage wrote, not by stage number. Colour
    // and alpha are wrapped separately, so a half that was already clamped is left alone.
    const bool cc = clamps.color[co], ac = clamps.alpha[ao];
    if (!cc && !ac) out += "\n    prev = tev_overflow_vec4f(prev);";
    else if (!cc) out += "\n    prev = vec4f(tev_overflow_vec3f(prev.rgb), prev.a);";
    else if (!ac) out += "\n    prev.a = tev_overflow_f32(prev.a);";
  }

  // Enhanced shadow mask, wireframe colour.
  if (enhanced_active(c)) {
    // Slot 16 is the lowest byte of mask plane 4. Bit 4 of enh_flags darkens the colour by it;
    // bits 16 and 17 together replace the colour with the mask itself. Alpha stays as it was in
    // both cases.
    out += "\n    if ((ubuf.enh_flags & 16u) != 0u) { prev = vec4f(prev.rgb * (1.0 - enh_mask(in.pos.xy, 16u)), prev.a); }"
           "\n    if ((ubuf.enh_flags & 0x30000u) == 0x30000u) { prev = vec4f(vec3f(1.0 - enh_mask(in.pos.xy, 16u)), prev.a); }";
  }
  // Replaces alpha as well, so the alpha test below judges the wireframe colour's alpha.
  if (c.wireframe) out += "\n    prev = vec4f(ubuf.wire_r, ubuf.wire_g, ubuf.wire_b, ubuf.wire_a);";

  // Alpha test: discard where the combined comparison fails.
  const AlphaCompare& ac = c.alphaCompare;
  if (ac.comp0 != GX_ALWAYS || ac.comp1 != GX_ALWAYS) {
    const AlphaCondition a = emit_alpha_compare(ac.comp0, ac.ref0);
    const AlphaCondition b = emit_alpha_compare(ac.comp1, ac.ref1);
    AlphaCondition both;
    switch (ac.op) {
    case 0: both = emit_alpha_and(a, b); break;
    case 1: both = emit_alpha_or(a, b); break;
    case 2: both = emit_alpha_xor(a, b); break;
    case 3: both = emit_alpha_xnor(a, b); break;
    default: GxShaderLog.fatal("invalid alpha compare op {}", ac.op);
    }
    const AlphaCondition fail = emit_alpha_not(both);
    // State 1 means the test fails for every fragment, and -1 means it has to be evaluated in the
    // shader from the condition text. For another state no discard is emitted.
    if (fail.state == 1) {
      out += "\n    // Alpha compare\n    discard;";
    } else if (fail.state == -1) {
      out += "\n    // Alpha compare\n    let alphaCompare = u32(round(clamp(prev.a, 0.0, 1.0) * 255.0));";
      out += fmt::format("\n    if ({}) {{ discard; }}", fail.text);
    }
  }

  // Z texture: depth from the last stage's sample (stored reversed: 1.0 is near).
  if (u.flags & kUsageZTexture) {
    out += fmt::format("\n    // Z texture\n    let ztex_t = vec4u(round(clamp(sampled{}, vec4f(0.0), vec4f(1.0)) * 255.0));", count - 1);
    // Format 0 uses red alone, format 1 puts alpha above red, and the rest build 24 bits: r = 1, g
    // = 2, b = 3 give 0x010203.
    const char* z = c.zTexFormat == 0 ? "ztex_t.r" : c.zTexFormat == 1 ? "(ztex_t.a << 8u) | ztex_t.r"
                                                                       : "(ztex_t.r << 16u) | (ztex_t.g << 8u) | ztex_t.b";
    out += fmt::format("\n    var ztex_z = {};", z);
    out += "\n    ztex_z = ztex_z + ubuf.ztex_bias.x;";
    // Operation 1 adds the fragment's own depth, first turned from reversed into ordinary 24-bit
    // units so that both terms use the same scale.
    if (c.zTexOp == 1) out += fmt::format("\n    ztex_z = ztex_z + u32(round(clamp({}, 0.0, 1.0) * 16777215.0));", "1.0 - in.pos.z");
    // The sum wraps at 24 bits, so 0xFFFFFF + 1 becomes 0. Without the mask ztex_depth could fall
    // below 0.
    out += "\n    ztex_z = ztex_z & 0xFFFFFFu;";
    out += fmt::format("\n    let ztex_depth = {};", "1.0 - f32(ztex_z) / 16777215.0");
  }

  // EFB quantisation, logic-op source, variant 1's alpha, screen-door fade.
  if (c.efbFormat != 0) out += emit_efb_quantization(c, opts.dither4x4);
  if (c.logicOpSource == 2) out += "\n    // Logic op source\n    prev = vec4f(1.0) - clamp(prev, vec4f(0.0), vec4f(1.0));";
  else if (c.logicOpSource == 1) out += "\n    // Logic op source\n    prev = vec4f(1.0);";
  // Placed after quantisation and logic op, both of which may rewrite alpha, so that the output is
  // exactly 1.
  if (variant == kGxVariantOpaqueAlpha) out += "\n    prev.a = 1.0;";
  // The fade level is the second byte of current_pnmtx, and 0 turns it off. Each cell of the 4x4
  // pattern has a threshold between 8 and 248: level 128 discards the eight cells below 7.5, and
  // 255 discards the whole pattern.
  out += "\n    let fade_q = (imm.current_pnmtx >> 8u) & 0xFFu;"
         "\n    if (fade_q != 0u) {"
         "\n        var fade_bayer = array<f32, 16>(0.0, 8.0, 2.0, 10.0, 12.0, 4.0, 14.0, 6.0, 3.0, 11.0, 1.0, 9.0, 15.0, 7.0, 13.0, 5.0);"
         "\n        let fade_p = vec2u(in.pos.xy) & vec2u(3u);"
         "\n        if ((fade_bayer[fade_p.y * 4u + fade_p.x] + 0.5) * 16.0 < f32(fade_q)) { discard; }"
         "\n    }";
  return out;
}

} // namespace

FragmentPieces build_fragment_stage(const ShaderConfig& c, uint8_t variant, int32_t normal_target,
                                    const GxShaderOptions& opts) {
  ShaderUsage u{};
  // Fills the usage record that both text builders and the output choice below depend on, so it
  // has to run first.
  build_shader_info(u, c);
  FragmentPieces f;
  f.declarations = declarations(c, u, opts);
  f.body = body(c, u, variant, opts);

  const bool ztex = (u.flags & kUsageZTexture) != 0;
  // Dual-source output carries the colour with alpha 1 and the untouched prev as the second blend
  // input. This path returns early, so normal_target has no effect on it.
  if (variant == kGxVariantDualSource) {
    f.output_struct = "\nstruct FragmentOutput {\n    @location(0) @blend_src(0) color: vec4f,\n    @location(0) @blend_src(1) blend: vec4f,";
    if (ztex) f.output_struct += "\n    @builtin(frag_depth) depth: f32,";
    f.output_struct += "\n};";
    f.return_type = "FragmentOutput";
    f.returns = ztex ? "\n    return FragmentOutput(vec4f(prev.rgb, 1.0), prev, ztex_depth);"
                     : "\n    return FragmentOutput(vec4f(prev.rgb, 1.0), prev);";
    return f;
  }
  if (normal_target < 0 && !ztex) {
    f.return_type = "@location(0) vec4f";
    f.returns = "\n    return prev;";
    return f;
  }
  f.return_type = "FragmentOutput";
  f.output_struct = "\nstruct FragmentOutput {\n    @location(0) color: vec4f,";
  if (normal_target >= 0) f.output_struct += fmt::format("\n    @location({}) normal: vec4f,", normal_target);
  if (ztex) f.output_struct += "\n    @builtin(frag_depth) depth: f32,";
  f.output_struct += "\n};";
  // Z texture must be on here, because the plain case without normal and depth has already
  // returned.
  if (normal_target < 0) {
    f.returns = "\n    return FragmentOutput(prev, ztex_depth);";
    return f;
  }
  f.returns = "\n    var out: FragmentOutput;\n    out.color = prev;";
  if (has_normal(c)) {
    // Maps the unit normal from -1..1 to 0..1, so (0, 0, 1) is stored as (0.5, 0.5, 1). Alpha
    // tells a reader whether the normal is valid; a near-zero normal gets alpha 0, as do shaders
    // without normals.
    f.returns += "\n    let nrm_len_sq = dot(in.mv_nrm, in.mv_nrm);\n    let unit_nrm = select(vec3f(0.0), normalize(in.mv_nrm), nrm_len_sq > "
                 "1e-10);\n    out.normal = vec4f(unit_nrm * 0.5 + 0.5, select(0.0, 1.0, nrm_len_sq > 1e-10));";
  } else {
    f.returns += "\n    out.normal = vec4f(0.5, 0.5, 0.5, 0.0);";
  }
  if (ztex) f.returns += "\n    out.depth = ztex_depth;";
  f.returns += "\n    return out;";
  return f;
}

} // namespace easel::gfx
