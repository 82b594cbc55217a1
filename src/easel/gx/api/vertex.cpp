// Vertex submission: batches, attribute writers, the vertex descriptor and formats, arrays and the
// texture-coordinate, line and point setters.
#include "easel/gx/api/api_state.h"
#include "easel/gx/api/bits.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/fifo.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/stream.h"
#include "easel/gx/writer.h"
#include "easel/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace easel::gx {

// Turns vertex calls into stream bytes. Descriptor and format setters edit words in g_apiState and
// mark them dirty; GXBegin flushes those, opens a command and writes the draw header. The
// attribute writers then append raw bytes without checking them against the descriptor, and GXEnd
// closes the command, patches or checks its size and lets the stream publish. Arrays, coordinate
// generators and line and point settings are written immediately, so they belong outside a batch.
// The batch record is shared between threads, while this flag is per thread and makes GXBegin
// reject auto-sized draws.
thread_local bool t_recording_display_list = false;

namespace {

constexpr LogModule Log{"easel::gx"};

// An offset into whichever buffer currently receives writes. Two positions can be compared only if
// recording was neither started nor stopped between them.
uint32_t write_position() { return fifo::is_recording() ? fifo::record_size() : fifo::buffer_size(); }

// Records one attribute without marking anything dirty, which is left to the callers. Normals only
// update flags here, and normal_rule must run afterwards to put them in the descriptor word.
// Attributes with no branch are ignored.
void descriptor_rule(uint32_t attr, uint32_t type) {
  GXApiState& a = g_apiState;
  if (attr <= GX_VA_TEX7MTXIDX) {
    // The nine matrix index attributes are single bits at their own number; all other attributes
    // take two bits.
    a.vtxDescLo = set_bits(a.vtxDescLo, attr, 1, type);
  } else if (attr == GX_VA_POS) {
    a.vtxDescLo = set_bits(a.vtxDescLo, 9, 2, type);
  } else if (attr == GX_VA_NRM || attr == GX_VA_NBT) {
    (attr == GX_VA_NRM ? a.hasNormals : a.hasNbt) = type != GX_NONE;
    // A type of none leaves normalType alone, because GX_VA_NRM and GX_VA_NBT share one descriptor
    // field: switching NBT off must not lose the type that plain normals still use.
    if (type != GX_NONE) a.normalType = type;
  } else if (attr == GX_VA_CLR0) {
    a.vtxDescLo = set_bits(a.vtxDescLo, 13, 2, type);
  } else if (attr == GX_VA_CLR1) {
    a.vtxDescLo = set_bits(a.vtxDescLo, 15, 2, type);
  } else if (attr >= GX_VA_TEX0 && attr <= GX_VA_TEX7) {
    // Two bits per coordinate, so TEX3 occupies bits 6 and 7.
    a.vtxDescHi = set_bits(a.vtxDescHi, 2 * (attr - GX_VA_TEX0), 2, type);
  }
}

// Derives the shared normal field from both flags. Running it once after a whole list is enough,
// since the flags hold the combined result.
void normal_rule() {
  GXApiState& a = g_apiState;
  a.vtxDescLo = set_bits(a.vtxDescLo, 11, 2, (a.hasNormals || a.hasNbt) ? a.normalType : 0);
}

// Writes one attribute's component count, type and fraction into the three words of format f,
// which must be 0 to 7. Positions, normals, colours and TEX0 lie in A, and the other coordinates
// in B and C. Normals and colours have no fraction field, so frac is ignored for them.
void format_rule(uint32_t f, uint32_t attr, uint32_t cnt, uint32_t type, uint8_t frac) {
  GXApiState& a = g_apiState;
  uint32_t& A = a.vtxFmtA[f];
  uint32_t& B = a.vtxFmtB[f];
  uint32_t& C = a.vtxFmtC[f];
  switch (attr) {
  case GX_VA_POS: A = set_bits(set_bits(set_bits(A, 0, 1, cnt), 1, 3, type), 4, 5, frac); break;
  case GX_VA_NRM:
  case GX_VA_NBT:
    // NBT3 (three indices per normal) sets bit 9 and bit 31.
    A = set_bits(A, 9, 1, cnt == GX_NRM_NBT3 ? 1 : cnt);
    A = set_bits(A, 31, 1, cnt == GX_NRM_NBT3 ? 1 : 0);
    A = set_bits(A, 10, 3, type);
    break;
  case GX_VA_CLR0: A = set_bits(set_bits(A, 13, 1, cnt), 14, 3, type); break;
  case GX_VA_CLR1: A = set_bits(set_bits(A, 17, 1, cnt), 18, 3, type); break;
  case GX_VA_TEX0: A = set_bits(set_bits(set_bits(A, 21, 1, cnt), 22, 3, type), 25, 5, frac); break;
  case GX_VA_TEX0 + 1: B = set_bits(set_bits(set_bits(B, 0, 1, cnt), 1, 3, type), 4, 5, frac); break;
  case GX_VA_TEX0 + 2: B = set_bits(set_bits(set_bits(B, 9, 1, cnt), 10, 3, type), 13, 5, frac); break;
  case GX_VA_TEX0 + 3: B = set_bits(set_bits(set_bits(B, 18, 1, cnt), 19, 3, type), 22, 5, frac); break;
  case GX_VA_TEX0 + 4:
    // TEX4 straddles two words: count and type end B, and the fraction begins C.
    B = set_bits(set_bits(B, 27, 1, cnt), 28, 3, type);
    C = set_bits(C, 0, 5, frac);
    break;
  case GX_VA_TEX0 + 5: C = set_bits(set_bits(set_bits(C, 5, 1, cnt), 6, 3, type), 9, 5, frac); break;
  case GX_VA_TEX0 + 6: C = set_bits(set_bits(set_bits(C, 14, 1, cnt), 15, 3, type), 18, 5, frac); break;
  case GX_VA_TEX0 + 7: C = set_bits(set_bits(set_bits(C, 23, 1, cnt), 24, 3, type), 27, 5, frac); break;
  default: break;
  }
}

} // namespace
} // namespace easel::gx

