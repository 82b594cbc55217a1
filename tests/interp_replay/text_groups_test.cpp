// Text groups: pairing of groups, panels and letters, and the blend of moved panels with their
// letters, fades and clip regions.
#include "interp_replay/replay_env.h"

#include "recomp/interp/text_groups.h"

#include <gtest/gtest.h>

namespace {

using namespace replaytest;

// A glyph quad: four vertices of x, y (f32), two texture bytes padded to 4, an RGBA colour.
constexpr u16 kStride = 16;

// Appends one quad of 64 bytes and the value that describes it, and returns the value's index,
// which stays good when later pushes move the vector. The group number is stored as given: the
// tests pass 1 for the first group they open, even where its id is 0x44.
u32 addGlyph(Tape& t, u16 group, float x, float y, float w, float h, u8 tex, u8 alpha = 255) {
    TapeValue v;
    v.kind = kVerts;
    v.words = 4;
    v.category = kHud;
    v.role = kStride;
    v.fallbackKey = 0;
    v.src = 8;
    v.posFormat = 4 | 0x100;
    v.texOffset = 8;
    v.texSize = 2;
    v.colorOffset = 12;
    v.colorSize = 4;
    v.textGroup = group;
    v.draw = 0;
    // Taken before the bytes grow, so it is where the new quad starts.
    v.offset = static_cast<u32>(t.bytes.size());
    t.bytes.resize(t.bytes.size() + 4 * kStride);
    // Corners go around the quad from (x, y), so vertex 0 holds the smallest x and y; the tests
    // read their expected positions from it.
    const float xs[4] = {x, x + w, x + w, x}, ys[4] = {y, y, y + h, y + h};
    for (u32 i = 0; i < 4; i++) {
        u8* p = t.bytes.data() + v.offset + i * kStride;
        storeBe32(p, std::bit_cast<u32>(xs[i]));
        storeBe32(p + 4, std::bit_cast<u32>(ys[i]));
        p[8] = tex;
        // The second texture byte is the corner's number; bytes 10 and 11 stay zero from the
        // resize.
        p[9] = static_cast<u8>(i);
        p[12] = p[13] = p[14] = 200;
        p[15] = alpha;
    }
    t.values.push_back(v);
    return static_cast<u32>(t.values.size() - 1);
}

// The group covers the values pushed between this call and closeGroup; its end is kNone until
// then. The tests pass flag 1 where the first quad is a panel and 0 for groups of letters alone.
void openGroup(Tape& t, s32 id, u8 flag) { t.textGroups.push_back({id, static_cast<u32>(t.values.size()), kNone, flag}); }
// Closes the group opened last, so one must be open. The end is one past its last value, and a
// group closed at once is empty.
void closeGroup(Tape& t) { t.textGroups.back().end = static_cast<u32>(t.values.size()); }

// Reads a vertex's x from the output. A tape offset works there because finish() fills the output
// with the newer tape's bytes.
float outX(const TapeValue& v, u32 vertex) { return outFloat(replayOutput(), v.offset + vertex * kStride); }

struct TextTapes {
    std::shared_ptr<Tape> a = makeTape(20, 0), b = makeTape(21, 0);
    TextTapes() { b->previous = a.get(); a->drawKeys = b->drawKeys = {5}; }
    // Call this after the last quad and scissor: the output is a copy of the newer tape's bytes as
    // they stand now. Tests that write groupMean do so after it, once the arrays exist.
    void finish() {
        allocateValueArrays(*a);
        allocateValueArrays(*b);
        replayScratch().out.assign(b->bytes.begin(), b->bytes.end());
    }
};

TEST(TextPairing, GroupsPairByOccurrenceOfTheirId) {
    TextTapes t;
    for (Tape* tape : {t.a.get(), t.b.get()}) {
        // Two groups on the older tape, three on the newer, all with one id: the third has no
        // older occurrence left and gets -1.
        for (int k = 0; k < (tape == t.a.get() ? 2 : 3); k++) {
            openGroup(*tape, 0x800, 0);
            closeGroup(*tape);
        }
    }
    t.finish();
    auto cache = buildTextCache(*t.a, *t.b);
    ASSERT_EQ(cache->groups.size(), 3u);
    EXPECT_EQ(cache->groups[0].partner, 0);
    EXPECT_EQ(cache->groups[1].partner, 1);
    EXPECT_EQ(cache->groups[2].partner, -1);
}

TEST(TextPairing, PanelsMatchByKeyInOrder) {
    auto block = [](u64 key) { TextBlock b; b.key = key; return b; };
    // The map gives an older index for each newer panel. The first key 1 takes older 1, key 2 has
    // no match, and the second key 1 takes the next unused one, older 2.
    const std::vector<TextBlock> older = {TextBlock{}, block(1), block(1)}, newer = {TextBlock{}, block(1), block(2), block(1)};
    std::vector<s32> map;
    matchBlocks(older, newer, map);
    EXPECT_EQ(map, (std::vector<s32>{0, 1, -1, 2}));
}

// Letters of one panel: older at x positions, newer at x + shift; the layout's vote.
struct LetterCase {
    const char* name;
    std::vector<float> olderX, newerX;
    std::vector<u64> shapes; // per letter, both sides
    // The expected textGroupFlags: 1 for a letter in its old place, 2 for one moved by a scroll, 3
    // for a unique shape found nearby, 0 for no partner.
    std::vector<u8> kinds;
    float shift;
};

TEST(TextPairing, LettersPairByPlaceScrollAndUniqueShape) {
    // In the scroll case all shapes are equal, so only the positions can decide: -16 fits all four
    // letters, while -6 and -26 fit three each. The last two cases move one letter by 16 (30 to
    // 46) and by 17 (30 to 47), either side of the reach for unique shapes; the three letters that
    // stay put keep the layout's shift at 0.
    const LetterCase cases[] = {
        {"same places", {0, 10, 20}, {0, 10, 20}, {1, 2, 3}, {1, 1, 1}, 0},
        {"a scroll of one line with three votes", {0, 10, 20, 30}, {-16, -6, 4, 14}, {1, 1, 1, 1}, {2, 2, 2, 2}, -16},
        {"two votes are no scroll", {0, 10}, {-16, -6}, {1, 1}, {0, 0}, 0},
        {"unique letter 16 away", {0, 10, 20, 30}, {0, 10, 20, 46}, {1, 2, 3, 4}, {1, 1, 1, 3}, 0},
        {"unique letter 17 away", {0, 10, 20, 30}, {0, 10, 20, 47}, {1, 2, 3, 4}, {1, 1, 1, 0}, 0},
    };
    for (const LetterCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = makeTape(1, 0);
        // The per-value arrays are sized by hand, as no bytes are needed here. A letter that
        // pairGlyphs leaves alone keeps flag 0.
        b->values.resize(c.newerX.size());
        b->textGroupIndex.assign(b->values.size(), -1);
        b->textGroupFlags.assign(b->values.size(), 0);
        b->textGroupWords.assign(b->values.size(), 0);
        auto glyphs = [&](const std::vector<float>& xs) {
            std::vector<TextGlyph> gs;
            for (size_t k = 0; k < xs.size(); k++) {
                TextGlyph g;
                // Ties the letter to its slot in the newer tape's arrays, which is why the flags
                // can be read by letter number below.
                g.value = static_cast<u32>(k);
                g.relX = xs[k];
                g.shapeHash = c.shapes[k];
                g.glyphHash = c.shapes[k];
                gs.push_back(g);
            }
            return gs;
        };
        pairGlyphs(glyphs(c.olderX), 0, *b, glyphs(c.newerX), 0);
        for (size_t k = 0; k < c.kinds.size(); k++) EXPECT_EQ(b->textGroupFlags[k], c.kinds[k]) << "letter " << k;
        float shift[2];
        layoutShift(*b, 0, shift);
        EXPECT_FLOAT_EQ(shift[0], c.shift);
    }
}

TEST(TextPairing, MeasureRefusesFieldsOutsideTheStride) {
    TextTapes t;
    openGroup(*t.b, 1, 0);
    const u32 i = addGlyph(*t.b, 1, 0, 0, 10, 10, 7);
    closeGroup(*t.b);
    TextGlyph g;
    EXPECT_TRUE(measureGlyph(*t.b, i, g));
    t.b->values[i].texOffset = kStride - 1; // two texture bytes would run into the next vertex
    EXPECT_FALSE(measureGlyph(*t.b, i, g));
    // Puts the texture field back, so that the next refusal can come only from the position.
    t.b->values[i].texOffset = 8;
    // fallbackKey holds the position's offset in the vertex here: two floats from byte 12 would
    // end at 20, past the stride of 16.
    t.b->values[i].fallbackKey = kStride - 4;
    EXPECT_FALSE(measureGlyph(*t.b, i, g));
}

// One panel of 100 x 60 with one letter, moved by dx between the tapes.
TEST(TextBlending, PanelsBlendOnlyForPlausibleMoves) {
    struct Case {
        const char* name;
        float dx;
        float previousDx; // the panel's motion the pair before (NaN: none)
        float shownDx;    // at alpha 0.5
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A blended panel shows half its move at alpha 0.5 (20 gives 10); one that is not blended
    // shows its new place at once (200 gives 200). A move of 40 is blended only if the panel moved
    // likewise the pair before.
    const Case cases[] = {
        {"20 units", 20, nan, 10},
        {"200 units", 200, nan, 200},
        {"40 units without earlier motion", 40, nan, 40},
        {"40 units moving on", 40, 40, 20},
        {"0.005 units", 0.005f, nan, 0.005f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextTapes t;
        u32 boxA = 0, boxB = 0, letter = 0;
        for (Tape* tape : {t.a.get(), t.b.get()}) {
            const float x = tape == t.b.get() ? c.dx : 0;
            openGroup(*tape, 0x44, 1);
            const u32 box = addGlyph(*tape, 1, x, 0, 100, 60, 1);
            const u32 l = addGlyph(*tape, 1, x + 10, 10, 8, 8, 2);
            closeGroup(*tape);
            (tape == t.a.get() ? boxA : boxB) = box;
            // Both tapes are built alike, so the letter has the same index on each.
            letter = l;
        }
        t.finish();
        // groupMean has three floats per value, x first. The older tape's entry stands for the
        // panel's motion in the pair before, and can be written only once finish() has made the
        // array.
        t.a->groupMean[3 * boxA] = c.previousDx;
        t.a->groupMean[3 * boxA + 1] = 0;
        replayTextGroups(t.a.get(), *t.b, 0.5f);
        // The tolerance still tells the smallest case apart: a blend would show 0.0025 instead of
        // 0.005.
        EXPECT_NEAR(outX(t.b->values[boxB], 0), c.shownDx, 1e-3);
        EXPECT_NEAR(outX(t.b->values[letter], 0), 10 + c.shownDx, 1e-3) << "the letter follows its panel";
        EXPECT_NEAR(t.b->groupMean[3 * boxB], c.dx, 1e-4) << "the motion is kept for the next pair";
    }
}

TEST(TextBlending, NewLettersFadeInAndColoursClamp) {
    TextTapes t;
    openGroup(*t.a, 0x44, 0);
    addGlyph(*t.a, 1, 0, 0, 8, 8, 1, 100);
    closeGroup(*t.a);
    openGroup(*t.b, 0x44, 0);
    const u32 same = addGlyph(*t.b, 1, 0, 0, 8, 8, 1, 180);
    const u32 fresh = addGlyph(*t.b, 1, 30, 0, 8, 8, 9, 200);
    closeGroup(*t.b);
    t.finish();
    replayTextGroups(t.a.get(), *t.b, 0.25f);
    const std::vector<u8>& out = replayOutput();
    EXPECT_EQ(out[t.b->values[same].offset + 15], 120) << "100 toward 180 by a quarter";
    EXPECT_EQ(out[t.b->values[fresh].offset + 15], 50) << "a new letter's alpha scaled by a quarter";
    // An alpha past 1 neither wraps the fade nor the colour blend.
    replayScratch().out.assign(t.b->bytes.begin(), t.b->bytes.end());
    // The output was filled anew above because the first replay had written its blend into it.
    replayTextGroups(t.a.get(), *t.b, 1.5f);
    // Without the clamp the blend would give 100 + 1.5 * 80 = 220, and the fade 200 * 1.5 = 300,
    // which wraps to 44 in a byte.
    EXPECT_EQ(replayOutput()[t.b->values[same].offset + 15], 180);
    EXPECT_EQ(replayOutput()[t.b->values[fresh].offset + 15], 200);
}

// A scissor pair: BP 0x20 top-left and 0x21 bottom-right.
u32 addScissor(Tape& t, int top, int left, int bottom, int right) {
    const u32 at = static_cast<u32>(t.bytes.size());
    t.bytes.resize(at + 10);
    u8* p = t.bytes.data() + at;
    // Coordinates are stored with 342 added, x from bit 12 up and y in the low bits. Bottom and
    // right are exclusive here but inclusive in the register, hence 341: a right edge of 100 is
    // stored as 441, which is pixel 99.
    const u32 tl = static_cast<u32>(left + 342) << 12 | static_cast<u32>(top + 342);
    const u32 br = static_cast<u32>(right + 341) << 12 | static_cast<u32>(bottom + 341);
    // Each command is five bytes: 0x61, the register, then the 24-bit value with its high byte
    // first.
    p[0] = 0x61, p[1] = 0x20, p[2] = static_cast<u8>(tl >> 16), p[3] = static_cast<u8>(tl >> 8), p[4] = static_cast<u8>(tl);
    p[5] = 0x61, p[6] = 0x21, p[7] = static_cast<u8>(br >> 16), p[8] = static_cast<u8>(br >> 8), p[9] = static_cast<u8>(br);
    t.groupRegions.push_back({at, 1, 1, 1.0f, 0.0f});
    return at;
}

TEST(TextBlending, ScissorsFollowTheirPanelUnlessFullHeight) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full height" : "panel height");
        TextTapes t;
        u32 at = 0;
        for (Tape* tape : {t.a.get(), t.b.get()}) {
            const float x = tape == t.b.get() ? 20 : 0;
            openGroup(*tape, 0x44, 1);
            addGlyph(*tape, 1, x, 0, 100, 60, 1);
            at = addScissor(*tape, 0, static_cast<int>(x), full ? 470 : 60, static_cast<int>(x) + 100);
            closeGroup(*tape);
        }
        t.finish();
        replayTextGroups(t.a.get(), *t.b, 0.5f);
        // Puts the top-left value together again from the three bytes after 0x61 and 0x20.
        const u32 tl = u32{replayOutput()[at + 2]} << 16 | u32{replayOutput()[at + 3]} << 8 | replayOutput()[at + 4];
        // The left edge goes from 0 to 20. A region of the panel's height shows 10 at half way,
        // while one of 470 lines keeps the newer tape's 20.
        EXPECT_EQ(static_cast<int>((tl >> 12) & 0x7FF) - 342, full ? 20 : 10);
    }
}

} // namespace
