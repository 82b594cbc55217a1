// Text-group pairing: groups by occurrence, panels by key in order, letters by place, by a common
// scroll or as unique shapes nearby. Built once per newer tape.
#include "recomp/interp/text_groups.h"

#include "recomp/interp/vertex_components.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace recomp::interp {

namespace {

// Works out, for each text value of a newer tape, which value of an older tape it continues.
// buildTextCache picks an older partner for each newer group, collectGlyphs turns both sides into
// glyphs sorted into blocks, matchBlocks maps newer blocks to older ones, and pairGlyphs pairs the
// glyphs inside each mapped pair of blocks. The results go into three arrays of the newer tape
// indexed by value, which must be sized before pairGlyphs writes to them. Glyphs refer to values
// by index, so a pairing only has meaning together with the two tapes it was built from.
u64 drawKeyOf(const Tape& t, const TapeValue& v) { return v.draw < t.drawKeys.size() ? t.drawKeys[v.draw] : 0; }

// Compares screen rectangles with one unit of slack, so pieces with a hairline gap still join: a
// piece starting at x = 101 touches a panel ending at 100, one starting at 101.5 does not.
bool touches(const TextGlyph& g, float minX, float minY, float maxX, float maxY) {
    return g.sMinX <= maxX + 1 && g.sMaxX >= minX - 1 && g.sMinY <= maxY + 1 && g.sMaxY >= minY - 1;
}

void grow(TextBlock& b, const TextGlyph& g) {
    b.minX = std::min(b.minX, g.sMinX);
    b.minY = std::min(b.minY, g.sMinY);
    b.maxX = std::max(b.maxX, g.sMaxX);
    b.maxY = std::max(b.maxY, g.sMaxY);
}

// Stores the raw float bits, x in the high half and y in the low half, so layoutShift gets back
// exactly the same values.
u64 packShift(float x, float y) { return u64{std::bit_cast<u32>(x)} << 32 | std::bit_cast<u32>(y); }

} // namespace

void layoutShift(const Tape& b, u32 i, float out[2]) {
    // An index past the array yields a zero word, which unpacks to a shift of 0, 0.
    const u64 w = i < b.textGroupWords.size() ? b.textGroupWords[i] : 0;
    out[0] = std::bit_cast<float>(static_cast<u32>(w >> 32));
    out[1] = std::bit_cast<float>(static_cast<u32>(w));
}

void screenBounds(const float m[6], const float mn[2], const float mx[2], float outMin[2], float outMax[2]) {
    outMin[0] = outMin[1] = 1e30f;
    outMax[0] = outMax[1] = -1e30f;
    const float xs[2] = {mn[0], mx[0]}, ys[2] = {mn[1], mx[1]};
    // All four corners are needed because the matrix may rotate or shear. With m = {0, -1, 0, 1,
    // 0, 0}, a box of x 0..10 and y 0..2 becomes x -2..0 and y 0..10.
    for (float y : ys)
        for (float x : xs) {
            const float sx = m[0] * x + m[1] * y + m[2], sy = m[3] * x + m[4] * y + m[5];
            outMin[0] = std::min(outMin[0], sx);
            outMin[1] = std::min(outMin[1], sy);
            outMax[0] = std::max(outMax[0], sx);
            outMax[1] = std::max(outMax[1], sy);
        }
}

bool measureGlyph(const Tape& t, unsigned value, TextGlyph& g) {
    const TapeValue& v = t.values[value];
    unsigned size;
    if (positionComponents(v, &size) < 2) return false;
    // Here role serves as the byte stride and words as the vertex count; the product is widened to
    // 64 bits so that it cannot wrap before the comparison.
    if (u64{v.role} * v.words + v.offset > t.bytes.size()) return false;
    // Every field read from a vertex must lie inside it, or the last vertex reads past the data.
    if (v.fallbackKey + 2u * size > v.role) return false;
    const bool textured = v.texSize != 0;
    if (textured && u32{v.texOffset} + v.texSize > v.role) return false;
    g = TextGlyph{};
    g.value = value;
    g.minX = g.minY = 1e30f;
    g.maxX = g.maxY = -1e30f;
    // The hash covers the draw key, the vertex count and the texture bytes, but no positions, so
    // the same letter hashes alike wherever it stands.
    g.glyphHash = mix(drawKeyOf(t, v) ^ ((u64{v.words} << 32) + 32327));
    const int type = v.posFormat & 7, frac = (v.posFormat >> 3) & 31;
    for (u32 i = 0; i < v.words; i++) {
        const u8* vert = t.bytes.data() + v.offset + u64{i} * v.role;
        const float x = decodeComponent(vert + v.fallbackKey, type, frac);
        const float y = decodeComponent(vert + v.fallbackKey + size, type, frac);
        // A non-finite position rejects the whole glyph. By then g is partly filled, so callers
        // must ignore it when the result is false.
        if (!std::isfinite(x) || !std::isfinite(y)) return false;
        g.minX = std::min(g.minX, x);
        g.maxX = std::max(g.maxX, x);
        g.minY = std::min(g.minY, y);
        g.maxY = std::max(g.maxY, y);
        if (textured)
            for (u32 j = 0; j < v.texSize; j++)
                g.glyphHash = mix((u64{i} << 60) ^ g.glyphHash ^ (u64{vert[v.texOffset + j]} << ((8 * j) % 64)));
    }
    // Size enters the shape hash in eighths of a local unit: a 6 by 10 letter gives w = 48 and h =
    // 80. The same texture data drawn at another size is therefore a different shape.
    const u64 h = static_cast<u64>(std::lroundf((g.maxY - g.minY) * 8));
    const u64 w = static_cast<u64>(std::lroundf((g.maxX - g.minX) * 8));
    g.shapeHash = mix(g.glyphHash ^ h ^ (w << 20));
    // A textured quad counts as a panel piece once its longer side reaches 48 local units;
    // collectGlyphs may later mark smaller glyphs as pieces too.
    g.box = textured && v.words == 4 && std::max(g.maxX - g.minX, g.maxY - g.minY) >= 48;
    readAffine(t, v.posMatrixValue, g.matrix);
    return true;
}

