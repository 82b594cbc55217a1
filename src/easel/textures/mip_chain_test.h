// The mip-chain test: level 0's rows are reduced and measured a pair at a time, down the whole chain.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace easel::gfx {

/// Gives analyze_mip_chain's answer for an RGBA8 chain whose smaller levels are written and whose level 0 is
/// being written top row first. Each pair of level-0 rows becomes a row of the first reference at once; that
/// row is measured against level 1 and paired with its neighbour into a row of the next reference, and so
/// on down the chain, so that no reference is ever held whole.
class MipChainTest {
public:
  /// `chain` is where the levels lie, back to back. Needs mips >= 2 and a non-empty level 0.
  MipChainTest(uint32_t width, uint32_t height, uint32_t mips, const uint8_t* chain);
  /// Rows [0, rows) of level 0 are written (levels 1 and up already are).
  void level0_rows_done(uint32_t rows);
  /// After all of level 0 is done: true when the smaller levels are not reductions of level 0.
  bool custom() const;

private:
  struct Level {
    const uint8_t* texels; ///< the level in the chain
    uint32_t width, height;
    uint32_t next_row = 0;   ///< the next row of this level's reference to make
    uint64_t squares = 0;    ///< sum of squared differences to the reference
    uint8_t* rows[2] = {};   ///< the reference's last two rows (row y in rows[y & 1]); levels 1 and up
  };
  // Makes reference row levels_[k].next_row from two rows of the level above, measures it and passes it on.
  void make_row(uint32_t k, const uint8_t* above0, const uint8_t* above1);

  std::vector<Level> levels_;
  std::unique_ptr<uint8_t[]> row_memory_;
};

} // namespace easel::gfx
