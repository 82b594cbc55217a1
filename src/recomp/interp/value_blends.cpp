// Blending of colour registers, vertex data, CPU-deformed vertex arrays and enhanced-lighting
// light blocks toward the older tape.
#include "recomp/interp/be_fields.h"
#include "recomp/interp/box2d.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/replay.h"
#include "recomp/interp/replay_state.h"
#include "recomp/interp/replay_switches.h"
#include "recomp/interp/tape_helpers.h"
#include "recomp/interp/values.h"
#include "recomp/interp/vertex_components.h"
#include "recomp/interp/view_pair.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace recomp::interp {

namespace {

// A draw without a key in either tape counts as unequal.
bool drawKeysEqual(const Tape& a, u32 drawA, const Tape& b, u32 drawB) {
    return drawA < a.drawKeys.size() && drawB < b.drawKeys.size() && a.drawKeys[drawA] == b.drawKeys[drawB];
}

// For vertex values, words is the vertex count, role the stride and fallbackKey the position's
// offset within a vertex. Testing the last vertex is enough, as it reaches furthest: offset 100, 3
// vertices of stride 20 and 12 position bytes at 0 need 100 + 40 + 12 = 152 bytes.
bool fits(const Tape& t, const TapeValue& v, u32 posBytes) {
    if (v.words == 0) return true;
    const u64 last = v.offset + u64(v.words - 1u) * v.role;
    if (last + v.fallbackKey + posBytes > t.bytes.size()) return false;
    return v.colorSize == 0 || last + v.colorOffset + v.colorSize <= t.bytes.size();
}

} // namespace

namespace {

// The colours of two vertex values have the same layout and no byte moved more than 96.
bool vertexColoursBlend(const Tape& a, const TapeValue& older, const Tape& b, const TapeValue& newer) {
    if (newer.colorSize == 0 || older.colorSize != newer.colorSize || older.colorOffset != newer.colorOffset ||
        newer.words == 0 || older.words != newer.words)
        return false;
    // Ends of the last vertex's colour. The newer end is tested against the output copy too,
    // because the blend writes at the newer tape's offsets.
    const u64 lastA = older.offset + u64(older.words - 1u) * older.role + older.colorOffset + older.colorSize;
    const u64 lastB = newer.offset + u64(newer.words - 1u) * newer.role + newer.colorOffset + newer.colorSize;
    if (lastA > a.bytes.size() || lastB > b.bytes.size() || lastB > replayScratch().out.size()) return false;
    auto older8 = [&](u32 i, u32 c) { return a.bytes[older.offset + u64{i} * older.role + older.colorOffset + c]; };
    auto at = [&](u32 i, u32 c) { return newer.offset + u64{i} * newer.role + newer.colorOffset + c; };
    // One byte is enough to refuse the whole value: 10 to 106 still blends, 10 to 107 does not.
    for (u32 i = 0; i < newer.words; i++)
        for (u32 c = 0; c < newer.colorSize; c++)
            if (std::abs(int(older8(i, c)) - int(b.bytes[at(i, c)])) > 96) return false;
    return true;
}

// Every position and (when they blend) colour byte is the same in both tapes: the blend writes
// back the recorded bytes at any alpha.
bool verticesEqual(const Tape& a, const Tape& b, const PlannedVertices& pv) {
    // Does no bounds checks of its own; blendVertexValue has passed both values through fits()
    // before. Positions are compared as bits, so 0.0 and -0.0 count as different.
    for (u32 i = 0; i < pv.count; i++) {
        const u8* older = a.bytes.data() + pv.offsetA + u64{i} * pv.strideA;
        const u8* newer = b.bytes.data() + pv.offsetB + u64{i} * pv.strideB;
        if (std::memcmp(older + pv.positionA, newer + pv.positionB, 12) != 0) return false;
        if (pv.colours && std::memcmp(older + pv.colourOffset, newer + pv.colourOffset, pv.colourSize) != 0) return false;
    }
    return true;
}

// Gathers what a blend needs apart from alpha, so a recorded plan can be run again at another
// alpha. One colour offset serves both tapes, because colours is set only when their offsets
// agree.
PlannedVertices plannedVertices(const Tape& a, const TapeValue& older, const Tape& b, const TapeValue& newer) {
    PlannedVertices pv;
    pv.offsetA = older.offset;
    pv.offsetB = newer.offset;
    pv.count = newer.words;
    pv.strideA = older.role;
    pv.strideB = newer.role;
    pv.positionA = older.fallbackKey;
    pv.positionB = newer.fallbackKey;
    pv.colours = vertexColoursBlend(a, older, b, newer);
    pv.colourOffset = newer.colorOffset;
    pv.colourSize = newer.colorSize;
    return pv;
}

// newer: b's bytes, or the copy while it still holds them there.
void lerpVertexColours(const Tape& a, const u8* newer, const PlannedVertices& pv, float alpha, u8* out) {
    // newer and out may be the same buffer: each byte is read before it is written, and no other
    // vertex's colour depends on it.
    for (u32 i = 0; i < pv.count; i++) {
        const u8* older = a.bytes.data() + pv.offsetA + u64{i} * pv.strideA + pv.colourOffset;
        const u64 at = pv.offsetB + u64{i} * pv.strideB + pv.colourOffset;
        for (u32 c = 0; c < pv.colourSize; c++) out[at + c] = lerpByte(older[c], newer[at + c], alpha);
    }
}

} // namespace

