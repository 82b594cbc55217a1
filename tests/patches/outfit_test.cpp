// Outfit recolouring: the classifier and the shade, CMPR blocks that keep their mode, known textures
// recoloured into copies that live for the process, identification hashed once per content, and the
// ranges checked at both ends.
#include <gtest/gtest.h>

#include "easel/textures/texture_convert.h"
#include "patch_guest.h"
#include "port/settings/settings.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/patches/outfit_recolour.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/tamro_looks.h"
#include "support/captured_output.h"

#include <cstring>
#include <vector>

namespace recomp::gamedata {
// The carried table is text with one texture per row: hash, format word, width, height and mode.
// The tests parse it with parseOutfitTextures, and other comments here count its rows from 0.
extern const char kOutfitTexturesText[];
}

namespace {

using namespace recomp;

// The mode decides which parts a colour may belong to, so the same green (60, 160, 60) is the cap
// in mode 0, the shirt in mode 1 and nothing in modes 3 and 4. Near-black, light grey, yellow and
// a dull brownish grey give -1, the value for a texel that keeps its colour.
TEST(OutfitColours, TheClassifier) {
    struct Case {
        float r, g, b;
        int mode, part;
    };
    const Case cases[] = {
        {60, 160, 60, 0, kOutfitCap},      {60, 160, 60, 1, kOutfitShirt},     {44, 60, 140, 1, kOutfitOveralls},
        {44, 60, 140, 0, -1},              {106, 58, 30, 2, kOutfitShoes},     {216, 32, 32, 3, kOutfitDraftmaw},
        {60, 160, 60, 3, -1},              {8, 8, 8, 1, -1},                   {200, 200, 200, 0, -1},
        {240, 220, 40, 1, -1},             {60, 160, 60, 4, -1},               {130, 120, 110, 2, -1},
    };
    for (const Case& k : cases)
        EXPECT_EQ(classifyOutfitColour(k.r, k.g, k.b, k.mode), k.part) << k.r << "," << k.g << "," << k.b << " mode " << k.mode;
}

// The picked colour is scaled by the texel's brightness over the texture's average: 50 over 100
// halves 0xC03020 from (192, 48, 32) to (96, 24, 16). In the last row the pick is black and the
// average only 0.5, yet white is expected, so the dark lift has to come before the scaling; an
// unlifted zero would stay zero.
TEST(OutfitColours, TheShadeKeepsTheLightAndDarkOfEachTexel) {
    struct Case {
        float texel[3];
        u32 colour;
        float average;
        float out[3];
    };
    const float lum100[3] = {100, 100, 100};
    const Case cases[] = {
        {{100, 100, 100}, 0xC03020, 100, {192, 48, 32}},  // at the average: the picked colour
        {{50, 50, 50}, 0xC03020, 100, {96, 24, 16}},      // half as bright
        {{100, 100, 100}, 0x101010, 100, {28, 28, 28}},   // a very dark pick is lifted
        {{200, 200, 200}, 0xFFFF00, 100, {255, 255, 255}},// overbright: pulled to its grey level
        {{100, 100, 100}, 0x000000, 0.5f, {255, 255, 255}},
    };
    (void)lum100;
    for (const Case& k : cases) {
        float out[3];
        shadeOutfitColour(k.texel, k.colour, k.average, out);
        for (int i = 0; i < 3; i++) EXPECT_NEAR(out[i], k.out[i], 0.01f) << std::hex << k.colour << " channel " << i;
    }
}

// A 16 x 16 CMPR texture of one repeated block, indices 0, 1, 2, 3 along each row.
std::vector<u8> cmprTexture(u16 e0, u16 e1) {
    // CMPR takes four bits a texel, so 16 x 16 texels are 128 bytes, or sixteen blocks of 8 bytes:
    // two big-endian RGB565 endpoints, then four index bytes.
    std::vector<u8> t(128);
    for (size_t b = 0; b < t.size(); b += 8) {
        t[b] = static_cast<u8>(e0 >> 8);
        t[b + 1] = static_cast<u8>(e0);
        t[b + 2] = static_cast<u8>(e1 >> 8);
        t[b + 3] = static_cast<u8>(e1);
        // 0x1B is 00 01 10 11 in binary, and the leftmost texel sits in the top two bits, so each
        // row of four texels reads indices 0, 1, 2, 3.
        for (int i = 4; i < 8; i++) t[b + i] = 0x1B;
    }
    return t;
}

std::vector<u8> decoded(const std::vector<u8>& t) {
    // 14 is the GX format number of CMPR, the same one the tests below pass to recolourTexture.
    auto r = easel::gfx::convert_texture(14, 16, 16, 1, t);
    return {r.data.data(), r.data.data() + r.data.size()};
}

std::vector<u8> rgb565(u16 c) {
    // The top bits are repeated in the low ones so that full scale reaches 255: a red of 31 gives
    // 248 | 7. The decoder's output is compared for equality, so plain shifts would fail here.
    const u32 r = c >> 11, g = (c >> 5) & 63, b = c & 31;
    return {static_cast<u8>(r << 3 | r >> 2), static_cast<u8>(g << 2 | g >> 4), static_cast<u8>(b << 3 | b >> 2), 255};
}

// Four bytes a texel. For x below 16 this is the top row of the decoded picture, where texels 0 to
// 3 carry the first block's indices.
std::vector<u8> texel(const std::vector<u8>& rgba, int x) { return {rgba.begin() + 4 * x, rgba.begin() + 4 * x + 4}; }

// A CMPR block has four colours when its first endpoint is the larger number, otherwise three and
// a transparent index 3. New endpoints that come out in the other order must therefore be swapped
// and the indices changed to match. With four colours, 0 trades with 1 and 2 with 3, which is an
// XOR with 0x55 (0x1B becomes 0x4E). With three, only 0 and 1 trade, because 2 is the midpoint and
// 3 must stay transparent.
TEST(OutfitColours, CmprBlocksKeepTheirModeAndTheirTexels) {
    struct Case {
        const char* name;
        u16 old0, old1, new0, new1;
        u16 e0, e1;
        u8 indices;
    };
    const Case cases[] = {
        {"four colours, order kept", 0xF800, 0x001F, 0xE000, 0x0010, 0xE000, 0x0010, 0x1B},
        {"four colours, order turned", 0xF800, 0x001F, 0x0010, 0xE000, 0xE000, 0x0010, 0x1B ^ 0x55},
        {"four colours, endpoints met", 0xF800, 0x001F, 0x4208, 0x4208, 0x4209, 0x4208, 0x1B},
        {"four colours, met at white", 0xF800, 0x001F, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE, 0x1B},
        {"three colours, order kept", 0x001F, 0xF800, 0x0010, 0xE000, 0x0010, 0xE000, 0x1B},
        {"three colours, order turned", 0x001F, 0xF800, 0xE000, 0x0010, 0x0010, 0xE000, 0x4B}, // 0 1 2 3 -> 1 0 2 3
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<u8> t = cmprTexture(k.old0, k.old1);
        // Taken from the old endpoints, because the call below overwrites them. Equal new
        // endpoints would turn a four-colour block into a three-colour one, so one of them moves
        // by a single step: 0x4208 twice becomes 0x4209 and 0x4208, while 0xFFFF has no room above
        // and the second drops to 0xFFFE.
        const bool fourBefore = k.old0 > k.old1;
        writeCmprEndpoints(t.data(), k.new0, k.new1);
        EXPECT_EQ(t[0] << 8 | t[1], k.e0);
        EXPECT_EQ(t[2] << 8 | t[3], k.e1);
        EXPECT_EQ(t[4], k.indices);
        EXPECT_EQ((t[0] << 8 | t[1]) > (t[2] << 8 | t[3]), fourBefore) << "the block's mode";
        // Decoded: the texels of indices 0 and 1 show the new endpoints; a transparent texel stays so.
        std::vector<u8> block(t.begin(), t.begin() + 8);
        // Only the first block of t was rewritten, so it is repeated over a whole texture before
        // decoding.
        std::vector<u8> one(128);
        for (size_t b = 0; b < one.size(); b += 8) std::copy(block.begin(), block.end(), one.begin() + b);
        const std::vector<u8> rgba = decoded(one);
        // Endpoints that met were moved one step apart, so they no longer equal the requested
        // colours exactly. In the turned cases texel 0 now has index 1, and the second endpoint
        // holds new0, so the picture still matches.
        if (k.new0 != k.new1) {
            EXPECT_EQ(texel(rgba, 0), rgb565(k.new0));
            EXPECT_EQ(texel(rgba, 1), rgb565(k.new1));
        }
        if (!fourBefore) EXPECT_EQ(texel(rgba, 3)[3], 0) << "transparent";
    }
}

// Two places in guest memory, 64 KiB apart. The largest texture the tests put there is 2048 bytes,
// so the two do not overlap.
constexpr u32 kCap = 0x80800000, kOther = 0x80810000;

// A 16 x 16 RGB565 cap: greens of three shades around a white emblem texel.
std::vector<u8> capTexels() {
    std::vector<u8> t(512);
    const u16 shades[3] = {0x2C05, 0x3C87, 0x4D09}; // dark, middle, light green
    for (size_t i = 0; i < 256; i++) {
        // Texel 17 would have been a light green (17 % 3 is 2). White belongs to no part, so it
        // shows that recolouring works texel by texel.
        const u16 c = i == 17 ? 0xFFFF : shades[i % 3];
        t[2 * i] = static_cast<u8>(c >> 8);
        t[2 * i + 1] = static_cast<u8>(c);
    }
    return t;
}

// FNV-1a with 64 bits: the XOR comes before the multiplication. It has to agree with the hash the
// recolouring code computes, since the fixture registers the cap under this value and expects it
// to be found.
u64 fnv(const std::vector<u8>& b) {
    u64 h = 0xCBF29CE484222325ull;
    for (u8 v : b) h = (h ^ v) * 0x100000001B3ull;
    return h;
}

class Outfit : public ::testing::Test {
protected:
    // The order matters. The guest reset zeroes MEM1, so the cap is copied in after it, and
    // resetOutfitRecolour brings back the program's own rows, so the one-row table is set last.
    void SetUp() override {
        patchtest::reset(patchtest::guest());
        recomp::testing::resetTamroLooks();
        recomp::testing::resetOutfitRecolour();
        port::settings() = port::Settings{};
        setGxOptionHooks({});
        cap = capTexels();
        std::memcpy(hostp(kCap), cap.data(), cap.size());
        // The row's 7 is the table's code for RGB565 (CMPR is 10), not the GX format, which is 4
        // in the recolourTexture calls. The final 0 is the mode in which greens count as the cap.
        recomp::testing::setOutfitTextures({{fnv(cap), 7, 16, 16, 0}});
    }
    // The reset also drops the fixture's one-row table, so later tests start from the carried
    // rows.
    void TearDown() override {
        recomp::testing::resetOutfitRecolour();
        port::settings() = port::Settings{};
    }
    std::vector<u8> cap;
};

TEST_F(Outfit, AKnownCapIsRecolouredIntoACopyWithItsShading) {
    EXPECT_EQ(recolourTexture(kCap, 16, 16, 4), nullptr) << "every switch off";
    EXPECT_EQ(recomp::testing::outfitHashesComputed(), 0u) << "nothing hashed while every switch is off";
    setPartOn(kOutfitCap, true);
    setPartColour(kOutfitCap, 0xC03020);
    const u8* copy = static_cast<const u8*>(recolourTexture(kCap, 16, 16, 4));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(hostp(kCap), cap.data(), cap.size()), 0) << "guest memory untouched";
    // Texels are big-endian in the copy as in guest memory, so the bytes are joined by hand. The
    // index counts texels in storage order, as in capTexels.
    auto at = [&](int i) { return static_cast<u16>(copy[2 * i] << 8 | copy[2 * i + 1]); };
    EXPECT_EQ(at(17), 0xFFFF) << "the emblem stays";
    // Red now, darker and lighter as the greens were.
    float dark[3], light[3];
    // Texels 0 and 2 are the dark and the light green. Green has six bits against five for red and
    // blue, so it is halved before the channels are compared.
    for (int i = 0; i < 2; i++) {
        const u16 c = at(i == 0 ? 0 : 2);
        float* out = i == 0 ? dark : light;
        out[0] = static_cast<float>(c >> 11);
        out[1] = static_cast<float>((c >> 5) & 63) / 2;
        out[2] = static_cast<float>(c & 31);
    }
    EXPECT_GT(dark[0], dark[1]);
    EXPECT_GT(light[0], dark[0]);

