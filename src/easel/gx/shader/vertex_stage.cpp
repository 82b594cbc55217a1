// The vertex stage of a GX shader: vertex index, attributes, position and normal, line and point quads,
// colour channels, texture-coordinate generation and pixel snapping.
#include "easel/gx/shader/emitters.h"

#include "easel/gx/gx_enums.h"
#include "easel/gx/shader_usage.h"

#include <fmt/format.h>

#include <atomic>

namespace easel::gfx {

using namespace gx;

namespace {

// Shared by the whole process, so the warning about a missing generator appears once and not for
// every shader.
std::atomic<bool> g_no_texgen_warned{false};

// The eight bump types are consecutive; texgen_text subtracts GX_TG_BUMP0 to get the light index
// 0-7.
bool is_bump(const TexGen& g) { return g.type >= GX_TG_BUMP0 && g.type <= GX_TG_BUMP0 + 7; }

// Whether channel m takes a colour from the vertex (material, or with lighting the ambient), which the
// enhanced per-pixel lighting needs as a varying.
bool channel_uses_vertex_colour(const ShaderConfig& c, uint32_t m) {
  // Entry m is the colour half of the channel and m + 2 its alpha half; either one reading a
  // vertex colour is enough.
  for (const ColorChannelConfig& ch : {c.channels[m], c.channels[m + 2]}) {
    if (ch.matSrc == 1 || (ch.lightingEnabled && ch.ambSrc == 1)) return true;
  }
  return false;
}

// Source value of a matrix or SRTG generator.
std::string texgen_source(const ShaderConfig& c, uint32_t i, const TexGen& g) {
  // Each case declares tc as a variable of four components, so that any matrix can be applied
  // afterwards. Positions and normals get w = 1, texture coordinates get z = w = 1, and colours
  // already have four components.
  switch (g.source) {
  case GX_TG_POS: return fmt::format("\n    var tc{} = vec4f({}, 1.0);", i, "in_pos");
  case GX_TG_NRM: return fmt::format("\n    var tc{} = vec4f({}, 1.0);", i, emit_attribute_load(c, GX_VA_NRM));
  case GX_TG_BINRM: return fmt::format("\n    var tc{} = vec4f({}, 1.0);", i, "in_binrm");
  case GX_TG_TANGENT: return fmt::format("\n    var tc{} = vec4f({}, 1.0);", i, "in_tangent");
  case GX_TG_COLOR0:
  case GX_TG_COLOR1:
    return fmt::format("\n    var tc{} = {};", i, emit_attribute_load(c, GX_VA_CLR0 + g.source - GX_TG_COLOR0));
  case 21:
    // exchange returns the old value, so exactly one caller sees false, even when several threads
    // generate shaders.
    if (!g_no_texgen_warned.exchange(true)) {
      GxShaderLog.report(EASEL_LOG_WARNING, "TEV samples texcoord {} without a texgen; using (0, 0)", i);
    }
    return fmt::format("\n    var tc{} = vec4f(0.0, 0.0, 1.0, 1.0);", i);
  default:
    if (g.source >= GX_TG_TEX0 && g.source <= GX_TG_TEX0 + 7) {
      return fmt::format("\n    var tc{} = vec4f({}, 1.0, 1.0);", i, emit_attribute_load(c, GX_VA_TEX0 + g.source - GX_TG_TEX0));
    }
    GxShaderLog.fatal("unhandled tcg src {}", g.source);
  }
}

// Writes the steps for one coordinate: source, texture matrix, optional normalisation, post
// matrix, line or point offset, output. Bump generators return early and skip all of that; SRTG
// skips the matrices but still gets the offset.
std::string texgen_text(const ShaderConfig& c, uint32_t i, const ShaderUsage& usage) {
  const TexGen& g = c.texGens[i];
  const uint32_t kind = c.primitiveKind;
  std::string out;
  if (is_bump(g)) {
    // The emboss source is generated first (see build_vertex_stage); one without a projected coordinate of
    // its own (another bump generator) gives a zero base.
    const TexGen& src = c.texGens[g.embossSource & 7];
    // Checking the usage mask matters because an unused source generator emits no text, and its
    // tc_proj variable would not exist.
    const bool base = g.embossSource < 8 && !is_bump(src) && (usage.usedTexCoords & (1u << g.embossSource)) != 0;
    const std::string base_xy = base ? fmt::format("tc{}_proj.xy", g.embossSource) : "vec2f(0.0)";
    // The view-space direction to the light is projected onto the transformed tangent and
    // binormal, and the two dot products shift the base coordinate. The in_tangent and in_binrm
    // inputs exist because build_vertex_stage declares them for every used bump generator.
    return fmt::format("\n    let bump_ldir{0} = normalize(ubuf.lights[{1}].pos - mv_pos);"
                       "\n    let bump_tan{0} = vec4f(in_tangent, 0.0) * ubuf.nrm_mtx[in_pnmtxidx];"
                       "\n    let bump_bin{0} = vec4f(in_binrm, 0.0) * ubuf.nrm_mtx[in_pnmtxidx];"
                       "\n    out.tex{0}_uv = {2} + vec2f(dot(bump_ldir{0}, bump_tan{0}), dot(bump_ldir{0}, bump_bin{0}));",
                       i, g.type - GX_TG_BUMP0, base_xy);
  }
  if (g.type == GX_TG_SRTG) {
    // Red and green of the lit colour channel become the coordinate, so the lighting text has to
    // come earlier in the vertex body.
    out += fmt::format("\n    var tc{0}_proj = vec3f(out.cc{1}.rg, 1.0);", i, g.source == GX_TG_COLOR1 ? 1 : 0);
  } else {
    out += texgen_source(c, i, g);
    // A matrix index stored in the vertex takes precedence over the generator's own setting.
    // Dividing by 3 turns the index into a matrix number, 30 into matrix 10, for example.
    if (c.attrs[GX_VA_TEX0MTXIDX + i].attrType != 0) {
      out += fmt::format("\n    var tc{0}_tmp = tc{0} * ubuf.postex_mtx[in_texmtxidx{0} / 3u];", i);
    } else if (g.matrix == GX_IDENTITY) {
      out += fmt::format("\n    var tc{0}_tmp = tc{0}.xyz;", i);
    } else {
      out += fmt::format("\n    var tc{0}_tmp = tc{0} * ubuf.postex_mtx[{1}];", i, g.matrix / 3);
    }
    // A two-row generator has no third component, so z becomes 1. This precedes the normalisation,
    // where that 1 counts towards the length.
    if (g.type == GX_TG_MTX2x4) out += fmt::format("\n    tc{0}_tmp.z = 1.0f;", i);
    if (g.normalize) out += fmt::format("\n    tc{0}_tmp = normalize(tc{0}_tmp);", i);
    if (g.postMatrix == GX_PTIDENTITY) {
      out += fmt::format("\n    var tc{0}_proj = tc{0}_tmp;", i);
    } else {
      // Post matrices are numbered from GX_PTTEXMTX0 in steps of three, so the base is subtracted
      // before the division.
      out += fmt::format("\n    var tc{0}_proj = vec4f(tc{0}_tmp.xyz, 1.0) * ubuf.postmtx[{1}];", i,
                         (g.postMatrix - GX_PTTEXMTX0) / 3);
    }
  }
  // A point's quad is offset in both directions: odd vidx moves x, and vidx 2 and 3 move y. The
  // mask has one bit per coordinate, so other coordinates stay constant over the quad.
  if (kind == 3) {
    out += fmt::format("\n    if ((ubuf.line_texcoord_mask & (1u << {0})) != 0u) {{\n        if ((vidx & 1u) != 0u) {{ "
                       "tc{0}_proj.x += ubuf.line_tex_offset; }}\n        if (vidx >= 2u) {{ tc{0}_proj.y += ubuf.line_tex_offset; "
                       "}}\n    }}",
                       i);
  } else if (kind != 0) {
    // A line is widened across one direction only, so just y moves, on the side that odd vidx
    // selects when the position is computed.
    out += fmt::format("\n    if ((ubuf.line_texcoord_mask & (1u << {0})) != 0u && (vidx & 1u) != 0u) {{\n        tc{0}_proj.y "
                       "+= ubuf.line_tex_offset;\n    }}",
                       i);
  }
  // The name and type must match the output declared in build_vertex_stage: three components for a
  // projected generator, two for the rest.
  out += g.type == GX_TG_MTX3x4 ? fmt::format("\n    out.tex{0}_uvw = tc{0}_proj.xyz;", i)
                                : fmt::format("\n    out.tex{0}_uv = tc{0}_proj.xy;", i);
  return out;
}

} // namespace

bool has_normal(const ShaderConfig& c) { return c.attrs[GX_VA_NRM].attrType != 0; }
// Limited to primitive kind 0, because tile mode uses the instance index to pick a tile, while
// lines and points use it to pick their vertices.
bool tile_mode(const ShaderConfig& c) { return c.enhancedAuxPass && c.primitiveKind == 0; }

// Fills three pieces of text: the output declarations, an early body that fetches attributes and
// computes position and normal, and a late body with lighting, coordinates and snapping. The late
// text uses names declared in the early text, so it must follow it in the finished function. The
// conditions that declare an output are repeated where it is written, and both have to change
// together.
VertexPieces build_vertex_stage(const ShaderConfig& c, int32_t normal_target, const GxShaderOptions& opts) {
  ShaderUsage usage{};
  build_shader_info(usage, c);
  VertexPieces v;
  const uint32_t kind = c.primitiveKind;
  const bool tile = tile_mode(c);
  const bool enhanced = enhanced_active(c);
  const bool normal = has_normal(c);
  uint32_t location = 0;
  // Locations are handed out in call order, so adding or moving an output renumbers those after
  // it.
  auto output = [&](const std::string& decl) { v.outputs += fmt::format("\n    @location({}) {},", location++, decl); };

  // Vertex outputs.
  if (tile && !opts.clip_distances) output("@interpolate(flat) enh_tile: vec4f");
  // A builtin takes no location, so this one bypasses the output helper and leaves the counter
  // alone.
  if (tile && opts.clip_distances) v.outputs += "\n    @builtin(clip_distances) enh_clip: array<f32, 4>,";
  if (normal_target >= 0 && normal) output("mv_nrm: vec3f");
  if (enhanced) {
    output("enh_pos: vec3f");
    if (normal) output("enh_nrm: vec3f");
  }
  for (uint32_t m = 0; m < 2; m++) {
    if ((usage.usedChannels & (1u << m)) == 0) continue;
    if (enhanced && channel_uses_vertex_colour(c, m)) output(fmt::format("enh_clr{}: vec4f", m));
    output(fmt::format("cc{}: vec4f", m));
  }
  for (uint32_t i = 0; i < 8; i++) {
    if ((usage.usedTexCoords & (1u << i)) == 0) continue;
    output(c.texGens[i].type == GX_TG_MTX3x4 ? fmt::format("tex{}_uvw: vec3f", i) : fmt::format("tex{}_uv: vec2f", i));
  }

  // Vertex index and the inputs of lines and points.
  std::string index = "vidx";
  if (kind == 0) {
    // Without a matrix index per vertex, the whole draw shares the one in the low 8 bits of
    // current_pnmtx.
    if (c.attrs[GX_VA_PNMTXIDX].attrType == 0) v.early += "\n    let in_pnmtxidx = imm.current_pnmtx & 0xFFu;";
  } else if (kind == 3) {
    // For a point, the instance index is the vertex to fetch, and vidx only tells which corner of
    // the quad is being built.
    index = "in_vidx";
    v.early += fmt::format("\n    let in_vidx = iidx;\n    let in_pos = {};\n    let in_pnmtxidx = {};\n    let mv_pos = vec4f(in_pos, "
                           "1.0) * ubuf.postex_mtx[in_pnmtxidx];",
                           emit_vertex_fetch(c, GX_VA_POS, "in_vidx"), emit_vertex_fetch(c, GX_VA_PNMTXIDX, "in_vidx"));
  } else {
    index = "in_vidx";
    // Each instance is one segment, and both ends are fetched because its direction needs both.
    // Kind 1 has separate segments and steps by two vertices, so instance 3 joins vertices 6 and
    // 7; otherwise the segments share ends and instance 3 joins 3 and 4. vidx 2 and 3 belong to
    // end b.
    v.early += fmt::format(
        "\n    let use_b = vidx >= 2u;\n    let vidx_a = iidx * {0}u;\n    let vidx_b = vidx_a + 1u;\n    let in_vidx = select(vidx_a, "
        "vidx_b, use_b);\n    let pos_a = {1};\n    let pos_b = {2};\n    let in_pos = select(pos_a, pos_b, use_b);\n    let pnmtxidx_a "
        "= {3};\n    let pnmtxidx_b = {4};\n    let in_pnmtxidx = select(pnmtxidx_a, pnmtxidx_b, use_b);\n    let mv_pos_a = "
        "vec4f(pos_a, 1.0) * ubuf.postex_mtx[pnmtxidx_a];\n    let mv_pos_b = vec4f(pos_b, 1.0) * "
        "ubuf.postex_mtx[pnmtxidx_b];\n    let mv_pos = select(mv_pos_a, mv_pos_b, use_b);",
        kind == 1 ? 2 : 1, emit_vertex_fetch(c, GX_VA_POS, "vidx_a"), emit_vertex_fetch(c, GX_VA_POS, "vidx_b"),
        emit_vertex_fetch(c, GX_VA_PNMTXIDX, "vidx_a"), emit_vertex_fetch(c, GX_VA_PNMTXIDX, "vidx_b"));
  }

  // Attributes.
  for (uint32_t a = 0; a <= GX_VA_TEX7; a++) {
    if (c.attrs[a].attrType == 0) continue;
    // Lines and points have already declared position and matrix index above; a second let of the
    // same name in that scope is an error in WGSL.
    if (kind != 0 && (a == GX_VA_POS || a == GX_VA_PNMTXIDX)) continue;
    v.early += fmt::format("\n    let {} = {};", emit_attribute_load(c, a), emit_vertex_fetch(c, a, index));
  }
  // Collected over all used generators first, so that each vector is declared at most once however
  // many generators read it.
  bool need_binormal = false, need_tangent = false;
  for (uint32_t i = 0; i < 8; i++) {
    if ((usage.usedTexCoords & (1u << i)) == 0) continue;
    const TexGen& g = c.texGens[i];
    const bool matrix = g.type <= GX_TG_MTX2x4;
    need_binormal |= is_bump(g) || (matrix && g.source == GX_TG_BINRM);
    need_tangent |= is_bump(g) || (matrix && g.source == GX_TG_TANGENT);
  }
  if (need_binormal) v.early += fmt::format("\n    let {} = {};", "in_binrm", emit_nbt_load(c, 1, index));
  if (need_tangent) v.early += fmt::format("\n    let {} = {};", "in_tangent", emit_nbt_load(c, 2, index));

  // Position.
  const std::string viewport_scale = "\n    let viewport_scale = ubuf.render_viewport_size / max(ubuf.logical_viewport_size, vec2f(1.0));";
  if (kind == 0) {
    v.early += "\n    let mv_pos = vec4f(in_pos, 1.0) * ubuf.postex_mtx[in_pnmtxidx];\n    out.pos = vec4f(mv_pos, 1.0) * ubuf.proj;";
    // Replaces the position computed above with the tile's own projection. A record takes 24
    // words: four projection rows at 0, 4, 8 and 12, clip bounds at 16 and the values for the flat
    // varying at 20. Instance 2 therefore starts 48 words after the first record.
    if (tile) {
      // The instance's tile record: a projection of four rows, then the tile's bounds.
      v.early += "\n    let enh_lt = imm._pad + iidx * 24u;\n    let enh_p = vec4f(mv_pos, 1.0);\n    out.pos = vec4f(dot(enh_p, "
                 "enh_ldv(enh_lt)), dot(enh_p, enh_ldv(enh_lt + 4u)), dot(enh_p, enh_ldv(enh_lt + 8u)), dot(enh_p, enh_ldv(enh_lt + "
                 "12u)));";
      if (opts.clip_distances) {
        // Each distance is positive inside its bound. Comparing x and y with bound * w avoids a
        // division by w. The bounds hold minimum x, minimum y, maximum x and maximum y.
        v.early += "\n    let enh_tb = enh_ldv(enh_lt + 16u);\n    out.enh_clip = array<f32, 4>(out.pos.x - enh_tb.x * out.pos.w, "
                   "enh_tb.z * out.pos.w - out.pos.x, out.pos.y - enh_tb.y * out.pos.w, enh_tb.w * out.pos.w - out.pos.y);";
      } else {
        // Without clip distances the last four words of the record travel to the fragment stage as
        // a flat varying.
        v.early += "\n    out.enh_tile = enh_ldv(enh_lt + 20u);";
      }
    }
  } else if (kind == 3) {
    // The size is scaled by the smaller of the two viewport ratios, so a point stays square. The
    // pixel offset becomes clip space through * 2 / viewport size * w, which cancels the later
    // perspective divide: an offset of 4 pixels in a 640-pixel viewport moves the corner by 0.0125
    // in normalised coordinates.
    v.early += "\n    let clip = vec4f(mv_pos, 1.0) * ubuf.proj;" + viewport_scale +
               "\n    let point_size = ubuf.line_width * min(viewport_scale.x, viewport_scale.y);"
               "\n    let corner = vec2f(select(-1.0, 1.0, (vidx & 1u) != 0u), select(-1.0, 1.0, vidx >= 2u));"
               "\n    let offset_px = corner * (point_size * 0.5);"
               "\n    out.pos = vec4f(clip.xy + offset_px * 2.0 / ubuf.render_viewport_size * clip.w, clip.zw);";
  } else {
    // The widening follows an axis and not the true perpendicular: a mostly horizontal line grows
    // vertically, any other horizontally. A pixel delta of (10, 3) gives perp = (0, 1). The
    // default direction covers segments of almost no length, where normalising would divide by
    // about zero.
    v.early += "\n    let clip_a = vec4f(mv_pos_a, 1.0) * ubuf.proj;\n    let clip_b = vec4f(mv_pos_b, 1.0) * ubuf.proj;"
               "\n    let ndc_a = clip_a.xy / clip_a.w;\n    let ndc_b = clip_b.xy / clip_b.w;"
               "\n    let delta_px = (ndc_b - ndc_a) / 2.0 * ubuf.render_viewport_size;"
               "\n    var dir_px = vec2f(1.0, 0.0);"
               "\n    if (dot(delta_px, delta_px) > 1e-10) { dir_px = normalize(delta_px); }"
               "\n    let perp_dir = vec2f(-dir_px.y, dir_px.x);"
               "\n    var perp = vec2f(sign(perp_dir.x), 0.0);"
               "\n    if (abs(delta_px.x) >= abs(delta_px.y)) { perp = vec2f(0.0, sign(perp_dir.y)); }" +
               viewport_scale +
               "\n    let line_px = ubuf.line_width * min(viewport_scale.x, viewport_scale.y);"
               "\n    let offset_px = perp * (line_px * 0.5) * select(-1.0, 1.0, (vidx & 1u) != 0u);"
               "\n    let clip = select(clip_a, clip_b, use_b);"
               "\n    out.pos = vec4f(clip.xy + offset_px * 2.0 / ubuf.render_viewport_size * clip.w, clip.zw);";
  }

  // Normal.
  v.early += fmt::format("\n    let nrm_tmp = vec4f({}, 0.0) * ubuf.nrm_mtx[in_pnmtxidx];\n    let mv_nrm = select(nrm_tmp, "
                         "normalize(nrm_tmp), dot(nrm_tmp, nrm_tmp) > 1e-10);",
                         emit_attribute_load(c, GX_VA_NRM));
  if (normal_target >= 0 && normal) v.early += "\n    out.mv_nrm = mv_nrm;";

  // Late body: enhanced varyings, colour channels, texture coordinates, pixel snap.
  if (enhanced) {
    v.late += "\n    out.enh_pos = mv_pos;";
    if (normal) v.late += "\n    out.enh_nrm = mv_nrm;";
  }
  for (uint32_t m = 0; m < 2; m++) {
    if ((usage.usedChannels & (1u << m)) == 0) continue;
    if (enhanced && channel_uses_vertex_colour(c, m)) {
      // Passes the unlit vertex colour on beside cc, which holds the channel's lit result.
      v.late += fmt::format("\n    out.enh_clr{} = {};", m, emit_attribute_load(c, GX_VA_CLR0 + m));
    }
    // Both halves of the channel are written before the coordinates below, since an SRTG generator
    // reads the lit colour from out.cc.
    v.late += emit_lighting_channel(c, c.channels[m], m, false);
    v.late += emit_lighting_channel(c, c.channels[m + 2], m, true);
    // Integer stages work in 8-bit steps, so the lit colour is rounded to such a step here, before
    // interpolation: 0.3 becomes 77/255 or 76/255 by nearest step, never a value in between.
    if (c.integerTev) v.late += fmt::format("\n    out.cc{0} = round(clamp(out.cc{0}, vec4f(0.0), vec4f(1.0)) * 255.0) / 255.0;", m);
  }
  // Generators in dependency order: a bump generator reads its source's projected coordinate, so every
  // other generator comes first.
  for (int pass = 0; pass < 2; pass++) {
    for (uint32_t i = 0; i < 8; i++) {
      if ((usage.usedTexCoords & (1u << i)) == 0 || is_bump(c.texGens[i]) != (pass == 1)) continue;
      v.late += texgen_text(c, i, usage);
    }
  }
  // Runs last and adjusts only x and y of the finished position. A window x of 10.04 scales to
  // 120.48, floors to 120 and returns as 10.0. The added 1/256 keeps a value just below a grid
  // line from dropping a whole step. The tests on w and the viewport size protect the divisions.
  // Window y grows downwards, so the y correction changes sign on the way back.
  if (kind == 0 && !tile && opts.pixel_snap) {
    // The console rasterises at twelfths of a pixel: move each vertex onto that grid of the logical frame.
    v.late += "\n    if (out.pos.w > 0.0 && abs(ubuf.logical_viewport_size.x) >= 1.0 && abs(ubuf.logical_viewport_size.y) >= 1.0) {"
              "\n        let hw_ndc = out.pos.xy / out.pos.w;"
              "\n        let hw_vs = ubuf.logical_viewport_size;"
              "\n        let hw_win = ubuf.logical_viewport_origin.xy + vec2f(hw_ndc.x * 0.5 + 0.5, 0.5 - hw_ndc.y * 0.5) * hw_vs;"
              "\n        let hw_snap = floor(hw_win * 12.0 + 1.0 / 256.0) / 12.0;"
              "\n        let hw_d = (hw_snap - hw_win) * 2.0 / hw_vs;"
              "\n        out.pos = vec4f(out.pos.xy + vec2f(hw_d.x, -hw_d.y) * out.pos.w, out.pos.zw);"
              "\n    }";
  }
  return v;
}

} // namespace easel::gfx