bool blendVertexColours(const Tape& a, const TapeValue& older, const Tape& b, const TapeValue& newer, float alpha) {
    // On false nothing has been written, so the colours in the output stay as they were.
    if (!vertexColoursBlend(a, older, b, newer)) return false;
    lerpVertexColours(a, b.bytes.data(), plannedVertices(a, older, b, newer), alpha, replayScratch().out.data());
    return true;
}

bool colorPairs(const Tape& a, const Tape& b, u32 index) {
    const ReplayScratch& s = replayScratch();
    const TapeValue& v = b.values[index];
    // The index must have a partner: a negative one would read outside a.values.
    const s32 pi = b.partner[index];
    const TapeValue& p = a.values[pi];
    bool pair;
    if (v.slot != 0) {
        // Chained to a light value: its light must be the partner of the older colour's light.
        const u32 mine = v.slot - 1, theirs = p.slot - 1;
        const bool chained = p.slot != 0 && mine < b.values.size() && mine < b.partner.size() &&
                             b.partner[mine] == static_cast<s32>(theirs);
        // A fallbackKey of 1 takes precedence over the chain: the draw keys alone decide.
        pair = v.fallbackKey == 1 ? drawKeysEqual(a, p.draw, b, v.draw) : chained;
    } else if (v.fallbackKey == 1) {
        pair = drawKeysEqual(a, p.draw, b, v.draw);
    } else if (v.scopeKind == 2) {
        pair = true;
    } else {
        pair = v.draw < s.drawMap.size() && s.drawMap[v.draw] == static_cast<s32>(p.draw);
    }
    // Both words must lie wholly inside their tapes, since blendColorValue reads all four bytes of
    // each once this returns true.
    if (u64{v.offset} + 4 > b.bytes.size() || u64{p.offset} + 4 > a.bytes.size()) pair = false;
    return pair;
}

namespace {

typedef float Floats4 __attribute__((vector_size(16)));
typedef s32 Ints4 __attribute__((vector_size(16)));
typedef u32 Words4 __attribute__((vector_size(16)));

// The bytes of a colour word that passed blendColorWord's tests, blended as it blends them, all
// four side by side: (y - x) * alpha + x rounded half away from zero (far below 2^23).
void blendColourBytes(u16 role, const u8 older[4], const u8 newer[4], float alpha, u8* out) {
    // Widened to signed 32-bit lanes so that y - x can be negative.
    const Ints4 x = {older[0], older[1], older[2], older[3]}, y = {newer[0], newer[1], newer[2], newer[3]};
    const Floats4 v = __builtin_convertvector(y - x, Floats4) * alpha + __builtin_convertvector(x, Floats4);
    // The conversion cuts toward zero and f is what was cut off. From 10 to 20 at alpha 0.25, v is
    // 12.5, i is 12 and f is 0.5; the comparison gives -1, and subtracting it yields 13.
    const Ints4 i = __builtin_convertvector(v, Ints4);
    const Floats4 f = v - __builtin_convertvector(i, Floats4);
    // Comparisons give -1 where they hold.
    const Ints4 r = i - (f >= 0.5f) + (f <= -0.5f);
    // The alpha byte of a 3-byte colour stays the newer one.
    out[0] = role == 2 ? newer[0] : static_cast<u8>(r[0]);
    out[1] = static_cast<u8>(r[1]);
    out[2] = static_cast<u8>(r[2]);
    out[3] = static_cast<u8>(r[3]);
}

} // namespace