    // The same colours: the same copy, without hashing again.
    EXPECT_EQ(recolourTexture(kCap, 16, 16, 4), copy);
    EXPECT_EQ(recomp::testing::outfitHashesComputed(), 1u);
    // Another colour and back: the first copy again, and it was never freed or changed.
    const std::vector<u8> kept(copy, copy + 512);
    setPartColour(kOutfitCap, 0x2040C0);
    const void* blue = recolourTexture(kCap, 16, 16, 4);
    EXPECT_NE(blue, copy);
    // Sixty different colours, such as 0x101020 for c = 16, each ask for another variant of the
    // same cap. Afterwards the first colour must still give the first pointer with the same bytes,
    // so a cache that evicts or reuses its copies would fail.
    for (u32 c = 0; c < 60; c++) {
        setPartColour(kOutfitCap, 0x101010 * (c % 15) + c);
        recolourTexture(kCap, 16, 16, 4);
    }
    setPartColour(kOutfitCap, 0xC03020);
    EXPECT_EQ(recolourTexture(kCap, 16, 16, 4), copy);
    EXPECT_EQ(std::vector<u8>(copy, copy + 512), kept);
}

TEST_F(Outfit, OtherPartsAndUnknownTexturesAreLeftAlone) {
    // A known texture gets a copy as soon as any part is on, even if none of its texels belong to
    // that part; the copy then equals the source.
    setPartOn(kOutfitShirt, true);
    const u8* copy = static_cast<const u8*>(recolourTexture(kCap, 16, 16, 4));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, cap.data(), cap.size()), 0) << "a cap has no shirt colours";

    std::vector<u8> unknown(64 * 64 / 2, 0x5A);
    std::memcpy(hostp(kOther), unknown.data(), unknown.size());
    EXPECT_EQ(recolourTexture(kOther, 64, 64, 14), nullptr);
    EXPECT_EQ(recolourTexture(kOther, 64, 64, 14), nullptr);
    // A failed identification is remembered too, so the second call for the unknown texture costs
    // no hash.
    EXPECT_EQ(recomp::testing::outfitHashesComputed(), 2u) << "the cap once, the unknown texture once";
    // Its content changes at a sampled word: identified again.
    wr32r(kOther + 64 * 64 / 2 / 8, 1);
    // The changed word is at byte 256 of 2048. The count goes up by one because a differing sample
    // discards the remembered answer and the whole content is hashed again.
    EXPECT_EQ(recolourTexture(kOther, 64, 64, 14), nullptr);
    EXPECT_EQ(recomp::testing::outfitHashesComputed(), 3u);
    // Shapes no outfit texture has, and texels that would run past the guest window.
    EXPECT_EQ(recolourTexture(kCap, 16, 32, 4), nullptr);
    EXPECT_EQ(recolourTexture(kCap, 16, 16, 6), nullptr);
    // The start address alone does not decide this: the 512 bytes would end at 0x83FF0100. The
    // count below stays at 3, so these calls are turned away before anything is hashed.
    EXPECT_EQ(recolourTexture(0x83FEFF00, 16, 16, 4), nullptr);
    EXPECT_EQ(recomp::testing::outfitHashesComputed(), 3u);
}

