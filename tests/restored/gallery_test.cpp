// BTI decoding (sizes, partial blocks, palettes, CMPR's three-colour mode, unknown formats), the
// gallery window on a synthetic disc, and the ending pictures drawn by the game's 2D functions.
#include "restored_fixtures.h"

#include "menu_imgui.h"
#include "patches/patch_guest.h"
#include "port/settings/settings.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/core/hle.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/unused2/bti.h"
#include "recomp/unused2/gallery.h"
#include "recomp/unused2/restored.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace recomp;
using namespace restoredtest;

// A BTI header of a w x h texture in format f, texels at 32 + paletteBytes, then the data.
Bytes bti(uint8_t f, uint16_t w, uint16_t h, const Bytes& texels, const Bytes& palette = {}, uint8_t paletteFormat = 0) {
    // The header is 32 bytes with multi-byte values high byte first, so each 16-bit size is split
    // by hand. Width 2049 becomes bytes 0x08 and 0x01.
    Bytes b(32, 0);
    b[0] = f;
    b[2] = uint8_t(w >> 8);
    b[3] = uint8_t(w);
    b[4] = uint8_t(h >> 8);
    b[5] = uint8_t(h);
    b[6] = 1;
    b[7] = 2;
    b[9] = paletteFormat;
    // Palette entries are two bytes each, so the count is half the byte size: a 32-byte palette is
    // stated as 16 entries and moves the texels from offset 32 to 64.
    b[10] = uint8_t((palette.size() / 2) >> 8);
    b[11] = uint8_t(palette.size() / 2);
    put32(b, 12, 32);
    put32(b, 28, uint32_t(32 + palette.size()));
    b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), texels.begin(), texels.end());
    return b;
}

