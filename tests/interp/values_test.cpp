// Value recording: the records the GX replacements' XF, BP and extension commands leave in a tape,
// the frame's camera views, light blocks, colour keys and the colour blend rule.
#include "interp/interp_env.h"

#include "recomp/interp/identity.h"
#include "recomp/interp/markers.h"
#include "recomp/interp/tape_forms.h"
#include "recomp/interp/pair_planner.h"
#include "recomp/interp/values.h"

#include "easel/gx/easel_gx.h"

#include <gmock/gmock.h>

#include <cmath>

namespace interptest {
namespace {

// These fixed guest addresses are scratch memory that the tests rewrite, some of them inside a
// captured frame, so a test that depends on the contents must fill them itself first.
constexpr u32 kMatrix = 0x80200000;
constexpr u32 kLightObject = 0x80210000;

// Assembles the k-th 32-bit word after offset from the tape's big-endian bytes, then reinterprets
// its bits as a float. There is no bounds check, so offset + 4 * k + 3 must lie inside the tape.
float word(const Tape& t, u32 offset, u32 k) {
    const u8* p = t.bytes.data() + offset + 4 * k;
    return flt((u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]);
}

// Writes 1.0 to 16.0 into sixteen consecutive words, enough for a 4 x 4 matrix. Every load that
// starts at kMatrix therefore has 1.0 as its first data word.
void fillMatrix() {
    for (u32 i = 0; i < 16; i++) wr32(kMatrix + 4 * i, bits32(1.0f + static_cast<float>(i)));
}

TEST(Values, LoadsAreRecordedAtTheirDataWordsWithKindAndView) {
    struct Case {
        const char* name;
        std::vector<u32> args;
        // For matrix loads the expected slot is the id passed as the second argument. For the
        // light it is an XF address: mask 4 is bit 2, and lights are 0x10 apart from 0x600, giving
        // 0x600 + 2 * 0x10 = 0x620.
        u32 kind, words, slot;
        float first; // the first data word
        bool view;
    };
    const Case cases[] = {
        {"GXLoadPosMtxImm", {kMatrix, 3}, kPos, 12, 3, 1.0f, true},
        {"GXLoadNrmMtxImm", {kMatrix, 30}, kNrm, 9, 30, 1.0f, true},
        {"GXLoadNrmMtxImm3x3", {kMatrix, 33}, kNrm, 9, 33, 1.0f, true},
        {"GXLoadTexMtxImm", {kMatrix, 30, 1}, kTex, 8, 30, 1.0f, false},
        {"GXLoadTexMtxImm", {kMatrix, 60, 0}, kTex, 12, 60, 1.0f, false},
        {"GXLoadLightObjImm", {kLightObject, 4}, kLight, 6, 0x620, 11.0f, true}, // position and direction, after 10 words
    };
    for (const Case& k : cases) {
        // Each case starts from a fresh capture, so the load under test is always values[0].
        freshCapture();
        identityCamera();
        fillMatrix();
        call("GXInitLightPos", {kLightObject}, {11.0, 12.0, 13.0});
        u32 before = 0;
        const TapeRef t = captureFrame([&] {
            pushScope(kScopeObject, 0x80500000, 1, 0);
            // Taken after pushScope so that the byte at this offset is the first one the load
            // itself writes.
            before = tapeOffset();
            // The argument count varies by case, so the integer arguments are placed by hand in
            // the guest registers from r3 upwards.
            Ctx c = context();
            for (size_t i = 0; i < k.args.size(); i++) c.r[3 + i] = k.args[i];
            call(k.name, c);
            popScope();
        });
        ASSERT_FALSE(t->values.empty()) << k.name;
        const TapeValue& v = t->values[0];
        EXPECT_EQ(v.kind, k.kind) << k.name;
        EXPECT_EQ(v.words, k.words) << k.name;
        EXPECT_EQ(v.slot, k.slot) << k.name;
        EXPECT_EQ(v.src, k.args[0]) << k.name;
        EXPECT_EQ(t->bytes[before], 0x10) << k.name << ": an XF load";
        EXPECT_EQ(word(*t, v.offset, 0), k.first) << k.name;
        EXPECT_NE(v.key, 0u) << k.name << ": keyed inside an object scope";
        EXPECT_EQ(v.scopeKind, kScopeObject) << k.name;
        EXPECT_EQ(v.view != kNone16, k.view) << k.name;
        // The replay's per-tape matrix work is the planner's, once the tape is published.
        awaitPairWork(*t);
        // The forms are read only after awaitPairWork, because the planner fills them in after
        // capture. The matching serial ties them to this tape, and only position and normal
        // matrices get a non-negative index.
        ASSERT_NE(t->forms, nullptr) << k.name;
        EXPECT_EQ(t->forms->serial, t->serial) << k.name;
        EXPECT_EQ(t->forms->index[0] >= 0, k.kind == kPos || k.kind == kNrm) << k.name;
    }
}

TEST(Values, ProjectionsAndHudValuesTakeTheirCategory) {
    freshCapture();
    fillMatrix();
    const TapeRef t = captureFrame([] {
        // Maps x from 0..640 to -1..1 and y from 0..480 to 1..-1; for example x = 640 gives 640 /
        // 320 - 1 = 1.
        putFloats(kMatrix, {1.0f / 320, 0, 0, -1, 0, -1.0f / 240, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1});
        call("GXSetProjection", {kMatrix, 1}); // orthographic: the HUD flag
        // The projection was built in the same guest memory, so the ordinary matrix has to be put
        // back before the position loads.
        fillMatrix();
        call("GXLoadPosMtxImm", {kMatrix, 0});
        beginPosAsTex();
        call("GXLoadPosMtxImm", {kMatrix, 3});
        endPosAsTex();
    });
    ASSERT_EQ(t->values.size(), 3u);
    EXPECT_EQ(t->values[0].kind, kProj);
    EXPECT_EQ(t->values[0].category, kPlain) << "projections never take the HUD category";
    // The guest matrix has sixteen words, but the XF projection load carries only six parameters.
    EXPECT_EQ(t->values[0].words, 6);
    EXPECT_EQ(t->values[1].category, kHud);
    EXPECT_EQ(t->values[1].view, kNone16) << "HUD values get no view";
    EXPECT_EQ(t->values[2].kind, kTex) << "a position load as texture";
}

// One plain load is recorded first, so the test can tell a slot that was cleared from one that was
// never filled.
TEST(Values, LockedAndUntaggedLoadsAreNotRecordedButClearTheirSlot) {
    freshCapture();
    fillMatrix();
    const TapeRef t = captureFrame([] {
        call("GXLoadPosMtxImm", {kMatrix, 3});
        beginLocked();
        call("GXLoadPosMtxImm", {kMatrix, 3});
        endLocked();
        // Position matrix ids advance by 3, so id 3 is index 1 here. If the index survived the
        // locked load, the slot would still name a value whose matrix had been overwritten.
        EXPECT_EQ(captureState().slotValue[1], -1) << "the slot no longer holds the recorded value";
        beginUntagged();
        call("GXLoadPosMtxImm", {kMatrix, 6});
        call("GXSetTevColor", {1, kMatrix});
        endUntagged();
    });
    EXPECT_EQ(t->values.size(), 1u);
}

TEST(Values, TheSixteenthSameViewIsReusedTheSeventeenthIsNot) {
    freshCapture();
    fillMatrix();
    const TapeRef t = captureFrame([] {
        identityCamera();
        call("GXLoadPosMtxImm", {kMatrix, 0});
        // Fifteen other cameras, then the first again: it is the 16th most recent view.
        for (int i = 1; i <= 15; i++) {
            setCamera({1, 0, 0, static_cast<float>(i), 0, 1, 0, 0, 0, 0, 1, 0});
            call("GXLoadPosMtxImm", {kMatrix, 0});
        }
        identityCamera();
        call("GXLoadPosMtxImm", {kMatrix, 0});
        // One more other camera: the first is now the 17th most recent.
        setCamera({1, 0, 0, 99, 0, 1, 0, 0, 0, 0, 1, 0});
        call("GXLoadPosMtxImm", {kMatrix, 0});
        identityCamera();
        call("GXLoadPosMtxImm", {kMatrix, 0});
    });
    // The loads are 1 + 15 + 1 + 1 + 1 = 19. Views number one fewer, because only the load at
    // index 16 found its camera among the 16 most recent.
    ASSERT_EQ(t->values.size(), 19u);
    EXPECT_EQ(t->values[16].view, 0) << "reused";
    EXPECT_EQ(t->views.size(), 18u);
    EXPECT_EQ(t->values[18].view, 17) << "appended again";
    EXPECT_NE(t->viewKeys[17], t->viewKeys[0]) << "a repeated view takes the next occurrence";
    // The two keys agree above the low byte, so the occurrence of a repeated view is told apart in
    // the low 8 bits alone.
    EXPECT_EQ(t->viewKeys[17] & ~u64{0xFF}, t->viewKeys[0] & ~u64{0xFF});
}

TEST(Values, AFrameHoldsAtMost65520Views) {
    freshCapture();
    fillMatrix();
    const TapeRef t = captureFrame([] {
        // The inclusive bound makes 65521 cameras, one past the limit. Every i is exact as a
        // float, so no two cameras are equal and none is reused. The last load is still recorded,
        // just without a view.
        for (u32 i = 0; i <= 65520; i++) {
            setCamera({1, 0, 0, static_cast<float>(i), 0, 1, 0, 0, 0, 0, 1, 0});
            call("GXLoadPosMtxImm", {kMatrix, 0});
        }
    });
    EXPECT_EQ(t->views.size(), 65520u);
    EXPECT_EQ(t->values[65519].view, 65519);
    EXPECT_EQ(t->values[65520].view, kNone16);
}

TEST(Values, ALightColourIsKeyedByItsLight) {
    freshCapture();
    call("GXInitLightColor", {kLightObject, 0x80220000});
    putWords(0x80220000, {0x80402010});
    const TapeRef t = captureFrame([] {
        pushScope(kScopeObject, 0x80500000, 1, 0);
        call("GXLoadLightObjImm", {kLightObject, 1});
        call("GXLoadLightObjImm", {kLightObject + 0x100, 2});
        call("GXSetChanAmbColor", {0, 0x80220000}); // colour channel 0 alone
        popScope();
    });
    std::vector<const TapeValue*> colours;
    // Each light load leaves a light value as well as a colour value, so the colours have to be
    // picked out before they can be counted.
    for (const TapeValue& v : t->values)
        if (v.kind == kColor) colours.push_back(&v);
    ASSERT_EQ(colours.size(), 3u);
    // The colour is word 3 of a light's XF block: 0x600 + 3 for the first light and 0x610 + 3 for
    // the second.
    EXPECT_EQ(colours[0]->src, 0x603u);
    EXPECT_EQ(colours[0]->slot, 1u) << "the 1-based index of its light value";
    EXPECT_EQ(colours[1]->src, 0x613u);
    // The values run light, colour, light, colour, so the second light is at index 2 and its
    // colour stores 3. Counting from 1 leaves 0 free to mean no light, as the ambient colour
    // shows.
    EXPECT_EQ(colours[1]->slot, 3u);
    EXPECT_NE(colours[0]->key, colours[1]->key);
    EXPECT_EQ(colours[2]->src, 0x100Au) << "an ambient colour on its own";
    EXPECT_EQ(colours[2]->slot, 0u);
    EXPECT_NE(colours[2]->key, 0u);
    for (const TapeValue* c : colours) EXPECT_EQ(c->role, 3) << "XF colours";
}

TEST(Values, TevAndFogColoursAreRecordedAtTheirRegisterBytes) {
    freshCapture();
    putWords(0x80220000, {0x10203040});
    const TapeRef t = captureFrame([] {
        call("GXSetTevColor", {1, 0x80220000});
        call("GXSetFog", {2, 0x80220000}, {10, 100, 1, 1000});
    });
    std::vector<u32> registers, roles;
    for (const TapeValue& v : t->values) {
        ASSERT_EQ(v.kind, kColor);
        EXPECT_EQ(t->bytes[v.offset], v.src) << "the value's offset is its register byte";
        // 0x61 is the BP load command, and the register byte follows it directly.
        EXPECT_EQ(t->bytes[v.offset - 1], 0x61);
        registers.push_back(v.src);
        roles.push_back(v.role);
    }
    // A TEV colour spans two registers, 0xE0 + 2 * 1 = 0xE2 and the next one, so one call leaves
    // two values. The fog call leaves only its colour.
    EXPECT_THAT(registers, ::testing::ElementsAre(0xE2, 0xE3, 0xF2));
    EXPECT_THAT(roles, ::testing::ElementsAre(1, 1, 2));
}

TEST(Values, LightBlocksAreRecordedOnlyWithTheirOwnCount) {
    freshCapture();
    // Each light takes 22 words. Only word 9 is set, so the two lights differ in nothing else and
    // their keys must differ because of it.
    std::vector<u32> lights(2 * 22, 0);
    lights[9] = 0x80600000;       // an object's light
    lights[22 + 9] = 0x7E570001;  // a light the lighting code makes
    const TapeRef t = captureFrame([&] {
        // The offset must be read before the block is written, since recordExtraLights is given
        // the start of the command.
        u32 at = tapeOffset();
        easel_gx_set_enhanced_lights(lights.data(), 2);
        recordExtraLights(at, 2);
        at = tapeOffset();
        easel_gx_set_enhanced_lights(lights.data(), 2);
        recordExtraLights(at, 3); // the block holds two
    });
    ASSERT_EQ(t->lightBlocks.size(), 1u);
    EXPECT_EQ(t->lightBlocks[0].count, 2u);
    EXPECT_EQ(t->bytes[t->lightBlocks[0].offset - 4], 0x50);
    // Both keys belong to the one accepted block, one per light; the rejected call added none.
    ASSERT_EQ(t->lightKeys.size(), 2u);
    EXPECT_NE(t->lightKeys[0], 0u);
    EXPECT_NE(t->lightKeys[1], 0u);
    EXPECT_NE(t->lightKeys[0], t->lightKeys[1]);
}

TEST(Values, VertexRecordsOfMoreThan65535VerticesAreNotRecorded) {
    freshCapture();
    const TapeRef t = captureFrame([] {
        for (u32 i = 0; i < 16; i++) easel_gx_write_u32(0);
        // The two counts straddle the 16-bit limit: 65535 is the largest that fits, while 65536
        // would wrap to 0.
        for (u32 count : {65535u, 65536u}) {
            prepareVertexRecord(false);
            recordVertices({0, count, 0, 0, 1, 0xFFFF, 0, 0, 0, 0xFFFF, 0, -1});
        }
    });
    ASSERT_EQ(t->values.size(), 1u);
    EXPECT_EQ(t->values[0].words, 65535);
}

TEST(Values, ColourPairsFurtherApartThan96AreNotBlended) {
    struct Case {
        const char* name;
        u32 role, a, b;
        bool blends;
        // Roles 1 and 2 carry the register in the top byte, while role 3 uses all four bytes as
        // colour. TEV components are 11-bit signed: 0x7D0 is 2000 - 2048 = -48, so against 0x030
        // (48) the distance is 96 and the midpoint 0. Against 0x031 it is 97 and the pair is
        // refused.
        u32 half; // the word at alpha 0.5 when it blends
    };
    const Case cases[] = {
        {"fog 96", 2, 0xF2000000, 0xF2600000, true, 0xF2300000},
        {"fog 97", 2, 0xF2000000, 0xF2610000, false, 0},
        {"fog register differs", 2, 0xF2000000, 0xF1000000, false, 0},
        {"XF alpha 96", 3, 0x00000001, 0x00000061, true, 0x00000031},
        {"XF alpha, a half rounds away from zero", 3, 0x00000000, 0x0000005F, true, 0x00000030},
        {"XF red 97", 3, 0x00000000, 0x61000000, false, 0},
        {"TEV signed -48 to 48", 1, 0xE0000000 | 0x7D0, 0xE0000000 | 0x030, true, 0xE0000000},
        {"TEV signed 97 apart", 1, 0xE0000000 | 0x7D0, 0xE0000000 | 0x031, false, 0},
        {"TEV constant bit differs", 1, 0xE0800000, 0xE0000000, false, 0},
        {"TEV register differs", 1, 0xE0000000, 0xE1000001, false, 0},
    };
    for (const Case& k : cases) {
        // The words are split with the high byte first, the order in which the tape stores them.
        const u8 a[4] = {u8(k.a >> 24), u8(k.a >> 16), u8(k.a >> 8), u8(k.a)};
        const u8 b[4] = {u8(k.b >> 24), u8(k.b >> 16), u8(k.b >> 8), u8(k.b)};
        u8 out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(blendColorWord(k.role, a, b, 0.5f, out), k.blends) << k.name;
        // The output is compared only for pairs that blend; nothing is asserted about it after a
        // refusal.
        if (k.blends)
            EXPECT_EQ((u32(out[0]) << 24) | (u32(out[1]) << 16) | (u32(out[2]) << 8) | out[3], k.half) << k.name;
    }
    const u8 same[4] = {1, 2, 3, 4};
    u8 out[4] = {9, 9, 9, 9};
    // Success does not mean that out was written. A caller must already have the word in place
    // when both inputs are equal.
    EXPECT_TRUE(blendColorWord(3, same, same, 0.5f, out));
    EXPECT_EQ(out[0], 9) << "equal words leave the output alone";
}

} // namespace
} // namespace interptest