void blendPlannedColours(std::span<const PlannedColour> colours, float alpha) {
    // Their tests passed when they were planned, and they do not depend on alpha.
    u8* out = replayScratch().out.data();
    // Both colours are stored in the plan itself, so neither tape is read here.
    for (const PlannedColour& c : colours) {
        if (c.role == 1)
            blendColorWord(c.role, c.older, c.newer, alpha, out + c.offsetB);
        else
            blendColourBytes(c.role, c.older, c.newer, alpha, out + c.offsetB);
    }
    replayStats().colorsBlended += static_cast<u32>(colours.size());
}

void blendColorValue(const Tape& a, const Tape& b, u32 index, float alpha) {
    const TapeValue& v = b.values[index];
    // These pointers are formed before any bounds check, but read only after colorPairs has
    // accepted the pair: both the blend and the memcmp below are skipped otherwise.
    const u8* older = a.bytes.data() + a.values[b.partner[index]].offset;
    const u8* newer = b.bytes.data() + v.offset;
    const bool blended =
        colorPairs(a, b, index) && blendColorWord(v.role, older, newer, alpha, replayScratch().out.data() + v.offset);
    (blended ? replayStats().colorsBlended : replayStats().colorsSwitched)++;
    if (!blendPlan().recording) return;
    if (!blended || std::memcmp(older, newer, 4) == 0) {
        // Left as recorded, or equal in both tapes: the same at every alpha.
        planSteady(blended ? Steady::colourBlended : Steady::colourSwitched);
        return;
    }
    // The bytes are copied out of the tapes, so blendPlannedColours can repeat the blend at any
    // alpha without looking the pair up again.
    PlannedColour c{v.offset, v.role, {}, {}};
    std::memcpy(c.older, older, 4);
    std::memcpy(c.newer, newer, 4);
    planColour(c);
}

