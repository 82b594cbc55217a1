// Draw decoding: raw vertices into the frame, index lists for what the GPU cannot draw directly, merging
// of consecutive draws with unchanged state, and the upload of the used part of indexed arrays.
#include "easel/gx/draw_decode.h"

#include "easel/gx/backend.h"
#include "easel/gx/extension.h"
#include "easel/gx/gx_enums.h"
#include "easel/gx/host_ranges.h"
#include "easel/gx/processor.h"
#include "easel/gx/stream.h"
#include "easel/log.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

namespace easel::gx {
namespace {

// Turns the vertex bytes of a draw command into frame data. decode_draw measures the payload,
// informs the optional callback, gets the indexed arrays uploaded, and then either extends the
// previous draw or submits a new one. The array scan has to run before the merge decision because
// an upload marks the state dirty, which rules merging out. The index builders and the upload
// table are shared by all draws without a lock; a builder must be empty again when a draw is done,
// and the table holds ranges of the current frame only.
constexpr LogModule Log{"easel::gx::fifo"};

std::atomic<DrawVertexCallback> g_vertex_callback{nullptr};
IndexBuilder g_merge_builder;
IndexBuilder g_convert_builder;
IndexBuilder g_wire_triangles;
IndexBuilder g_wire_edges;
// The storage range last uploaded this frame for each array data pointer.
std::unordered_map<uint64_t, StorageRange> g_uploads;

// These are drawn as one repeated quad whose index list ignores the base vertex, so they are kept
// out of merging and out of the wireframe conversion.
bool is_line_or_point(uint8_t primitive) {
  return primitive == GX_LINES || primitive == GX_LINESTRIP || primitive == GX_POINTS;
}

// The cached size belongs to one format, so another format is measured again. The result can be
// kInvalidVertexSize, which decode_draw treats as fatal.
uint32_t cached_vertex_size(uint32_t format) {
  const GXState& s = g_gxState;
  return s.cachedVtxFmt == format ? s.cachedVtxSize : vertex_size(format);
}

// Bytes one attribute takes in a vertex (valid formats only).
uint32_t attribute_bytes(uint32_t attr, uint32_t desc, const VtxAttrFmt& fmt) {
  // This normal format carries three separate indices per vertex, hence 3 or 6 bytes where others
  // take 1 or 2.
  const bool nbt3 = attr == GX_VA_NRM && fmt.cnt == GX_NRM_NBT3;
  switch (desc) {
  case GX_INDEX8: return nbt3 ? 3 : 1;
  case GX_INDEX16: return nbt3 ? 6 : 2;
  case GX_DIRECT: return static_cast<uint32_t>(component_size(attr, fmt.type) * component_count(attr, fmt.cnt));
  default: return 0;
  }
}

// Integers are widened with their sign and then scaled: the big-endian S16 bytes FF 00 are -256,
// which a scale of 1/256 turns into -1.0. Floats ignore the scale.
float read_component(const uint8_t* p, uint32_t type, bool little_endian, float scale) {
  auto u16 = [&] { return little_endian ? static_cast<uint16_t>(p[0] | p[1] << 8) : load_be16(p); };
  switch (type) {
  case GX_U8: return p[0] * scale;
  case GX_S8: return static_cast<int8_t>(p[0]) * scale;
  case GX_U16: return u16() * scale;
  case GX_S16: return static_cast<int16_t>(u16()) * scale;
  default: {
    uint32_t bits;
    std::memcpy(&bits, p, 4);
    return std::bit_cast<float>(little_endian ? bits : __builtin_bswap32(bits));
  }
  }
}

// Leaves the builder empty, which the next draw relies on because append adds to whatever is
// already there.
StorageRange push_index_builder(IndexBuilder& b, uint32_t alignment) {
  const StorageRange range = backend().push_indices(b.data(), b.size_bytes(), alignment);
  b.clear();
  return range;
}

} // namespace

uint32_t IndexBuilder::append(uint8_t primitive, uint16_t base, uint32_t count) {
  auto at = [base](uint32_t k) { return static_cast<uint16_t>(base + k); };
  switch (primitive) {
  case GX_QUADS: {
    // Leftover vertices are dropped: 7 vertices give one quad, with indices 0, 1, 2, 2, 3, 0.
    const uint32_t quads = count / 4;
    indices_.reserve(indices_.size() + quads * 6);
    for (uint32_t k = 0; k < quads * 4; k += 4) {
      for (uint32_t i : {k, k + 1, k + 2, k + 2, k + 3, k}) indices_.push_back(at(i));
    }
    return quads * 6;
  }
  case GX_TRIANGLES:
    indices_.reserve(indices_.size() + count);
    for (uint32_t k = 0; k < count; k++) indices_.push_back(at(k));
    return count;
  case GX_TRIANGLESTRIP:
  case GX_TRIANGLEFAN: {
    // Without this test the unsigned count - 2 below would wrap for 0 or 1 vertices.
    if (count < 3) return 0;
    indices_.reserve(indices_.size() + (count - 2) * 3);
    for (uint32_t i : {0u, 1u, 2u}) indices_.push_back(at(i));
    for (uint32_t k = 3; k < count; k++) {
      if (primitive == GX_TRIANGLEFAN) {
        for (uint32_t i : {0u, k - 1, k}) indices_.push_back(at(i));
      } else if (k % 2 == 0) {
        for (uint32_t i : {k - 2, k - 1, k}) indices_.push_back(at(i));
      } else {
        for (uint32_t i : {k - 1, k - 2, k}) indices_.push_back(at(i));
      }
    }
    return (count - 2) * 3;
  }
  // Neither base nor count matters here; the result is six indices even for a count of 0.
  case GX_LINES:
  case GX_LINESTRIP:
  case GX_POINTS:
    // One quad, drawn once per segment or point.
    for (uint16_t i : {0, 1, 3, 3, 2, 0}) indices_.push_back(i);
    return 6;
  default: Log.fatal("unsupported primitive type {}", primitive);
  }
}

// The source must not be this builder's own data, since growing the vector may move it. That is
// why wireframe draws use two builders.
uint32_t IndexBuilder::rewrite_indices(const uint16_t* indices, uint32_t count) {
  const uint32_t triangles = count / 3;
  indices_.reserve(indices_.size() + triangles * 6);
  for (uint32_t t = 0; t < triangles; t++) {
    const uint16_t a = indices[3 * t], b = indices[3 * t + 1], c = indices[3 * t + 2];
    for (uint16_t i : {a, b, b, c, c, a}) indices_.push_back(i);
  }
  return triangles * 6;
}

bool refuse_unreadable_draw(uint8_t opcode) {
  const std::string problem = unreadable_vertex_format(opcode & 7u);
  if (problem.empty()) return false;
  report_refused_command(fmt::format("draw 0x{:02X} refused: {}", opcode, problem));
  return true;
}

void set_draw_vertex_callback(DrawVertexCallback callback) { g_vertex_callback.store(callback); }

void report_draw_overrun(uint64_t needed, const Reader& reader) {
  const uint64_t p = reader.position;
  // The reader stands behind a three-byte command header. At position 100 the command is at 97 and
  // the dump covers 81 to 128; the clamps keep it inside the buffer near either end.
  const uint64_t command = p >= 3 ? p - 3 : 0;
  const uint64_t first = command >= 16 ? command - 16 : 0;
  const uint64_t last = std::min<uint64_t>(p + 29, reader.size);
  std::string dump;
  for (uint64_t i = first; i < last; i++) {
    dump += i == command ? fmt::format("[{:02x}]", reader.data[i]) : fmt::format(" {:02x}", reader.data[i]);
  }
  Log.report(EASEL_LOG_ERROR, "  hex dump around draw cmd (pos {}-{}):{}", first, last - 1, dump);
  Log.fatal("draw vertex data overrun: need {} bytes at pos {}, have {}", needed, p, reader.size - p);
}

// Steps over the matrix indices that precede the position, then reads it from the vertex itself or
// through its array. The matrix index is set even when the result is false.
bool decode_vertex_position(uint32_t format, const uint8_t* vertex, float position[3], uint32_t& matrix_index) {
  const GXState& s = g_gxState;
  matrix_index = s.currentPnMtx;
  uint32_t offset = 0;
  for (uint32_t attr = GX_VA_PNMTXIDX; attr <= GX_VA_TEX7MTXIDX; attr++) {
    const uint32_t desc = s.vtxDesc[attr];
    // The stream counts matrix rows, three per matrix, so 27 selects matrix 9. A byte can give up
    // to 85, so callers must bound the result before indexing.
    if (attr == GX_VA_PNMTXIDX && desc == GX_DIRECT) matrix_index = vertex[offset] / 3u;
    offset += desc == GX_NONE ? 0 : desc == GX_INDEX16 ? 2 : 1;
  }
  const uint32_t desc = s.vtxDesc[GX_VA_POS];
  const VtxAttrFmt& fmt = s.vtxFmts[format][GX_VA_POS];
  const int32_t csize = component_size(GX_VA_POS, fmt.type);
  const int32_t ncomp = component_count(GX_VA_POS, fmt.cnt);
  if (desc == GX_NONE || csize < 0 || ncomp < 0) return false;
  const uint8_t* p = vertex + offset;
  bool little_endian = false;
  if (desc != GX_DIRECT) {
    const VertexArray& a = s.arrays[GX_VA_POS];
    const uint64_t index = desc == GX_INDEX8 ? p[0] : load_be16(p);
    const uint64_t at = index * a.stride;
    const uint64_t bytes = static_cast<uint64_t>(csize * ncomp);
    // A size of 0 means undeclared; then the registered memory is the only bound.
    if (a.data == 0 || (a.size != 0 && a.size < at + 12)) return false;
    // The array is read only inside the registered memory it lies in.
    if (host_range_readable(a.data) < at + bytes) return false;
    p = reinterpret_cast<const uint8_t*>(a.data) + at;
    // Arrays may be in host byte order, while indices and direct data in the stream are
    // big-endian.
    little_endian = a.hostOrder != 0;
  }
  // Fixed-point values carry fmt.frac fraction bits: 8 of them give a scale of 1/256.
  const float scale = fmt.type == GX_F32 ? 1.0f : std::ldexp(1.0f, -static_cast<int>(fmt.frac));
  for (int32_t i = 0; i < 3; i++) {
    // A two-component position gets z = 0.
    position[i] = i < ncomp ? read_component(p + i * csize, fmt.type, little_endian, scale) : 0.0f;
  }
  return true;
}

void notify_draw_vertices(uint8_t primitive, uint8_t format, uint32_t count, const uint8_t* data, uint32_t stride) {
  const DrawVertexCallback callback = g_vertex_callback.load();
  const GXState& s = g_gxState;
  // An empty draw has to leave here, because the first vertex is decoded below without looking at
  // the count.
  if (!callback || count == 0 || s.copiesSuppressed || (draw_tag() & 0xFFFFF) == 0xFFFFF) return;
  DrawVertexInfo info{};
  info.tag = draw_tag();
  info.primitive = primitive;
  info.format = format;
  info.count = static_cast<uint16_t>(count);
  info.drawFlags = s.drawFlags;
  uint32_t matrix = 0;
  info.firstPositionValid = decode_vertex_position(format, data, info.firstPosition, matrix);
  if (matrix >= 10) matrix = 0;
  info.matrixIndex = static_cast<uint8_t>(matrix);
  std::memcpy(info.positionMatrix, s.posNrmMatrices[matrix].pos, sizeof info.positionMatrix);
  std::memcpy(info.projection, s.projMtx, sizeof info.projection);
  // The box starts inverted so that the first projected vertex sets all four sides. If none
  // projects, the minimum stays above the maximum.
  info.screenBounds[0] = info.screenBounds[1] = 1e30f;
  info.screenBounds[2] = info.screenBounds[3] = -1e30f;
  if (stride != 0) {
    // Caps the work per draw; the bounds of a larger draw cover its first 4096 vertices only.
    const uint32_t n = std::min<uint32_t>(count, 4096);
    for (uint32_t v = 0; v < n; v++) {
      float pos[3];
      uint32_t mi = 0;
      if (!decode_vertex_position(format, data + uint64_t{v} * stride, pos, mi)) continue;
      const auto& m = s.posNrmMatrices[mi >= 10 ? 0 : mi].pos;
      float view[4];
      for (int r = 0; r < 3; r++) view[r] = m[r][0] * pos[0] + m[r][1] * pos[1] + m[r][2] * pos[2] + m[r][3];
      view[3] = 1.0f;
      float clip[4];
      for (int r = 0; r < 4; r++) {
        clip[r] = s.projMtx[r][0] * view[0] + s.projMtx[r][1] * view[1] + s.projMtx[r][2] * view[2] + s.projMtx[r][3];
      }
      // Dividing by a w near zero or below would throw points to huge or mirrored positions, so
      // such vertices do not count towards the bounds.
      if (clip[3] > 0.0001f && std::isfinite(clip[0]) && std::isfinite(clip[1])) {
        const float x = clip[0] / clip[3], y = clip[1] / clip[3];
        info.screenBounds[0] = std::min(info.screenBounds[0], x);
        info.screenBounds[1] = std::min(info.screenBounds[1], y);
        info.screenBounds[2] = std::max(info.screenBounds[2], x);
        info.screenBounds[3] = std::max(info.screenBounds[3], y);
      }
    }
  }
  info.viewport[0] = s.viewport.left;
  info.viewport[1] = s.viewport.top;
  info.viewport[2] = s.viewport.width;
  info.viewport[3] = s.viewport.height;
  // The structure lives on this stack frame, so the callback must copy what it wants to keep.
  callback(&info);
}

void scan_indexed_arrays(uint32_t format, const uint8_t* data, uint32_t count, uint32_t stride) {
  GXState& s = g_gxState;
  uint32_t offset = 0;
  for (uint32_t attr = 0; attr <= GX_VA_TEX7; attr++) {
    const uint32_t desc = s.vtxDesc[attr];
    const VtxAttrFmt& fmt = s.vtxFmts[format][attr];
    // Attributes without an index still move the offset, or every later index would be read from
    // the wrong place.
    if (desc != GX_INDEX8 && desc != GX_INDEX16) {
      offset += attribute_bytes(attr, desc, fmt);
      continue;
    }
    const uint32_t width = desc == GX_INDEX8 ? 1 : 2;
    const uint32_t indices = attr == GX_VA_NRM && fmt.cnt == GX_NRM_NBT3 ? 3 : 1;
    VertexArray& a = s.arrays[attr];
    if (a.size == 0 && a.data != 0 && count != 0) {
      // Signed, so that -1 (no usable index) differs from a largest index of 0.
      int64_t largest = -1;
      for (uint32_t v = 0; v < count; v++) {
        const uint8_t* p = data + uint64_t{v} * stride + offset;
        for (uint32_t i = 0; i < indices; i++) {
          const uint32_t value = width == 1 ? p[i] : load_be16(p + 2 * i);
          if (value == (width == 1 ? 0xFFu : 0xFFFFu)) continue; // the "no vertex" index
          largest = std::max<int64_t>(largest, value);
        }
      }
      if (largest >= 0) {
        const uint64_t s_bytes = a.stride ? a.stride : 1;
        // A largest index of 99 with stride 6 needs 600 bytes, or 612 with three-index normals,
        // whose parts reach two strides further.
        const uint64_t needed = (static_cast<uint64_t>(largest) + 1) * s_bytes + (indices == 3 ? 2 * s_bytes : 0);
        if (a.storage.size < needed) {
          // Keyed by address, so attributes that share an array, or an array set again later in
          // the frame, reuse one upload.
          StorageRange& upload = g_uploads[a.data];
          if (upload.size < needed) {
            // Doubling from 256 turns 600 needed bytes into 1024, so slowly rising indices do not
            // cause an upload for every draw.
            uint64_t length = 256;
            while (length < needed) length *= 2;
            // Uploads never read past the registered memory the array lies in.
            length = std::min(length, host_range_readable(a.data));
            if (length != 0) {
              upload = backend().push_storage(reinterpret_cast<const void*>(a.data), static_cast<uint32_t>(length));
            }
          }
          a.storage = upload;
          // The draw needs the new range, so it must not be merged into one recorded with the old
          // range.
          s.dirty |= kDirtyArrays;
        }
      }
    }
    offset += width * indices;
  }
}

void submit_draw(uint8_t primitive, uint8_t format, uint32_t count, StorageRange vertices, StorageRange indices,
                 uint32_t index_count) {
  backend().submit_draw({primitive, format, count, vertices, indices, index_count});
}

void submit_decoded_draw(uint8_t primitive, uint8_t format, uint32_t count, StorageRange vertices) {
  StorageRange indices{};
  uint32_t index_count = 0;
  if (g_gxState.wireframe && !is_line_or_point(primitive)) {
    // Wireframe goes through triangles first, so quads, strips and fans all share one edge
    // conversion.
    g_wire_triangles.append(primitive, 0, count);
    index_count = g_wire_edges.rewrite_indices(g_wire_triangles.data(), g_wire_triangles.count());
    g_wire_triangles.clear();
    if (index_count == 0) {
      g_wire_edges.clear();
      return;
    }
    indices = push_index_builder(g_wire_edges, 4);
  } else if (primitive != GX_TRIANGLES) {
    index_count = g_convert_builder.append(primitive, 0, count);
    // A quad, strip or fan too short for one triangle draws nothing.
    if (index_count == 0) return;
    indices = push_index_builder(g_convert_builder, 4);
  }
  submit_draw(primitive, format, count, vertices, indices, index_count);
}

// The reader must stand on the first vertex. Each path that returns moves it past all vertices,
// even for a refused draw, so that the next command is found.
void decode_draw(uint8_t primitive, uint8_t format, uint16_t count, Reader& reader) {
  GXState& s = g_gxState;
  const uint32_t vsize = cached_vertex_size(format);
  if (vsize == kInvalidVertexSize) Log.fatal("decode_draw: vertex format {} has no known size", format);
  const uint64_t size = uint64_t{vsize} * count;
  if (reader.remaining() < size) report_draw_overrun(size, reader);
  if (refuse_unreadable_draw(static_cast<uint8_t>(primitive | format))) {
    reader.skip(size);
    return;
  }
  const uint8_t* data = reader.data + reader.position;
  notify_draw_vertices(primitive, format, count, data, vsize);
  scan_indexed_arrays(format, data, count, vsize);

  GxBackend& out = backend();
  GxDrawRanges* last = nullptr;
  // A merged draw runs with the state recorded for the earlier one, so nothing may have changed
  // since.
  if (s.dirty == 0 && !s.wireframe && !is_line_or_point(primitive)) {
    const DrawMergeInfo info = out.draw_merge_info();
    if (info.last_format == format && info.line_point_class == 0) {
      last = out.last_gx_draw();
      // Vertex numbers are 16-bit: a merged draw stays below 65535 vertices.
      if (last && (last->instance_count != 1 || last->vertex_count + count > kMaxMergedVertices)) last = nullptr;
    }
  }
  reader.skip(size);
  // A merged draw's bytes must directly follow the earlier vertices, so no alignment is asked for;
  // padding would shift every appended vertex.
  const StorageRange vertices = out.push_verts(data, static_cast<uint32_t>(size), last ? 0 : 4);
  if (!last) {
    submit_decoded_draw(primitive, format, count, vertices);
    return;
  }
  uint32_t appended = 0;
  const bool had_indices = last->index_count != 0;
  // The earlier draw was an unindexed triangle list and now needs explicit indices. Three such
  // vertices followed by a quad give 0, 1, 2 and then 3, 4, 5, 5, 6, 3, so nine in all.
  if (!had_indices && primitive != GX_TRIANGLES) {
    appended += g_merge_builder.append(GX_TRIANGLES, 0, last->vertex_count);
  }
  if (had_indices || appended != 0) {
    appended += g_merge_builder.append(primitive, static_cast<uint16_t>(last->vertex_count), count);
    const bool had_range = last->indices.size != 0;
    // As with the vertices, indices that extend a range must follow it without padding; a first
    // range is aligned to 4.
    const StorageRange pushed = push_index_builder(g_merge_builder, had_range ? 0 : 4);
    if (had_range) last->indices.size += pushed.size;
    else last->indices = pushed;
  }
  last->vertices.size += vertices.size;
  // Updated only after the old count has served as the base of the appended indices. Two unindexed
  // triangle lists skip the index work and just grow here.
  last->vertex_count += count;
  last->index_count += appended;
  out.count_merged_draw();
}

void clear_array_uploads() { g_uploads.clear(); }

} // namespace easel::gx
