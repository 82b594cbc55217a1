// The game font: a synthetic "FONTbfn1" with I4 glyph sheets, the mappings, the fonts it refuses,
// the full-width codes, the layout's sizes, colours and tags, and the cached images on the guest.
#include "restored_fixtures.h"

#include "menu_imgui.h"
#include "patches/patch_guest.h"
#include "recomp/unused2/game_font.h"
#include "recomp/unused2/restored.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

namespace {

using namespace recomp;
using namespace recomp::unused2;
using namespace restoredtest;

// Stores the high byte first and does not grow the buffer, so at + 1 must already be inside it.
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// The defaults describe the sheet that decodes. Tests fill these fields by position, so {0, 3, 2,
// 2, 8, 1} changes only the format, and reordering the members would silently change what each
// case means.
struct FontSpec {
    uint16_t firstGlyph = 0, lastGlyph = 3;
    uint16_t perRow = 2, perColumn = 2;
    uint16_t cell = 8;
    uint16_t format = 0;
};

// Four 8x8 glyphs on one 16x16 I4 sheet: glyph g is filled with intensity g + 1, except pixel
// (1, 2) of glyph 3, which is 15. Codes: 'a' 0, 'b' 1 (linear), then pairs 'A' 1, '<' 2, 0x8800 3.
Bytes font(const FontSpec& s = {}) {
    // The sheet takes 16 * 16 pixels at half a byte, 128 bytes, after a 32-byte block header. The
    // widths take two bytes for each of four glyphs after a 12-byte header.
    Bytes inf(32, 0), map0(32, 0), map3(32, 0), gly(32 + 128, 0), wid(12 + 8, 0);
    std::memcpy(inf.data(), "INF1", 4);
    put32(inf, 4, 32);
    put16(inf, 14, 10); // default advance
    put16(inf, 16, 20); // line height
    std::memcpy(map0.data(), "MAP1", 4);
    put32(map0, 4, 32);
    // Mapping type 0 covers the code range 0x8281 to 0x8282 and counts up from the glyph number at
    // offset 16, so no table is stored for it.
    put16(map0, 8, 0);
    put16(map0, 10, 0x8281);
    put16(map0, 12, 0x8282);
    put16(map0, 16, 0);
    std::memcpy(map3.data(), "MAP1", 4);
    put32(map3, 4, 32);
    // Mapping type 3 lists code and glyph pairs from offset 16. Three pairs end at byte 28, inside
    // the 32-byte block.
    put16(map3, 8, 3);
    put16(map3, 14, 3);
    const uint16_t pairs[3][2] = {{0x8260, 1}, {0x8183, 2}, {0x8800, 3}};
    for (int i = 0; i < 3; i++) {
        put16(map3, 16 + 4 * i, pairs[i][0]);
        put16(map3, 18 + 4 * i, pairs[i][1]);
    }
    std::memcpy(gly.data(), "GLY1", 4);
    put32(gly, 4, uint32_t(gly.size()));
    // Only the header follows the spec; the texel data stays the same 128 bytes. A refusal
    // therefore comes from the stated numbers and not from different pixels.
    put16(gly, 8, s.firstGlyph);
    put16(gly, 10, s.lastGlyph);
    put16(gly, 12, s.cell);
    put16(gly, 14, s.cell);
    put32(gly, 16, 128);
    put16(gly, 20, s.format);
    put16(gly, 22, s.perRow);
    put16(gly, 24, s.perColumn);
    put16(gly, 26, 16);
    // I4: 8x8 tiles of 32 bytes, two tiles per tile row, left pixel in the high nibble.
    for (int py = 0; py < 16; py++) {
        for (int px = 0; px < 16; px++) {
            const int g = (py / 8) * 2 + px / 8;
            int v = g + 1;
            if (g == 3 && px - 8 == 1 && py - 8 == 2) v = 15;
            // For px 9, py 10 the tile is number 3 at byte 96, its row 2 adds 8 and its column 1
            // adds 0, so the byte is 32 + 104 = 136. The odd px selects the low nibble.
            uint8_t& byte = gly[32 + ((py / 8) * 2 + px / 8) * 32 + (py % 8) * 4 + (px % 8) / 2];
            // Two pixels share a byte, so the value is merged in; a plain assignment would erase
            // the left neighbour.
            byte |= (px & 1) ? uint8_t(v) : uint8_t(v << 4);
        }
    }
    std::memcpy(wid.data(), "WID1", 4);
    put32(wid, 4, uint32_t(wid.size()));
    put16(wid, 8, 0);
    put16(wid, 10, 3);
    // Each pair is the left offset followed by the advance. The advances all differ, so a layout
    // width tells which glyphs were counted.
    const uint8_t widths[4][2] = {{0, 6}, {1, 7}, {2, 8}, {0, 9}};
    for (int g = 0; g < 4; g++) {
        wid[12 + 2 * g] = widths[g][0];
        wid[13 + 2 * g] = widths[g][1];
    }
    Bytes f(32, 0);
    std::memcpy(f.data(), "FONTbfn1", 8);
    put32(f, 12, 5);
    for (const Bytes* b : {&inf, &map0, &map3, &gly, &wid}) f.insert(f.end(), b->begin(), b->end());
    // The total size goes in last because it is known only once all five blocks have been
    // appended.
    put32(f, 8, uint32_t(f.size()));
    return f;
}

TEST(GameFont, DecodesTheSheetMappingsAndWidths) {
    const GameFont f = decodeFont(font());
    ASSERT_TRUE(f.ready);
    EXPECT_EQ(f.glyphCount, 4);
    EXPECT_EQ(f.lineHeight, 20);
    EXPECT_EQ(f.defaultAdvance, 10);
    EXPECT_EQ(f.codes, (std::map<uint16_t, uint16_t>{{0x8281, 0}, {0x8282, 1}, {0x8260, 1}, {0x8183, 2}, {0x8800, 3}}));
    // The atlas holds one byte per pixel, glyph after glyph, 64 bytes each. Four-bit intensities
    // are widened by 17, so glyph 0 gives 17 and the marked pixel with 15 gives 255.
    for (int g = 0; g < 4; g++) EXPECT_EQ(f.atlas[size_t(g) * 64 + 5 * 8 + 6], (g + 1) * 17) << g;
    EXPECT_EQ(f.atlas[3 * 64 + 2 * 8 + 1], 255);
    EXPECT_EQ(f.advance, (std::vector<uint8_t>{6, 7, 8, 9}));
    EXPECT_EQ(f.leftOffset, (std::vector<uint8_t>{0, 1, 2, 0}));
}

TEST(GameFont, RefusesSheetsItCannotTake) {
    struct Case {
        const char* name;
        FontSpec spec;
    };
    // The cap case states 65536 glyphs of 255 x 255 pixels, 4,261,478,400 bytes, which does not
    // fit a signed 32-bit number. The size must be worked out widely enough and compared before
    // any memory is taken.
    const Case cases[] = {
        {"last glyph below the first", {5, 4}},
        {"no cells per row", {0, 3, 0, 2}},
        {"no cells per column", {0, 3, 2, 0}},
        {"an atlas above the cap", {0, 0xFFFF, 2, 2, 0xFF}},
        {"another sheet format", {0, 3, 2, 2, 8, 1}},
    };
    for (const Case& k : cases) {
        tktest::captureStdout();
        const GameFont f = decodeFont(font(k.spec));
        const std::string out = tktest::capturedStdout();
        EXPECT_FALSE(f.ready) << k.name;
        EXPECT_TRUE(f.atlas.empty()) << k.name;
        if (k.spec.format == 1) EXPECT_NE(out.find("[text] font sheet format 1 not supported"), std::string::npos);
    }
    // Damaged headers: no blocks read.
    Bytes shortSize = font();
    // A stated size of 39 leaves 7 bytes after the file header, less than the 8 bytes of a block's
    // tag and size.
    put32(shortSize, 8, 39);
    EXPECT_FALSE(decodeFont(shortSize).ready);
    Bytes noBlocks = font();
    put32(noBlocks, 12, 0);
    EXPECT_FALSE(decodeFont(noBlocks).ready);
    const Bytes whole = font();
    // The first 100 bytes end 4 bytes into the second mapping block, so the sheet, which starts at
    // 128, is never reached.
    EXPECT_FALSE(decodeFont(Bytes(whole.begin(), whole.begin() + 100)).ready); // cut before the sheet
}

TEST(GameFont, FullWidthCodes) {
    struct Case {
        uint8_t byte;
        uint16_t code;
    };
    // Digits and letters run in sequence: 'z' is 0x8281 + 25 = 0x829A. Punctuation has codes of
    // its own, and the control bytes 0x01 and 0x7F get the code of the space.
    const Case cases[] = {{'0', 0x824F}, {'9', 0x8258}, {'A', 0x8260}, {'a', 0x8281}, {'z', 0x829A}, {' ', 0x8140},
                          {'<', 0x8183}, {'~', 0x8160}, {'"', 0x8168}, {'\'', 0x8166}, {0x01, 0x8140}, {0x7F, 0x8140}};
    for (const Case& k : cases) EXPECT_EQ(asciiToFontCode(k.byte), k.code) << int(k.byte);
}

// The colour of the pixel of glyph 0 drawn first at line 0, or of any opaque pixel.
std::array<uint8_t, 4> firstOpaque(const TextRaster& r) {
    // Any alpha above 0 counts, however faint. A raster with nothing drawn returns four zeros,
    // which is what the cases without visible glyphs expect.
    for (size_t i = 0; i < r.rgba.size(); i += 4)
        if (r.rgba[i + 3]) return {r.rgba[i], r.rgba[i + 1], r.rgba[i + 2], r.rgba[i + 3]};
    return {0, 0, 0, 0};
}

TEST(GameFont, LayoutSizesTagsAndColours) {
    const GameFont f = decodeFont(font());
    struct Case {
        const char* name;
        std::string text;
        int width, height;
        std::array<uint8_t, 4> colour;
    };
    const Case cases[] = {
        {"only tags", "<WAIT>(5)<X>", 8, 28, {0, 0, 0, 0}},
        {"widths and a line", "ab\nA", 6 + 7 + 8, 48, {255, 255, 255, 17}},
        {"COLOR 7 gives 3", "<COLOR>(7)a", 6 + 8, 28, {255, 170, 60, 17}},
        {"COLOR -1 gives 0", "<COLOR>(-1)a", 6 + 8, 28, {255, 255, 255, 17}},
        {"COLOR 1", "<COLOR>(1)b", 7 + 8, 28, {120, 200, 255, 34}},
        {"a lone < is the full-width <", "<", 8 + 8, 28, {255, 255, 255, 51}},
        {"unmapped codes advance by default", "Zq", 20 + 8, 28, {0, 0, 0, 0}},
        {"a lead byte last is lead x 256", "\x88", 9 + 8, 28, {255, 255, 255, 68}},
        {"CR is skipped", "a\r", 6 + 8, 28, {255, 255, 255, 17}},
    };
    // The width is the widest line's advances plus 8 and the height is 20 per line plus 8, so two
    // lines give 48. Alpha carries the glyph's intensity: 17 for glyph 0, 34 for glyph 1, 51 and
    // 68 for the next two.
    for (const Case& k : cases) {
        const TextRaster r = rasterGameText(f, k.text);
        EXPECT_EQ(r.width, k.width) << k.name;
        EXPECT_EQ(r.height, k.height) << k.name;
        EXPECT_EQ(firstOpaque(r), k.colour) << k.name;
    }
    // The glyph sits 4 pixels in, moved left by its offset: "A" (glyph 1, offset 1) starts at x 3.
    const TextRaster r = rasterGameText(f, "A");
    EXPECT_EQ(r.rgba[(4 * r.width + 3) * 4 + 3], 34);
    EXPECT_EQ(r.rgba[(4 * r.width + 2) * 4 + 3], 0);
}

// ---- The guest's font and the image cache ----

int gTextures = 0;
u64 countTexture(int, int, const uint8_t*) { return ++gTextures; }

class GameText : public menutest::ImGuiTest {
protected:
    void SetUp() override {
        ImGuiTest::SetUp();
        g = &patchtest::guest();
        patchtest::reset(*g);
        // The font search is decided once and remembered, so it has to be forgotten both before
        // and after each test; otherwise one test's result would rule the next.
        recomp::unused2::testing::resetGameFont();
        recomp::unused2::testing::setTextureMaker(&countTexture);
        gTextures = 0;
    }
    void TearDown() override {
        recomp::unused2::testing::resetGameFont();
        recomp::unused2::testing::setTextureMaker(nullptr);
        ImGuiTest::TearDown();
    }
    static void placeFont(u32 at) {
        const Bytes f = font();
        std::memcpy(hostp(at), f.data(), f.size());
    }
    tktest::FakeGuest* g = nullptr;
};

TEST_F(GameText, FoundAtItsAddressOrByScanning) {
    EXPECT_EQ(findGameFont(), 0u);
    placeFont(0x80250020);
    EXPECT_EQ(findGameFont(), 0x80250020u);
    // The first font is still in memory, yet the one at 0x80306560 is now returned. That address
    // is tried before the scan.
    placeFont(0x80306560);
    EXPECT_EQ(findGameFont(), 0x80306560u);
}

TEST_F(GameText, IdenticalTextsShareOneTextureAndAFontFoundLateIsNeverUsed) {
    placeFont(0x80306560);
    const GameTextImage a = renderGameText("ab");
    const GameTextImage b = renderGameText("ab");
    EXPECT_EQ(a.texture, b.texture);
    // Two calls with the same text made one texture, so the handle comes from the cache the second
    // time.
    EXPECT_EQ(gTextures, 1);
    EXPECT_EQ(a.width, 6 + 7 + 8);
    EXPECT_NE(renderGameText("ba").texture, a.texture);

    recomp::unused2::testing::resetGameFont();
    // Resetting the guest removes the font placed above, and the font reset drops the cached image
    // of "ab". Both are needed for the next call to search and fail.
    patchtest::reset(*g);
    tktest::captureStdout();
    EXPECT_EQ(renderGameText("ab").texture, 0u);
    EXPECT_NE(tktest::capturedStdout().find("[text] game font not found"), std::string::npos);
    placeFont(0x80306560);
    EXPECT_EQ(renderGameText("ab").texture, 0u);
    // This text was never asked for before, so the 0 comes from the remembered failed search and
    // not from a cached image.
    EXPECT_EQ(renderGameText("new").texture, 0u); // decided for the run
    // Without a font the words are still drawn, as ordinary interface text that the frame's text
    // output contains.
    const std::string text = frameText([] { drawGameText("plain words", 1.0f); });
    EXPECT_NE(text.find("plain words"), std::string::npos);
}

} // namespace