// HUD pictures go through blendBox2D, other values through a straight blend of their positions,
// with colours blended alongside where they allow it. A pair with different vertex counts or with
// bytes outside its tape is left untouched.
void blendVertexValue(const Tape& a, Tape& b, u32 index, float alpha) {
    const TapeValue& v = b.values[index];
    const s32 pi = b.partner[index];
    const TapeValue& p = a.values[pi];
    if (v.category == kHud) {
        // For HUD values src is the size in bytes of a vertex's position, so it takes the place of
        // the 12 used for three floats further down.
        if (p.category != kHud || p.src != v.src || v.colorSize == 0 || p.colorSize != v.colorSize ||
            p.colorOffset != v.colorOffset || p.words != v.words || !fits(a, p, p.src) || !fits(b, v, v.src))
            return;
        for (u32 i = 0; i < v.words; i++) {
            const u8* pa = a.bytes.data() + p.offset + u64{i} * p.role + p.fallbackKey;
            const u8* pb = b.bytes.data() + v.offset + u64{i} * v.role + v.fallbackKey;
            // The first vertex that differs hands the whole picture to blendBox2D, once. If that
            // declines, the colours are not blended either; a picture that did not move goes
            // straight to its colours.
            if (std::memcmp(pa, pb, v.src) != 0) {
                if (!blendBox2D(a, p, static_cast<u32>(pi), b, v, index, alpha)) return;
                break;
            }
        }
        // A picture without vertices has no colour to switch.
        if (v.words == 0 || blendVertexColours(a, p, b, v, alpha))
            replayStats().colorsBlended++;
        else
            replayStats().colorsSwitched++;
        return;
    }
    if (p.words != v.words || !fits(a, p, 12) || !fits(b, v, 12)) return;
    // m is the largest change of a single coordinate, mean the average movement of the vertices.
    float m = 0, mean[3] = {0, 0, 0};
    bool finite = true;
    for (u32 i = 0; i < v.words; i++)
        for (u32 c = 0; c < 3; c++) {
            const float d = vertexFloat(b.bytes, v, i, c) - vertexFloat(a.bytes, p, i, c);
            // Tracked apart from m, because std::max(m, NaN) returns m and a NaN would otherwise
            // go unnoticed.
            finite &= std::isfinite(d);
            m = std::max(m, std::fabs(d));
            mean[c] += d;
        }
    const Snapper snapper{&a, b, alpha};
    const GroupShifter shifter{b, alpha, &a};
    // One coordinate moving more than 200 makes this a jump, and no in-between position is made
    // for it. The negated comparison also catches a NaN.
    if (!finite || !(m <= 200)) {
        snapper(v);
        shifter(v);
        return;
    }
    // At least 1, so that an empty value gives a mean of 0 and not 0/0.
    const float count = static_cast<float>(std::max<u32>(v.words, 1));
    for (float& c : mean) c /= count;
    // Stored under b's index. When b is the older tape of the next pair, the lookup below reads it
    // as the previous movement.
    if (float* own = replayArrays(b).groupMean)
        for (int c = 0; c < 3; c++) own[3 * index + c] = mean[c];
    // Without a table for a, the NaNs make lp non-finite and the turn test below is skipped.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float prev[3] = {nan, nan, nan};
    if (const float* older = replayArrays(a).groupMean)
        for (int c = 0; c < 3; c++) prev[c] = older[3 * pi + c];
    const float lp = std::sqrt(prev[0] * prev[0] + prev[1] * prev[1] + prev[2] * prev[2]);
    const float lm = std::sqrt(mean[0] * mean[0] + mean[1] * mean[1] + mean[2] * mean[2]);
    const float along = prev[0] * mean[0] + prev[1] * mean[1] + prev[2] * mean[2];
    // True when the cosine between the two movements is below -0.25, an angle of more than about
    // 104 degrees. With prev (8,0,0) and mean (-6,0,0), along is -48, under -0.25 * 8 * 6 = -12.
    // The minimum lengths 1 and 4 keep small jitter from counting as a turn.
    if (!v.scopeFlagB && std::isfinite(lp) && lp > 1 && lm > 4 && along < -0.25f * lp * lm) {
        // A particle that turned back between the frames is shown where the game has it.
        replayStats().turnedBack++;
        snapper(v);
        shifter(v);
        return;
    }
    const PlannedVertices pv = plannedVertices(a, p, b, v);
    // Recording only adds to the plan; the blend for the current alpha is done below either way.
    if (blendPlan().recording) {
        if (verticesEqual(a, b, pv))
            planSteady(Steady::vertices);
        else
            planVertices(a, pv);
    }
    lerpPlannedVertices(a, b, pv, alpha);
}

namespace {

// 0x11223344 becomes 0x44332211 in each lane. The tape's floats are big-endian, so words are
// swapped after loading and again before storing.
Words4 swapBytes(Words4 x) { return x << 24 | (x & 0xFF00) << 8 | (x >> 8 & 0xFF00) | x >> 24; }

// The older positions from a's bytes, or (olderWords) packed from the plan; newerBytes: b's
// bytes, or the copy while it still holds them there.
void lerpPositions(const Tape& a, const float* olderWords, const u8* newerBytes, const PlannedVertices& pv, float alpha,
                   u8* out) {
    // Counted in floats, three per vertex.
    const u32 n = 3u * pv.count;
    if (olderWords && pv.strideB == 12) {
        // Positions packed one after the other: four words at a time, each as the loop below has it.
        const u8* newer = newerBytes + pv.offsetB + pv.positionB;
        u8* at = out + pv.offsetB + pv.positionB;
        u32 k = 0;
        // Five vertices are 15 floats: three rounds take 12 and the loop after it the last 3. Each
        // round loads its words before storing to the same place, so newerBytes may be the output
        // itself.
        for (; k + 4 <= n; k += 4) {
            Floats4 x;
            Words4 wy;
            std::memcpy(&x, olderWords + k, 16);
            std::memcpy(&wy, newer + 4 * k, 16);
            const Floats4 y = std::bit_cast<Floats4>(swapBytes(wy));
            const Words4 r = swapBytes(std::bit_cast<Words4>(x + (y - x) * alpha));
            std::memcpy(at + 4 * k, &r, 16);
        }
        for (; k < n; k++) {
            const float x = olderWords[k], y = loadBeFloat(newer + 4 * k);
            storeBeFloat(at + 4 * k, x + (y - x) * alpha);
        }
    } else {
        // Taken for any other stride or when there are no packed older positions. The packed ones
        // are already in host order and indexed by vertex, so strideA matters only for a's own
        // bytes.
        for (u32 i = 0; i < pv.count; i++) {
            const u8* older = a.bytes.data() + pv.offsetA + pv.positionA + u64{i} * pv.strideA;
            const u8* newer = newerBytes + pv.offsetB + pv.positionB + u64{i} * pv.strideB;
            u8* at = out + pv.offsetB + pv.positionB + u64{i} * pv.strideB;
            for (u32 c = 0; c < 3; c++) {
                const float x = olderWords ? olderWords[3 * i + c] : loadBeFloat(older + 4 * c),
                            y = loadBeFloat(newer + 4 * c);
                storeBeFloat(at + 4 * c, x + (y - x) * alpha);
            }
        }
    }
    // Done after the positions: those loops wrote only position bytes, so when newerBytes is the
    // output the colour bytes are still b's. The older colours come from a's bytes even when its
    // positions are packed.
    if (pv.colours) lerpVertexColours(a, newerBytes, pv, alpha, out);
}

} // namespace

