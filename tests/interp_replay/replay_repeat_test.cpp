// A pair of tapes presented again at another alpha gives exactly what a first present of the same
// pair at that alpha gives: the work kept from the first present changes no byte, count or field.
#include "interp_replay/replay_env.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

namespace {

using namespace replaytest;

Mtx34 pose(float angle, float x, float y, float z, float scale = 1, float shear = 0) {
    const float c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    return Mtx34{{c, -s + shear, 0, x, s, c, 0, y, 0, 0, scale, z}};
}

// Two tapes with a bit of everything the value loop meets: instances that blend, spin, shear and
// jump, normals, colours that pair and do not, vertex blocks that move, jump and turn back,
// texture scrolls, lights, a value seen by a second camera and unpaired values.
struct Scene {
    TapePair p{pose(0, 0, 0, 0), pose(0.02f, -4, 0, 0)};
    explicit Scene(u32 draws) {
        TapeView side;
        const Mtx34 cam = pose(0.5f, 10, 0, -30);
        std::copy(cam.m, cam.m + 12, side.m);
        p.a->views.push_back(side);
        p.b->views.push_back(side);
        p.b->viewPartner = {0, 1};
        p.a->drawKeys.assign(draws, 7);
        p.b->drawKeys.assign(draws, 7);
        p.a->drawPass.assign(draws, 0);
        p.b->drawPass.assign(draws, 0);
        p.a->drawCenters.assign(draws, {0, 1, 0});
        p.b->drawCenters.assign(draws, {0, 1, 0});
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-1, 1);
        for (u32 d = 0; d < draws; d++) {
            const u32 kind = d % 8;
            const float ang = 3 * u(rng), x = 200 * u(rng), y = 200 * u(rng), z = -300 + 100 * u(rng);
            TapeValue v;
            v.draw = d;
            v.key = 0x100 + d;
            v.scoped = true;
            v.view = d % 5 == 4 ? 1 : 0;
            v.owner = 0x9000 + d / 5; // instances of five members
            // Position: a small turn and step; a spinner; a sheared (skinned) member; a jump.
            // Every fourth instance jumps as a whole (it switches); a spinner and a sheared member
            // in one instance make it blend linearly.
            const float turn = kind == 1 ? 1.8f : 0.05f;
            const float jump = (d / 5) % 4 == 3 ? 300.0f : kind == 2 ? 400.0f : 3.0f;
            const float shear = kind == 3 ? 0.3f : 0.0f;
            v.kind = kPos;
            v.words = 12;
            p.add(v, pose(ang, x, y, z, 1, shear), pose(ang + turn, x + jump, y, z, 1, shear), 12);
            v.kind = kNrm;
            v.words = 9;
            const Mtx34 na = pose(ang, 0, 0, 0), nb = pose(ang + turn, 0, 0, 0);
            const float nwa[9] = {na[0], na[1], na[2], na[4], na[5], na[6], na[8], na[9], na[10]};
            const float nwb[9] = {nb[0], nb[1], nb[2], nb[4], nb[5], nb[6], nb[8], nb[9], nb[10]};
            p.add(v, nwa, nwb, 9);
            v.owner = 0;
            // A colour register: close, far (switched) or keyed by draw.
            v.kind = kColor;
            v.words = 1;
            v.role = 3;
            v.scopeKind = kind == 4 ? 0 : 2;
            v.fallbackKey = kind == 5 ? 1 : 0;
            const float ca = std::bit_cast<float>(0x70604020u), cb = std::bit_cast<float>(kind == 6 ? 0xF0604020u : 0x80654020u);
            p.add(v, &ca, &cb, 1);
            v.scopeKind = 0;
            v.fallbackKey = 0;
            // A block of four vertices: moving, jumping, or turning back against its last motion.
            v.kind = kVerts;
            v.words = 4;
            v.role = 12;
            float va[12], vb[12];
            for (int k = 0; k < 12; k++) {
                va[k] = 10.0f * k + x;
                vb[k] = va[k] + (kind == 7 ? 250.0f : kind == 6 ? -6.0f : 5.0f);
            }
            p.add(v, va, vb, 12);
            v.role = 0;
            // A texture scroll, a light and an unpaired matrix now and then.
            if (kind == 5) {
                v.kind = kTex;
                v.words = 8;
                const float ta[8] = {1, 0, 0, 0.95f, 0, 1, 0, 0.2f}, tb[8] = {1, 0, 0, 0.05f, 0, 1, 0, 0.25f};
                p.add(v, ta, tb, 8);
                v.kind = kLight;
                v.words = 6;
                const float la[6] = {x, y, z, 0, 0, 1}, lb[6] = {x + 5, y, z, 0, 0.1f, 1};
                p.add(v, la, lb, 6);
            }
            if (kind == 0) {
                v.kind = kPos;
                v.words = 12;
                addValue(*p.b, v, pose(ang, x, y, z), 12);
            }
        }
        p.finish();
        // The turning blocks moved the other way the frame before.
        for (u32 i = 0; i < p.b->values.size(); i++)
            if (p.b->values[i].kind == kVerts && p.b->values[i].draw % 8 == 6 && p.b->partner[i] >= 0)
                for (int c = 0; c < 3; c++) p.a->groupMean[3 * p.b->partner[i] + c] = 6;
    }
};

