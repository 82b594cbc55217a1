// Outfit recolouring: the classifier and the shade, CMPR blocks that keep their mode, known textures
// recoloured into copies that live for the process, identification hashed once per content, and the
// ranges checked at both ends.
#include <gtest/gtest.h>

#include "easel/textures/texture_convert.h"
#include "patch_guest.h"
#include "port/settings.h"
#include "recomp/gx_hle.h"
#include "recomp/outfit_recolour.h"
#include "recomp/patch_guest.h"
#include "recomp/tamro_looks.h"

#include <cstring>
#include <vector>

namespace {

using namespace recomp;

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
    std::vector<u8> t(128);
    for (size_t b = 0; b < t.size(); b += 8) {
        t[b] = static_cast<u8>(e0 >> 8);
        t[b + 1] = static_cast<u8>(e0);
        t[b + 2] = static_cast<u8>(e1 >> 8);
        t[b + 3] = static_cast<u8>(e1);
        for (int i = 4; i < 8; i++) t[b + i] = 0x1B;
    }
    return t;
}

std::vector<u8> decoded(const std::vector<u8>& t) {
    auto r = easel::gfx::convert_texture(14, 16, 16, 1, t);
    return {r.data.data(), r.data.data() + r.data.size()};
}

std::vector<u8> rgb565(u16 c) {
    const u32 r = c >> 11, g = (c >> 5) & 63, b = c & 31;
    return {static_cast<u8>(r << 3 | r >> 2), static_cast<u8>(g << 2 | g >> 4), static_cast<u8>(b << 3 | b >> 2), 255};
}

std::vector<u8> texel(const std::vector<u8>& rgba, int x) { return {rgba.begin() + 4 * x, rgba.begin() + 4 * x + 4}; }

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
        const bool fourBefore = k.old0 > k.old1;
        writeCmprEndpoints(t.data(), k.new0, k.new1);
        EXPECT_EQ(t[0] << 8 | t[1], k.e0);
        EXPECT_EQ(t[2] << 8 | t[3], k.e1);
        EXPECT_EQ(t[4], k.indices);
        EXPECT_EQ((t[0] << 8 | t[1]) > (t[2] << 8 | t[3]), fourBefore) << "the block's mode";
        // Decoded: the texels of indices 0 and 1 show the new endpoints; a transparent texel stays so.
        std::vector<u8> block(t.begin(), t.begin() + 8);
        std::vector<u8> one(128);
        for (size_t b = 0; b < one.size(); b += 8) std::copy(block.begin(), block.end(), one.begin() + b);
        const std::vector<u8> rgba = decoded(one);
        if (k.new0 != k.new1) {
            EXPECT_EQ(texel(rgba, 0), rgb565(k.new0));
            EXPECT_EQ(texel(rgba, 1), rgb565(k.new1));
        }
        if (!fourBefore) EXPECT_EQ(texel(rgba, 3)[3], 0) << "transparent";
    }
}

constexpr u32 kCap = 0x80800000, kOther = 0x80810000;

// A 16 x 16 RGB565 cap: greens of three shades around a white emblem texel.
std::vector<u8> capTexels() {
    std::vector<u8> t(512);
    const u16 shades[3] = {0x2C05, 0x3C87, 0x4D09}; // dark, middle, light green
    for (size_t i = 0; i < 256; i++) {
        const u16 c = i == 17 ? 0xFFFF : shades[i % 3];
        t[2 * i] = static_cast<u8>(c >> 8);
        t[2 * i + 1] = static_cast<u8>(c);
    }
    return t;
}

u64 fnv(const std::vector<u8>& b) {
    u64 h = 0xCBF29CE484222325ull;
    for (u8 v : b) h = (h ^ v) * 0x100000001B3ull;
    return h;
}

class Outfit : public ::testing::Test {
protected:
    void SetUp() override {
        patchtest::reset(patchtest::guest());
        recomp::testing::resetTamroLooks();
        recomp::testing::resetOutfitRecolour();
        port::settings() = port::Settings{};
        setGxOptionHooks({});
        cap = capTexels();
        std::memcpy(hostp(kCap), cap.data(), cap.size());
        recomp::testing::setOutfitTextures({{fnv(cap), 7, 16, 16, 0}});
    }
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
    auto at = [&](int i) { return static_cast<u16>(copy[2 * i] << 8 | copy[2 * i + 1]); };
    EXPECT_EQ(at(17), 0xFFFF) << "the emblem stays";
    // Red now, darker and lighter as the greens were.
    float dark[3], light[3];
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
    for (u32 c = 0; c < 60; c++) {
        setPartColour(kOutfitCap, 0x101010 * (c % 15) + c);
        recolourTexture(kCap, 16, 16, 4);
    }
    setPartColour(kOutfitCap, 0xC03020);
    EXPECT_EQ(recolourTexture(kCap, 16, 16, 4), copy);
    EXPECT_EQ(std::vector<u8>(copy, copy + 512), kept);
}

TEST_F(Outfit, OtherPartsAndUnknownTexturesAreLeftAlone) {
    setPartOn(kOutfitShirt, true);
    const u8* copy = static_cast<const u8*>(recolourTexture(kCap, 16, 16, 4));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, cap.data(), cap.size()), 0) << "a cap has no shirt colours";

    std::vector<u8> unknown(64 * 64 / 2, 0x5A);
    std::memcpy(hostp(kOther), unknown.data(), unknown.size());
    EXPECT_EQ(recolourTexture(kOther, 64, 64, 14), nullptr);
    EXPECT_EQ(recolourTexture(kOther, 64, 64, 14), nullptr);
    EXPECT_EQ(recomp::testing::outfitHashesComputed(), 2u) << "the cap once, the unknown texture once";
    // Its content changes at a sampled word: identified again.
    wr32r(kOther + 64 * 64 / 2 / 8, 1);
    EXPECT_EQ(recolourTexture(kOther, 64, 64, 14), nullptr);
    EXPECT_EQ(recomp::testing::outfitHashesComputed(), 3u);
    // Shapes no outfit texture has, and texels that would run past the guest window.
    EXPECT_EQ(recolourTexture(kCap, 16, 32, 4), nullptr);
    EXPECT_EQ(recolourTexture(kCap, 16, 16, 6), nullptr);
    EXPECT_EQ(recolourTexture(0x83FEFF00, 16, 16, 4), nullptr);
    EXPECT_EQ(recomp::testing::outfitHashesComputed(), 3u);
}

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