void lerpPlannedVertices(const Tape& a, const Tape& b, const PlannedVertices& pv, float alpha) {
    lerpPositions(a, nullptr, b.bytes.data(), pv, alpha, replayScratch().out.data());
    replayStats().blended++;
}

// Runs a recorded plan at another alpha; olderAt is where a block's floats start in
// olderPositions. The output must hold b's recorded bytes again before each run, or the blend
// would start from positions already blended.
void lerpPlannedVertices(const Tape& a, std::span<const PlannedVertices> blocks, const float* olderPositions, float alpha) {
    // The copy still holds b's words of these blocks (each value writes only its own), and its
    // lines are the ones in the cache.
    u8* out = replayScratch().out.data();
    for (const PlannedVertices& pv : blocks) lerpPositions(a, olderPositions + pv.olderAt, out, pv, alpha, out);
    replayStats().blended += static_cast<u32>(blocks.size());
}

// Blends whole vertex arrays that the tape refers to by address. Each blended array is a new
// buffer whose address is written into the output's command, so the caller must hold kept for as
// long as that output is replayed.
void blendVertexArrays(const Tape& a, const Tape& b, float alpha, std::vector<std::shared_ptr<std::vector<u8>>>& kept) {
    std::vector<u8>& out = replayScratch().out;
    for (u32 r = 0; r < b.vertexRecords.size() && r < b.vertexPartner.size(); r++) {
        const s32 q = b.vertexPartner[r];
        if (q < 0 || static_cast<size_t>(q) >= a.vertexRecords.size()) continue;
        const TapeArrayRef& rb = b.vertexRecords[r];
        const TapeArrayRef& ra = a.vertexRecords[q];
        if (rb.stream >= b.vertexStreams.size() || ra.stream >= a.vertexStreams.size()) continue;
        const SnapshotBytes& sa = a.vertexStreams[ra.stream];
        const SnapshotBytes& sb = b.vertexStreams[rb.stream];
        // Three coordinates when componentCount is 1, otherwise two; a component takes 4 bytes for
        // type 4, 2 for types 2 and 3, and 1 for types 0 and 1.
        const u32 comps = rb.componentCount == 1 ? 3 : 2;
        const u32 size = rb.componentType == 4 ? 4 : rb.componentType >= 2 ? 2 : 1;
        // Equal arrays need no copy. A stride smaller than its components would let the last
        // element read past the end of the stream.
        if (sa.size() != sb.size() || rb.stride == 0 || sa == sb || rb.stride < comps * size) continue;
        const int type = rb.componentType, frac = type == 4 ? 0 : rb.shift;
        const u64 elements = sb.size() / rb.stride;
        bool jumped = false;
        // Looks through the array before anything is copied, so one component that jumps more than
        // 200, or is NaN, leaves the command pointing at the recorded array.
        for (u64 e = 0; e < elements && !jumped; e++)
            for (u32 c = 0; c < comps; c++) {
                const u64 at = e * rb.stride + c * size;
                const float d = std::fabs(decodeComponent(sb.data() + at, type, frac) - decodeComponent(sa.data() + at, type, frac));
                if (!(d <= 200)) {
                    jumped = true;
                    break;
                }
            }
        if (jumped) continue;
        // Starts as a full copy of b's stream, so bytes between the blended components and a
        // partial element at the end keep their recorded values.
        auto copy = std::make_shared<std::vector<u8>>(sb.begin(), sb.end());
        for (u64 e = 0; e < elements; e++)
            for (u32 c = 0; c < comps; c++) {
                const u64 at = e * rb.stride + c * size;
                const float x = decodeComponent(sa.data() + at, type, frac), y = decodeComponent(sb.data() + at, type, frac);
                encodeComponent(copy->data() + at, type, frac, x + (y - x) * alpha);
            }
        if (u64{rb.tapeOffset} + 8 > out.size()) continue;
        // Moving the shared pointer into kept below does not move the buffer, so this address
        // stays good.
        storeBe64(out.data() + rb.tapeOffset, reinterpret_cast<u64>(copy->data()));
        kept.push_back(std::move(copy));
        replayStats().arraysBlended++;
    }
}

