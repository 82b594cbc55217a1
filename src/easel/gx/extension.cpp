// Easel extension commands: each compares before it stores, so repeated state marks nothing dirty.
#include "easel/gx/extension.h"

#include "easel/gx/backend.h"
#include "easel/gx/draw_decode.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/host_ranges.h"
#include "easel/gx/state.h"
#include "easel/gx/stream.h"
#include "easel/gx/texture_size.h"
#include "easel/gx/viewport.h"
#include "easel/log.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace easel::gx {
namespace {

// Runs the extension commands that arrive in the GX command stream. check_extension inspects the
// raw payload without changing state, and execute_extension then reads the same fields through a
// Reader and either updates g_gxState or forwards a request to the backend. Handlers that change
// state set dirty bits so that later draws know what to rebuild, while the draw commands pass
// their vertices on at once. The save slots kept here and in g_stateSlots outlive single commands,
// until reset_extension_state empties them. Operands are consumed even when a command has no
// effect, because the next command starts where the reader stops.
constexpr LogModule Log{"easel::gx::fifo"};

uint32_t g_draw_tag = 0xFFFFFFFF;
// Indexed by save slots 0 to 3 only. An empty optional means the slot was never saved, which
// differs from a saved map with no entries: restoring the former leaves the current copies alone.
std::array<std::optional<CopyTextureMap>, 4> g_copy_map_slots;

bool no_dirty_switch() {
  // Evaluated once, on the first call, so later changes to the environment have no effect. The
  // variable counts as set whatever its value is, even "0".
  static const bool on = std::getenv("EASEL_ENH_NODIRTY") != nullptr;
  return on;
}

// A NaN differs from everything, itself included, so a NaN operand is stored and marked dirty each
// time; 0.0 and -0.0 count as equal.
bool differs(float a, float b) { return !(a == b); }

// Bytes a host pointer of a command may reach: 0 (none) is allowed, anything else must lie in a range.
bool pointer_ok(uint64_t address, uint64_t bytes) { return address == 0 || host_range_contains(address, bytes); }

void load_array_base(uint16_t sub, Reader& r) {
  // The sixteen subcommands map to arrays 9 to 24: the first one gives 9 + 0, the last 9 + 15.
  VertexArray& a = g_gxState.arrays[9 + (sub - GX_EASEL_LOAD_ARRAYBASE)];
  const uint64_t data = r.read_u64();
  const uint32_t size = r.read_u32();
  const uint8_t host_order = r.read_u8() == 1;
  if (a.data == data && a.size == size && a.hostOrder == host_order) return;
  // Must run before hostOrder is overwritten below. A new address or size alone dirties only the
  // arrays; a change of byte order also dirties the pipeline.
  if (a.hostOrder != host_order) g_gxState.dirty |= kDirtyPipeline;
  a.data = data;
  a.size = size;
  a.hostOrder = host_order;
  // The storage range was recorded for the previous base, size or byte order, so it must not be
  // carried over to the new data.
  a.storage = {};
  g_gxState.dirty |= kDirtyArrays;
}

// All operands are read before the comparison, so the early return also leaves the reader at the
// end of the command. The read order must match the fixed offsets that check_extension uses.
void load_texture(Reader& r) {
  GXState& s = g_gxState;
  const uint8_t map = r.read_u8();
  const uint64_t data = r.read_u64();
  const uint32_t width = r.read_u32();
  const uint32_t height = r.read_u32();
  uint32_t format = r.read_u32();
  const uint32_t tlut = r.read_u32();
  const uint8_t mipmapped = r.read_u8();
  const uint32_t id = r.read_u32();
  const uint32_t generation = r.read_u32();
  const uint64_t override_data = r.read_u64();
  // The depth formats are sampled as the colour formats of the same size.
  if (format == 0x11) format = 1;
  else if (format == 0x13) format = 3;
  else if (format == 0x16) format = 6;
  TexMapSlot& m = s.texMaps[map];
  // Bit 0 comes from the command, bits 1 to 6 are kept and bit 7 is cleared: old flags 0x83 with
  // mipmapped 0 give 0x02. A slot whose bit 7 is set therefore never compares equal and is loaded
  // again.
  const uint8_t flags = static_cast<uint8_t>((m.flags & 0x7E) | (mipmapped & 1));
  // Compares the folded format, since that is what the slot stores. With the raw value, a repeated
  // 0x11 would never match the stored 1 and would dirty the textures each time.
  if (m.data == data && m.width == width && m.height == height && m.format == format && m.tlutName == tlut &&
      m.flags == flags && m.id == id && m.generation == generation && s.texDataOverride[map] == override_data) {
    return;
  }
  m.data = data;
  m.width = width;
  m.height = height;
  m.format = format;
  m.tlutName = tlut;
  m.flags = flags;
  m.id = id;
  m.generation = generation;
  s.texDataOverride[map] = override_data;
  s.dirty |= kDirtyTextures;
}

void load_tlut(Reader& r) {
  const uint8_t slot = r.read_u8();
  const uint64_t data = r.read_u64();
  const uint32_t format = r.read_u32();
  const uint16_t entries = r.read_u16();
  const uint32_t id = r.read_u32();
  const uint32_t generation = r.read_u32();
  gfx::TlutSlot& t = g_gxState.tluts[slot];
  // A slot with bit 7 of its flags set is stored again even if every field matches; the store
  // below clears that bit.
  if (t.data == data && t.format == format && t.entryCount == entries && t.id == id && t.generation == generation &&
      (t.flags & 0x80) == 0) {
    return;
  }
  // Compares against the old id and generation, so it has to come before they are overwritten. A
  // change of only the address, format or entry count does not reach the backend here.
  if (t.id != id || t.generation != generation) backend().mark_textures_dirty();
  t.data = data;
  t.format = format;
  t.entryCount = entries;
  t.id = id;
  t.generation = generation;
  t.flags &= 0x7F;
  g_gxState.dirty |= kDirtyTextures;
}

uint32_t draw_vertex_size(uint8_t opcode) {
  const GXState& s = g_gxState;
  // The cached size counts only while it belongs to the format in the low three bits of the
  // opcode. state_slot resets cachedVtxFmt on restore so that a size from the earlier state is not
  // reused.
  return s.cachedVtxFmt == (opcode & 7u) ? s.cachedVtxSize : vertex_size(opcode & 7u);
}

void draw_sized(Reader& r) {
  const uint8_t opcode = r.read_u8();
  const uint32_t bytes = r.read_u32();
  if (bytes == 0) return;
  const uint32_t vsize = draw_vertex_size(opcode);
  // The zero test must stay ahead of the modulo, which would otherwise divide by zero. With
  // 32-byte vertices, 96 bytes make 3 vertices, while 100 bytes leave a remainder of 4 and are
  // fatal.
  if (vsize == 0 || vsize == kInvalidVertexSize || bytes % vsize != 0) {
    Log.fatal("GX_EASEL_DRAW_SIZED: {} bytes is not a whole number of size-{} vertices", bytes, vsize);
  }
  // The vertex count is narrowed to 16 bits below, so 65535 is the largest draw that keeps its
  // count.
  if (bytes / vsize > 0xFFFF) Log.fatal("GX_EASEL_DRAW_SIZED: too many vertices ({})", bytes / vsize);
  decode_draw(opcode & 0xF8, opcode & 7, static_cast<uint16_t>(bytes / vsize), r);
}

void draw_indexed(Reader& r) {
  // Static so that its storage is reused from one wireframe draw to the next.
  static std::vector<uint16_t> triangles;
  static IndexBuilder wire_edges;
  const uint8_t opcode = r.read_u8();
  const uint16_t vertex_count = r.read_u16();
  const uint32_t index_count = r.read_u32();
  if ((opcode & 0xF8) != GX_TRIANGLES) {
    Log.fatal("GX_EASEL_DRAW_INDEXED: primitive must be GX_TRIANGLES, got {}", opcode & 0xF8);
  }
  // Widened before multiplying: 0x80000000 indices times 2 would wrap to 0 in 32 bits. The indices
  // come first in the payload and the vertices follow them.
  const uint8_t* index_bytes = r.read_bytes(uint64_t{index_count} * 2);
  const uint32_t vsize = draw_vertex_size(opcode);
  const uint8_t* vertices = r.read_bytes(uint64_t{vertex_count} * vsize);
  // Comes after both payload reads, so a refused draw still leaves the reader at the next command.
  if (refuse_unreadable_draw(opcode)) return;
  GxBackend& out = backend();
  StorageRange indices{};
  uint32_t count = index_count;
  if (g_gxState.wireframe) {
    // The stream's indices are in host order but not necessarily aligned.
    triangles.resize(index_count);
    // An empty list has no storage yet: memcpy's pointers must not be null even for no bytes.
    if (index_count != 0) std::memcpy(triangles.data(), index_bytes, uint64_t{index_count} * 2);
    // The builder turns the triangle list into edge indices, so count now differs from index_count
    // and is the one to submit.
    count = wire_edges.rewrite_indices(triangles.data(), index_count);
    indices = out.push_indices(wire_edges.data(), wire_edges.size_bytes(), 4);
    // Cleared only after its contents were pushed, so that the next wireframe draw starts from an
    // empty list.
    wire_edges.clear();
  } else {
    indices = out.push_indices(index_bytes, index_count * 2, 4);
  }
  notify_draw_vertices(GX_TRIANGLES, opcode & 7, vertex_count, vertices, vsize);
  // Indexed attributes of these vertices are uploaded like those of any other draw.
  scan_indexed_arrays(opcode & 7, vertices, vertex_count, vsize);
  const StorageRange vertex_range = out.push_verts(vertices, vertex_count * vsize, 4);
  // An empty index list still notifies and uploads its vertices but submits nothing.
  if (count != 0) submit_draw(GX_TRIANGLES, opcode & 7, vertex_count, vertex_range, indices, count);
}

void light_list(Reader& r, bool suppressed) {
  static uint32_t table[kMaxLightRecords * kLightRecordWords];
  // The table is static and still holds the previous list; zeroing it keeps old lights out of the
  // records past n.
  std::memset(table, 0, sizeof table);
  const uint32_t n = r.read_u8();
  // Reads the records even while suppressed, to keep the reader in step; only the hand-over to the
  // backend is skipped.
  for (uint32_t i = 0; i < n * kLightRecordWords; i++) table[i] = r.read_u32();
  if (!suppressed) backend().enhanced_set_lights(table, n);
}

void depth_bias(Reader& r) {
  GXState& s = g_gxState;
  float v[5];
  for (float& f : v) f = r.read_f32();
  // The operands are a constant and slope pair for entry 0, another pair for entry 1, then one
  // clamp shared by both.
  if (!differs(v[0], s.depthBias[0].constant) && !differs(v[1], s.depthBias[0].slopeScale) &&
      !differs(v[2], s.depthBias[1].constant) && !differs(v[3], s.depthBias[1].slopeScale) &&
      !differs(v[4], s.depthBiasClamp)) {
    return;
  }
  s.depthBias[0] = {v[0], v[1]};
  s.depthBias[1] = {v[2], v[3]};
  s.depthBiasClamp = v[4];
  s.dirty |= kDirtyPipeline;
}

// Saves or restores one of eight slots. Slots 0 to 3 also carry the copy map and the backend's
// copies, slots 4 to 7 the plain state only: byte 0x0A selects slot 2 with copies, 0x0D slot 5
// without. Restoring a slot that was never saved leaves the state as it was.
void state_slot(bool save, uint8_t byte) {
  GXState& s = g_gxState;
  const uint32_t slot = byte & 7;
  // Taken before copy_state can overwrite it, and written back at the end: the selected copy slot
  // is not part of what a restore brings back.
  const uint8_t copy_slot = s.efbCopySlot;
  if ((byte & 4) == 0) {
    std::optional<CopyTextureMap>& saved = g_copy_map_slots[slot];
    if (save) {
      saved = s.copyTextures;
      backend().efb_save_copies(slot);
      backend().efb_set_state_slot(copy_slot, false, false);
    } else if (saved) {
      s.copyTextures = *saved;
      backend().efb_restore_copies(slot);
      backend().mark_textures_dirty();
    }
  }
  // The copy maps and bound textures are moved aside so that copy_state neither stores them in the
  // slot nor replaces the live ones. A copy map restored just above passes through here too and
  // survives.
  CopyTextureMap copies = std::move(s.copyTextures);
  CopyTargetMap targets = std::move(s.copyTargets);
  std::array<BoundTexture, 8> bound = std::move(s.boundTextures);
  // A moved-from map is only guaranteed to be valid, not empty, so both are cleared explicitly
  // before the state is copied.
  s.copyTextures.clear();
  s.copyTargets.clear();
  if (save) {
    if (!g_stateSlots[slot]) g_stateSlots[slot] = make_state();
    copy_state(*g_stateSlots[slot], s);
  } else if (g_stateSlots[slot]) {
    copy_state(s, *g_stateSlots[slot]);
    // The saved arrays may refer to uploads made at the time of the save, so their ranges are
    // dropped along with the cached vertex size.
    for (VertexArray& a : s.arrays) a.storage = {};
    s.cachedVtxFmt = kNoVertexFormat;
    // Assigned rather than combined, so the dirty bits that came with the saved state are replaced
    // by the four lowest ones.
    s.dirty = 0xF;
    backend().invalidate_draw_cache();
  }
  s.copyTextures = std::move(copies);
  s.copyTargets = std::move(targets);
  s.boundTextures = std::move(bound);
  s.efbCopySlot = copy_slot;
}

} // namespace

