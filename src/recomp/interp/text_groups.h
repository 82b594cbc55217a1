// Text boxes and 2D groups: the pairing of a tape's groups, panels and letters with the previous
// tape's (built once per tape) and their blend as whole layouts in every replay.
#pragma once

#include "recomp/interp/tape.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace recomp::interp {

struct TextGlyph {
    u32 value = 0;
    float minX = 0, minY = 0, maxX = 0, maxY = 0; // local rectangle, as stored
    float relX = 0, relY = 0;                     // position relative to its panel
    u64 glyphHash = 0, shapeHash = 0;
    u8 box = 0;                                   // 1 panel piece, 0 letter
    u32 block = 0;
    float matrix[6] = {1, 0, 0, 0, 1, 0};         // m00 m01 m02 m10 m11 m12
    u64 blockKey = 0;
    float sMinX = 0, sMinY = 0, sMaxX = 0, sMaxY = 0; // screen rectangle
};

struct TextBlock {
    u32 firstGlyph = 0xFFFFFFFF;
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
    u64 key = 0;
};

struct GroupPair {
    s32 partner = -1;
    std::vector<TextGlyph> olderGlyphs, newerGlyphs;
    std::vector<TextBlock> olderBlocks, newerBlocks;
    std::vector<s32> blockMap;
};

struct TextCache {
    std::vector<GroupPair> groups;
    std::unordered_map<s32, std::vector<u16>> matrixUsers, projectionUsers;
};

// Pairing kinds of b's letters and pieces.
enum TextPairKind : u8 { kTextUnpaired = 0, kTextSame = 1, kTextScrolled = 2, kTextUnique = 3 };

// Builds b's pairing against a and stores it in b (textGroupCache, textGroupIndex partners,
// textGroupFlags kinds, textGroupWords layout shifts).
std::shared_ptr<TextCache> buildTextCache(const Tape& a, Tape& b);
void collectGlyphs(const Tape& t, unsigned group, std::vector<TextGlyph>& glyphs, std::vector<TextBlock>& blocks);
void matchBlocks(const std::vector<TextBlock>& older, const std::vector<TextBlock>& newer, std::vector<s32>& blockMap);
void pairGlyphs(const std::vector<TextGlyph>& older, int olderBlock, Tape& b, const std::vector<TextGlyph>& newer,
                int newerBlock);
bool measureGlyph(const Tape& t, unsigned value, TextGlyph& g);
void screenBounds(const float matrix[6], const float min[2], const float max[2], float outMin[2], float outMax[2]);
// The layout shift of b's value i (0, 0 when none).
void layoutShift(const Tape& b, u32 i, float out[2]);

struct TextStats {
    u32 groupsReplayed = 0, panelsBlended = 0, groupsScrolled = 0, lettersFaded = 0;
};
TextStats& textStats();

} // namespace recomp::interp
