// Whether a decoded mip chain's smaller levels were reduced from level 0 or drawn separately.
#include "easel/textures/mip_chain_test.h"
#include "easel/textures/texture_convert.h"
#include "easel/textures/tile_kernels.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace easel::gfx {

namespace {

// One row of a 2x reduction: dst_row (dw texels) from source rows row0 and row1 (sw texels each). With
// `compare` (a row of dw texels), the sum of the squared differences of the two rows, else 0.
uint64_t reduce_rows(const kernels::Set& k, const uint8_t* row0, const uint8_t* row1, uint32_t sw, uint8_t* dst_row,
                     uint32_t dw, const uint8_t* compare) {
  // Columns whose two source texels both lie inside go through the kernel; the rest repeat the edge.
  const uint32_t inside = std::min(dw, sw / 2);
  uint64_t squares = k.reduce_row(row0, row1, dst_row, inside, compare);
  for (uint32_t x = inside; x < dw; x++) {
    const uint32_t x0 = std::min(2 * x, sw - 1), x1 = std::min(x0 + 1, sw - 1);
    const uint8_t *a = row0 + 4 * x0, *b = row0 + 4 * x1, *c = row1 + 4 * x0, *d = row1 + 4 * x1;
    for (int ch = 0; ch < 4; ch++) dst_row[4 * x + ch] = static_cast<uint8_t>((a[ch] + b[ch] + c[ch] + d[ch] + 2) >> 2);
  }
  if (compare != nullptr && inside < dw) {
    squares += k.squared_difference(dst_row + 4 * inside, compare + 4 * inside, 4 * uint64_t{dw - inside});
  }
  return squares;
}

// The two source rows of row y of a reduction of an image `height` rows high.
uint32_t first_row(uint32_t y, uint32_t height) { return std::min(2 * y, height - 1); }
uint32_t second_row(uint32_t y, uint32_t height) { return std::min(first_row(y, height) + 1, height - 1); }

// RMS of `n` differences whose squares sum to `squares`, in percent of full scale. The integer sum is the
// value a running double sum gives below 2^53.
float rms_percent(uint64_t squares, uint64_t n) {
  if (n == 0) return 0.0f;
  return static_cast<float>(std::sqrt(static_cast<double>(squares) / static_cast<double>(n)) / 2.56);
}

} // namespace

void box_reduce(const uint8_t* src, uint32_t src_width, uint32_t src_height, uint8_t* dst, uint32_t dst_width,
                uint32_t dst_height) {
  if (src_width == 0 || src_height == 0) return;
  const kernels::Set& k = kernels::active();
  for (uint32_t y = 0; y < dst_height; y++) {
    reduce_rows(k, src + 4 * uint64_t{first_row(y, src_height)} * src_width,
                src + 4 * uint64_t{second_row(y, src_height)} * src_width, src_width,
                dst + 4 * uint64_t{y} * dst_width, dst_width, nullptr);
  }
}

float mip_error(const uint8_t* a, const uint8_t* b, uint32_t width, uint32_t height) {
  const uint64_t n = uint64_t{width} * height * 4;
  return n == 0 ? 0.0f : rms_percent(kernels::active().squared_difference(a, b, n), n);
}

MipChainTest::MipChainTest(uint32_t width, uint32_t height, uint32_t mips, const uint8_t* chain) : levels_(mips) {
  // One entry per level, however long the chain (a 1024-texel chain has 11 levels).
  uint64_t row_bytes = 0;
  for (uint32_t i = 0; i < mips; i++) {
    Level& l = levels_[i];
    l.texels = chain;
    l.width = mip_dimension(width, i);
    l.height = mip_dimension(height, i);
    chain += uint64_t{l.width} * l.height * 4;
    if (i != 0) row_bytes += 8 * uint64_t{l.width};
  }
  row_memory_ = std::make_unique_for_overwrite<uint8_t[]>(row_bytes);
  uint8_t* p = row_memory_.get();
  for (uint32_t i = 1; i < mips; i++) {
    for (uint8_t*& row : levels_[i].rows) row = p, p += 4 * uint64_t{levels_[i].width};
  }
}

void MipChainTest::level0_rows_done(uint32_t rows) {
  const Level& top = levels_[0];
  const Level& first = levels_[1];
  while (first.next_row < first.height && second_row(first.next_row, top.height) < rows) {
    make_row(1, top.texels + 4 * uint64_t{first_row(first.next_row, top.height)} * top.width,
             top.texels + 4 * uint64_t{second_row(first.next_row, top.height)} * top.width);
  }
}

void MipChainTest::make_row(uint32_t k, const uint8_t* above0, const uint8_t* above1) {
  const kernels::Set& set = kernels::active();
  for (;; k++) {
    // Each reference row from the previous reference's rows, never from the stored level.
    Level& l = levels_[k];
    const uint32_t y = l.next_row++;
    uint8_t* row = l.rows[y & 1];
    l.squares += reduce_rows(set, above0, above1, levels_[k - 1].width, row, l.width,
                             l.texels + 4 * uint64_t{y} * l.width);
    // The next level's next row follows once its second source row (this one) exists; its first source
    // row is this one or the one before.
    if (k + 1 == levels_.size()) return;
    const Level& below = levels_[k + 1];
    if (below.next_row >= below.height || second_row(below.next_row, l.height) != y) return;
    above0 = l.rows[first_row(below.next_row, l.height) & 1];
    above1 = row;
  }
}

bool MipChainTest::custom() const {
  float error = 0;
  for (uint32_t i = 1; i < levels_.size(); i++) {
    error += rms_percent(levels_[i].squares, uint64_t{levels_[i].width} * levels_[i].height * 4);
  }
  return error / static_cast<float>(levels_.size() - 1) > 15.0f;
}

bool analyze_mip_chain(uint32_t width, uint32_t height, uint32_t mips, const uint8_t* rgba) {
  if (mips < 2 || width == 0 || height == 0) return false;
  MipChainTest test(width, height, mips, rgba);
  test.level0_rows_done(height);
  return test.custom();
}

} // namespace easel::gfx
