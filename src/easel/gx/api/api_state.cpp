// The host API's shadow state: the flush of pending register groups and the synchronisation functions.
#include "easel/gx/api/api_state.h"

#include "easel/gx/api/bits.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/fifo.h"
#include "easel/gx/writer.h"

namespace easel::gx {

GXApiState g_apiState;
VertexBatch g_vertexBatch;
uint16_t g_list_layout_writes = 0;

namespace {

constexpr auto bits = get_bits;

// Layout words written to the stream, or into a display list (which reaches the stream only when
// called).
void note_layout_write(uint16_t part) {
  if (t_recording_display_list) g_list_layout_writes |= part;
  g_apiState.layoutInStream |= part;
}

// The scales of coordinate `coord` follow the size and wrap modes of texture map `map`.
void write_coord_scales(uint32_t map, uint32_t coord) {
  GXApiState& a = g_apiState;
  uint32_t& s = a.texCoordScaleS[coord];
  uint32_t& t = a.texCoordScaleT[coord];
  s = (s & ~0xFFFFu) | bits(a.texMapImage[map], 0, 10);
  t = (t & ~0xFFFFu) | bits(a.texMapImage[map], 10, 10);
  // Bias (bit 16) for repeating wraps.
  s = (s & ~(1u << 16)) | (bits(a.texMapMode[map], 0, 2) == 1 ? 1u << 16 : 0);
  t = (t & ~(1u << 16)) | (bits(a.texMapMode[map], 2, 2) == 1 ? 1u << 16 : 0);
  write_bp_load(s);
  write_bp_load(t);
}

void flush_tex_coord_scales() {
  const GXApiState& a = g_apiState;
  if (a.manualScaleMask == 0xFF) return;
  const uint32_t indirect = bits(a.generationMode, 16, 3);
  for (uint32_t i = 0; i < indirect && i < 4; i++) {
    const uint32_t map = bits(a.indirectOrder, 6 * i, 3);
    const uint32_t coord = bits(a.indirectOrder, 6 * i + 3, 3);
    if (!(a.manualScaleMask >> coord & 1)) write_coord_scales(map, coord);
  }
  const uint32_t stages = bits(a.generationMode, 10, 4) + 1;
  for (uint32_t s = 0; s < stages; s++) {
    const uint32_t map = a.stageTexMap[s] & ~0x100u;
    if (map == 0xFF) continue;
    const uint32_t coord = bits(a.tevOrder[s / 2], s % 2 == 0 ? 3 : 15, 3);
    // Map numbers above 7 carry other flag bits; the low three select the map.
    if (!(a.manualScaleMask >> coord & 1)) write_coord_scales(map & 7, coord);
  }
}

void flush_indirect_mask() {
  GXApiState& a = g_apiState;
  const uint32_t indirect = bits(a.generationMode, 16, 3);
  uint32_t mask = 0;
  for (uint32_t i = 0; i < indirect && i < 4; i++) mask |= 1u << bits(a.indirectOrder, 6 * i, 3);
  if ((a.texMapMask & 0xFF) == mask) return;
  a.texMapMask = (a.texMapMask & ~0xFFu) | mask;
  write_ind_mask();
}

void flush_vertex_descriptor() {
  const GXApiState& a = g_apiState;
  note_layout_write(kLayoutDescriptor);
  write_cp_load(0x50, a.vtxDescLo);
  write_cp_load(0x60, a.vtxDescHi);
  const uint32_t colors = (bits(a.vtxDescLo, 13, 2) != 0) + (bits(a.vtxDescLo, 15, 2) != 0);
  const uint32_t normals = a.hasNbt ? 2 : a.hasNormals ? 1 : 0;
  uint32_t coords = 0;
  for (uint32_t i = 0; i < 8; i++) coords += bits(a.vtxDescHi, 2 * i, 2) != 0;
  write_xf_load(0x1008, colors | normals << 2 | coords << 4);
}

void flush_vertex_formats() {
  GXApiState& a = g_apiState;
  for (uint32_t f = 0; f < 8; f++) {
    if (!(a.dirtyVtxFmts >> f & 1)) continue;
    note_layout_write(static_cast<uint16_t>(1u << f));
    write_cp_load(static_cast<uint8_t>(0x70 + f), a.vtxFmtA[f]);
    write_cp_load(static_cast<uint8_t>(0x80 + f), a.vtxFmtB[f]);
    write_cp_load(static_cast<uint8_t>(0x90 + f), a.vtxFmtC[f]);
  }
  a.dirtyVtxFmts = 0;
}

} // namespace

void flush_dirty_state() {
  GXApiState& a = g_apiState;
  // The mask is read again after each group: a group's writes may not mark others.
  if (a.dirtyGroups & kGroupTexCoordScales) flush_tex_coord_scales();
  if (a.dirtyGroups & kGroupIndirectMask) flush_indirect_mask();
  if (a.dirtyGroups & kGroupGenerationMode) write_bp_load(a.generationMode);
  if (a.dirtyGroups & kGroupVertexDescriptor) flush_vertex_descriptor();
  if (a.dirtyGroups & kGroupVertexFormats) flush_vertex_formats();
  a.dirtyGroups = 0;
}

void write_matrix_indices(uint32_t attr) {
  const GXApiState& a = g_apiState;
  if (attr <= 4) {
    write_cp_load(0x30, a.mtxIndexA);
    write_xf_load(0x1018, a.mtxIndexA);
  } else {
    write_cp_load(0x40, a.mtxIndexB);
    write_xf_load(0x1019, a.mtxIndexB);
  }
}

void write_ind_mask() { write_bp_load(g_apiState.texMapMask); }

} // namespace easel::gx

using namespace easel::gx;

extern "C" {

void GXFlush(void) {
  if (g_apiState.dirtyGroups != 0) flush_dirty_state();
}

void GXDrawDone(void) {
  GXFlush();
  write_bp_load(0x45000002);
  fifo::drain();
}

void GXSetDrawDone(void) {
  GXFlush();
  write_bp_load(0x45000002);
  fifo::publish();
}

GXDrawDoneCallback GXSetDrawDoneCallback(GXDrawDoneCallback callback) {
  return fifo::set_draw_done_callback(callback);
}

void GXPixModeSync(void) { write_bp_load(g_apiState.pixelControl); }

void GXTexModeSync(void) { write_bp_load(0x63000000); }

} // extern "C"
