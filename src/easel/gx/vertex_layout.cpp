// The CP's vertex layout registers decoded, and the size of one vertex under them.
#include "easel/gx/vertex_layout.h"

#include "easel/gx/gx_enums.h"
#include "easel/gx/stream.h"

namespace easel::gx {

namespace {

inline uint32_t bits(uint32_t v, uint32_t lo, uint32_t count) { return (v >> lo) & ((1u << count) - 1); }

void set_fmt(VtxAttrFmt& f, uint32_t cnt, uint32_t type, uint32_t frac) {
  f.cnt = cnt;
  f.type = type;
  f.frac = static_cast<uint8_t>(frac);
}

} // namespace

void decode_vertex_descriptor_lo(uint32_t v, uint32_t desc[26]) {
  for (uint32_t a = GX_VA_PNMTXIDX; a <= GX_VA_TEX7MTXIDX; a++) desc[a] = bits(v, a, 1);
  desc[GX_VA_POS] = bits(v, 9, 2);
  desc[GX_VA_NRM] = bits(v, 11, 2);
  desc[GX_VA_CLR0] = bits(v, 13, 2);
  desc[GX_VA_CLR1] = bits(v, 15, 2);
}

void decode_vertex_descriptor_hi(uint32_t v, uint32_t desc[26]) {
  for (uint32_t i = 0; i < 8; i++) desc[GX_VA_TEX0 + i] = bits(v, 2 * i, 2);
}

void decode_vertex_format_a(uint32_t v, VtxAttrFmt f[26]) {
  set_fmt(f[GX_VA_POS], bits(v, 0, 1), bits(v, 1, 3), bits(v, 4, 5));
  // Normals have no fraction field: a byte normal carries 6 fraction bits, a short one 14.
  const uint32_t nrm_type = bits(v, 10, 3);
  const uint32_t nrm_frac = (nrm_type == GX_U8 || nrm_type == GX_S8) ? 6 : (nrm_type == GX_U16 || nrm_type == GX_S16) ? 14 : 0;
  // Bit 31 sends the three vectors of a normal, binormal and tangent with an index each (NBT3).
  set_fmt(f[GX_VA_NRM], bits(v, 31, 1) ? GX_NRM_NBT3 : bits(v, 9, 1), nrm_type, nrm_frac);
  set_fmt(f[GX_VA_CLR0], bits(v, 13, 1), bits(v, 14, 3), 0);
  set_fmt(f[GX_VA_CLR1], bits(v, 17, 1), bits(v, 18, 3), 0);
  set_fmt(f[GX_VA_TEX0], bits(v, 21, 1), bits(v, 22, 3), bits(v, 25, 5));
}

void decode_vertex_format_b(uint32_t v, VtxAttrFmt f[26]) {
  set_fmt(f[GX_VA_TEX0 + 1], bits(v, 0, 1), bits(v, 1, 3), bits(v, 4, 5));
  set_fmt(f[GX_VA_TEX0 + 2], bits(v, 9, 1), bits(v, 10, 3), bits(v, 13, 5));
  set_fmt(f[GX_VA_TEX0 + 3], bits(v, 18, 1), bits(v, 19, 3), bits(v, 22, 5));
  // Texture coordinate 4's fraction is in VAT_C.
  f[GX_VA_TEX0 + 4].cnt = bits(v, 27, 1);
  f[GX_VA_TEX0 + 4].type = bits(v, 28, 3);
}

void decode_vertex_format_c(uint32_t v, VtxAttrFmt f[26]) {
  f[GX_VA_TEX0 + 4].frac = static_cast<uint8_t>(bits(v, 0, 5));
  set_fmt(f[GX_VA_TEX0 + 5], bits(v, 5, 1), bits(v, 6, 3), bits(v, 9, 5));
  set_fmt(f[GX_VA_TEX0 + 6], bits(v, 14, 1), bits(v, 15, 3), bits(v, 18, 5));
  set_fmt(f[GX_VA_TEX0 + 7], bits(v, 23, 1), bits(v, 24, 3), bits(v, 27, 5));
}

int32_t layout_attribute_size(uint32_t attr, uint32_t desc, const VtxAttrFmt& fmt) {
  // NBT3 sends an index for each of the three vectors.
  const int32_t indices = attr == GX_VA_NRM && fmt.cnt == GX_NRM_NBT3 ? 3 : 1;
  switch (desc) {
  case GX_NONE: return 0;
  case GX_INDEX8: return indices;
  case GX_INDEX16: return 2 * indices;
  case GX_DIRECT: {
    const int32_t csize = component_size(attr, fmt.type);
    const int32_t count = component_count(attr, fmt.cnt);
    return csize < 0 || count < 0 ? -1 : csize * count;
  }
  default: return -1;
  }
}

uint32_t layout_vertex_size(const uint32_t desc[26], const VtxAttrFmt fmt[26]) {
  uint32_t size = 0;
  for (uint32_t attr = 0; attr <= GX_VA_TEX7; attr++) {
    const int32_t n = layout_attribute_size(attr, desc[attr], fmt[attr]);
    if (n < 0) return kInvalidVertexSize;
    size += static_cast<uint32_t>(n);
  }
  return size;
}

} // namespace easel::gx