// The table the program carries: the ten known outfit textures.
TEST(OutfitTable, TheProgramCarriesTheTenKnownTextures) {
    const OutfitTexture want[] = {
        {0xDD6D1F66D5A8C4F6ull, 10, 128, 128, 0}, {0x6C8A7672154D01D8ull, 10, 128, 128, 1},
        {0x50DD8326A2453F6Dull, 10, 128, 256, 1}, {0xE2C7092E77C81AADull, 10, 64, 64, 2},
        {0x234BB0F052809EBCull, 10, 64, 64, 3},   {0x01C5DBC059DB3561ull, 10, 128, 128, 3},
        {0x7FE0316AD8B080DEull, 7, 16, 16, 3},    {0xF72720A9044CFF17ull, 10, 16, 16, 3},
        {0xA76F3A0BB267C0D7ull, 7, 32, 32, 3},    {0x202271F7B3929D77ull, 10, 32, 64, 3},
    };
    const std::vector<OutfitTexture> rows = parseOutfitTextures(gamedata::kOutfitTexturesText);
    ASSERT_EQ(rows.size(), std::size(want));
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].hash, want[i].hash) << "row " << i;
        EXPECT_EQ(rows[i].code, want[i].code) << "row " << i;
        EXPECT_EQ(rows[i].width, want[i].width) << "row " << i;
        EXPECT_EQ(rows[i].height, want[i].height) << "row " << i;
        EXPECT_EQ(rows[i].mode, want[i].mode) << "row " << i;
    }
}

