// Transforms and viewport: projection and matrix loads into XF memory, the current matrix, the viewport.
#include "easel/gx/api/api_state.h"
#include "easel/gx/api/bits.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/writer.h"

namespace easel::gx {
namespace {

// XF address of texture or post-transform matrix `id`.
uint32_t tex_matrix_address(uint32_t id) { return id < 64 ? id * 4 : (id - 64) * 4 + 0x500; }

// Both projection setters end here. The values are kept in g_apiState as well as sent, and the
// count of 7 in the header must match the six floats and the type that follow.
void load_projection(const float p[6], uint32_t type) {
  GXApiState& a = g_apiState;
  a.projectionType = type;
  for (int i = 0; i < 6; i++) a.projection[i] = p[i];
  write_xf_header(0x1020, 7);
  for (int i = 0; i < 6; i++) write_f32(p[i]);
  write_u32(type);
}

} // namespace
} // namespace easel::gx

using namespace easel::gx;

extern "C" {

void GXSetProjection(const float m[4][4], uint32_t type) {
  // Only six elements are carried. The x and y offsets come from column 3 for an orthographic
  // matrix (type 1) and from column 2 for a perspective one.
  const float p[6] = {m[0][0], type == 1 ? m[0][3] : m[0][2], m[1][1], type == 1 ? m[1][3] : m[1][2], m[2][2], m[2][3]};
  load_projection(p, type);
}

void GXSetProjectionv(const float* p) {
  // NaN counts as not 0: orthographic.
  load_projection(p + 1, p[0] == 0.0f ? 0 : 1);
}

// The id counts rows of four floats, so id 3 loads at address 12, and matrices that must not
// overlap need ids three apart.
void GXLoadPosMtxImm(const float m[3][4], uint32_t id) {
  write_xf_header(static_cast<uint16_t>(id * 4), 12);
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 4; c++) write_f32(m[r][c]);
}

void GXLoadPosMtxIndx(uint16_t index, uint32_t id) {
  write_u8(0x20);
  write_u16(index);
  // The upper four bits hold the length less one (12 words) and the rest the address: id 3 gives
  // 0xB00C.
  write_u16(static_cast<uint16_t>(11u << 12 | ((id * 4) & 0xFFF)));
}

void GXLoadNrmMtxImm(const float m[3][4], uint32_t id) {
  // Normal matrices are 3x3, three words per id from 0x400, so id 3 lands at 0x409. The fourth
  // column of the input is skipped.
  write_xf_header(static_cast<uint16_t>(0x400 + id * 3), 9);
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) write_f32(m[r][c]);
}

void GXLoadTexMtxImm(const float m[][4], uint32_t id, uint32_t type) {
  // Type 1 reads two rows of the input and sends 8 words; any other type needs three rows.
  const int rows = type == 1 ? 2 : 3;
  write_xf_header(static_cast<uint16_t>(tex_matrix_address(id)), rows * 4);
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < 4; c++) write_f32(m[r][c]);
}

void GXSetCurrentMtx(uint32_t id) {
  GXApiState& a = g_apiState;
  // The id is not masked, so it must fit six bits or it would disturb the texture matrix indices
  // above it.
  a.mtxIndexA = (a.mtxIndexA & ~0x3Fu) | id;
  write_matrix_indices(0);
}

void GXSetViewportJitter(float left, float top, float width, float height, float near_z, float far_z, uint32_t field) {
  // Field 0 is shifted up by half a line, and the shifted value is also the one stored.
  if (field == 0) top -= 0.5f;
  GXApiState& a = g_apiState;
  const float v[6] = {left, top, width, height, near_z, far_z};
  for (int i = 0; i < 6; i++) a.viewport[i] = v[i];
  write_xf_header(0x101A, 6);
  write_f32(width * 0.5f);
  // Negative because clip space y points up and screen y points down. For a viewport 640 wide at
  // left 0, the x scale is 320 and the x origin 0 + 320 + 340 = 660.
  write_f32(height * -0.5f);
  write_f32(far_z * 16777215.0f - near_z * 16777215.0f);
  // The origin offset is 340; the register handler subtracts the same.
  write_f32(left + width * 0.5f + 340.0f);
  write_f32(height * 0.5f + top + 340.0f);
  write_f32(far_z * 16777215.0f);
}

void GXSetViewport(float left, float top, float width, float height, float near_z, float far_z) {
  GXSetViewportJitter(left, top, width, height, near_z, far_z, 1);
}

// Does on the CPU what the loaded matrices do to a vertex. The projection pm has the seven-float
// layout GXSetProjectionv takes, type first, and vp is left, top, width, height, near, far. A clip
// x of 0 in a viewport 640 wide at left 0 gives 320.
void GXProject(float x, float y, float z, const float mtx[3][4], const float* pm, const float* vp, float* sx, float* sy,
               float* sz) {
  float eye[3];
  for (int r = 0; r < 3; r++) eye[r] = mtx[r][0] * x + mtx[r][1] * y + mtx[r][2] * z + mtx[r][3];
  float clip[3], w_inv;
  if (pm[0] != 0.0f) {
    clip[0] = pm[1] * eye[0] + pm[2];
    clip[1] = pm[3] * eye[1] + pm[4];
    clip[2] = pm[5] * eye[2] + pm[6];
    w_inv = 1.0f;
  } else {
    clip[0] = pm[1] * eye[0] + pm[2] * eye[2];
    clip[1] = pm[3] * eye[1] + pm[4] * eye[2];
    clip[2] = pm[5] * eye[2] + pm[6];
    // The viewer looks along negative z, so w is -z and points in front of the eye get a positive
    // factor.
    w_inv = -1.0f / eye[2];
  }
  *sx = vp[0] + vp[2] * 0.5f + clip[0] * w_inv * vp[2] * 0.5f;
  *sy = vp[1] + vp[3] * 0.5f - clip[1] * w_inv * vp[3] * 0.5f;
  *sz = vp[5] + clip[2] * w_inv * (vp[5] - vp[4]);
}

} // extern "C"