void collectGlyphs(const Tape& t, unsigned group, std::vector<TextGlyph>& glyphs, std::vector<TextBlock>& blocks) {
    glyphs.clear();
    // Block 0 exists even without a panel. Its origin is 0, 0, so positions relative to it are
    // plain screen positions.
    blocks.assign(1, TextBlock{});
    const TextGroup& grp = t.textGroups[group];
    const bool oneLayout = grp.groupFlag == 1;
    bool run = false;
    const u32 end = std::min<u32>(grp.end, static_cast<u32>(t.values.size()));
    for (u32 vi = grp.first; vi < end; vi++) {
        const TapeValue& v = t.values[vi];
        // Values carry their group number plus one, hence the comparison with group + 1.
        if (v.textGroup != group + 1 || !isTextVertexRecord(v)) continue;
        TextGlyph g;
        if (!measureGlyph(t, vi, g)) continue;
        g.blockKey = mix(drawKeyOf(t, v) ^ (u64{v.site} << 32));
        const float mn[2] = {g.minX, g.minY}, mx[2] = {g.maxX, g.maxY};
        float smn[2], smx[2];
        screenBounds(g.matrix, mn, mx, smn, smx);
        g.sMinX = smn[0], g.sMinY = smn[1], g.sMaxX = smx[0], g.sMaxY = smx[1];
        const bool textured = v.texSize != 0;
        if (oneLayout) {
            // In a one-layout group the first panel piece becomes block 1 and also takes over the
            // glyphs already collected. Later pieces open no further block, and the key is the
            // piece's glyphHash rather than its blockKey.
            if (g.box && blocks.size() == 1) {
                TextBlock panel{static_cast<u32>(glyphs.size()), g.sMinX, g.sMinY, g.sMaxX, g.sMaxY, g.glyphHash};
                blocks.push_back(panel);
                for (TextGlyph& earlier : glyphs) earlier.block = 1;
            }
        } else {
            TextBlock& last = blocks.back();
            // While a run is open, a textured glyph with the panel's key that touches it extends
            // the panel, whatever its size. The first glyph that fails this test closes the run,
            // though following letters still belong to the latest block.
            if (run && textured && g.blockKey == last.key && touches(g, last.minX, last.minY, last.maxX, last.maxY)) {
                grow(last, g);
                g.box = 1;
            } else {
                run = false;
                if (g.box) {
                    // A panel piece takes the letters drawn just before it that belong to it.
                    TextBlock panel{static_cast<u32>(glyphs.size()), g.sMinX, g.sMinY, g.sMaxX, g.sMaxY, g.blockKey};
                    size_t k = glyphs.size();
                    // Walks backwards and stops at the first glyph that does not fit, so the
                    // absorbed ones are contiguous. The panel grows with each one, which lets a
                    // chain of small pieces join even if only the last touches the large one.
                    while (k > 0) {
                        const TextGlyph& e = glyphs[k - 1];
                        if (e.box || e.blockKey != g.blockKey || t.values[e.value].texSize == 0 ||
                            !touches(e, panel.minX, panel.minY, panel.maxX, panel.maxY))
                            break;
                        grow(panel, e);
                        k--;
                    }
                    panel.firstGlyph = static_cast<u32>(k < glyphs.size() ? k : glyphs.size());
                    const u32 index = static_cast<u32>(blocks.size());
                    for (size_t j = k; j < glyphs.size(); j++) {
                        glyphs[j].box = 1;
                        glyphs[j].block = index;
                    }
                    blocks.push_back(panel);
                    run = true;
                }
            }
        }
        g.block = static_cast<u32>(blocks.size() - 1);
        glyphs.push_back(g);
    }
    // Runs after the loop because panels may still grow and glyphs may still change block until
    // then. The reference point is the transformed local minimum corner, which under rotation need
    // not be the screen rectangle's corner.
    for (TextGlyph& g : glyphs) {
        const TextBlock& p = blocks[g.block];
        g.relX = g.matrix[0] * g.minX + g.matrix[1] * g.minY + g.matrix[2] - p.minX;
        g.relY = g.matrix[3] * g.minX + g.matrix[4] * g.minY + g.matrix[5] - p.minY;
    }
}