// Texels whose FNV-1a 64 is a carried row's: red tank shades with grey between them, the last nine
// bytes found by tests/patches/tools/fnv_suffix.cpp to give the row's hash.
constexpr u16 kReds[3][2] = {{0xD8A3, 0x9062}, {0xF104, 0xA8A2}, {0xB882, 0x7041}};
// The three channels are about equal in both greys, so no part claims them. In these pairs, as in
// the reds, the larger value comes first, which makes the blocks four-colour ones.
constexpr u16 kGrey[2] = {0xA514, 0x630C};

// The suffix replaces the last nine bytes and leaves the length alone. It fits only the exact
// bytes before it: after any change to the texels the search has to be run again.
std::vector<u8> withSuffix(std::vector<u8> t, const u8 (&suffix)[9]) {
    std::copy(std::begin(suffix), std::end(suffix), t.end() - 9);
    return t;
}

// Row 7: 16 x 16 CMPR, sixteen blocks, every fourth grey.
std::vector<u8> knownCmprTank() {
    // The list is rotated by one for each block. Block 0 starts with 0xE4, which is 11 10 01 00,
    // so its top left texel has index 3.
    const u8 indices[4] = {0xE4, 0x1B, 0x4E, 0xB1};
    std::vector<u8> t;
    for (int b = 0; b < 16; b++) {
        const u16* e = b % 4 == 3 ? kGrey : kReds[b % 3];
        for (u16 v : {e[0], e[1]}) t.insert(t.end(), {static_cast<u8>(v >> 8), static_cast<u8>(v)});
        for (int k = 0; k < 4; k++) t.push_back(indices[(b + k) % 4]);
    }
    return withSuffix(t, {0x00, 0x04, 0x71, 0x02, 0x6C, 0xC1, 0xE5, 0x79, 0x99});
}

