// Prepared matrix blends under one view pair, four to a block in structure-of-arrays form, so a
// present blends them side by side and stores them through the pair's camera, byte-swapped.
#pragma once

#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/mtx_lanes.h"

#include <vector>

namespace recomp::interp {

class MatrixBatch {
public:
    MatrixBatch(u32 pairKey, bool normal) : pairKey_(pairKey), normal_(normal) {}
    u32 pairKey() const { return pairKey_; }
    // 3x3 normal matrices (rotated by the camera), else 3x4 (multiplied by it).
    bool normal() const { return normal_; }
    size_t size() const { return count_; }
    // Blocks of four matrices, in the order they were added.
    size_t blocks() const { return linear_.size(); }
    // Room for n matrices without moving the blocks.
    void reserve(size_t n);
    // The blend of the words at byte `offset` of the replay's copy; p has this batch's shape.
    void add(u32 offset, const MatrixBlend& p);
    // Writes every matrix at alpha, strictly between 0 and 1, as camera x finishMatrixBlend (the
    // rotation of camera for normals) into out, big-endian; words past `size` bytes are skipped.
    void run(const Mtx34& camera, float alpha, u8* out, size_t size) const { run(camera, alpha, out, size, 0, ~0ull); }
    // run from block `from` up to the first block whose first matrix lies at `end` or later; the
    // index of that block.
    size_t run(const Mtx34& camera, float alpha, u8* out, size_t size, size_t from, u64 end) const;

private:
    using F = lanes::Lanes4;
    // What a present reads of every block, lane l being the matrix 4k + l of the batch: the
    // rotations and the scales and shears of both ends.
    struct alignas(16) Linear {
        F qa[4], qb[4], ua[6], ub[6];
        u32 offset[4];
        u32 turns;                         // the block's first entry in turns_
        u8 used = 0, slerp = 0, screw = 0; // lane bits
    };
    // The translation of a 3x4 as a screw motion (lanes without one unset).
    struct alignas(16) Screw {
        F n[3], c[3], arm[3], angle, along;
    };
    // The straight line between the ends' translations, read only for lanes without a screw point.
    struct alignas(16) Straight {
        F ta[3], tb[3];
    };
    // The angle between the rotations of a lane that slerps, with its sine and cosine.
    struct Turn {
        float theta, sinTheta, cosTheta;
    };
    u32 pairKey_;
    bool normal_;
    size_t count_ = 0;
    std::vector<Linear> linear_;
    std::vector<Screw> screw_;       // 3x4 batches only, one per block
    std::vector<Straight> straight_; // the same
    std::vector<Turn> turns_;        // lanes that slerp, in order
};

} // namespace recomp::interp