void matchBlocks(const std::vector<TextBlock>& older, const std::vector<TextBlock>& newer, std::vector<s32>& blockMap) {
    blockMap.assign(newer.size(), -1);
    if (!blockMap.empty()) blockMap[0] = 0;
    size_t c = 1;
    // Matches greedily and in order, so mapped indices strictly increase. With older keys A, B, C
    // and newer keys B, A, C, B takes block 2, A finds nothing after it and stays -1, and C takes
    // block 3.
    for (size_t i = 1; i < newer.size(); i++)
        for (size_t j = c; j < older.size(); j++)
            if (older[j].key == newer[i].key) {
                blockMap[i] = static_cast<s32>(j);
                c = j + 1;
                break;
            }
}

void pairGlyphs(const std::vector<TextGlyph>& older, int olderBlock, Tape& b, const std::vector<TextGlyph>& newer,
                int newerBlock) {
    auto pair = [&b](const TextGlyph& n, const TextGlyph& o, u8 kind) {
        b.textGroupIndex[n.value] = static_cast<s32>(o.value);
        b.textGroupFlags[n.value] = kind;
    };
    // Panel pieces by order.
    std::vector<const TextGlyph*> boxesA, boxesB, oa, na;
    for (const TextGlyph& g : older)
        if (static_cast<int>(g.block) == olderBlock) (g.box ? boxesA : oa).push_back(&g);
    for (const TextGlyph& g : newer)
        if (static_cast<int>(g.block) == newerBlock) (g.box ? boxesB : na).push_back(&g);
    // Equal piece counts pair purely by position in the list; with differing counts, a position
    // pairs only if the glyph hashes agree.
    for (size_t p = 0; p < boxesA.size() && p < boxesB.size(); p++)
        if (boxesA.size() == boxesB.size() || boxesA[p]->glyphHash == boxesB[p]->glyphHash) pair(*boxesB[p], *boxesA[p], kTextSame);
    // Letters keyed by shape and place.
    auto placeKey = [](u64 shape, float x, float y) {
        // Places are compared in sixteenths of a unit: relX 10.5 becomes 168, and smaller
        // differences that round to the same step still match.
        const s64 x16 = std::lroundf(x * 16);
        const u32 y16 = static_cast<u32>(std::lroundf(y * 16));
        return mix(shape ^ (static_cast<u64>(x16) << 32) ^ y16);
    };
    std::unordered_multimap<u64, size_t> byPlace;
    std::unordered_map<u64, u32> shapesA, shapesB;
    for (size_t k = 0; k < oa.size(); k++) {
        byPlace.emplace(placeKey(oa[k]->shapeHash, oa[k]->relX, oa[k]->relY), k);
        shapesA[oa[k]->shapeHash]++;
    }
    for (const TextGlyph* n : na) shapesB[n->shapeHash]++;
    std::vector<u8> taken(oa.size(), 0);
    u32 matches = 0, takenCount = 0;
    auto tryMatch = [&](const TextGlyph& n, float dx, float dy, u8 kind) {
        // Equal keys come out of an unordered multimap in no set order: take the earliest older letter.
        auto [lo, hi] = byPlace.equal_range(placeKey(n.shapeHash, n.relX - dx, n.relY - dy));
        size_t best = oa.size();
        // The shape is checked again because different shapes and places could share a mixed key.
        for (auto it = lo; it != hi; ++it)
            if (!taken[it->second] && oa[it->second]->shapeHash == n.shapeHash) best = std::min(best, it->second);
        if (best == oa.size()) return false;
        taken[best] = 1;
        takenCount++;
        pair(n, *oa[best], kind);
        matches++;
        return true;
    };
    std::vector<const TextGlyph*> u;
    for (const TextGlyph* n : na)
        if (!tryMatch(*n, 0, 0, kTextSame)) u.push_back(n);
    // The common shift of the unmatched letters.
    u32 votes = 0;
    float shiftX = 0, shiftY = 0;
    // Voting compares every unmatched newer letter with every older one, so it is skipped above
    // 4194304 pairs; votes then stays 0 and no scroll is assumed.
    if (u.size() * oa.size() <= 4194304) {
        std::map<std::pair<long, long>, u32> tally;
        for (const TextGlyph* n : u)
            for (size_t k = 0; k < oa.size(); k++) {
                if (taken[k] || oa[k]->shapeHash != n->shapeHash) continue;
                const float dx = n->relX - oa[k]->relX, dy = n->relY - oa[k]->relY;
                if (std::sqrt(dx * dx + dy * dy) > 64) continue;
                tally[{std::lroundf(dx * 16), std::lroundf(dy * 16)}]++;
            }
        // The map is ordered and the comparison strict, so a tie goes to the smallest shift and
        // the result is repeatable. A key of -128 means a shift of -8 units, newer minus older.
        for (const auto& [key, count] : tally)
            if (count > votes) {
                votes = count;
                shiftX = key.first / 16.0f;
                shiftY = key.second / 16.0f;
            }
    }
    std::vector<const TextGlyph*> r;
    // A scroll needs at least 3 votes and a quarter of the older letters still free: with 40 free,
    // 9 votes are refused and 10 accepted.
    if (votes < 3 || (takenCount < oa.size() && 4 * votes < oa.size() - takenCount)) {
        shiftX = shiftY = 0;
        r = u;
    } else {
        for (const TextGlyph* n : u)
            if (!tryMatch(*n, shiftX, shiftY, kTextScrolled)) r.push_back(n);
    }
    // The shift goes to every letter of the block, including those paired in place or not at all;
    // panel pieces keep the zero set by buildTextCache.
    for (const TextGlyph* n : na) b.textGroupWords[n->value] = packShift(shiftX, shiftY);
    // Letters unique on both sides pair when they lie close.
    if (2 * matches >= na.size()) {
        for (const TextGlyph* n : r) {
            if (shapesB[n->shapeHash] != 1 || shapesA[n->shapeHash] != 1) continue;
            for (size_t k = 0; k < oa.size(); k++) {
                if (taken[k] || oa[k]->shapeHash != n->shapeHash) continue;
                const float dx = n->relX - oa[k]->relX, dy = n->relY - oa[k]->relY;
                if (std::sqrt(dx * dx + dy * dy) <= 16) {
                    pair(*n, *oa[k], kTextUnique);
                    taken[k] = 1;
                }
                break;
            }
        }
    }
}