// Returns null for subcommands without a rule here and for payloads below the stated minimum size.
// The offsets repeat the read order of the handlers, so a changed operand layout must be changed
// in both places.
const char* check_extension(uint16_t sub, const uint8_t* p, uint64_t size) {
  const GXState& s = g_gxState;
  if (sub >= GX_EASEL_LOAD_ARRAYBASE && sub < GX_EASEL_LOAD_ARRAYBASE + 16 && size >= 12) {
    // An undeclared size (0) needs only its first byte inside a range: reads are clamped to the range.
    if (!pointer_ok(load_be64(p), load_be32(p + 8))) return "array base outside the registered memory";
  } else if (sub == GX_EASEL_LOAD_TEXTURE && size >= 42) {
    const uint64_t bytes = tex_buffer_size(load_be32(p + 9), load_be32(p + 13), load_be32(p + 17), false, 0);
    if (!pointer_ok(load_be64(p + 1), bytes)) return "texture data outside the registered memory";
    if (!pointer_ok(load_be64(p + 34), bytes)) return "texture override outside the registered memory";
  } else if (sub == GX_EASEL_LOAD_TLUT && size >= 23) {
    // Palette entries take two bytes each: 256 entries need 512 readable bytes.
    if (!pointer_ok(load_be64(p + 1), uint64_t{load_be16(p + 13)} * 2)) return "palette outside the registered memory";
  } else if (sub == GX_EASEL_DRAW_INDEXED && size >= 7) {
    // Every index must name one of the draw's own vertices.
    const uint32_t vertices = load_be16(p + 1);
    const uint32_t count = load_be32(p + 3);
    for (uint32_t i = 0; i < count; i++) {
      // Indices are assembled low byte first, unlike the big-endian header fields: bytes 02 01
      // give 258, which needs at least 259 vertices.
      if (static_cast<uint32_t>(p[7 + 2 * i] | p[8 + 2 * i] << 8) >= vertices) return "index past the vertex count";
    }
  } else if (sub == GX_EASEL_COPY_ADDRESS && size >= 8) {
    // The length comes from the destination size currently in the state, so an earlier copy
    // destination command must already have been executed when this check runs.
    const uint64_t bytes = tex_buffer_size(s.copyDestWidth, s.copyDestHeight, s.copyDestFormat, false, 0);
    if (!pointer_ok(load_be64(p), bytes)) return "copy destination outside the registered memory";
  }
  return nullptr;
}

