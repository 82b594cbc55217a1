// State queries of the host API, answered from its own shadow state.
#include "easel/gx/api/api_state.h"
#include "easel/gx/api/bits.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/gx_enums.h"

using namespace easel::gx;

extern "C" {

// Decodes the packed words in g_apiState back into API values, without reading the hardware.
// Results therefore reflect what the setters recorded, even if a word has not been loaded yet. The
// two list queries call the single-attribute ones in attribute order and close with GX_VA_NULL;
// they take no length, so the caller's array must be large enough.
void GXGetVtxDescv(GXVtxDescList* list) {
  uint32_t n = 0;
  for (uint32_t attr = GX_VA_PNMTXIDX; attr <= GX_VA_TEX7; attr++) {
    list[n].attr = attr;
    GXGetVtxDesc(attr, &list[n++].type);
  }
  list[n].attr = GX_VA_NBT;
  GXGetVtxDesc(GX_VA_NBT, &list[n++].type);
  // The terminator brings the list to 23 entries: 21 attributes up to GX_VA_TEX7, then GX_VA_NBT,
  // then this one.
  list[n].attr = GX_VA_NULL;
  list[n].type = GX_NONE;
}

void GXGetVtxAttrFmt(uint32_t format, uint32_t attr, uint32_t* count, uint32_t* type, uint8_t* frac) {
  const GXApiState& s = g_apiState;
  const uint32_t A = s.vtxFmtA[format & 7], B = s.vtxFmtB[format & 7], C = s.vtxFmtC[format & 7];
  // An attribute with no format field, such as a matrix index, reports these defaults.
  uint32_t cnt = 1, t = 0, f = 0;
  switch (attr) {
  case GX_VA_POS: cnt = get_bits(A, 0, 1), t = get_bits(A, 1, 3), f = get_bits(A, 4, 5); break;
  case GX_VA_NRM:
  case GX_VA_NBT:
    // Two bits encode three answers: bit 9 clear means a plain normal (0), bit 9 alone means NBT
    // (1), and bit 31 on top of it means GX_NRM_NBT3.
    cnt = !get_bits(A, 9, 1) ? 0 : get_bits(A, 31, 1) ? GX_NRM_NBT3 : 1;
    t = get_bits(A, 10, 3);
    // Normals have no stored fraction; it follows from the type. One is 64 in signed bytes and
    // 16384 in signed shorts.
    f = t == GX_S8 ? 6 : t == GX_S16 ? 14 : 0;
    break;
  case GX_VA_CLR0: cnt = get_bits(A, 13, 1), t = get_bits(A, 14, 3); break;
  case GX_VA_CLR1: cnt = get_bits(A, 17, 1), t = get_bits(A, 18, 3); break;
  case GX_VA_TEX0: cnt = get_bits(A, 21, 1), t = get_bits(A, 22, 3), f = get_bits(A, 25, 5); break;
  case GX_VA_TEX0 + 1: cnt = get_bits(B, 0, 1), t = get_bits(B, 1, 3), f = get_bits(B, 4, 5); break;
  case GX_VA_TEX0 + 2: cnt = get_bits(B, 9, 1), t = get_bits(B, 10, 3), f = get_bits(B, 13, 5); break;
  case GX_VA_TEX0 + 3: cnt = get_bits(B, 18, 1), t = get_bits(B, 19, 3), f = get_bits(B, 22, 5); break;
  // This coordinate straddles two words: count and type end word B, and the fraction starts word
  // C.
  case GX_VA_TEX0 + 4: cnt = get_bits(B, 27, 1), t = get_bits(B, 28, 3), f = get_bits(C, 0, 5); break;
  case GX_VA_TEX0 + 5: cnt = get_bits(C, 5, 1), t = get_bits(C, 6, 3), f = get_bits(C, 9, 5); break;
  case GX_VA_TEX0 + 6: cnt = get_bits(C, 14, 1), t = get_bits(C, 15, 3), f = get_bits(C, 18, 5); break;
  case GX_VA_TEX0 + 7: cnt = get_bits(C, 23, 1), t = get_bits(C, 24, 3), f = get_bits(C, 27, 5); break;
  default: break;
  }
  *count = cnt;
  *type = t;
  *frac = static_cast<uint8_t>(f);
}

void GXGetVtxAttrFmtv(uint32_t format, GXVtxAttrFmtList* list) {
  uint32_t n = 0;
  // Covers twelve attributes, so the caller needs 13 entries with the terminator. GX_VA_NBT is not
  // listed separately, since it shares the normal's fields.
  for (uint32_t attr = GX_VA_POS; attr <= GX_VA_TEX7; attr++, n++) {
    list[n].attr = attr;
    GXGetVtxAttrFmt(format, attr, &list[n].cnt, &list[n].type, &list[n].frac);
  }
  list[n] = {GX_VA_NULL, 0, 0, 0};
}

void GXGetLineWidth(uint8_t* width, uint32_t* tex_offset) {
  *width = static_cast<uint8_t>(get_bits(g_apiState.linePointSize, 0, 8));
  *tex_offset = get_bits(g_apiState.linePointSize, 16, 3);
}

void GXGetPointSize(uint8_t* size, uint32_t* tex_offset) {
  *size = static_cast<uint8_t>(get_bits(g_apiState.linePointSize, 8, 8));
  *tex_offset = get_bits(g_apiState.linePointSize, 19, 3);
}

void GXGetViewportv(float* viewport) {
  for (int i = 0; i < 6; i++) viewport[i] = g_apiState.viewport[i];
}

void GXGetProjectionv(float* projection) {
  // The type comes first as 1 or 0, so the caller's array needs seven floats.
  projection[0] = g_apiState.projectionType != 0 ? 1.0f : 0.0f;
  for (int i = 0; i < 6; i++) projection[i + 1] = g_apiState.projection[i];
}

void GXGetScissor(uint32_t* left, uint32_t* top, uint32_t* width, uint32_t* height) {
  // Corners are stored with a bias of 342, and the bottom right one is inclusive. A 640 wide box
  // at 0 holds 342 and 981, and 981 - 342 + 1 gives 640 back; the bias cancels in the sizes.
  const uint32_t tl = g_apiState.scissorTopLeft, br = g_apiState.scissorBottomRight;
  *left = get_bits(tl, 12, 11) - 342;
  *top = get_bits(tl, 0, 11) - 342;
  *width = get_bits(br, 12, 11) - get_bits(tl, 12, 11) + 1;
  *height = get_bits(br, 0, 11) - get_bits(tl, 0, 11) + 1;
}

void GXGetCullMode(uint32_t* mode) {
  // The register's codes 1 and 2 are the reverse of the API's front and back values, hence the
  // table.
  static constexpr uint32_t kMode[4] = {GX_CULL_NONE, GX_CULL_BACK, GX_CULL_FRONT, GX_CULL_ALL};
  *mode = kMode[get_bits(g_apiState.generationMode, 14, 2)];
}

} // extern "C"