struct Present {
    std::vector<u8> out;
    ReplayStats counts;
    std::vector<u8> groupState, jumpHold;
    std::vector<float> stepCache;
};

Present present(Scene& s, float alpha) {
    const ReplayStats before = replayStats();
    replay(s.p.a.get(), *s.p.b, alpha, 0);
    Present r;
    r.out = replayOutput();
    const ReplayStats& after = replayStats();
    const u32* x = reinterpret_cast<const u32*>(&after);
    const u32* y = reinterpret_cast<const u32*>(&before);
    u32* d = reinterpret_cast<u32*>(&r.counts);
    for (size_t i = 0; i < sizeof(ReplayStats) / 4; i++) d[i] = x[i] - y[i];
    const size_t n = s.p.b->values.size();
    r.groupState.assign(s.p.b->groupState.get(), s.p.b->groupState.get() + n);
    r.jumpHold.assign(s.p.b->jumpHold.get(), s.p.b->jumpHold.get() + n);
    r.stepCache.assign(s.p.b->stepCache.get(), s.p.b->stepCache.get() + n);
    return r;
}

void expectSame(const Present& x, const Present& y) {
    ASSERT_EQ(x.out.size(), y.out.size());
    for (size_t i = 0; i < x.out.size(); i++)
        if (x.out[i] != y.out[i]) {
            ADD_FAILURE() << "byte " << i << " differs";
            break;
        }
    EXPECT_EQ(std::memcmp(&x.counts, &y.counts, sizeof(ReplayStats)), 0);
    EXPECT_EQ(x.groupState, y.groupState);
    EXPECT_EQ(x.jumpHold, y.jumpHold);
    EXPECT_EQ(0, std::memcmp(x.stepCache.data(), y.stepCache.data(), 4 * x.stepCache.size()));
}

class ReplayRepeat : public ::testing::Test {
protected:
    void SetUp() override { clearSavedSlots(); }
    StreamCapture cap;
};