// Reads four bytes from row-major RGBA data without a bounds check, so x and y must lie inside the
// image. In a 10-pixel-wide image, pixel (9, 5) starts at byte (5 * 10 + 9) * 4 = 236.
std::array<uint8_t, 4> pixel(const BtiImage& img, uint32_t x, uint32_t y) {
    const uint8_t* p = img.rgba.data() + (size_t(y) * img.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Sizes are checked against whole blocks, not visible pixels: one I4 pixel still needs its full
// 32-byte block, and 10x6 RGBA8 needs 3 x 2 blocks of 64 bytes, 384 in all. One byte less must be
// refused.
TEST(Bti, SizesAndWholeBlocks) {
    struct Case {
        const char* name;
        Bytes file;
        bool ok;
    };
    const Case cases[] = {
        {"1x1 I4 with a whole block", bti(0, 1, 1, Bytes(32, 0x11)), true},
        {"1x1 I4 with 31 bytes", bti(0, 1, 1, Bytes(31, 0x11)), false},
        {"10x6 RGBA8 from 3 x 2 blocks", bti(6, 10, 6, Bytes(6 * 64, 0x22)), true},
        {"10x6 RGBA8 one byte short", bti(6, 10, 6, Bytes(6 * 64 - 1, 0x22)), false},
        {"31 bytes of header", Bytes(31, 0), false},
        {"width 0", bti(1, 0, 4, Bytes(32, 0)), false},
        {"width 2049", bti(1, 2049, 1, Bytes(32, 0)), false},
        {"texels at the end", bti(1, 8, 4, {}), false},
        {"format 7: all transparent", bti(7, 4, 4, Bytes(4, 0xFF)), true},
    };
    for (const Case& k : cases) {
        BtiImage img;
        EXPECT_EQ(decodeBti(k.file, img), k.ok) << k.name;
        if (k.ok) {
            EXPECT_EQ(img.rgba.size(), size_t(img.width) * img.height * 4) << k.name;
        }
    }
    // The four texel bytes are 0xFF, yet the result is 4 * 4 * 4 = 64 zero bytes. An unknown
    // format therefore gives a transparent picture of the stated size and takes nothing from the
    // texel data.
    BtiImage seven;
    ASSERT_TRUE(decodeBti(bti(7, 4, 4, Bytes(4, 0xFF)), seven));
    EXPECT_EQ(seven.rgba, Bytes(64, 0));
}

TEST(Bti, TexelsOfRgba8PalettesAndCmpr) {
    // 10x6 RGBA8: texel (9, 5) lies in block (2, 1), index 5 of it; columns 10-11 and rows 6-7 are skipped.
    Bytes rgba8(6 * 64, 0);
    // Blocks are 4x4 and stored row by row, three to a row here. Block (2, 1) is number 1 * 3 + 2
    // = 5 and starts at byte 320.
    uint8_t* block = rgba8.data() + (1 * 3 + 2) * 64;
    // An RGBA8 block keeps its 16 alpha and red pairs in the first 32 bytes and its green and blue
    // pairs in the next 32. Texel 5 is thus spread over bytes 10, 11, 42 and 43 of the block.
    block[2 * 5] = 0x80;      // A
    block[2 * 5 + 1] = 0x10;  // R
    block[32 + 2 * 5] = 0x20; // G
    block[32 + 2 * 5 + 1] = 0x30;
    BtiImage img;
    ASSERT_TRUE(decodeBti(bti(6, 10, 6, rgba8), img));
    EXPECT_EQ(pixel(img, 9, 5), (std::array<uint8_t, 4>{0x10, 0x20, 0x30, 0x80}));

    // C8 with 16 RGB565 entries: index 3 is red, index 200 transparent black.
    Bytes pal(32, 0);
    // Byte 6 is the high byte of entry 3, making it 0xF800: all five red bits set, which expand to
    // 255.
    pal[6] = 0xF8;
    // Each texel is index 3 except the second, whose index 200 lies past the 16 entries. The
    // decoder must not read beyond the palette for it.
    Bytes c8(32, 3);
    c8[1] = 200;
    ASSERT_TRUE(decodeBti(bti(9, 8, 4, c8, pal, 1), img));
    EXPECT_EQ(pixel(img, 0, 0), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(img, 1, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));

    // CMPR with c0 == c1: colour 2 is c0, colour 3 fully transparent (its colour is the texture
    // layer's, unseen).
    Bytes cmpr(32, 0);
    // An 8x8 CMPR block consists of four 8-byte sub-blocks. All four get the same content, so a
    // decoder that places the last one wrongly is noticed at pixel (4, 4), whose data starts at
    // byte 24.
    for (int s = 0; s < 4; s++) {
        uint8_t* sb = cmpr.data() + 8 * s;
        sb[0] = sb[2] = 0x07; // c0 = c1 = 0x07E0, green
        sb[1] = sb[3] = 0xE0;
        // The top hex digit B is binary 1011, read from the left as index 2 and then index 3.
        // Those two indices are the ones whose meaning depends on the colour mode, which equal end
        // colours switch to three colours.
        put32(cmpr, 8 * s + 4, 0xB0000000u); // texel 0: index 2, texel 1: index 3
    }
    ASSERT_TRUE(decodeBti(bti(14, 8, 8, cmpr), img));
    EXPECT_EQ(pixel(img, 0, 0), (std::array<uint8_t, 4>{0, 255, 0, 255}));
    EXPECT_EQ(pixel(img, 1, 0)[3], 0);
    EXPECT_EQ(pixel(img, 4, 4), (std::array<uint8_t, 4>{0, 255, 0, 255})); // the bottom-right sub-block
    // The wrap modes come from header bytes 6 and 7, which the builder sets to different values so
    // that a swap would show.
    EXPECT_EQ(img.wrapS, 1);
    EXPECT_EQ(img.wrapT, 2);
}

// ---- The gallery and the ending pictures on a disc ----

recomp::u64 gTextures = 0;
// Handles start at 1, so a made texture never looks like the 0 of a missing one, and the counter
// also tells how many textures were made.
recomp::u64 countTexture(int, int, const uint8_t*) { return ++gTextures; }
// The widescreen hooks installed in SetUp read these two values at each call, so a test can change
// them between calls without installing the hooks again.
float gFactor = 1.0f;
int gMode = 0;
float factor() { return gFactor; }
int mode() { return gMode; }

// The picture fits in one 4x4 block, so the file is 32 + 64 = 96 bytes. The test of the full
// memory region relies on that size.
Bytes picture() {
    Bytes texels(64, 0);
    return bti(6, 3, 2, texels); // 3 x 2 RGBA8: one block
}

// One disc serves the whole suite, while guest memory, settings, environment, hooks and counters
// are put back around each test. A test that changes other global state must have it restored in
// TearDown too.
class Gallery : public menutest::ImGuiTest {
protected:
    // The 20-byte file exists but is shorter than a BTI header, so it covers the present but
    // undecodable case. The third picture sits inside a Yay0-packed archive and is reached only by
    // unpacking it.
    static void SetUpTestSuite() {
        disc_ = new Disc({{"/Ending/tamro_V.bti", picture()},
                          {"/Ending/tamro_b.bti", Bytes(20, 0)},
                          {"/Pemrod/res_pmrx.szp", recomp::rarc::encodeYay0(archiveOf({{"hand1.bti", picture()}}))}});
    }
    static void TearDownTestSuite() { delete disc_; }
    void SetUp() override {
        ImGuiTest::SetUp();
        ASSERT_TRUE(disc_->opened());
        g = &patchtest::guest();
        patchtest::reset(*g);
        port::settings() = port::Settings{};
        // A variable inherited from the shell would otherwise open the gallery or start the ending
        // test in cases that expect neither.
        unsetenv("TK_GALLERY");
        unsetenv("TK_ENDING_PICTURES");
        unsetenv("TK_TEST_ENDING");
        // Tests count textures and messages from the first load, so pictures remembered from an
        // earlier test must be forgotten here.
        recomp::testing::resetGallery();
        unused2::testing::setTextureMaker(&countTexture);
        gTextures = 0;
        gFactor = 1.0f;
        gMode = 0;
        setGxWidescreenHooks({&factor, nullptr, nullptr, &mode});
        // The position in the extra memory outlives a test, and one test moves it close to the
        // end. It is saved here and put back in TearDown so that later tests have room again.
        kept_ = unused2::testing::extraMemoryNext();
    }
    void TearDown() override {
        unsetenv("TK_GALLERY");
        unsetenv("TK_TEST_ENDING");
        setGxWidescreenHooks({});
        recomp::testing::setSkipFrameCounter(0);
        unused2::testing::setTextureMaker(nullptr);
        unused2::testing::setExtraMemoryNext(kept_);
        port::settings() = port::Settings{};
        ImGuiTest::TearDown();
    }
    static inline Disc* disc_ = nullptr;
    tktest::FakeGuest* g = nullptr;
    Ctx c{};
    u32 kept_ = 0;
};

TEST_F(Gallery, TheEnvironmentOpensItAndRowsShowTheirPictureOrThatTheyAreMissing) {
    setenv("TK_GALLERY", "0", 1); // only its presence counts
    tktest::captureStdout();
    const std::string text = frameText([] { drawGalleryWindow(); });
    const std::string out = tktest::capturedStdout();
    EXPECT_TRUE(galleryOpen());
    EXPECT_NE(text.find("3x2  /Ending/tamro_V.bti"), std::string::npos) << text;
    EXPECT_NE(text.find("3x2  /Pemrod/res_pmrx.szp : hand1.bti"), std::string::npos) << text;
    EXPECT_NE(text.find("(not on this disc)"), std::string::npos) << text;
    // Only the two decodable pictures reach the texture maker; the rows reported as missing make
    // no texture.
    EXPECT_EQ(gTextures, 2u);
    EXPECT_NE(out.find("[gallery] /Ending/tamro_b.bti: not found or not decodable"), std::string::npos) << out;
    EXPECT_NE(out.find("[gallery] /model/obake01.szp#bti/obam1.bti: not found or not decodable"), std::string::npos);
    // A second frame must print nothing and make nothing. This shows that failures are remembered
    // as well as successes, so a missing file is not tried again on each frame.
    tktest::captureStdout();
    frameText([] { drawGalleryWindow(); });
    EXPECT_EQ(tktest::capturedStdout(), ""); // loaded or failed once
    EXPECT_EQ(gTextures, 2u);
}

TEST_F(Gallery, PicturesByRankAndTheirRightEdge) {
    struct Rank {
        u32 rank;
        const char* path;
    };
    // The ranks stand on both sides of each change: 5 and 6, then 7 and 8. Rank 200 shows that the
    // last picture also serves values far above the range.
    for (const Rank& r : {Rank{0, "/Ending/tamro_b.bti"}, Rank{5, "/Ending/tamro_b.bti"}, Rank{6, "/Ending/tamro_g.bti"},
                          Rank{7, "/Ending/tamro_g.bti"}, Rank{8, "/Ending/tamro_V.bti"}, Rank{200, "/Ending/tamro_V.bti"}})
        EXPECT_STREQ(endingPictureForRank(r.rank).path, r.path) << r.rank;
    struct Edge {
        float factor;
        int mode;
        s32 x;
    };
    // The factor counts only in modes 1 and 2. Mode 0 keeps the edge at 624 even with a factor of
    // 0.75, where the others give 731.
    for (const Edge& e : {Edge{1.0f, 2, 624}, Edge{0.75f, 2, 731}, Edge{0.75f, 1, 731}, Edge{0.75f, 0, 624}}) {
        gFactor = e.factor;
        gMode = e.mode;
        EXPECT_EQ(endingPictureRight(), e.x) << e.factor << " mode " << e.mode;
    }
}

TEST_F(Gallery, TheEndingSceneDrawsThePictureTwiceThroughTheGame) {
    port::settings().unused2.ending_pictures = true;
    wr32(0x804D8100, 8);                 // rank A
    wr32(0x803A3B40 + 84, 0x80300000);   // the scene's record is set up
    // This 200 comes back as the last argument of both picture draws.
    wr8(0x803A3B40 + 108, 200);
    wr32(0x804D8108, 100);
    wr32(0x804CFF84, 0x11223344);
    wr32(0x804CFF88, 0x55667788);
    std::vector<u32> scratchColours;
    // The colour is read while the call runs, since the memory behind r3 may be reused by the next
    // call. Recording only the pointer would not prove which colour each draw used.
    g->setBody("fn_80057ACC", [&](Ctx& k) { scratchColours.push_back(rd32(k.r[3])); });
    tktest::captureStdout();
    hleLookup("fn_8000E050")(c);
    const std::string out = tktest::capturedStdout();
    EXPECT_NE(out.find("[gallery] /Ending/tamro_V.bti loaded (3x2 format 6)"), std::string::npos) << out;
    // The game's own draw comes first, then the texture object is set up once, then a colour and a
    // draw follow for the shadow and again for the front picture. The indices 1, 3 and 5 below
    // depend on this order.
    ASSERT_EQ(g->names(), (std::vector<std::string>{"fn_8000E050", "GXInitTexObj", "fn_80057ACC", "fn_80057AD8",
                                                    "fn_80057ACC", "fn_80057AD8"}));
    const EndingPicture& p = endingPictureForRank(8);
    const Ctx& init = g->calls[1].ctx;
    EXPECT_EQ(init.r[3], p.textureObj);
    // With no palette the texels follow the 32-byte header directly.
    EXPECT_EQ(init.r[4], p.image + 32);
    EXPECT_EQ((std::vector<u32>{init.r[5], init.r[6], init.r[7], init.r[8], init.r[9], init.r[10]}),
              (std::vector<u32>{3, 2, 6, 1, 2, 0}));
    EXPECT_EQ(scratchColours, (std::vector<u32>{0x55667788, 0x11223344}));
    const Ctx& shadow = g->calls[3].ctx;
    const Ctx& front = g->calls[5].ctx;
    // The picture hangs from its bottom right corner at (624, 480): 3x2 pixels put the front at
    // (621, 478). The shadow lies 2 pixels right and down, at (623, 480).
    EXPECT_EQ((std::vector<u32>{shadow.r[3], shadow.r[4], shadow.r[5], shadow.r[6], shadow.r[7], shadow.r[8]}),
              (std::vector<u32>{p.textureObj, 624 - 3 + 2, 482 - 2, 3, 2, 200}));
    EXPECT_EQ((std::vector<u32>{front.r[4], front.r[5]}), (std::vector<u32>{624 - 3, 480 - 2}));

    // Past frame 1979 only the game's own draw runs.
    g->calls.clear();
    wr32(0x804D8108, 1980);
    hleLookup("fn_8000E050")(c);
    EXPECT_EQ(g->names(), std::vector<std::string>{"fn_8000E050"});
}

TEST_F(Gallery, AMissingPictureOrAFullRegionDrawsNothing) {
    port::settings().unused2.ending_pictures = true;
    wr32(0x803A3B40 + 84, 0x80300000);
    wr8(0x803A3B40 + 108, 200);
    wr32(0x804D8100, 3); // the flower: only 20 bytes on the disc
    tktest::captureStdout();
    hleLookup("fn_8000E050")(c);
    EXPECT_NE(tktest::capturedStdout().find("[gallery] /Ending/tamro_b.bti not found"), std::string::npos);
    wr32(0x804D8100, 8);
    // The 96-byte file cannot fit in the 64 bytes left, so the load must fail even though the
    // picture itself is good.
    unused2::testing::setExtraMemoryNext(unused2::kExtraMemoryEnd - 64); // no room for the file
    tktest::captureStdout();
    hleLookup("fn_8000E050")(c);
    tktest::capturedStdout();
    // The call list is not cleared between the two attempts, so it holds one game draw for each
    // and no texture or picture call.
    EXPECT_EQ(g->names(), (std::vector<std::string>{"fn_8000E050", "fn_8000E050"}));
}

TEST_F(Gallery, TheEndingTestFiresOnceWhenTheCounterReachesOrPassesItsFrame) {
    setenv("TK_TEST_ENDING", "6@10", 1);
    std::string out;
    for (u32 count : {4u, 8u, 11u, 13u}) { // the counter steps by 2 and never equals 10
        recomp::testing::setSkipFrameCounter(count);
        tktest::captureStdout();
        testEndingFrame(c);
        out += tktest::capturedStdout();
        // The first count not below 10 is 11, so the word is set there and at no other step.
        EXPECT_EQ(rd32(0x803A3AE4), count == 11 ? 6u : 0u) << count;
        // Clearing the word after each step lets a second firing at 13 show up; otherwise the
        // value left from 11 would hide it.
        wr32(0x803A3AE4, 0);
    }
    EXPECT_EQ(out, "[gallery] test: ending scene, rank 6\n");
    EXPECT_EQ(rd32(0x804D8100), 6u);
}

} // namespace
