// The length rules of the command stream: extension payload sizes, draw opcodes and vertex sizes.
#include "easel/gx/stream.h"

#include "easel/gx/gx_enums.h"
#include "easel/gx/shader_usage.h"
#include "easel/gx/state.h"
#include "easel/gx/vertex_layout.h"
#include "easel/log.h"

namespace easel::gx {
namespace {

// Works out how many payload bytes an extension command takes and how large a vertex is.
// command_size reads the length from the payload where a subcommand carries its own counts, and
// otherwise asks the fixed_payload table. The two draw subcommands also need vertex_size, which
// depends on the descriptor and formats in g_gxState, so that state must be up to date before a
// draw is measured. component_size and component_count are the base tables under the vertex
// layout, the fatal wrappers and the text of unreadable_vertex_format.
constexpr LogModule Log{"easel::gx"};

// Fixed payload lengths by subcommand; -2 marks the variable or unknown ones handled in code.
int64_t fixed_payload(uint16_t sub) {
  // The array index is part of the subcommand, so 0x0010 to 0x001F share one length.
  if (sub >= GX_EASEL_LOAD_ARRAYBASE && sub < GX_EASEL_LOAD_ARRAYBASE + 16) return 13;
  switch (sub) {
  case GX_EASEL_SET_VIEWPORT: return 24;
  case GX_EASEL_SET_SCISSOR: return 16;
  case GX_EASEL_SET_PROJECTION: return 64;
  case GX_EASEL_POP_DEBUG_GROUP: return 0;
  case GX_EASEL_INVALIDATE_TEXTURE: return 4;
  case GX_EASEL_INVALIDATE_TLUT: return 4;
  case GX_EASEL_INVALIDATE_COPY: return 8;
  case GX_EASEL_COPY_SOURCE: return 16;
  case GX_EASEL_COPY_DEST: return 13;
  case GX_EASEL_COPY_ADDRESS: return 8;
  case GX_EASEL_DEPTH_PEEK: return 0;
  case GX_EASEL_BEGIN_OFFSCREEN: return 8;
  case GX_EASEL_END_OFFSCREEN: return 0;
  case GX_EASEL_WIREFRAME: return 5;
  case GX_EASEL_NO_CULL: return 1;
  case GX_EASEL_DRAW_CLASS: return 1;
  case GX_EASEL_SCENE_END: return 0;
  case GX_EASEL_MATERIAL_MODE: return 1;
  case GX_EASEL_SAVE_STATE: return 1;
  case GX_EASEL_RESTORE_STATE: return 1;
  case GX_EASEL_COPY_SLOT: return 1;
  case GX_EASEL_DRAW_FLAGS: return 1;
  case GX_EASEL_SUPPRESS: return 1;
  case GX_EASEL_DRAW_TAG: return 4;
  case GX_EASEL_GUEST_LIST: return 4;
  case GX_EASEL_DEPTH_BIAS: return 20;
  default: return -2;
  }
}

} // namespace

int64_t command_size(uint16_t sub, const uint8_t* p, uint64_t a) {
  switch (sub) {
  case GX_EASEL_PUSH_DEBUG_GROUP:
  case GX_EASEL_DEBUG_MARKER: {
    if (a < 2) return -1;
    // The text follows its own u16 length: a length of 5 gives 7 bytes.
    const int64_t size = 2 + int64_t{load_be16(p)};
    return static_cast<uint64_t>(size) > a ? -1 : size;
  }
  case GX_EASEL_LOAD_TEXTURE:
    // The test for an empty payload comes first so that p[0] is not read from it.
    if (a == 0 || p[0] > 7 || a < 42) return -1;
    return 42;
  case GX_EASEL_LOAD_TLUT:
    if (a == 0 || p[0] >= 20 || a < 23) return -1;
    return 23;
  case GX_EASEL_DRAW_SIZED: {
    if (a < 5 || !is_valid_primitive(p[0])) return -1;
    const uint32_t bytes = load_be32(p + 1);
    // An empty draw is just its 5-byte header, so its vertex format is not checked.
    if (bytes != 0) {
      const uint32_t vsize = vertex_size(p[0] & 7);
      // The bytes must make whole vertices, at most 65535: 36 bytes at 12 a vertex are 3 vertices,
      // and the payload is 41 bytes.
      if (vsize == 0 || vsize == kInvalidVertexSize || bytes % vsize != 0 || bytes / vsize > 0xFFFF) return -1;
    }
    const int64_t size = 5 + int64_t{bytes};
    return static_cast<uint64_t>(size) > a ? -1 : size;
  }
  case GX_EASEL_DRAW_INDEXED: {
    if (a < 7 || (p[0] & 0xF8) != GX_TRIANGLES) return -1;
    const uint32_t vsize = vertex_size(p[0] & 7);
    if (vsize == kInvalidVertexSize) return -1;
    // A 7-byte header, the vertices, then 2 bytes per index: 4 vertices of 12 bytes with 6 indices
    // give 48 + 12 + 7 = 67. The 64-bit operands keep large counts from wrapping.
    const int64_t size = int64_t{vsize} * load_be16(p + 1) + 2 * int64_t{load_be32(p + 3)} + 7;
    return static_cast<uint64_t>(size) > a ? -1 : size;
  }
  case GX_EASEL_LIGHT_LIST: {
    if (a == 0) return -1;
    const uint64_t n = p[0];
    // The records must fit after the count byte: a list that ends exactly at the block end is whole.
    if (n > kMaxLightRecords || 88 * n > a - 1) return -1;
    return static_cast<int64_t>(88 * n + 1);
  }
  default: {
    const int64_t size = fixed_payload(sub);
    // The -2 must leave before the unsigned comparison below, which would turn it into -1.
    if (size < 0) return size;
    return static_cast<uint64_t>(size) > a ? -1 : size;
  }
  }
}

bool is_valid_primitive(uint8_t opcode) {
  return (opcode >= 0x80 && opcode <= 0x87) || (opcode >= 0x90 && opcode <= 0xBF);
}

int32_t component_size(uint32_t attr, uint32_t type) {
  if (attr <= GX_VA_TEX7MTXIDX) return 1;
  if (attr == GX_VA_CLR0 || attr == GX_VA_CLR1) {
    // These are bytes of a whole colour, which is why component_count gives 1 for colours.
    static constexpr int32_t kColor[6] = {2, 3, 4, 2, 3, 4};
    return type < 6 ? kColor[type] : -1;
  }
  static constexpr int32_t kScalar[5] = {1, 1, 2, 2, 4};
  return type < 5 ? kScalar[type] : -1;
}

int32_t component_count(uint32_t attr, uint32_t cnt) {
  if (attr <= GX_VA_TEX7MTXIDX || attr == GX_VA_CLR0 || attr == GX_VA_CLR1) return 1;
  if (attr == GX_VA_POS) return cnt == 0 ? 2 : cnt == 1 ? 3 : -1;
  // Counts 1 and 2 both stand for three vectors of three components.
  if (attr == GX_VA_NRM) return cnt == 0 ? 3 : (cnt == 1 || cnt == 2) ? 9 : -1;
  if (attr >= GX_VA_TEX0 && attr <= GX_VA_TEX7) return cnt == 0 ? 1 : cnt == 1 ? 2 : -1;
  return -1;
}

uint32_t comp_type_size(uint32_t attr, uint32_t type) {
  const int32_t size = component_size(attr, type);
  // A -1 must not get past here, as the cast below would make it 0xFFFFFFFF.
  if (size < 0) Log.fatal("comp_type_size: Unsupported component type {}", GXCompType{type});
  return static_cast<uint32_t>(size);
}

uint32_t comp_cnt_count(uint32_t attr, uint32_t cnt) {
  const int32_t count = component_count(attr, cnt);
  if (count < 0) Log.fatal("comp_cnt_count: Unsupported attr/cnt {} {}", GXAttr{attr}, GXCompCnt{cnt});
  return static_cast<uint32_t>(count);
}

std::string unreadable_vertex_format(uint32_t format) {
  const GXState& s = g_gxState;
  if (format >= 8) return fmt::format("vertex format {} does not exist", format);
  if (s.vtxDesc[GX_VA_POS] == GX_NONE) return "the vertices have no position";
  for (uint32_t attr = GX_VA_POS; attr <= GX_VA_TEX7; attr++) {
    // An absent attribute may hold any type or count without making the format unreadable.
    if (s.vtxDesc[attr] == GX_NONE) continue;
    const VtxAttrFmt& f = s.vtxFmts[format][attr];
    if (component_size(attr, f.type) < 0) {
      return fmt::format("{} has component type {}, which no fetch knows", GXAttr{attr}, uint32_t{f.type});
    }
    if (component_count(attr, f.cnt) < 0) {
      return fmt::format("{} has component count {}, which no fetch knows", GXAttr{attr}, uint32_t{f.cnt});
    }
  }
  return {};
}

uint32_t vertex_size(uint32_t format) {
  GXState& s = g_gxState;
  if (format >= 8) return kInvalidVertexSize;
  // The format number is the only key, so code that changes the descriptor or a format must also
  // reset cachedVtxFmt, or the old size is returned.
  if (s.cachedVtxFmt == format) return s.cachedVtxSize;
  const uint32_t size = layout_vertex_size(s.vtxDesc, s.vtxFmts[format]);
  // An invalid size is not cached: cut to 16 bits it would read back as 65535. The largest valid
  // size is 129 bytes (9 + 12 + 36 + 8 + 64), which fits.
  if (size == kInvalidVertexSize) return size;
  s.cachedVtxFmt = format;
  s.cachedVtxSize = static_cast<uint16_t>(size);
  return size;
}

} // namespace easel::gx