TEST_F(ReplayRepeat, LaterPresentsOfAPairMatchAFirstPresent) {
    const float alphas[] = {0.75f, 0.5f, 0.25f, 0.001f};
    std::vector<Present> expected;
    for (float alpha : alphas) {
        Scene fresh(80);
        expected.push_back(present(fresh, alpha));
    }
    Scene again(80);
    const Present first = present(again, 0.25f);
    // The scene really exercises the loop's branches.
    EXPECT_GT(first.counts.blended, 100u);
    EXPECT_GT(first.counts.snapped, 0u);
    EXPECT_GT(first.counts.colorsBlended, 0u);
    EXPECT_GT(first.counts.colorsSwitched, 0u);
    EXPECT_GT(first.counts.turnedBack, 0u);
    EXPECT_GT(first.counts.instancesSwitched, 0u);
    EXPECT_GT(first.counts.instancesLinear, 0u);
    for (size_t k = 0; k < std::size(alphas); k++) {
        SCOPED_TRACE(alphas[k]);
        const Present later = present(again, alphas[k]);
        expectSame(later, expected[k]);
    }
    // A pair presented in between does not lend the next one its work.
    Scene once(80), fresh(80);
    const Present expectedAfter = present(fresh, 0.6f);
    present(once, 0.6f);
    const Present after = present(again, 0.6f);
    expectSame(after, expectedAfter);
}

TEST_F(ReplayRepeat, ChangedTapesAreNotTakenForTheSamePair) {
    // The older tape replayed as the newer of its own pair since its state was last read: here the
    // moving blocks' last motion now points back, so they are shown as captured.
    auto turnBack = [](Scene& s) {
        for (u32 i = 0; i < s.p.b->values.size(); i++)
            if (s.p.b->values[i].kind == kVerts && s.p.b->values[i].draw % 8 < 6 && s.p.b->partner[i] >= 0)
                for (int c = 0; c < 3; c++) s.p.a->groupMean[3 * s.p.b->partner[i] + c] = -2;
    };
    Scene fresh(16);
    turnBack(fresh);
    const Present expected = present(fresh, 0.5f);
    Scene s(16);
    const u32 before = present(s, 0.5f).counts.turnedBack;
    turnBack(s);
    s.p.a->replayWrites++;
    const Present later = present(s, 0.5f);
    expectSame(later, expected);
    EXPECT_GT(later.counts.turnedBack, before);
}

TEST_F(ReplayRepeat, ATapesKeptMatrixWorkIsMadeAgainWhenItsWordsChange) {
    // A turning position matrix and its normal matrix. After a present, one tape's words are
    // rewritten (and it takes a new serial, as any change to a tape's values gives it): the next
    // present blends the new words, exactly as a present of fresh tapes holding them does.
    auto build = [](float turnA, float turnB) {
        auto p = std::make_unique<TapePair>();
        const Mtx34 ma = pose(turnA, 0, 0, -100), mb = pose(turnB, 5, 0, -100);
        p->add(positionValue(0x51), ma.m, mb.m, 12);
        TapeValue n = positionValue(0x52);
        n.kind = kNrm;
        n.words = 9;
        const float na[9] = {ma[0], ma[1], ma[2], ma[4], ma[5], ma[6], ma[8], ma[9], ma[10]};
        const float nb[9] = {mb[0], mb[1], mb[2], mb[4], mb[5], mb[6], mb[8], mb[9], mb[10]};
        p->add(n, na, nb, 9);
        p->finish();
        return p;
    };
    auto rewrite = [](Tape& t, float turn, float x) {
        const Mtx34 m = pose(turn, x, 0, -100);
        putFloats(t, t.values[0].offset, m.m, 12);
        const float n[9] = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
        putFloats(t, t.values[1].offset, n, 9);
        t.serial = nextTapeSerial();
    };
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "older tape rewritten" : "newer tape rewritten");
        const auto fresh = older ? build(0.9f, 0.2f) : build(0.0f, 0.9f);
        replay(fresh->a.get(), *fresh->b, 0.5f, 0);
        const std::vector<u8> expected = replayOutput();
        const auto p = build(0.0f, 0.2f);
        replay(p->a.get(), *p->b, 0.5f, 0);
        ASSERT_NE(replayOutput(), expected);
        rewrite(older ? *p->a : *p->b, 0.9f, older ? 0.0f : 5.0f);
        replay(p->a.get(), *p->b, 0.5f, 0);
        EXPECT_EQ(replayOutput(), expected);
    }
}

