// WGSL text of one GX colour-channel part: per vertex, and per pixel for enhanced lighting.
#include "easel/gx/shader/emitters.h"

#include "easel/gx/gx_enums.h"

#include <fmt/format.h>

namespace easel::gfx {

using namespace gx;

// Gives the text of a channel's material colour for use in the fragment stage: the interpolated
// vertex colour for source 1, the uniform for other sources. It must choose the same source as the
// channel emitters, or extra light would be tinted differently from the game's light.
std::string emit_channel_material_rgb(uint32_t material_source, uint32_t m) {
  return material_source == 1 ? fmt::format("in.enh_clr{}.rgb", m) : fmt::format("ubuf.cc{}_mat.rgb", m);
}

// Emits the per-vertex code for one half of channel m. The colour half has an empty suffix and
// therefore writes all four components of the output, so the alpha half has to be emitted after it
// or its result would be overwritten.
std::string emit_lighting_channel(const ShaderConfig& config, const ColorChannelConfig& rec, uint32_t m, bool alpha) {
  const std::string out = fmt::format("out.cc{}", m);
  const char* suffix = alpha ? ".a" : "";
  const char* letter = alpha ? "a" : "";
  const std::string vertex_colour = emit_attribute_load(config, GX_VA_CLR0 + m);
  auto source = [&](uint32_t src, const char* kind) -> std::string {
    // The letter selects the uniform of the alpha half, as in cc0a_amb against cc0_amb. Source 1
    // uses the vertex colour for either half.
    if (src == 0) return fmt::format("ubuf.cc{}{}_{}", m, letter, kind);
    if (src == 1) return vertex_colour;
    return {};
  };
  const std::string ambient = source(rec.ambSrc, "amb");
  const std::string material = source(rec.matSrc, "mat");
  // An unlit channel passes its material straight through; ambient and lights play no part.
  if (!rec.lightingEnabled) return fmt::format("\n    {0}{2} = {1}{2};", out, material, suffix);

  std::string attenuation;
  switch (rec.attnFn) {
  // Attenuation is the cone polynomial divided by the distance polynomial: 0.8 over 2.0 gives 0.4.
  // The outer max turns a negative quotient, such as one from outside the cone, into 0 so that the
  // light does not subtract.
  case GX_AF_SPOT:
    attenuation = "\n          var cosine = max(0.0, dot(ldir, light.dir));"
                  "\n          var cos_attn = gx_attn_poly(light.cos_att, cosine);"
                  "\n          var dist_attn = gx_attn_poly(light.dist_att, dist);"
                  "\n          attn = max(0.0, cos_attn / dist_attn);";
    break;
  case GX_AF_NONE: attenuation = "attn = 1.0;"; break;
  case GX_AF_SPEC: {
    // With a diffuse function the distance coefficients are normalised.
    const char* dist = rec.diffFn == 0 ? "max(0.0, dot(light.dist_att, vec3f(1.0, attn, attn * attn)))"
                                       : "max(0.0, dot(normalize(light.dist_att), vec3f(1.0, attn, attn * attn)))";
    // Here attn first holds the cosine between the normal and light.dir, and both polynomials are
    // evaluated on it before it is overwritten with their quotient. The select gives 0 when the
    // surface faces away from the light's position.
    attenuation = fmt::format("\n          attn = select(0.0, max(0.0, dot({0}, light.dir)), dot({0}, ldir) >= 0.0);"
                              "\n          var cos_attn = gx_attn_poly(light.cos_att, attn);"
                              "\n          var dist_attn = {1};"
                              "\n          attn = max(0.0, cos_attn / dist_attn);",
                              "mv_nrm", dist);
    break;
  }
  // No assignment is emitted here, so attn keeps the zero that WGSL gives an uninitialised var and
  // the lights add nothing.
  default: break;
  }
  // Function 1 keeps the sign, so a light behind the surface subtracts from the sum; function 2
  // cuts it off at zero.
  const char* diffuse = rec.diffFn == 0 ? "1.0" : rec.diffFn == 1 ? "dot(ldir, mv_nrm)" : rec.diffFn == 2 ? "max(0.0, dot(ldir, mv_nrm))" : "";
  // Lighting starts at the ambient colour, adds each light whose bit is set in the channel's mask,
  // and is clamped once after the loop, so negative and positive lights can cancel first. Ambient
  // 0.2 plus attenuation 0.5, diffuse 0.6 and light 1.0 gives 0.5; material 0.8 then yields 0.4.
  // The outer braces keep the local names apart when several parts are placed in one function.
  return fmt::format("\n    {{"
                     "\n      var lighting = {5};"
                     "\n      for (var i = 0u; i < {1}u; i++) {{"
                     "\n          if ((ubuf.lightState{0}{9} & (1u << i)) == 0u) {{ continue; }}"
                     "\n          var light = ubuf.lights[i];"
                     "\n          var ldir = light.pos - {6};"
                     "\n          var dist2 = dot(ldir, ldir);"
                     "\n          var dist = sqrt(dist2);"
                     "\n          ldir = ldir / dist;"
                     "\n          var attn: f32;{2}"
                     "\n          var diff = {3};"
                     "\n          lighting = lighting + (attn * diff * light.color);"
                     "\n      }}"
                     "\n      {7}{8} = ({4} * clamp(lighting, vec4f(0.0), vec4f(1.0))){8};"
                     "\n    }}",
                     m, 8, attenuation, diffuse, material, ambient, "mv_pos", out, suffix, letter);
}

// Per-pixel counterpart of emit_lighting_channel: it repeats the sum with the interpolated
// position and enh_n, then overwrites the matching half of rast. declarations() must therefore
// have emitted enh_n and rast before this text. Each half writes only its own components, so
// unlike the vertex version the two do not depend on order.
std::string emit_enhanced_lighting_channel(const ColorChannelConfig& rec, uint32_t m, bool alpha) {
  const char* suffix = alpha ? ".a" : ".rgb";
  const char* letter = alpha ? "a" : "";
  const char* type = alpha ? "f32" : "vec3f";
  auto source = [&](uint32_t src, const char* kind) {
    return src == 1 ? fmt::format("in.enh_clr{}", m) : fmt::format("ubuf.cc{}{}_{}", m, letter, kind);
  };
  const std::string ambient = source(rec.ambSrc, "amb");
  const std::string material = source(rec.matSrc, "mat");
  // WGSL assigns no multi-component swizzle: the colour part rebuilds the vector around the alpha.
  auto assign = [&](const std::string& value) {
    return alpha ? fmt::format("rast{}.a = {};", m, value) : fmt::format("rast{0} = vec4f({1}, rast{0}.a);", m, value);
  };
  // Reached when just the other half of the channel is lit. The material is still written, because
  // declarations() emits both halves inside the same block.
  if (!rec.lightingEnabled) return "\n      " + assign(material + suffix);

  std::string attenuation;
  // Alpha keeps the plain quotient, and only colour gets the reshaped beam. There the cone edge is
  // blended towards a smooth curve by enh_flash_soft: at full strength 0.25 becomes 0.0625 * 2.5 =
  // 0.156. For bright lights with a usable cut, the reflector profile replaces the quotient
  // altogether; its distance factor is 1 where dist2 equals enh_beam_dref2, and it is capped at
  // 2.2 close to the lamp.
  if (rec.attnFn == GX_AF_SPOT && alpha) {
    attenuation = "\n            let cosine = max(0.0, dot(ldir, light.dir));"
                  "\n            let cos_attn = gx_attn_poly(light.cos_att, cosine);"
                  "\n            let dist_attn = gx_attn_poly(light.dist_att, dist);"
                  "\n            attn = max(0.0, cos_attn / dist_attn);";
  } else if (rec.attnFn == GX_AF_SPOT) {
    // The flashlight: a softened cone edge, and the reflector profile for bright spot cones.
    attenuation = "\n            let cosine = max(0.0, dot(ldir, light.dir));"
                  "\n            var cos_attn = gx_attn_poly(light.cos_att, cosine);"
                  "\n            if (cos_attn < 1.0) {"
                  "\n              let ca = clamp(cos_attn, 0.0, 1.0);"
                  "\n              cos_attn = mix(cos_attn, ca * ca * (3.0 - 2.0 * ca), ubuf.enh_flash_soft);"
                  "\n            }"
                  "\n            let dist_attn = gx_attn_poly(light.dist_att, dist);"
                  "\n            attn = max(0.0, cos_attn / dist_attn);"
                  "\n            // 0196: realistic flashlight footprint (bright spot cones only): the reflector profile"
                  "\n            // over the cone angle, with an inverse-square falloff regularised near the lamp and"
                  "\n            // clamped between the floor and 2.2."
                  "\n            if ((ubuf.enh_flags & 32u) != 0u && dot(light.color.rgb, vec3f(0.3333)) > 0.15) {"
                  "\n              let cut = enh_beam_cut(light.cos_att);"
                  "\n              if (cut > -1.0) {"
                  "\n                let bx = acos(clamp(cosine, -1.0, 1.0)) / max(acos(cut), 1e-3);"
                  "\n                let be = clamp((ubuf.enh_beam_dref2 + 1600.0) / (dist2 + 1600.0), ubuf.enh_beam_floor, 2.2);"
                  "\n                attn = enh_beam_profile(bx, ubuf.enh_beam_rings) * be * ubuf.enh_beam_gain;"
                  "\n              }"
                  "\n            }";
  } else if (rec.attnFn == GX_AF_NONE) {
    attenuation = "attn = 1.0;";
  } else {
    // Normalising the distance coefficients has to match the vertex version, otherwise a highlight
    // would change brightness when per-pixel lighting is switched on.
    const char* dist = rec.diffFn == 0 ? "max(0.0, dot(light.dist_att, vec3f(1.0, attn, attn * attn)))"
                                       : "max(0.0, dot(normalize(light.dist_att), vec3f(1.0, attn, attn * attn)))";
    attenuation = fmt::format("\n            attn = select(0.0, max(0.0, dot(enh_n, light.dir)), dot(enh_n, ldir) >= 0.0);"
                              "\n            let cos_attn = gx_attn_poly(light.cos_att, attn);"
                              "\n            let dist_attn = {};"
                              "\n            attn = max(0.0, cos_attn / dist_attn);",
                              dist);
  }
  const char* diffuse = rec.diffFn == 2 ? "max(0.0, dot(ldir, enh_n))" : rec.diffFn == 1 ? "dot(ldir, enh_n)" : "1.0";
  std::string spec_setup, spec_accum, spec_apply;
  // Adds a highlight for spot lights on colour only. The view vector points from the surface to
  // the eye at the origin, and the half vector between it and the light direction gives the
  // highlight with exponent 28.
  if (!alpha && rec.attnFn == GX_AF_SPOT && rec.diffFn != 0) {
    spec_setup = "\n        var spec = vec3f(0.0);\n        let enh_v = normalize(-in.enh_pos);";
    // Runs inside the light loop, after attn is final, so the highlight follows the same cone
    // shape as the diffuse light. Lights behind the surface are left out.
    spec_accum = "\n            if (dot(ldir, enh_n) > 0.0) { spec = spec + attn * pow(max(dot(enh_n, normalize(ldir + enh_v)), 0.0), "
                 "28.0) * light.color.rgb; }";
    // Must follow the assignment of rast, since it adds to the diffuse result; placed earlier it
    // would be overwritten. min keeps the sum at or below 1.
    spec_apply = fmt::format("\n        rast{0} = vec4f(min(rast{0}.rgb + {1}.rgb * spec * ubuf.enh_flash_spec, vec3f(1.0)), rast{0}.a);",
                             m, material);
  }
  // The swizzle on ambient and on each light's share makes the sum a vec3f for colour and an f32
  // for alpha, which is why the clamp bounds are built from the type name. The lightState mask is
  // the one the vertex version uses, so the same lights take part.
  return fmt::format("\n      {{"
                     "\n        var lighting = {4}{6};{9}"
                     "\n        for (var i = 0u; i < {1}u; i++) {{"
                     "\n            if ((ubuf.lightState{0}{5} & (1u << i)) == 0u) {{ continue; }}"
                     "\n            let light = ubuf.lights[i];"
                     "\n            var ldir = light.pos - in.enh_pos;"
                     "\n            let dist2 = dot(ldir, ldir);"
                     "\n            let dist = sqrt(dist2);"
                     "\n            ldir = ldir / dist;"
                     "\n            var attn: f32;{2}"
                     "\n            let diff = {3};"
                     "\n            lighting = lighting + (attn * diff * light.color){6};{10}"
                     "\n        }}"
                     "\n        {12}{11}"
                     "\n      }}",
                     m, 8, attenuation, diffuse, ambient, letter, suffix, material, type, spec_setup, spec_accum,
                     spec_apply, assign(fmt::format("({}{} * clamp(lighting, {}(0.0), {}(1.0)))", material, suffix, type, type)));
}

} // namespace easel::gfx