// Blends each light with the light of the same key in a. With a usable view pair, positions are
// taken out of each tape's view, blended there and put through the blended view; without one they
// are blended as recorded.
void blendLightBlocks(const Tape& a, const Tape& b, float alpha) {
    // 22 words: 0 to 7 are blended as floats, the flags are at byte 32, and words 10 to 21 hold
    // four vectors.
    constexpr u32 kLightBytes = 88;
    ReplayScratch& s = replayScratch();
    const ReplaySwitches& sw = replaySwitches();
    const ViewPair* pair = nullptr;
    if (b.mainView < s.viewPartner.size() && s.viewPartner[b.mainView] >= 0) {
        pair = viewPair(&a, static_cast<u16>(s.viewPartner[b.mainView]), b, b.mainView, alpha);
        // Without a valid pair, or across a cut, the light positions are compared and blended as
        // they stand in the tapes.
        if (pair && (!pair->valid || pair->cut)) pair = nullptr;
    }
    // a's lights by key; a key met twice names no light.
    std::unordered_map<u64, u32> older;
    // Counts lights across all blocks, because lightKeys is one flat list. It advances in the loop
    // header, so lights skipped by continue still use up their key.
    u32 k = 0;
    for (const LightBlock& blk : a.lightBlocks)
        for (u32 i = 0; i < blk.count; i++, k++) {
            const u64 key = k < a.lightKeys.size() ? a.lightKeys[k] : 0;
            const u32 at = blk.offset + i * kLightBytes;
            if (key == 0 || u64{at} + kLightBytes > a.bytes.size()) continue;
            auto [it, fresh] = older.try_emplace(key, at);
            // The entry stays in the map as kNone, so a third light with the same key cannot claim
            // it again.
            if (!fresh) it->second = kNone;
        }
    auto word = [](const u8* base, u32 at, u32 i) { return loadBeFloat(base + at + 4 * i); };
    k = 0;
    for (const LightBlock& blk : b.lightBlocks)
        for (u32 i = 0; i < blk.count; i++, k++) {
            const u32 at = blk.offset + i * kLightBytes;
            if (u64{at} + kLightBytes > b.bytes.size()) continue;
            const u8* lb = b.bytes.data();
            const u64 key = k < b.lightKeys.size() ? b.lightKeys[k] : 0;
            auto it = key ? older.find(key) : older.end();
            // No key, a key unknown to a and a key a has twice all end as kNone, an unpaired
            // light.
            const u32 qa = it == older.end() ? kNone : it->second;
            const u32 flags = load_be32(lb + at + 32);
            float pos[3] = {word(lb, at, 0), word(lb, at, 1), word(lb, at, 2)};
            float wb[3] = {pos[0], pos[1], pos[2]}, wa[3] = {0, 0, 0};
            if (pair) {
                // Takes the light out of b's view, so its movement can be told apart from the
                // camera's.
                transformPoint(pair->inverseB, pos, wb);
                if (flags & 0x10) {
                    float rot[12];
                    // Out of b's view, then into the blended one. Only the rotation is applied to
                    // the four vectors, as they are directions; this happens for unpaired lights
                    // too.
                    mulMtx(pair->blended, pair->inverseB, rot);
                    for (u32 d = 0; d < 4; d++) {
                        float dir[3] = {word(lb, at, 10 + 3 * d), word(lb, at, 11 + 3 * d), word(lb, at, 12 + 3 * d)}, r[3];
                        rotatePoint(rot, dir, r);
                        for (int c = 0; c < 3; c++) storeBeFloat(s.out.data() + at + 4 * (10 + 3 * d + c), r[c]);
                    }
                }
            }
            bool paired = false;
            if (qa != kNone) {
                const u8* la = a.bytes.data();
                float pa[3] = {word(la, qa, 0), word(la, qa, 1), word(la, qa, 2)};
                std::copy(pa, pa + 3, wa);
                if (pair) transformPoint(pair->inverseA, pa, wa);
                // Both sides of the distance must be in the same space: out of their views when
                // there is a pair, as recorded otherwise.
                const float* cb = pair ? wb : pos;
                const float l1 = std::fabs(wa[0] - cb[0]) + std::fabs(wa[1] - cb[1]) + std::fabs(wa[2] - cb[2]);
                // The three axis distances added together, so moves of 80, 70 and 60 make 210 and
                // count as a jump. A jumped light is counted as unpaired too and treated like a
                // new one.
                if (!(l1 <= 200)) {
                    replayStats().lightsJumped++;
                    replayStats().lightsUnpaired++;
                } else {
                    replayStats().lightsBlended++;
                    paired = true;
                }
            } else {
                replayStats().lightsUnpaired++;
            }
            const float ib = word(lb, at, 7);
            // The -1 is only for the log line; nothing that is written depends on it.
            const float ia = paired ? word(a.bytes.data(), qa, 7) : -1.0f;
            if (std::FILE* f = sw.xlLog)
                std::fprintf(f, "R %llu %.3f id %08X key %016llX %s Ia %.3f Ib %.3f out %.3f flags %08X mvp %d wa %.1f %.1f %.1f wb %.1f %.1f %.1f\n",
                             static_cast<unsigned long long>(b.number), alpha, load_be32(lb + at + 36),
                             static_cast<unsigned long long>(key), paired ? "pair" : "new ", ia, ib,
                             paired ? ia + (ib - ia) * alpha : ib, flags, pair ? 1 : 0, pair ? wa[0] : 0.0f,
                             pair ? wa[1] : 0.0f, pair ? wa[2] : 0.0f, pair ? wb[0] : 0.0f, pair ? wb[1] : 0.0f,
                             pair ? wb[2] : 0.0f);
            float written[3];
            if (paired) {
                for (u32 w = 0; w < 8; w++) {
                    const float x = word(a.bytes.data(), qa, w), y = word(lb, at, w);
                    // A word that is not finite in either tape is left as the output has it. With
                    // a view pair the three position words written here are replaced below.
                    if (std::isfinite(x) && std::isfinite(y)) storeBeFloat(s.out.data() + at + 4 * w, x + (y - x) * alpha);
                }
                float ref[3];
                if (pair) {
                    float w[3];
                    // The point is blended outside both views and only then put through the
                    // blended one, so the light follows its own path and the camera's separately.
                    for (int c = 0; c < 3; c++) w[c] = wa[c] + (wb[c] - wa[c]) * alpha;
                    transformPoint(pair->blended, w, written);
                    // ref is where b's unblended light would lie in the blended view.
                    transformPoint(pair->blended, wb, ref);
                    for (int c = 0; c < 3; c++) storeBeFloat(s.out.data() + at + 4 * c, written[c]);
                } else {
                    std::copy(pos, pos + 3, ref);
                    // Read back from the output, because the loop above skips coordinates that are
                    // not finite.
                    for (int c = 0; c < 3; c++) written[c] = loadBeFloat(s.out.data() + at + 4 * c);
                }
                // The aim vector keeps pointing at the light's own reference point.
                if ((flags & 0x10) && !sw.xlBoxSlide)
                    for (int c = 0; c < 3; c++) {
                        u8* p = s.out.data() + at + 4 * (10 + c);
                        // Adds what the blend moved the light by, so light plus vector still gives
                        // the same point: with ref 10, written 8 and a vector of 3, the vector
                        // becomes 5 and 8 + 5 equals 10 + 3. It is read from the output because
                        // the rotation above may have changed it there; only the first of the four
                        // vectors is adjusted.
                        storeBeFloat(p, loadBeFloat(p) + ref[c] - written[c]);
                    }
            } else if (pair) {
                // A light with no partner only follows the camera: its position is carried into
                // the blended view, while words 3 to 7 stay as recorded.
                transformPoint(pair->blended, wb, written);
                for (int c = 0; c < 3; c++) storeBeFloat(s.out.data() + at + 4 * c, written[c]);
            }
        }
}

} // namespace recomp::interp
