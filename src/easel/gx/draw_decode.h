// Draw decoding: vertex data measured and uploaded unchanged, primitives turned into index lists,
// consecutive draws merged, indexed arrays uploaded as far as the draws use them.
#pragma once

#include "easel/gx/reader.h"
#include "easel/gx/state.h"

#include <cstdint>
#include <vector>

namespace easel::gx {

/// What the per-draw vertex callback receives.
struct DrawVertexInfo {
  uint32_t tag;
  uint8_t primitive;
  uint8_t format;
  uint16_t count;
  uint8_t firstPositionValid;
  uint8_t drawFlags;
  uint8_t matrixIndex;
  float positionMatrix[3][4];
  float projection[4][4];
  float firstPosition[3];
  float screenBounds[4]; ///< min x, min y, max x, max y in normalised device coordinates
  float viewport[4];
};

using DrawVertexCallback = void (*)(const DrawVertexInfo* info);

/// A growable list of 16-bit vertex numbers in host byte order.
class IndexBuilder {
public:
  /// Appends the vertex numbers of `count` vertices of `primitive` starting at `base`; returns how many.
  uint32_t append(uint8_t primitive, uint16_t base, uint32_t count);
  /// Appends the edges (a, b, b, c, c, a) of every whole triangle of `indices`; returns how many.
  uint32_t rewrite_indices(const uint16_t* indices, uint32_t count);
  const uint16_t* data() const { return indices_.data(); }
  uint32_t size_bytes() const { return static_cast<uint32_t>(indices_.size() * 2); }
  uint32_t count() const { return static_cast<uint32_t>(indices_.size()); }
  void clear() { indices_.clear(); }

private:
  std::vector<uint16_t> indices_;
};

/// True (and reported) when the shaders cannot read the vertices of the draw `opcode`: the draw is then
/// skipped before any pipeline configuration is built for it.
bool refuse_unreadable_draw(uint8_t opcode);
/// Decodes `count` vertices of a draw from the reader and records or merges the draw.
void decode_draw(uint8_t primitive, uint8_t format, uint16_t count, Reader& reader);
/// Builds and pushes the index list of a draw that was not merged, then submits it.
void submit_decoded_draw(uint8_t primitive, uint8_t format, uint32_t count, StorageRange vertices);
/// Hands a draw to draw submission.
void submit_draw(uint8_t primitive, uint8_t format, uint32_t count, StorageRange vertices, StorageRange indices,
                 uint32_t index_count);
/// Uploads what `count` vertices use of every indexed array whose size is not declared.
void scan_indexed_arrays(uint32_t format, const uint8_t* data, uint32_t count, uint32_t stride);
/// Fills a DrawVertexInfo and calls the installed callback.
void notify_draw_vertices(uint8_t primitive, uint8_t format, uint32_t count, const uint8_t* data, uint32_t stride);
/// The model-space position of one vertex and the position matrix it uses; false when it cannot be read.
bool decode_vertex_position(uint32_t format, const uint8_t* vertex, float position[3], uint32_t& matrix_index);
void set_draw_vertex_callback(DrawVertexCallback callback);
[[noreturn]] void report_draw_overrun(uint64_t needed, const Reader& reader);

/// The most vertices a merged draw may have: every vertex number fits 16 bits.
inline constexpr uint32_t kMaxMergedVertices = 0xFFFE;

/// Empties the per-frame array upload table (frame end).
void clear_array_uploads();

} // namespace easel::gx
