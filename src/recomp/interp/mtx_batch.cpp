// Batched blends of planned matrices: four lanes per block, the same arithmetic as one blend.
#include "recomp/interp/mtx_batch.h"

#include "recomp/interp/be_fields.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace recomp::interp {

namespace {

using F = lanes::Lanes4;
using lanes::Mask4;

// Blends matrices four at a time, one per vector lane, and writes them big-endian into the
// replay's copy. add spreads each matrix over the next free lane of the last block and notes in
// lane bits which lanes are used, slerp or have a screw motion. run goes through the blocks,
// computes all four lanes together, applies the camera and hands the words to store, which writes
// only used lanes. Batches of normals hold no translation, so their screw and straight tables stay
// empty.
F splat(float x) { return F{x, x, x, x}; }

typedef u32 Words4 __attribute__((vector_size(16)));

// Reverses the bytes of each word: 1.0f, 0x3F800000, becomes 0x0000803F, which a little-endian
// host stores as 3F 80 00 00.
Words4 bigEndian(F v) {
    const Words4 x = std::bit_cast<Words4>(v);
    return x << 24 | (x & 0xFF00) << 8 | (x >> 8 & 0xFF00) | x >> 24;
}

// Word n of four matrices (one lane each) for n in 0..words-1, stored big-endian at each used
// lane's offset; a lane whose words would end past `size` is left out.
void store(u8* out, size_t size, const u32 offset[4], u8 used, const F* words, u32 n) {
    // A matrix is written whole or not at all: 12 words need 48 bytes from the offset, 9 words
    // need 36. The sum is 64-bit so a large offset cannot wrap.
    u8 fits = 0;
    for (int l = 0; l < 4; l++)
        if (used >> l & 1 && u64{offset[l]} + 4 * n <= size) fits |= static_cast<u8>(1 << l);
    u32 k = 0;
    for (; k + 4 <= n; k += 4) {
        // Four words of four lanes turned into four words of each lane.
        const Words4 r0 = bigEndian(words[k]), r1 = bigEndian(words[k + 1]), r2 = bigEndian(words[k + 2]),
                     r3 = bigEndian(words[k + 3]);
        // A 4x4 transpose in two steps: pairs of words are interleaved first, then the halves are
        // joined, so lane[l] holds words k to k + 3 of matrix l and goes out in one copy.
        const Words4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5), t1 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
        const Words4 t2 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7), t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
        const Words4 lane[4] = {
            __builtin_shufflevector(t0, t1, 0, 1, 4, 5), __builtin_shufflevector(t0, t1, 2, 3, 6, 7),
            __builtin_shufflevector(t2, t3, 0, 1, 4, 5), __builtin_shufflevector(t2, t3, 2, 3, 6, 7)};
        for (int l = 0; l < 4; l++)
            if (fits >> l & 1) std::memcpy(out + offset[l] + 4 * k, &lane[l], 16);
    }
    // Takes what is left after the groups of four: the ninth word of a normal matrix, nothing for
    // a 3x4.
    for (; k < n; k++)
        for (int l = 0; l < 4; l++)
            if (fits >> l & 1) storeBeFloat(out + offset[l] + 4 * k, words[k][l]);
}

} // namespace

void MatrixBatch::reserve(size_t n) {
    // Rounds up, so 5 matrices need 2 blocks.
    const size_t blocks = (n + 3) / 4;
    linear_.reserve(blocks);
    if (!normal_) {
        screw_.reserve(blocks);
        straight_.reserve(blocks);
    }
}

void MatrixBatch::add(u32 offset, const MatrixBlend& p) {
    const int lane = static_cast<int>(count_ % 4);
    if (lane == 0) {
        // Spare lanes blend the identity with itself: nothing they compute is stored.
        Linear& k = linear_.emplace_back();
        std::memset(static_cast<void*>(&k), 0, sizeof k);
        k.qa[3] = k.qb[3] = splat(1);
        for (int i : {0, 3, 5}) k.ua[i] = k.ub[i] = splat(1);
        // Only slerping lanes have an entry in turns_, so the block keeps the index of its first
        // one and run counts on from there in lane order.
        k.turns = static_cast<u32>(turns_.size());
        if (!normal_) {
            std::memset(static_cast<void*>(&screw_.emplace_back()), 0, sizeof(Screw));
            std::memset(static_cast<void*>(&straight_.emplace_back()), 0, sizeof(Straight));
        }
    }
    Linear& k = linear_.back();
    for (int i = 0; i < 4; i++) {
        k.qa[i][lane] = p.qa[i];
        k.qb[i][lane] = p.qb[i];
    }
    for (int i = 0; i < 6; i++) {
        k.ua[i][lane] = p.ua[i];
        k.ub[i][lane] = p.ub[i];
    }
    if (p.slerp) {
        turns_.push_back({p.theta, p.sinTheta, p.cosTheta});
        k.slerp |= static_cast<u8>(1 << lane);
    }
    k.offset[lane] = offset;
    k.used |= static_cast<u8>(1 << lane);
    if (!normal_) {
        // Stored even when the matrix has a screw motion, because run falls back to the line if
        // the screw point is not finite.
        Straight& t = straight_.back();
        for (int i = 0; i < 3; i++) {
            t.ta[i][lane] = p.ta[i];
            t.tb[i][lane] = p.tb[i];
        }
        if (p.screw.valid) {
            Screw& m = screw_.back();
            for (int i = 0; i < 3; i++) {
                m.n[i][lane] = p.screw.n[i];
                m.c[i][lane] = p.screw.c[i];
                m.arm[i][lane] = p.screw.arm[i];
            }
            m.angle[lane] = p.screw.angle;
            m.along[lane] = p.screw.along;
            k.screw |= static_cast<u8>(1 << lane);
        }
    }
    count_++;
}

