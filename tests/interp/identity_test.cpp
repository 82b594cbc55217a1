// Identity keys and tag scopes: keys repeat frame to frame for the same loads, differ by occurrence
// within a frame, follow the scope stack and site ranges, and change when an object's generation does.
#include "interp/interp_env.h"

#include "recomp/interp/identity.h"
#include "recomp/interp/values.h"

#include <gmock/gmock.h>

namespace interptest {
namespace {

// All the position and projection loads here read this one address, so keys that differ cannot owe
// it to the source of the matrix.
constexpr u32 kMatrix = 0x80200000;

void load(u32 id = 0) { call("GXLoadPosMtxImm", {kMatrix, id}); }
void project() { call("GXSetProjection", {kMatrix, 0}); }

// The keys come out in load order, so comparing two of these lists also compares the number of
// values and their order, not just the set of keys.
std::vector<u64> keys(const Tape& t) {
    std::vector<u64> out;
    for (const TapeValue& v : t.values) out.push_back(v.key);
    return out;
}

TEST(Identity, RepeatedLoadsDifferWithinAFrameAndRepeatInTheNext) {
    freshCapture();
    identityCamera();
    auto frame = [] {
        pushScope(kScopeObject, 0x80500000, 3, 0);
        load();
        load();
        popScope();
        pushScope(kScopeObject, 0x80500100, 3, 0);
        load();
        popScope();
    };
    const TapeRef a = captureFrame(frame);
    const TapeRef b = captureFrame(frame);
    ASSERT_EQ(a->values.size(), 3u);
    EXPECT_NE(a->values[0].key, a->values[1].key) << "occurrences 1 and 2";
    EXPECT_NE(a->values[0].key, a->values[2].key) << "another object";
    EXPECT_EQ(keys(*a), keys(*b));
    EXPECT_EQ(b->pairedCount, 3);
    EXPECT_THAT(b->partner, ::testing::ElementsAre(0, 1, 2));
}

TEST(Identity, OnlyProjectionsAndLightsAreKeyedOutsideObjectScopes) {
    freshCapture();
    const TapeRef t = captureFrame([] {
        project();
        load();
        pushScope(kScopeView, 0, 0, 0);
        project();
        load();
        // The light load appends two values, so the tape holds a projection, a position, a
        // projection, a position and then the light at indices 4 and 5. Adding a call earlier in
        // the frame shifts every index checked below.
        call("GXLoadLightObjImm", {0x80210000, 1});
        popScope();
    });
    ASSERT_EQ(t->values.size(), 6u); // the light's colour too
    EXPECT_NE(t->values[0].key, 0u) << "a projection with no scope is keyed from the frame seed";
    EXPECT_EQ(t->values[1].key, 0u) << "a position with no scope";
    EXPECT_NE(t->values[2].key, 0u);
    EXPECT_NE(t->values[2].key, t->values[0].key) << "the view scope's stable hash";
    EXPECT_EQ(t->values[3].key, 0u) << "a view alone keys no position";
    EXPECT_NE(t->values[4].key, 0u) << "lights are keyed";
}

TEST(Identity, ValuesBeyondTheSixtyFourthScopeAreUntagged) {
    freshCapture();
    const TapeRef t = captureFrame([] {
        // The 64 addresses run from 0x80500000 to 0x805003F0 in steps of 0x10, so no object
        // repeats on the stack, and the load that follows is made at exactly the deepest depth
        // that still gives a key.
        for (int i = 0; i < 64; i++) pushScope(kScopeObject, 0x80500000 + 0x10 * i, 1, 0);
        load();
        // The 65th push still raises the depth although loads under it get key 0. It therefore
        // needs its own pop, and that pop brings the 64th scope back for the third load.
        pushScope(kScopeObject, 0x80600000, 1, 0);
        EXPECT_EQ(scopeDepth(), 65);
        load();
        popScope();
        load();
        for (int i = 0; i < 64; i++) popScope();
        // The loop above has removed the 64 remaining scopes, so this pop finds an empty stack. It
        // must report 0, because a negative depth would put later pushes out of step.
        EXPECT_EQ(popScope(), 0) << "never below 0";
    });
    ASSERT_EQ(t->values.size(), 3u);
    EXPECT_NE(t->values[0].key, 0u);
    EXPECT_EQ(t->values[1].key, 0u);
    EXPECT_NE(t->values[2].key, 0u) << "the 64th scope's identity again";
    EXPECT_NE(t->values[2].key, t->values[0].key) << "its next occurrence";
}

TEST(Identity, AFreedBlockGivesItsObjectsNewIdentities) {
    freshCapture();
    auto frame = [] {
        for (u32 object : {0x80500000u, 0x80500040u, 0x80600000u}) {
            pushScope(kScopeObject, object, 1, 0);
            load();
            popScope();
        }
    };
    const TapeRef a = captureFrame(frame);
    // The range covers 0x80500000 up to 0x80500100, so it takes in the objects at 0x80500000 and
    // 0x80500040 and leaves out the one at 0x80600000.
    bumpGenerationRange(0x80500000, 0x100);
    const TapeRef b = captureFrame(frame);
    EXPECT_NE(a->values[0].key, b->values[0].key);
    EXPECT_NE(a->values[1].key, b->values[1].key);
    EXPECT_EQ(a->values[2].key, b->values[2].key) << "outside the block";
    bumpGenerationRange(0x80500000, 0); // size 0 changes nothing
    const TapeRef c = captureFrame(frame);
    EXPECT_EQ(keys(*b), keys(*c));
}

TEST(Identity, TheGenerationMapIsEmptiedPastItsLimitAndItsBaseRaised) {
    freshCapture();
    EXPECT_EQ(objectGeneration(0), 0u);
    const u32 first = objectGeneration(0x80000004);
    bumpObjectGeneration(0x80000004);
    EXPECT_EQ(objectGeneration(0x80000004), first + 1);
    // Asking for the generation of an unseen address stores an entry. The 0x40000 new addresses
    // and the one read earlier make 0x40001, which also shows that the query for address 0 stored
    // nothing.
    for (u32 i = 1; i <= 0x40000; i++) objectGeneration(0x80000004 + 4 * i);
    EXPECT_EQ(captureState().generations.size(), 0x40001u);
    // This address was in the map, yet the query first empties it because the count has passed the
    // limit, then stores the address again at the raised base. The new generation is above the
    // earlier ones, so an old identity cannot come back.
    EXPECT_EQ(objectGeneration(0x80000004), 0x10000u) << "emptied: an address seen before starts over above the old base";
    EXPECT_EQ(captureState().generations.size(), 1u);
}

TEST(Identity, SiteRangesKeyByTheirObjectRegisterAndAgeCounter) {
    freshCapture();
    // The calls below are made from 0x80010010, inside this range. Register 30 supplies the
    // object, 36 is the byte offset of its counter, and -1 is the change expected from one tape to
    // the next.
    addSiteRange({0x80010000, 0x80010100, kScopeParticle, 30, 29, 36, -1});
    // An object whose 16-bit counter at +36 counts down by one per frame keeps its identity.
    u16 counter = 500;
    auto frame = [&](u32 object) {
        // The first frame writes 500 and the second 499. That is one step of -1 over one tape, so
        // both frames give the object the same key.
        wr16(object + 36, counter--);
        Ctx c = context({kMatrix, 0}, {}, 0x80010010);
        c.r[30] = object;
        c.r[29] = 7;
        call("GXLoadPosMtxImm", c);
        c.r[30] = 0x80700000; // another object from the same site
        call("GXLoadPosMtxImm", c);
    };
    const TapeRef a = captureFrame([&] { frame(0x80600000); });
    const TapeRef b = captureFrame([&] { frame(0x80600000); });
    ASSERT_EQ(a->values.size(), 2u);
    EXPECT_NE(a->values[0].key, 0u);
    EXPECT_EQ(a->values[0].scopeKind, kScopeParticle);
    EXPECT_NE(a->values[0].key, a->values[1].key);
    EXPECT_EQ(a->values[0].key, b->values[0].key) << "the counter moved with the tape count";
    // Reset to another value: a new object under the same address.
    wr16(0x80600000 + 36, 1000);
    // The frame writes the counter itself, so this variable must change too. Otherwise the third
    // frame would store 498, which continues the countdown and would keep the old key.
    counter = 1000;
    const TapeRef c = captureFrame([&] { frame(0x80600000); });
    EXPECT_NE(c->values[0].key, b->values[0].key);
}

} // namespace
// TK_TAG_PEEK names a word count for every peek line: bounded, so a stray value cannot make one
// line of millions of words.
TEST(Identity, ThePeekWordCountIsBounded) {
    // Unset, empty, non-numeric and negative text all give 0. Larger numbers stop at 64, including
    // one too long for a 64-bit integer, which must not wrap round or fall back to 0.
    const std::pair<const char*, int> cases[] = {{nullptr, 0},     {"", 0},     {"words", 0},
                                                 {"-3", 0},        {"8", 8},    {"64", 64},
                                                 {"65", 64},       {"99999999999999999999", 64}};
    for (auto [value, words] : cases) EXPECT_EQ(peekWords(value), words) << (value ? value : "unset");
}

} // namespace interptest
