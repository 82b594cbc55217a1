// WGSL expressions that read a GX vertex attribute from the raw vertex bytes or its indexed array.
#include "easel/gx/shader/emitters.h"

#include "easel/gx/gx_enums.h"
#include "easel/gx/stream.h"

#include <fmt/format.h>

namespace easel::gfx {

using namespace gx;

namespace {
const char* boolean(bool v) { return v ? "true" : "false"; }
} // namespace

// Packs the array starts four to a vector, counting from GX_VA_POS: slot 0 gives
// `imm.array_start0.x`, slot 5 gives `imm.array_start1.y`. The subtraction is unsigned, so an
// attribute below GX_VA_POS would wrap to a huge slot; emit_attr_offset tests for that before it
// calls here.
std::string emit_array_start(uint32_t attr) {
  const uint32_t slot = attr - GX_VA_POS;
  return fmt::format("imm.array_start{}.{}", slot / 4, "xyzw"[slot % 4]);
}

// Builds a byte offset as WGSL text. Direct data is addressed in the vertex itself, so a record at
// offset 4 with stride 20 gives `imm.vtx_start + i * 20u + 4u` for index `i`. For indexed data the
// vertex holds only an element number, which is multiplied by arrayStride and added to the array
// start. The two extras therefore differ: extra_index_offset moves where the index is read,
// extra_data_offset moves within the array element. For direct data they simply add up.
AttributeOffset emit_attr_offset(const VertexAttributeRecord& rec, uint32_t attr, const std::string& index,
                                 uint32_t stride, uint32_t extra_index_offset, uint32_t extra_data_offset) {
  const uint32_t o = rec.offset + extra_index_offset;
  // Matrix indices have no array slot: an index kind there is read as direct data.
  const bool indexed = attr >= GX_VA_POS && (rec.attrType == GX_INDEX8 || rec.attrType == GX_INDEX16);
  if (indexed && rec.attrType == GX_INDEX8) {
    return {fmt::format("{} + raw_fetch_u8_1(&vbuf, imm.vtx_start + {} * {}u + {}u) * {}u + {}u", emit_array_start(attr),
                        index, stride, o, rec.arrayStride, extra_data_offset),
            "abuf", rec.arrayHostOrder != 0};
  }
  // The index itself is fetched with a fixed `false`, since it comes from the vertex bytes;
  // arrayHostOrder describes the array's contents and is passed on only for the data fetch.
  if (indexed) {
    return {fmt::format("{} + raw_fetch_u16_1(&vbuf, imm.vtx_start + {} * {}u + {}u, false) * {}u + {}u",
                        emit_array_start(attr), index, stride, o, rec.arrayStride, extra_data_offset),
            "abuf", rec.arrayHostOrder != 0};
  }
  return {fmt::format("imm.vtx_start + {} * {}u + {}u", index, stride, o + extra_data_offset), "vbuf", false};
}

// Two and three components become separate single fetches 2 bytes apart, each with its own offset.
// Other counts go into the function name, so one component calls `fetch_u16_1`. The offset is
// spliced in without parentheses, which works because the expressions from emit_attr_offset are
// sums.
std::string emit_u16_fetch(const std::string& base, const VertexAttributeRecord& rec, const std::string& buffer,
                           const std::string& offset, bool le) {
  const uint32_t n = rec.compCount, f = rec.frac;
  auto one = [&](uint32_t at) { return fmt::format("{}_1(&{}, {} + {}u, {}u, {})", base, buffer, offset, at, f, boolean(le)); };
  if (n == 3) return fmt::format("vec3f({}, {}, {})", one(0), one(2), one(4));
  if (n == 2) return fmt::format("vec2f({}, {})", one(0), one(2));
  return fmt::format("{}_{}(&{}, {}, {}u, {})", base, n, buffer, offset, f, boolean(le));
}

std::string emit_component_fetch(const VertexAttributeRecord& rec, const std::string& buffer,
                                 const std::string& offset, bool le) {
  const uint32_t n = rec.compCount, f = rec.frac;
  switch (rec.compType) {
  case 0: return fmt::format("fetch_u8_{}(&{}, {}, {}, {})", n, buffer, offset, f, boolean(le));
  case 1: return fmt::format("fetch_s8_{}(&{}, {}, {}, {})", n, buffer, offset, f, boolean(le));
  case 2: return emit_u16_fetch("fetch_u16", rec, buffer, offset, le);
  case 3: return emit_u16_fetch("fetch_s16", rec, buffer, offset, le);
  case 4: return fmt::format("fetch_f32_{}(&{}, {}, {})", n, buffer, offset, boolean(le));
  // Ignores compCount, frac and byte order: the result is always four floats from 0 to 1, with the
  // word's lowest byte in x.
  case 5: return fmt::format("unpack4x8unorm(load_u32_raw(&{}, {}))", buffer, offset);
  // No return follows the switch, so the function relies on fatal not coming back.
  default: GxShaderLog.fatal("fetch_attr: Unimplemented {}", rec.compType);
  }
}

std::string emit_color_fetch(uint32_t format, const std::string& buffer, const std::string& offset, bool le) {
  static constexpr const char* kFunctions[6] = {"fetch_rgb565", "fetch_rgb8",  "fetch_rgbx8",
                                                "fetch_rgba4",  "fetch_rgba6", "fetch_rgba8"};
  // Must come before the lookup, as the format indexes the six-entry table directly.
  if (format >= 6) GxShaderLog.fatal("fetch_color_attr: Unimplemented {}", format);
  return fmt::format("{}(&{}, {}, {})", kFunctions[format], buffer, offset, boolean(le));
}

std::string emit_attribute_load(const ShaderConfig& config, uint32_t attr) {
  // Rejects everything past the last texture coordinate, present or not. The inner bound test
  // keeps the attrs read in range and only selects the message.
  if (attr > GX_VA_TEX7) {
    if (attr < GX_VA_MAX_ATTR && config.attrs[attr].attrType != 0) GxShaderLog.fatal("unhandled vtx attr {}", attr);
    GxShaderLog.fatal("unmapped vtx attr {}", attr);
  }
  const bool present = config.attrs[attr].attrType != 0;
  // The default is not divided by 3 as a fetched index is in emit_vertex_fetch, so current_pnmtx
  // has to count whole matrices already.
  if (attr == GX_VA_PNMTXIDX) return present ? "in_pnmtxidx" : "(imm.current_pnmtx & 0xFFu)";
  if (attr == GX_VA_NRM) return present ? "in_nrm" : "vec3f(1.0, 0.0, 0.0)";
  if (attr == GX_VA_CLR0 || attr == GX_VA_CLR1) {
    return present ? fmt::format("in_clr{}", attr - GX_VA_CLR0) : "vec4f(1.0, 1.0, 1.0, 1.0)";
  }
  // From here on no default exists: an absent position, texture coordinate or texture matrix index
  // is fatal.
  if (!present) GxShaderLog.fatal("unmapped vtx attr {}", attr);
  if (attr <= GX_VA_TEX7MTXIDX) return fmt::format("in_texmtxidx{}", attr - 1);
  if (attr == GX_VA_POS) return "in_pos";
  return fmt::format("in_tex{}_uv", attr - GX_VA_TEX0);
}

// Absent attributes fall through to emit_attribute_load, which yields a default or stops. The
// range test comes first so that attrs is not read out of bounds.
std::string emit_vertex_fetch(const ShaderConfig& config, uint32_t attr, const std::string& index) {
  if (attr >= GX_VA_MAX_ATTR || config.attrs[attr].attrType == 0) return emit_attribute_load(config, attr);
  const VertexAttributeRecord& rec = config.attrs[attr];
  const AttributeOffset at = emit_attr_offset(rec, attr, index, config.vertexSize, 0, 0);
  if (attr > GX_VA_TEX7) GxShaderLog.fatal("attr_load: Unimplemented {}", attr);
  // The stored index counts matrix rows, three to a matrix, so 27 becomes matrix 9. Texture matrix
  // indices below stay undivided.
  if (attr == GX_VA_PNMTXIDX) return fmt::format("(raw_fetch_u8_1(&{}, {}) / 3u)", at.buffer, at.offset);
  if (attr <= GX_VA_TEX7MTXIDX) return fmt::format("raw_fetch_u8_1(&{}, {})", at.buffer, at.offset);
  if (attr == GX_VA_POS) {
    const std::string v = emit_component_fetch(rec, at.buffer, at.offset, at.little_endian);
    // Two-component positions get z = 0, so the result is a vec3f either way.
    return rec.compCount == 2 ? fmt::format("vec3f({}, 0.0)", v) : v;
  }
  if (attr == GX_VA_NRM) {
    if (rec.compCount < 4) return emit_component_fetch(rec, at.buffer, at.offset, at.little_endian);
    // A count of 9 means normal, binormal and tangent together. The copy is cut to 3 so that only
    // the leading normal is read; emit_nbt_load reads the others.
    VertexAttributeRecord normal_only = rec;
    normal_only.compCount = 3;
    return emit_component_fetch(normal_only, at.buffer, at.offset, at.little_endian);
  }
  // For colours compType is a packed format, not a component type, so it must not reach
  // emit_component_fetch.
  if (attr == GX_VA_CLR0 || attr == GX_VA_CLR1) return emit_color_fetch(rec.compType, at.buffer, at.offset, at.little_endian);
  const std::string v = emit_component_fetch(rec, at.buffer, at.offset, at.little_endian);
  return rec.compCount == 1 ? fmt::format("vec2f({}, 0.0)", v) : v;
}

std::string emit_nbt_load(const ShaderConfig& config, uint32_t slice, const std::string& index) {
  const VertexAttributeRecord& nrm = config.attrs[GX_VA_NRM];
  if (nrm.attrType == 0 || nrm.compCount != 9) {
    GxShaderLog.fatal("attr_load_nbt_slice: GX_TG_BINRM/TANGENT requires GX_NRM_NBT or GX_NRM_NBT3");
  }
  const uint32_t size = gx::comp_type_size(GX_VA_NRM, nrm.compType);
  uint32_t extra_index = 0;
  // With nbt3 each vector has its own index, stored one after the other: slice 2 reads its index 2
  // bytes further on for GX_INDEX8, 4 bytes for GX_INDEX16. Without it, all three share one index.
  if (nrm.nbt3) extra_index = nrm.attrType == GX_INDEX8 ? slice : nrm.attrType == GX_INDEX16 ? 2 * slice : 0;
  // The data offset applies in both index layouts. With 2-byte components, slice 2 starts 12 bytes
  // into the element.
  const AttributeOffset at = emit_attr_offset(nrm, GX_VA_NRM, index, config.vertexSize, extra_index, slice * size * 3);
  VertexAttributeRecord three = nrm;
  three.compCount = 3;
  return emit_component_fetch(three, at.buffer, at.offset, at.little_endian);
}

} // namespace easel::gfx
