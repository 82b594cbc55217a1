// Assembly of a GX shader's WGSL text: the shader key, the Uniform and Immediate structs, the bindings, the
// entry points around the stage texts, the variants and the dump file.
#include "easel/gx/shader/emitters.h"
#include "easel/gx/shader/prelude.h"

#include "easel/gx/shader_usage.h"

#include <fmt/format.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace easel::gfx {

using namespace gx;

namespace {

// The Uniform members after the three viewport members, each on its own line.
std::string uniform_members(const ShaderConfig& c, const ShaderUsage& u) {
  // Member order fixes every later byte offset, since WGSL lays a struct out in declaration order.
  // Whatever fills the buffer has to follow the same order and the same conditions, and each test
  // here has to agree with the stage text that reads the member, or the module refers to a field
  // it doesn't declare.
  std::string out;
  auto member = [&](const std::string& decl) { out += fmt::format("\n    {},", decl); };
  if (c.primitiveKind != 0) {
    member("line_width: f32");
    member("line_aspect_y: f32");
    member("line_tex_offset: f32");
    member("line_texcoord_mask: u32");
  }
  if (c.wireframe) {
    for (const char* n : {"wire_r", "wire_g", "wire_b", "wire_a"}) member(fmt::format("{}: f32", n));
  }
  member("proj: mat4x4f");
  member("postex_mtx: array<mat3x4f, 20>");
  member("nrm_mtx: array<mat3x4f, 10>");
  // Names run one behind the bits: bit 0 is tevprev and bits 1 to 3 are tevreg0 to tevreg2. With
  // loadedTevRegs = 5 the struct gets tevprev and tevreg1.
  if (u.loadedTevRegs & 1) member("tevprev: vec4f");
  for (uint32_t r = 1; r < 4; r++) {
    if (u.loadedTevRegs & (1u << r)) member(fmt::format("tevreg{}: vec4f", r - 1));
  }
  if (u.flags & kUsageLighting) {
    // The Light type is emitted by build_wgsl_source under the same kUsageLighting test; the two
    // tests have to change together.
    member("lights: array<Light, 8>");
    for (const char* n : {"lightState0", "lightState1", "lightState0a", "lightState1a"}) member(fmt::format("{}: u32", n));
  }
  for (uint32_t m = 0; m < 2; m++) {
    if ((u.usedChannels & (1u << m)) == 0) continue;
    for (uint32_t part = 0; part < 2; part++) {
      // Entries 0 and 1 serve the plain names, 2 and 3 the names with an "a": m = 1 and part = 1
      // reads channels[3] and gives cc1a_amb and cc1a_mat. A member exists only when its source is
      // 0, and the ambient one also needs lighting enabled.
      const ColorChannelConfig& ch = c.channels[m + 2 * part];
      const char* letter = part ? "a" : "";
      if (ch.lightingEnabled == 1 && ch.ambSrc == 0) member(fmt::format("cc{}{}_amb: vec4f", m, letter));
      if (ch.matSrc == 0) member(fmt::format("cc{}{}_mat: vec4f", m, letter));
    }
  }
  for (uint32_t k = 0; k < 4; k++) {
    if (u.usedKColors & (1u << k)) member(fmt::format("kcolor{}: vec4f", k));
  }
  if (u.usedPostMatrices != 0) member("postmtx: array<mat3x4f, 20>");
  if (u.flags & kUsageFog) member("fog: Fog");
  // Elements are vec4f although the sampling text reads only xy, because a uniform array needs a
  // 16-byte stride.
  member("texcoord_scale: array<vec4f, 8>");
  if (u.usedIndMatrices != 0) member("ind_mtx: array<mat2x4f, 3>");
  for (uint32_t j = 0; j < 8; j++) {
    if (u.sampledTextures & (1u << j)) member(fmt::format("tex{}_size_bias: vec4f", j));
  }
  if (u.flags & kUsageZTexture) member("ztex_bias: vec4u");
  if (u.flags & kUsageEnhanced) {
    // All entries are four-byte scalars that pack without gaps into 80 bytes, so inserting one
    // moves those after it.
    static constexpr const char* kEnhanced[20][2] = {
        {"enh_flags", "u32"},      {"enh_light_base", "u32"},  {"enh_light_count", "u32"}, {"enh_shadow_taps", "u32"},
        {"enh_extra_scale", "f32"}, {"enh_shadow_radius", "f32"}, {"enh_flash_soft", "f32"}, {"enh_pcss", "f32"},
        {"enh_mask_base", "u32"},  {"enh_mask_pitch", "u32"},  {"enh_mask_dims", "u32"},   {"enh_mask_scale", "f32"},
        {"enh_flash_spec", "f32"}, {"enh_shadow_dark", "f32"}, {"enh_shadow_keep", "f32"}, {"enh_material", "f32"},
        {"enh_beam_gain", "f32"},  {"enh_beam_dref2", "f32"},  {"enh_beam_floor", "f32"},  {"enh_beam_rings", "f32"}};
    for (const auto& e : kEnhanced) member(fmt::format("{}: {}", e[0], e[1]));
  }
  return out;
}

// Makes the fragment input a copy of VertexOutput without its clip distances, which a fragment input
// may not hold.
void split_fragment_input(std::string& text) {
  const size_t head = text.find("struct VertexOutput {");
  // Returning here leaves the text untouched, without the enable line as well.
  if (head == std::string::npos) return;
  const size_t end = text.find("};", head);
  if (end == std::string::npos) return;
  std::string copy = text.substr(head, end + 2 - head);
  copy.replace(0, std::string("struct VertexOutput").size(), "struct FragmentInput");
  // Has to match the vertex stage's output text character for character; otherwise nothing is
  // erased and the copy keeps the builtin.
  const std::string clip = "\n    @builtin(clip_distances) enh_clip: array<f32, 4>,";
  if (const size_t at = copy.find(clip); at != std::string::npos) copy.erase(at, clip.size());
  // The offset was measured on the unedited text, so this insertion has to come before the enable
  // line is put in front and shifts everything.
  text.insert(end + 2, "\n" + copy);
  const std::string entry = "fn fs_main(in: VertexOutput)";
  if (const size_t at = text.find(entry); at != std::string::npos) text.replace(at, entry.size(), "fn fs_main(in: FragmentInput)");
  // WGSL accepts enable directives only ahead of all declarations, hence position 0.
  text.insert(0, "enable clip_distances;\n");
}

void dump(const std::string& text, uint64_t key, const ShaderConfig& c) {
  // The variable is read once, on the first call, so later changes to the environment have no
  // effect. Unset becomes an empty folder, which turns dumping off.
  static const std::string folder = [] {
    const char* v = std::getenv("EASEL_SHADER_DUMP");
    return std::string(v ? v : "");
  }();
  if (folder.empty()) return;
  // The key is zero-padded to 16 hex digits: 0x2a starts the name with 000000000000002a. An
  // existing file of that name is overwritten, and a failed open is silently skipped.
  const std::string path = fmt::format("{}/{:016x}_e{}{}.wgsl", folder, key, c.enhancedVariant, c.enhancedAuxPass ? "L" : "");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

} // namespace

// Looks at no more than the first eight targets. The last match wins, and -1 means that the layout
// has no normals target.
int32_t find_normal_target(const RenderTargetLayout& layout) {
  int32_t found = -1;
  for (uint32_t i = 0; i < layout.color_count && i < 8; i++) {
    if (layout.color[i].kind == kTargetKindSceneNormals) found = static_cast<int32_t>(i);
  }
  return found;
}

// Each hash seeds the next, so the order of the steps is part of the key. The config is hashed as
// raw bytes, so any padding in it counts too and needs a fixed value for equal configs to give
// equal keys.
uint64_t gx_shader_key(const ShaderConfig& config, int32_t normal_target, uint8_t variant, const GxShaderOptions& opts) {
  const uint64_t h1 = XXH3_64bits_withSeed(&config, sizeof config, 0);
  const uint64_t h2 = XXH3_64bits_withSeed(&normal_target, sizeof normal_target, h1);
  const uint64_t key = XXH3_64bits_withSeed(&variant, 1, h2);
  if (opts.immediates) return key;
  // The Immediate block read from a uniform binding is another module.
  const uint8_t form = 1;
  return XXH3_64bits_withSeed(&form, 1, key);
}

std::string build_wgsl_source(const ShaderConfig& c, uint8_t variant, int32_t normal_target, const GxShaderOptions& opts) {
  ShaderUsage u{};
  // build_texture_sampling repeats this call on the same config, which keeps the declared textures
  // and members in step with the ones its text uses.
  build_shader_info(u, c);
  const bool enhanced = enhanced_active(c);
  const bool tile = tile_mode(c);
  const VertexPieces vertex = build_vertex_stage(c, normal_target, opts);
  const FragmentPieces fragment = build_fragment_stage(c, variant, normal_target, opts);

  // Extra functions and structs.
  std::string extra;
  if (tile) extra += enhanced_tile_library();
  if (c.integerTev) extra += integer_tev_library(opts.div2_trunc);
  if (u.flags & kUsageLighting) {
    extra += "\nstruct Light {\n    pos: vec3f,\n    dir: vec3f,\n    color: vec4f,\n    cos_att: vec3f,\n    dist_att: vec3f,\n};";
  }
  if (enhanced) extra += enhanced_library();
  if (u.flags & kUsageFog) {
    extra += "\nstruct Fog {\n    color: vec4f,\n    a: f32,\n    b: f32,\n    c: f32,\n    range_center: f32,\n    range_k: array<vec4f, "
             "3>,\n};";
  }

  std::string textures;
  for (uint32_t n = 0; n < 8; n++) {
    if (u.sampledTextures & (1u << n)) {
      // Bindings depend only on the slot: texture 3 takes 6 and 7 even if slots 0 to 2 are unused.
      textures += fmt::format("\n@group(2) @binding({1})\nvar tex{0}: texture_2d<f32>;\n@group(2) @binding({2})\nvar tex{0}_samp: sampler;",
                              n, 2 * n, 2 * n + 1);
    }
  }

  std::string text;
  text.reserve(32768);
  if (opts.immediates) text += "enable chromium_experimental_immediate;\n";
  text += wgsl_prelude_functions();
  text += extra;
  // The four u32 fill the first 16 bytes, so the vec4u members sit at 16, 32 and 48 and the block
  // is 64 bytes. Bits 16 and 17 of current_pnmtx are flags that the text from
  // emit_efb_quantization tests.
  text += "\nstruct Immediate {\n    vtx_start: u32,\n    current_pnmtx: u32,\n    fog_range_base: u32,\n    _pad: u32,\n    "
          "array_start0: vec4u,\n    array_start1: vec4u,\n    array_start2: vec4u,\n};";
  // Both forms declare the same name, imm, so the stage texts needn't know where the block lives.
  text += opts.immediates ? "\nvar<immediate> imm: Immediate;"
                          : fmt::format("\n@group(1) @binding({})\nvar<uniform> imm: Immediate;", kImmediateUniformBinding);
  text += "\nstruct Uniform {\n    render_viewport_size: vec2f,\n    logical_viewport_size: vec2f,\n    logical_viewport_origin: vec4f,";
  text += uniform_members(c, u);
  text += "\n};";
  text += "\n@group(0) @binding(0)\nvar<storage, read> vbuf: array<u32>;\n@group(0) @binding(1)\nvar<storage, read> abuf: array<u32>;";
  if (enhanced) text += "\n@group(0) @binding(2)\nvar<storage, read> mbuf: array<u32>;";
  text += "\n@group(1) @binding(0)\nvar<uniform> ubuf: Uniform;";
  text += textures;
  text += "\nstruct VertexOutput {\n    @builtin(position) pos: vec4f," + vertex.outputs + "\n};";
  text += "\n@vertex\nfn vs_main(\n    @builtin(vertex_index) vidx: u32";
  if (c.primitiveKind != 0 || tile) text += ",\n    @builtin(instance_index) iidx: u32";
  text += "\n) -> VertexOutput {\n    var out: VertexOutput;" + vertex.early + vertex.late + "\n    return out;\n}";
  text += fragment.output_struct;
  // split_fragment_input searches for this entry signature literally, so a change to its wording
  // has to be made there too.
  text += "\n@fragment\nfn fs_main(in: VertexOutput) -> " + fragment.return_type + " {" + fragment.declarations + fragment.body +
          fragment.returns + "\n}\n";

  // Goes in front of the finished text; split_fragment_input may then put its own enable line
  // ahead of it, and both still precede the declarations.
  if (variant == kGxVariantDualSource) text.insert(0, "enable dual_source_blending;\n");
  if (tile && opts.clip_distances) split_fragment_input(text);
  // Runs after the last edit, so the file holds exactly the text that is returned.
  dump(text, gx_shader_key(c, normal_target, variant, opts), c);
  return text;
}

} // namespace easel::gfx