// Row 6: 16 x 16 RGB565, one grey texel in eight.
std::vector<u8> knownRgb565Tank() {
    const u16 shades[4] = {0xD8A3, 0xB882, 0xF104, 0x9062};
    std::vector<u8> t;
    for (int i = 0; i < 256; i++) {
        // Texels 5, 13, 21 and so on are a neutral grey, which must come through the recolouring
        // unchanged.
        const u16 c = i % 8 == 5 ? 0x8410 : shades[i % 4];
        t.insert(t.end(), {static_cast<u8>(c >> 8), static_cast<u8>(c)});
    }
    return withSuffix(t, {0x00, 0xBA, 0xC5, 0x36, 0xCA, 0x8A, 0xB9, 0x0E, 0x5F});
}

// Whether an RGB565 colour is one of the tank's reds, and whether it now leans to the picked blue.
bool isTankRed(u16 c) {
    for (const auto& e : kReds)
        if (c == e[0] || c == e[1]) return true;
    return false;
}
// Red and blue both have five bits here, so they compare directly. The margin of 4 keeps greys
// out: the original 0xD8A3 has red 27 and blue 3, while the picked 0x2050E0 has about 4 and 28.
bool blue(u16 c) { return (c & 31) > (c >> 11) + 4; }

TEST_F(Outfit, TexturesOfTheCarriedTableAreRecolouredWhenTheTankColourIsOn) {
    recomp::testing::resetOutfitRecolour(); // the program's own rows, not the fixture's
    struct Case {
        const char* name;
        std::vector<u8> texels;
        u32 format; // GX format
        int row;
    };
    const Case cases[] = {{"CMPR", knownCmprTank(), 14, 7}, {"RGB565", knownRgb565Tank(), 4, 6}};
    const std::vector<OutfitTexture> rows = parseOutfitTextures(gamedata::kOutfitTexturesText);
    ASSERT_EQ(rows.size(), 10u);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // If the texels miss the row's hash, the texture is unknown and every later check would
        // fail for the wrong reason, so the test stops here.
        ASSERT_EQ(fnv(k.texels), rows[static_cast<size_t>(k.row)].hash) << "the fixture's texels";
        std::memcpy(hostp(kOther), k.texels.data(), k.texels.size());
        setPartOn(kOutfitDraftmaw, false);
        EXPECT_EQ(recolourTexture(kOther, 16, 16, k.format), nullptr) << "every switch off";
        setPartOn(kOutfitDraftmaw, true);
        setPartColour(kOutfitDraftmaw, 0x2050E0);
        tktest::captureStdout();
        const u8* copy = static_cast<const u8*>(recolourTexture(kOther, 16, 16, k.format));
        const std::string out = tktest::capturedStdout();
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(out.find("(16x16, known " + std::to_string(k.row) + ")"), std::string::npos) << out;
        // Every red colour (texels, or the blocks' endpoints) is blue now; the greys are untouched.
        size_t reds = 0;
        // A CMPR step is one block with two endpoint colours; an RGB565 step is one texel.
        const size_t stride = k.format == 14 ? 8 : 2, colours = k.format == 14 ? 2 : 1;
        // The last nine bytes only serve the hash and hold arbitrary colours, so the loop stops
        // before them. For CMPR that leaves out blocks 14 and 15.
        for (size_t at = 0; at + stride <= k.texels.size() - 9; at += stride) {
            for (size_t e = 0; e < colours; e++) {
                const u16 before = static_cast<u16>(k.texels[at + 2 * e] << 8 | k.texels[at + 2 * e + 1]);
                const u16 after = static_cast<u16>(copy[at + 2 * e] << 8 | copy[at + 2 * e + 1]);
                if (isTankRed(before)) {
                    reds++;
                    EXPECT_TRUE(blue(after)) << std::hex << before << " -> " << after << " at " << std::dec << at;
                } else {
                    EXPECT_EQ(after, before) << "at " << at;
                }
            }
        }
        // Guards against a loop that compared nothing. Of CMPR blocks 0 to 13, three are grey, and
        // the other eleven give 22 red endpoints, just over the limit.
        EXPECT_GT(reds, 20u);
        // Another part's colour changes nothing in the tank.
        setPartOn(kOutfitDraftmaw, false);
        setPartOn(kOutfitCap, true);
        const u8* cap = static_cast<const u8*>(recolourTexture(kOther, 16, 16, k.format));
        ASSERT_NE(cap, nullptr);
        EXPECT_EQ(std::memcmp(cap, k.texels.data(), k.texels.size()), 0);
        setPartOn(kOutfitCap, false);
    }
    // Decoded, the CMPR tank's red blocks draw blue.
    const std::vector<u8> cmpr = knownCmprTank();
    std::memcpy(hostp(kOther), cmpr.data(), cmpr.size());
    setPartOn(kOutfitDraftmaw, true);
    const u8* copy = static_cast<const u8*>(recolourTexture(kOther, 16, 16, 14));
    ASSERT_NE(copy, nullptr);
    const std::vector<u8> rgba = decoded({copy, copy + cmpr.size()});
    const std::vector<u8> first = texel(rgba, 0); // block 0's top left: index 3, a blend of its endpoints
    EXPECT_GT(first[2], first[0] + 40) << int(first[0]) << "," << int(first[1]) << "," << int(first[2]);
}

// Two of the five rows survive. The others fail on an unknown format word, a mode above 3 and a
// hash that is too short; a bad row is dropped without ending the parse, as the good rows keep
// their order.
TEST(OutfitTable, RowsOfTheEmbeddedGrammar) {
    const auto rows = parseOutfitTextures(
        "# comment\n"
        "DD6D1F66D5A8C4F6 cmpr 128 128 0\n"
        "7FE0316AD8B080DE rgb565 16 16 3\n"
        "7FE0316AD8B080DE rgb888 16 16 3\n"
        "7FE0316AD8B080DE cmpr 16 16 4\n"
        "12 cmpr 16 16 1\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].hash, 0xDD6D1F66D5A8C4F6ull);
    EXPECT_EQ(rows[0].code, 10u);
    EXPECT_EQ(rows[1].code, 7u);
    EXPECT_EQ(rows[1].mode, 3);
}

} // namespace