using namespace easel::gx;

extern "C" {

// Starts a draw that the attribute writers fill and GXEnd finishes. A count of 0xFFFF means the
// number of vertices is unknown, so the header carries a byte size that is filled in at the end.
void GXBegin(uint8_t primitive, uint8_t format, uint16_t count) {
  GXApiState& a = g_apiState;
  VertexBatch& b = g_vertexBatch;
  // Pending state has to precede the draw that depends on it, and it is flushed before
  // begin_command so that it does not become part of the draw command.
  if (a.dirtyGroups != 0) flush_dirty_state();
  b.batchAutoSize = count == 0xFFFF;
  // The primitive occupies the high bits and the format the low three: triangles (0x90) with
  // format 2 give 0x92.
  const uint8_t opcode = static_cast<uint8_t>(primitive | format);
  // The vertex data comes later, through separate writes: until GXEnd no publish may cut the draw.
  fifo::begin_command();
  if (!b.batchAutoSize) {
    write_u8(opcode);
    write_u16(count);
  } else {
    if (t_recording_display_list) Log.fatal("GXBegin: GX_AUTO not supported in display lists");
    write_extension(GX_EASEL_DRAW_SIZED);
    write_u8(opcode);
    // In a frame capture the size is filled in inside the capture's own buffer.
    b.batchSizeOffset = write_position();
    // Placeholder for the byte size, which GXEnd patches at batchSizeOffset.
    write_u32(0);
  }
  b.batchVertexCount = count;
  // Taken after the header, so the size GXEnd measures covers vertex data alone.
  b.batchStart = write_position();
  b.batchOpen = 1;
}

// Writes the header and all indices up front; the caller then sends vertex_count vertices through
// the attribute writers and calls GXEnd. The primitive is always triangles.
void GXBeginIndexed(uint8_t format, uint16_t vertex_count, const uint16_t* indices, uint32_t index_count) {
  GXApiState& a = g_apiState;
  VertexBatch& b = g_vertexBatch;
  if (a.dirtyGroups != 0) flush_dirty_state();
  if (vertex_count == 0) Log.fatal("GXBeginIndexed: vertex count must be nonzero");
  if (!indices) Log.fatal("GXBeginIndexed: indices must not be null");
  if (index_count == 0) Log.fatal("GXBeginIndexed: index count must be nonzero");
  if (index_count % 3 != 0) Log.fatal("GXBeginIndexed: index count must describe whole triangles");
  // The byte size below is index_count * 2 in 32 bits, and 0x80000000 would wrap to 0.
  if (index_count >= 0x80000000u) Log.fatal("GXBeginIndexed: index data size overflow");
  b.batchAutoSize = 0;
  fifo::begin_command();
  write_extension(GX_EASEL_DRAW_INDEXED);
  write_u8(static_cast<uint8_t>(GX_TRIANGLES | format));
  write_u16(vertex_count);
  write_u32(index_count);
  write_bytes(indices, index_count * 2);
  b.batchVertexCount = vertex_count;
  // Set after the indices, so GXEnd's divisibility check sees only vertex bytes.
  b.batchStart = write_position();
  b.batchOpen = 1;
}

void GXEnd(void) {
  VertexBatch& b = g_vertexBatch;
  // This thread's draw is whole, even when another thread's batch since took the batch record.
  fifo::end_command();
  // With no open batch there is nothing to measure, for example after easel_gx_take_open_draw has
  // removed the draw.
  if (b.batchOpen != 1) return;
  const uint32_t size = write_position() - b.batchStart;
  if (b.batchAutoSize) {
    // The offset was taken in the buffer that was receiving writes at GXBegin, so the patch must
    // go to that same buffer.
    if (fifo::is_recording()) {
      fifo::patch_recording_u32(b.batchSizeOffset, size);
    } else if (!fifo::patch_u32(b.batchSizeOffset, size)) {
      // The processor may already have read the batch with its unknown size.
      easel::LogModule{"easel::gx"}.fatal("GXEnd: the batch size at offset {} was published before the batch ended",
                                          b.batchSizeOffset);
    }
    b.batchAutoSize = 0;
  } else if (b.batchVertexCount != 0 && size != 0 && size % b.batchVertexCount != 0) {
    // Only a warning, and the draw stays in the stream. 50 bytes for 3 vertices are reported, but
    // a wrong vertex size that still divides evenly, such as 36 bytes instead of 48, is not
    // noticed.
    easel::LogModule{"easel::gx"}.report(EASEL_LOG_WARNING, "GXEnd: vertex data not evenly divisible: {} bytes for {} vertices",
                                  size, b.batchVertexCount);
  }
  b.batchOpen = 0;
  // Comes last, once the size is patched and the batch closed, because a published batch can no
  // longer be patched.
  fifo::publish_after_draw();
}

// Writes nothing itself: it marks these groups and all eight formats dirty, and the next GXBegin
// or GXBeginIndexed sends them again.
void easel_gx_rewrite_vertex_state(void) {
  GXApiState& a = g_apiState;
  a.dirtyGroups |= kGroupTexCoordScales | kGroupIndirectMask | kGroupGenerationMode | kGroupVertexDescriptor |
                   kGroupVertexFormats;
  a.dirtyVtxFmts = 0xFF;
}

// Bytes from the start of the open command, header included, up to the write position. UINT32_MAX
// means no command is open, which keeps that case distinct from a size of 0.
uint32_t easel_gx_open_draw_size(void) {
  const uint32_t start = fifo::command_offset();
  return start == fifo::kNoCommand ? UINT32_MAX : write_position() - start;
}

// Removes the unfinished draw from the stream and hands its bytes to the caller. The buffer must
// hold easel_gx_open_draw_size() bytes; with a null one the draw is just dropped. Without an open
// command nothing changes.
void easel_gx_take_open_draw(uint8_t* out) {
  VertexBatch& b = g_vertexBatch;
  const uint32_t start = fifo::command_offset();
  if (start == fifo::kNoCommand) return;
  const uint32_t end = write_position();
  // The copy has to happen before drop_command gives up these bytes.
  if (out && end > start) std::memcpy(out, fifo::target_data() + start, end - start);
  fifo::drop_command();
  // The vertex state the draw was begun with was written before it, on the near side of the cut: the
  // draw's next GXBegin, wherever it is written, writes it again.
  easel_gx_rewrite_vertex_state();
  // The batch record may since belong to another thread's draw, written elsewhere.
  if (b.batchOpen == 1 && b.batchStart >= start && b.batchStart <= end) {
    // Closing the record makes a later GXEnd return early instead of patching a size at an offset
    // that is gone.
    b.batchOpen = 0;
    b.batchAutoSize = 0;
  }
}

// The attribute writers append components in call order and keep no state. Normals, colours and
// coordinates of the same shape produce identical bytes; what they mean depends on the descriptor
// and format in force, so calls must follow the descriptor's attribute order.
void GXPosition3f32(float x, float y, float z) {
  write_f32(x);
  write_f32(y);
  write_f32(z);
}
void GXNormal3f32(float x, float y, float z) { GXPosition3f32(x, y, z); }
void GXParam3f32(float x, float y, float z) { GXPosition3f32(x, y, z); }
void GXPosition3u16(uint16_t x, uint16_t y, uint16_t z) {
  write_u16(x);
  write_u16(y);
  write_u16(z);
}
// The casts keep the bit pattern, so -1 is sent as 0xFFFF and the format's type decides how it is
// read. The other signed writers work the same way.
void GXPosition3s16(int16_t x, int16_t y, int16_t z) {
  GXPosition3u16(static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(z));
}
void GXNormal3s16(int16_t x, int16_t y, int16_t z) { GXPosition3s16(x, y, z); }
void GXPosition3u8(uint8_t x, uint8_t y, uint8_t z) {
  write_u8(x);
  write_u8(y);
  write_u8(z);
}
void GXPosition3s8(int8_t x, int8_t y, int8_t z) {
  GXPosition3u8(static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(z));
}
void GXNormal3s8(int8_t x, int8_t y, int8_t z) { GXPosition3s8(x, y, z); }
void GXColor3u8(uint8_t r, uint8_t g, uint8_t b) { GXPosition3u8(r, g, b); }
void GXPosition2f32(float x, float y) {
  write_f32(x);
  write_f32(y);
}
void GXTexCoord2f32(float s, float t) { GXPosition2f32(s, t); }
void GXPosition2u16(uint16_t x, uint16_t y) {
  write_u16(x);
  write_u16(y);
}
void GXPosition2s16(int16_t x, int16_t y) { GXPosition2u16(static_cast<uint16_t>(x), static_cast<uint16_t>(y)); }
void GXTexCoord2u16(uint16_t s, uint16_t t) { GXPosition2u16(s, t); }
void GXTexCoord2s16(int16_t s, int16_t t) { GXPosition2s16(s, t); }
void GXPosition2u8(uint8_t x, uint8_t y) {
  write_u8(x);
  write_u8(y);
}
void GXPosition2s8(int8_t x, int8_t y) { GXPosition2u8(static_cast<uint8_t>(x), static_cast<uint8_t>(y)); }
void GXTexCoord2u8(uint8_t s, uint8_t t) { GXPosition2u8(s, t); }
void GXTexCoord2s8(int8_t s, int8_t t) { GXPosition2s8(s, t); }
// The 1x16 and 1x8 writers send an index into the array set with GXSetArray, for attributes whose
// descriptor type is indexed.
void GXPosition1x16(uint16_t v) { write_u16(v); }
void GXNormal1x16(uint16_t v) { write_u16(v); }
void GXColor1x16(uint16_t v) { write_u16(v); }
void GXTexCoord1x16(uint16_t v) { write_u16(v); }
void GXColor1u16(uint16_t v) { write_u16(v); }
void GXTexCoord1u16(uint16_t v) { write_u16(v); }
void GXTexCoord1s16(int16_t v) { write_u16(static_cast<uint16_t>(v)); }
void GXParam1u16(uint16_t v) { write_u16(v); }
void GXParam1s16(int16_t v) { write_u16(static_cast<uint16_t>(v)); }
void GXPosition1x8(uint8_t v) { write_u8(v); }
void GXNormal1x8(uint8_t v) { write_u8(v); }
void GXColor1x8(uint8_t v) { write_u8(v); }
void GXTexCoord1x8(uint8_t v) { write_u8(v); }
void GXTexCoord1u8(uint8_t v) { write_u8(v); }
void GXTexCoord1s8(int8_t v) { write_u8(static_cast<uint8_t>(v)); }
void GXParam1u8(uint8_t v) { write_u8(v); }
void GXParam1s8(int8_t v) { write_u8(static_cast<uint8_t>(v)); }
void GXColor1u32(uint32_t v) { write_u32(v); }
void GXParam1u32(uint32_t v) { write_u32(v); }
void GXParam1s32(int32_t v) { write_u32(static_cast<uint32_t>(v)); }
void GXTexCoord1f32(float v) { write_f32(v); }
void GXParam1f32(float v) { write_f32(v); }
void GXColor4u8(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  write_u8(r);
  write_u8(g);
  write_u8(b);
  write_u8(a);
}
void GXColor4f32(float r, float g, float b, float a) {
  // Each channel times 255, clamped to 0..255 (NaN counts as 0) rather than wrapped.
  auto channel = [](float v) {
    const double scaled = static_cast<double>(v) * 255.0;
    // The negated comparison is true for NaN as well, which a plain scaled <= 0 test would let
    // through. The fraction is cut off, so 0.5 gives 127.5 and is stored as 127.
    return static_cast<uint8_t>(!(scaled > 0.0) ? 0.0 : std::min(scaled, 255.0));
  };
  GXColor4u8(channel(r), channel(g), channel(b), channel(a));
}
void GXParam4f32(float x, float y, float z, float w) {
  GXPosition3f32(x, y, z);
  write_f32(w);
}
void easel_gx_write_u8(uint8_t v) { write_u8(v); }
void easel_gx_write_u16(uint16_t v) { write_u16(v); }
void easel_gx_write_u32(uint32_t v) { write_u32(v); }
void easel_gx_write_u64(uint64_t v) { write_u64(v); }

void GXSetVtxDesc(uint32_t attr, uint32_t type) {
  descriptor_rule(attr, type);
  normal_rule();
  mark_dirty(kGroupVertexDescriptor);
}

// The list must end with GX_VA_NULL. Attributes it does not name keep their earlier setting;
// GXClearVtxDesc resets them.
void GXSetVtxDescv(const GXVtxDescList* list) {
  for (; list->attr != GX_VA_NULL; list++) descriptor_rule(list->attr, list->type);
  normal_rule();
  mark_dirty(kGroupVertexDescriptor);
}

// NRM and NBT share one field, so the flags decide which of them reports it: with only NBT
// enabled, asking for GX_VA_NRM gives GX_NONE. An attribute without a branch also gives GX_NONE.
void GXGetVtxDesc(uint32_t attr, uint32_t* type) {
  const GXApiState& a = g_apiState;
  uint32_t t = GX_NONE;
  if (attr <= GX_VA_TEX7MTXIDX) t = a.vtxDescLo >> attr & 1;
  else if (attr == GX_VA_POS) t = a.vtxDescLo >> 9 & 3;
  else if (attr == GX_VA_NRM) t = a.hasNormals ? a.vtxDescLo >> 11 & 3 : GX_NONE;
  else if (attr == GX_VA_NBT) t = a.hasNbt ? a.vtxDescLo >> 11 & 3 : GX_NONE;
  else if (attr == GX_VA_CLR0) t = a.vtxDescLo >> 13 & 3;
  else if (attr == GX_VA_CLR1) t = a.vtxDescLo >> 15 & 3;
  else if (attr >= GX_VA_TEX0 && attr <= GX_VA_TEX7) t = a.vtxDescHi >> (2 * (attr - GX_VA_TEX0)) & 3;
  *type = t;
}

void GXClearVtxDesc(void) {
  GXApiState& a = g_apiState;
  // This clears the normal field together with both flags, so normal_rule is not needed. The
  // remembered normalType stays, but is not used until a flag is set again.
  a.vtxDescLo = 0x200; // position direct, everything else none
  a.vtxDescHi = 0;
  a.hasNormals = 0;
  a.hasNbt = 0;
  mark_dirty(kGroupVertexDescriptor);
}

void GXSetVtxAttrFmt(uint32_t format, uint32_t attr, uint32_t count, uint32_t type, uint8_t frac) {
  format &= 7; // the format words are eight; a larger format names no other
  format_rule(format, attr, count, type, frac);
  // Formats are tracked one bit each next to the group flag, so both must be set for the change to
  // count as pending.
  g_apiState.dirtyVtxFmts |= static_cast<uint8_t>(1u << format);
  mark_dirty(kGroupVertexFormats);
}

void GXSetVtxAttrFmtv(uint32_t format, const GXVtxAttrFmtList* list) {
  format &= 7;
  for (; list->attr != GX_VA_NULL; list++) format_rule(format, list->attr, list->cnt, list->type, list->frac);
  g_apiState.dirtyVtxFmts |= static_cast<uint8_t>(1u << format);
  mark_dirty(kGroupVertexFormats);
}

// Sends the array's address, size and byte order, then its stride. The elements themselves are not
// copied here, so the memory has to stay valid while draws that index it are still to be
// processed.
void GXSetArray(uint32_t attr, const void* data, uint32_t size, uint8_t stride, uint8_t host_order) {
  // NBT shares the normal's slot 1 and needs its own case: 25 - 9 = 16 would be masked to 0, the
  // position's slot. TEX0 gives 13 - 9 = 4.
  const uint32_t idx = attr == GX_VA_NBT ? 1 : (attr - GX_VA_POS) & 15;
  write_extension(static_cast<uint16_t>(GX_EASEL_LOAD_ARRAYBASE | idx));
  write_u64(reinterpret_cast<uint64_t>(data));
  write_u32(size);
  write_u8(host_order);
  write_cp_load(static_cast<uint8_t>(0xB0 | idx), stride);
}

void GXInvalidateVtxCache(void) { write_u8(0x48); }

// The count lives in two places: the XF register is written now, while the generation mode word
// waits for the next flush.
void GXSetNumTexGens(uint8_t count) {
  GXApiState& a = g_apiState;
  a.generationMode = set_bits(a.generationMode, 0, 4, count);
  write_xf_load(0x103F, count);
  mark_dirty(kGroupGenerationMode);
}

// Builds the generator word from the source's input row and form, writes it with the
// post-transform word, then stores the matrix index for this coordinate.
void GXSetTexCoordGen2(uint32_t coord, uint32_t type, uint32_t source, uint32_t matrix, uint8_t normalize,
                       uint32_t post_matrix) {
  GXApiState& a = g_apiState;
  // Row 5 is the first texture coordinate, and it also serves sources that match no case below.
  uint32_t row = 5, form = 0;
  switch (source) {
  case GX_TG_POS: row = 0, form = 4; break;
  case GX_TG_NRM: row = 1, form = 4; break;
  case GX_TG_BINRM: row = 3, form = 4; break;
  case GX_TG_TANGENT: row = 4, form = 4; break;
  case GX_TG_COLOR0:
  case GX_TG_COLOR1: row = 2; break;
  default:
    // Texture coordinate sources follow in order, so TEX2 selects row 7.
    if (source >= GX_TG_TEX0 && source < GX_TG_TEXCOORD0) row = 5 + (source - GX_TG_TEX0);
    break;
  }
  uint32_t word = 0;
  // The row starts at bit 7 and bit 1 marks three output rows: a 3x4 matrix on the position gives
  // 6, a 2x4 matrix on TEX0 gives 0x280.
  if (type == GX_TG_MTX3x4) word = row << 7 | form | 2;
  else if (type == GX_TG_MTX2x4) word = row << 7 | form;
  else if (type >= GX_TG_BUMP0 && type <= GX_TG_BUMP0 + 7) {
    // Bump mapping adds the coordinate it perturbs at bit 12 and the light at bit 15. BUMP2 on
    // source 13 keeps row 5 and gives 0x11290.
    word = row << 7 | form | 1u << 4 | ((source - 12) & 7) << 12 | (type - GX_TG_BUMP0) << 15;
  } else if (type == GX_TG_SRTG) {
    // Colour 0 gives 0x120, and every other source is treated as colour 1, 0x130.
    word = form | 2u << 7 | (source == GX_TG_COLOR0 ? 2u : 3u) << 4;
  }
  coord &= 7; // eight generators
  write_xf_load(static_cast<uint16_t>(0x1040 + coord), word);
  // Post-transform matrix ids start at 64, so id 125 becomes 61. Bit 8 is cleared first because it
  // carries the normalise flag.
  write_xf_load(static_cast<uint16_t>(0x1050 + coord), ((post_matrix - 64) & ~0x100u) | uint32_t{normalize} << 8);
  // Six bits per coordinate. The first word begins with the current position matrix, so
  // coordinates 0 to 3 start at bit 6; coordinate 5 takes bits 6 to 11 of the second word.
  if (coord < 4) a.mtxIndexA = set_bits(a.mtxIndexA, 6 + 6 * coord, 6, matrix);
  else a.mtxIndexB = set_bits(a.mtxIndexB, 6 * (coord - 4), 6, matrix);
  // Index 0 stands for the position matrix, as in GXSetCurrentMtx, hence the plus one.
  write_matrix_indices(coord + 1);
}

void GXSetLineWidth(uint8_t width, uint32_t tex_offset) {
  GXApiState& a = g_apiState;
  // Lines and points share this word: width in bits 0-7 and its offset in 16-18, point size in
  // 8-15 and its offset in 19-21.
  a.linePointSize = set_bits(set_bits(a.linePointSize, 0, 8, width), 16, 3, tex_offset);
  write_bp_load(a.linePointSize);
}

void GXSetPointSize(uint8_t size, uint32_t tex_offset) {
  GXApiState& a = g_apiState;
  a.linePointSize = set_bits(set_bits(a.linePointSize, 8, 8, size), 19, 3, tex_offset);
  write_bp_load(a.linePointSize);
}

void GXEnableTexOffsets(uint32_t coord, uint8_t line, uint8_t point) {
  uint32_t& s = g_apiState.texCoordScaleS[coord & 7];
  // These two flags live in the S scale word, so the write also resends the scale, bias and wrap
  // bits held there, whether or not the coordinate is scaled manually.
  s = set_bits(set_bits(s, 18, 1, line), 19, 1, point);
  write_bp_load(s);
}

} // extern "C"
