// Static bounds of the three model kinds, read from their vertex positions without running game code.
#include "recomp/viewer/viewer.h"

#include <cmath>
#include <cstring>

namespace recomp::viewer {
namespace {

// Finds each format's vertex positions by offset, decodes them and folds every coordinate into a
// Bounds box, with modelBounds choosing the reader. The headers are not asked for an array's
// length: it is taken to run to the next higher section offset, or to the end of the data. The
// byte readers here do not check their range, so each caller must compare sizes first. Data that
// cannot be followed leaves the box as it was constructed.
u32 be32(std::span<const u8> b, u64 at) {
    return u32(b[at]) << 24 | u32(b[at + 1]) << 16 | u32(b[at + 2]) << 8 | b[at + 3];
}
u16 be16(std::span<const u8> b, u64 at) { return u16(b[at] << 8 | b[at + 1]); }
float bef(std::span<const u8> b, u64 at) { return flt(be32(b, at)); }

// NaN, infinities and magnitudes from ten million up are dropped per coordinate, so one bad value
// cannot blow up the box.
bool passes(float v) { return std::isfinite(v) && std::fabs(v) < 10000000.0f; }

void fold(Bounds& box, int axis, float v) {
    if (!passes(v)) return;
    float* mins[] = {&box.minX, &box.minY, &box.minZ};
    float* maxs[] = {&box.maxX, &box.maxY, &box.maxZ};
    if (v < *mins[axis]) *mins[axis] = v;
    if (v > *maxs[axis]) *maxs[axis] = v;
}

// The smallest of the words at `first`, `first`+4, ... (count of them) above start and below the size.
u64 nextSection(std::span<const u8> b, u64 start, u64 first, int count) {
    // The offsets need not be sorted: with start 100, size 400 and words 64, 300, 200, the end is
    // 200.
    u64 end = b.size();
    for (int i = 0; i < count; ++i) {
        const u64 at = first + 4u * i;
        if (at + 4 > b.size()) break;
        const u64 v = be32(b, at);
        if (v > start && v < end) end = v;
    }
    return end;
}

} // namespace

Bounds mdlBounds(std::span<const u8> b) {
    Bounds box;
    // The last of the six words from 76 ends at byte 100.
    if (b.size() < 100) return box;
    const u64 start = be32(b, 72);
    const u64 end = nextSection(b, start, 76, 6);
    // A start beyond the end reads nothing, and a tail under 12 bytes is ignored: 100 to 130 holds
    // two positions.
    for (u64 p = start; p + 12 <= end; p += 12)
        for (int a = 0; a < 3; ++a) fold(box, a, bef(b, p + 4u * a));
    return box;
}

u32 sectionEnd(std::span<const u8> b, u32 start) {
    // The fifteen words from 12 end at byte 72; a shorter file has no full table, so its size
    // serves as the end.
    if (b.size() < 72) return static_cast<u32>(b.size());
    return static_cast<u32>(nextSection(b, start, 12, 15));
}

Bounds roomModelBounds(std::span<const u8> b) {
    Bounds box;
    if (b.size() < 76) return box;
    const u64 start = be32(b, 20);
    const u64 end = sectionEnd(b, static_cast<u32>(start));
    // This flag chooses three floats (12 bytes) or three signed 16-bit values (6 bytes) per
    // position.
    const bool floats = (be32(b, 72) & 2) != 0;
    const u64 stride = floats ? 12 : 6;
    for (u64 p = start; p + stride <= end; p += stride)
        for (int a = 0; a < 3; ++a)
            fold(box, a, floats ? bef(b, p + 4u * a) : static_cast<float>(static_cast<s16>(be16(b, p + 2u * a))));
    float r = 0.0f;
    const u64 records = be32(b, 60);
    const u64 recordsEnd = sectionEnd(b, static_cast<u32>(records));
    // Takes the largest absolute value at 36, 40 and 44 over the 140-byte records and pads every
    // side with it: with r = 50, an axis from -10 to 20 becomes -60 to 70.
    for (u64 p = records; p + 140 <= recordsEnd; p += 140)
        for (u64 off : {36u, 40u, 44u}) r = std::max(r, std::fabs(bef(b, p + off)));
    if (box.valid()) {
        box.minX -= r, box.minY -= r, box.minZ -= r;
        box.maxX += r, box.maxY += r, box.maxZ += r;
    }
    return box;
}

Bounds bmdBounds(std::span<const u8> b) {
    Bounds box;
    u64 at = 32;
    while (at + 8 <= b.size()) {
        const u64 size = be32(b, at + 4);
        // A size under 8 could stall the walk or keep it inside a chunk header, and a chunk past
        // the end would break the reads below.
        if (size < 8 || at + size > b.size()) return box;
        if (std::memcmp(b.data() + at, "VTX1", 4) != 0) {
            at += size;
            continue;
        }
        // The twelve offset words from 16 end at byte 64 of the chunk.
        if (size < 64) return box;
        const u64 list = be32(b, at + 8);
        const u64 posData = be32(b, at + 12);
        bool havePos = false;
        u32 count = 0, type = 0, frac = 0;
        // Entries are 16 bytes and end at attribute 255; only attribute 9 is used, and a repeated
        // one replaces the earlier.
        for (u64 e = list; e + 16 <= size; e += 16) {
            const u32 attr = be32(b, at + e);
            if (attr == 255) break;
            if (attr == 9) {
                havePos = true;
                count = be32(b, at + e + 4);
                type = be32(b, at + e + 8);
                frac = b[at + e + 12];
            }
        }
        if (!havePos || posData == 0) return box;
        // Same rule as nextSection, but with offsets relative to the chunk.
        u64 posEnd = size;
        for (int i = 0; i < 12; ++i) {
            const u64 v = be32(b, at + 16 + 4u * i);
            if (v > posData && v < posEnd) posEnd = v;
        }
        const u64 compSize = type == 4 ? 4 : (type == 2 || type == 3) ? 2 : 1;
        const int comps = count == 1 ? 3 : 2;
        // frac counts fraction bits: with 8, a stored 256 reads as 1.0. Floats are not scaled.
        const float scale = std::ldexp(1.0f, -static_cast<int>(frac));
        auto read = [&](u64 p) -> float {
            switch (type) {
            case 4: return bef(b, p);
            case 3: return static_cast<float>(static_cast<s16>(be16(b, p))) * scale;
            case 2: return static_cast<float>(be16(b, p)) * scale;
            case 1: return static_cast<float>(static_cast<s8>(b[p])) * scale;
            default: return static_cast<float>(b[p]) * scale;
            }
        };
        const u64 stride = compSize * comps;
        for (u64 p = at + posData; p + stride <= at + posEnd; p += stride) {
            fold(box, 0, read(p));
            fold(box, 1, read(p + compSize));
            // Two-component positions lie in the plane z = 0; folding that 0 gives the third axis
            // a range.
            fold(box, 2, comps == 3 ? read(p + 2 * compSize) : 0.0f);
        }
        return box;
    }
    return box;
}

Bounds modelBounds(ModelKind kind, std::span<const u8> b) {
    switch (kind) {
    case ModelKind::Mdl: return mdlBounds(b);
    case ModelKind::Bin: return roomModelBounds(b);
    default: return bmdBounds(b);
    }
}

} // namespace recomp::viewer