std::shared_ptr<TextCache> buildTextCache(const Tape& a, Tape& b) {
    const size_t n = b.values.size();
    b.textGroupIndex.assign(n, -1);
    b.textGroupFlags.assign(n, 0);
    b.textGroupWords.assign(n, packShift(0, 0));
    auto cache = std::make_shared<TextCache>();
    cache->groups.resize(b.textGroups.size());
    for (size_t i = 0; i < b.textGroups.size(); i++) {
        GroupPair& gp = cache->groups[i];
        const s32 id = b.textGroups[i].id;
        u32 before = 0;
        for (size_t j = 0; j < i; j++) before += b.textGroups[j].id == id;
        // Picks the same occurrence of the id: for newer ids 7, 3, 7 the last group has before = 1
        // and takes the second 7 in a. The counter drops only on equal ids, and too few
        // occurrences leave the partner at -1.
        for (size_t j = 0; j < a.textGroups.size(); j++)
            if (a.textGroups[j].id == id && before-- == 0) {
                gp.partner = static_cast<s32>(j);
                break;
            }
        collectGlyphs(b, static_cast<unsigned>(i), gp.newerGlyphs, gp.newerBlocks);
        if (gp.partner >= 0) {
            collectGlyphs(a, static_cast<unsigned>(gp.partner), gp.olderGlyphs, gp.olderBlocks);
            matchBlocks(gp.olderBlocks, gp.newerBlocks, gp.blockMap);
            for (size_t j = 0; j < gp.newerBlocks.size(); j++)
                if (gp.blockMap[j] >= 0) pairGlyphs(gp.olderGlyphs, gp.blockMap[j], b, gp.newerGlyphs, static_cast<int>(j));
        } else {
            gp.blockMap.assign(gp.newerBlocks.size(), -1);
        }
    }
    auto addUser = [](std::vector<u16>& list, u16 group) {
        if (std::find(list.begin(), list.end(), group) == list.end()) list.push_back(group);
    };
    // Lists each text record's group under its matrix and projection values, including records
    // measureGlyph rejected. The stored numbers are the one-based textGroup values.
    for (const TapeValue& v : b.values) {
        if (!isTextVertexRecord(v)) continue;
        addUser(cache->matrixUsers[v.posMatrixValue], v.textGroup);
        addUser(cache->projectionUsers[v.projectionValue], v.textGroup);
    }
    b.textGroupCache = cache;
    return cache;
}

} // namespace recomp::interp