TEST_F(ReplayRepeat, ColoursAndVertexBlocksOfEveryLayoutBlendAsAFirstPresentDoes) {
    // Colour registers of three and four bytes whose bytes move up and down by uneven steps, and
    // vertex blocks of one to five vertices, their positions packed or spread out with other bytes
    // between them: a later present gives the bytes a first present gives, rounding and all, and
    // each vertex position is the lerp of its two recorded words.
    auto build = [] {
        auto p = std::make_unique<TapePair>();
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> byte(100, 155), step(-90, 90);
        std::uniform_real_distribution<float> u(-50, 50);
        u32 draw = 0;
        for (const u16 role : {u16{2}, u16{3}})
            for (int k = 0; k < 12; k++) {
                TapeValue v;
                v.kind = kColor;
                v.words = 1;
                v.role = role;
                v.scopeKind = 2;
                v.draw = draw++;
                u8 ca[4], cb[4];
                for (int i = 0; i < 4; i++) {
                    ca[i] = static_cast<u8>(byte(rng));
                    cb[i] = role == 2 && i == 0 ? ca[i] : static_cast<u8>(ca[i] + step(rng));
                }
                const float wa = std::bit_cast<float>(u32{ca[0]} << 24 | ca[1] << 16 | ca[2] << 8 | ca[3]);
                const float wb = std::bit_cast<float>(u32{cb[0]} << 24 | cb[1] << 16 | cb[2] << 8 | cb[3]);
                p->add(v, &wa, &wb, 1);
            }
        for (const u16 stride : {u16{12}, u16{20}})
            for (u16 count = 1; count <= 5; count++) {
                TapeValue v;
                v.kind = kVerts;
                v.words = count;
                v.role = stride;
                v.fallbackKey = stride == 12 ? 0 : 4; // the position's place in a vertex
                v.draw = draw++;
                float wa[25], wb[25];
                const float move = u(rng) / 2;
                for (u32 i = 0; i < stride / 4u * count; i++) {
                    wa[i] = u(rng);
                    wb[i] = wa[i] + move + u(rng) / 50;
                }
                p->add(v, wa, wb, stride / 4u * count);
            }
        p->a->drawKeys.assign(draw, 7);
        p->b->drawKeys.assign(draw, 7);
        p->a->drawPass.assign(draw, 0);
        p->b->drawPass.assign(draw, 0);
        p->finish();
        return p;
    };
    const float alphas[] = {0.5f, 0.3f, 0.9f};
    std::vector<std::vector<u8>> expected;
    for (const float alpha : alphas) {
        const auto fresh = build();
        const ReplayStats before = replayStats();
        replay(fresh->a.get(), *fresh->b, alpha, 0);
        expected.push_back(replayOutput());
        // Each position word is the lerp of its two recorded words; the bytes around them stay.
        const Tape &ta = *fresh->a, &tb = *fresh->b;
        for (u32 i = 0; i < tb.values.size(); i++) {
            const TapeValue& v = tb.values[i];
            if (v.kind != kVerts) continue;
            const u32 from = ta.values[tb.partner[i]].offset;
            for (u32 w = 0; w < v.words * v.role / 4u; w++) {
                const u32 at = 4 * w, place = at % v.role - v.fallbackKey;
                const float x = loadBeFloat(ta.bytes.data() + from + at), y = loadBeFloat(tb.bytes.data() + v.offset + at);
                const float want = place < 12 ? x + (y - x) * alpha : y;
                ASSERT_EQ(std::bit_cast<u32>(outFloat(expected.back(), v.offset + at)), std::bit_cast<u32>(want))
                    << "vertex value " << i << " word " << w;
            }
        }
        EXPECT_EQ(replayStats().colorsBlended - before.colorsBlended, 24u);
    }
    const auto again = build();
    replay(again->a.get(), *again->b, 0.25f, 0);
    for (size_t k = 0; k < std::size(alphas); k++) {
        SCOPED_TRACE(alphas[k]);
        replay(again->a.get(), *again->b, alphas[k], 0);
        EXPECT_EQ(replayOutput(), expected[k]);
    }
}

} // namespace