size_t MatrixBatch::run(const Mtx34& camera, float alpha, u8* out, size_t size, size_t from, u64 end) const {
    const F a = splat(alpha);
    size_t b = from;
    // Only the first lane's offset is compared, and a block is run whole: with offsets 0, 48, 96,
    // 144 and an end of 100, the matrix at 144 is written too. Splitting a batch by offset
    // therefore relies on ascending offsets, with the returned index passed as the next `from`.
    for (; b < linear_.size() && linear_[b].offset[0] < end; b++) {
        const Linear& k = linear_[b];
        // Plain linear weights for every lane; slerping lanes replace theirs below.
        F wa = splat(1.0f - alpha), wb = a;
        if (k.slerp) {
            const Turn* turn = turns_.data() + k.turns;
            for (int l = 0; l < 4; l++)
                if (k.slerp >> l & 1) {
                    float x, y;
                    lanes::rotationWeights(true, turn->theta, turn->sinTheta, turn->cosTheta, alpha, x, y);
                    // Moves on only for slerping lanes: with bits 1 and 3 set, lane 1 takes the
                    // first entry and lane 3 the second.
                    turn++;
                    wa[l] = x;
                    wb[l] = y;
                }
        }
        F w[12];
        F linear[9];
        lanes::blendLinear(k.qa, k.qb, wa, wb, k.ua, k.ub, a, linear);
        if (normal_) {
            F words[9];
            lanes::rotateByCamera(camera.m, linear, words);
            store(out, size, k.offset, k.used, words, 9);
            // Must leave before the code below, which indexes the screw and straight tables.
            continue;
        }
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) w[4 * i + j] = linear[3 * i + j];
        Mask4 take = {0, 0, 0, 0};
        u8 taken = 0;
        if (k.screw) {
            const Screw& m = screw_[b];
            // Sine 0 and cosine 1 mean no turn, for lanes without a screw. The others use half the
            // turned angle: 1.2 at alpha 0.5 gives 0.3.
            F sh = splat(0), ch = splat(1);
            for (int l = 0; l < 4; l++)
                if (k.screw >> l & 1) {
                    float s, c;
                    ::sincosf(alpha * m.angle[l] / 2, &s, &c);
                    sh[l] = s;
                    ch[l] = c;
                }
            F p[3];
            lanes::screwPoint(m.n, m.c, m.arm, m.along, sh, ch, a, p);
            // A lane whose point is not finite keeps the straight line, as finishScrew does.
            take = Mask4{k.screw & 1, k.screw >> 1 & 1, k.screw >> 2 & 1, k.screw >> 3 & 1} != 0;
            // Infinity or NaN minus itself is NaN, which never equals 0, so such a lane drops out.
            // This would break under compiler flags that assume finite math.
            for (const F& c : p) take &= (c - c) == 0;
            for (int i = 0; i < 3; i++) w[4 * i + 3] = p[i];
            for (int l = 0; l < 4; l++) taken |= static_cast<u8>((take[l] != 0) << l);
        }
        // Spare lanes are masked out, so a part-filled block does not cause the straight line to
        // be computed for nothing.
        if ((taken & k.used) != k.used) {
            const Straight& t = straight_[b];
            for (int i = 0; i < 3; i++) {
                const F line = t.ta[i] + (t.tb[i] - t.ta[i]) * a;
                // Selects per lane, so lanes with a good screw point keep it while their
                // neighbours get the line.
                w[4 * i + 3] = take ? w[4 * i + 3] : line;
            }
        }
        F words[12];
        lanes::mulCamera(camera.m, w, words);
        store(out, size, k.offset, k.used, words, 12);
    }
    return b;
}

} // namespace recomp::interp