void execute_extension(Reader& r) {
  GXState& s = g_gxState;
  const uint16_t sub = r.read_u16();
  // Sampled once per command. While set, invalidations, depth peeks, offscreen passes, light lists
  // and scene ends are read but not forwarded; state changes and draws go on.
  const bool suppressed = s.copiesSuppressed != 0;
  if (sub >= GX_EASEL_LOAD_ARRAYBASE && sub < GX_EASEL_LOAD_ARRAYBASE + 16) {
    load_array_base(sub, r);
    return;
  }
  switch (sub) {
  case GX_EASEL_SET_VIEWPORT: {
    Viewport v;
    v.left = r.read_f32();
    v.top = r.read_f32();
    v.width = r.read_f32();
    v.height = r.read_f32();
    v.znear = r.read_f32();
    v.zfar = r.read_f32();
    set_effective_viewport(v);
    break;
  }
  case GX_EASEL_SET_SCISSOR: {
    Scissor sc;
    sc.left = static_cast<int32_t>(r.read_u32());
    sc.top = static_cast<int32_t>(r.read_u32());
    sc.width = static_cast<int32_t>(r.read_u32());
    sc.height = static_cast<int32_t>(r.read_u32());
    set_effective_scissor(sc);
    break;
  }
  case GX_EASEL_SET_PROJECTION:
    for (auto& row : s.projMtx)
      for (float& f : row) f = r.read_f32();
    for (uint32_t bit = 32; bit <= 38; bit++) clear_bit(s.xfWritten, bit);
    s.dirty |= kDirtyUniforms;
    break;
  case GX_EASEL_PUSH_DEBUG_GROUP:
  case GX_EASEL_DEBUG_MARKER:
    r.read_string16(); // labels make no GPU debug group or marker
    break;
  case GX_EASEL_POP_DEBUG_GROUP: break;
  case GX_EASEL_LOAD_TEXTURE: load_texture(r); break;
  case GX_EASEL_LOAD_TLUT: load_tlut(r); break;
  case GX_EASEL_INVALIDATE_TEXTURE: {
    const uint32_t id = r.read_u32();
    if (!suppressed) backend().invalidate_texture_id(id);
    break;
  }
  case GX_EASEL_INVALIDATE_TLUT: {
    const uint32_t id = r.read_u32();
    if (!suppressed) backend().invalidate_tlut_id(id);
    break;
  }
  case GX_EASEL_INVALIDATE_COPY: {
    const uint64_t address = r.read_u64();
    if (!suppressed) backend().invalidate_texture_copy(address);
    break;
  }
  case GX_EASEL_COPY_SOURCE:
    s.copySource.left = r.read_u32();
    s.copySource.top = r.read_u32();
    s.copySource.width = r.read_u32();
    s.copySource.height = r.read_u32();
    break;
  case GX_EASEL_COPY_DEST:
    s.copyDestWidth = r.read_u32();
    s.copyDestHeight = r.read_u32();
    s.copyDestFormat = r.read_u32();
    r.skip(1); // mipmap flag: carried, not used
    break;
  case GX_EASEL_COPY_ADDRESS: s.copyDest = r.read_u64(); break;
  case GX_EASEL_DEPTH_PEEK:
    if (!suppressed) backend().depth_peek_request();
    break;
  case GX_EASEL_BEGIN_OFFSCREEN: {
    const uint32_t width = r.read_u32();
    const uint32_t height = r.read_u32();
    if (!suppressed) backend().begin_offscreen(width, height);
    break;
  }
  case GX_EASEL_END_OFFSCREEN:
    if (!suppressed) backend().end_offscreen();
    break;
  case GX_EASEL_DRAW_SIZED: draw_sized(r); break;
  case GX_EASEL_DRAW_INDEXED: draw_indexed(r); break;
  case GX_EASEL_WIREFRAME: {
    // Any nonzero byte becomes 1, so 2 after 1 is no change. Switching the mode dirties the
    // pipeline, a new colour only the uniforms.
    const uint8_t on = r.read_u8() != 0;
    const uint32_t color = r.read_u32();
    if (on != s.wireframe) s.dirty |= kDirtyPipeline;
    if (color != s.wireframeColor) s.dirty |= kDirtyUniforms;
    s.wireframe = on;
    s.wireframeColor = color;
    break;
  }
  case GX_EASEL_NO_CULL: {
    const uint8_t on = r.read_u8() != 0;
    if (on != s.noCull) s.dirty |= kDirtyPipeline;
    s.noCull = on;
    break;
  }
  case GX_EASEL_DRAW_CLASS: {
    const uint8_t cls = r.read_u8();
    if (cls != s.drawClass) {
      // The class is stored in any case, but it dirties the pipeline only while enhanced rendering
      // is active and EASEL_ENH_NODIRTY is unset.
      s.drawClass = cls;
      if (backend().enhanced_active() && !no_dirty_switch()) s.dirty |= kDirtyPipeline;
    }
    break;
  }
  case GX_EASEL_LIGHT_LIST: light_list(r, suppressed); break;
  case GX_EASEL_SCENE_END:
    if (!suppressed) backend().enhanced_scene_end();
    break;
  case GX_EASEL_MATERIAL_MODE: {
    const uint8_t mode = r.read_u8();
    if (mode != s.materialMode) s.dirty |= kDirtyUniforms;
    s.materialMode = mode;
    break;
  }
  case GX_EASEL_SAVE_STATE: state_slot(true, r.read_u8()); break;
  case GX_EASEL_RESTORE_STATE: state_slot(false, r.read_u8()); break;
  case GX_EASEL_COPY_SLOT: {
    const uint8_t byte = r.read_u8();
    s.efbCopySlot = byte & 3;
    // The low two bits pick the slot, and bits 7 and 6 are passed on as separate flags: 0x82 means
    // slot 2 with the first flag set and the second clear.
    backend().efb_set_state_slot(byte & 3, (byte >> 7) & 1, (byte >> 6) & 1);
    break;
  }
  case GX_EASEL_DRAW_FLAGS: {
    const uint8_t flags = r.read_u8();
    if (flags != s.drawFlags) s.dirty |= kDirtyArrays;
    s.drawFlags = flags;
    break;
  }
  case GX_EASEL_SUPPRESS: s.copiesSuppressed = r.read_u8() != 0; break;
  case GX_EASEL_DRAW_TAG: g_draw_tag = r.read_u32(); break;
  case GX_EASEL_DEPTH_BIAS: depth_bias(r); break;
  default: Log.report(EASEL_LOG_ERROR, "Unknown Easel subcommand: {:04X}", sub); break;
  }
}

// Only these maps need the erase: state_slot empties the copy maps before it fills g_stateSlots,
// so the states saved there hold no addresses of copies.
void forget_cached_address(uint64_t address) {
  for (std::optional<CopyTextureMap>& slot : g_copy_map_slots) {
    if (slot) slot->erase(address);
  }
}

uint32_t draw_tag() { return g_draw_tag; }

void reset_extension_state() {
  g_draw_tag = 0xFFFFFFFF;
  for (auto& slot : g_copy_map_slots) slot.reset();
  // Freed states are allocated again by the next save; until then a restore of these slots copies
  // nothing back.
  for (auto& slot : g_stateSlots) slot.reset();
}

} // namespace easel::gx
