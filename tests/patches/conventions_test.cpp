// The patch conventions: the environment forms, guest words restored on every way out, guest calls
// that keep the hook's context, later registrations and chained layers.
#include <gtest/gtest.h>

#include "patch_guest.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/core/hook_chain.h"
#include "recomp/core/sched.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace recomp;

// Each row runs one raw value through the four readers. Null and empty part ways in presence and
// settingOverride. "0x10" counts as off although its number is 16, and " 0" counts as on, so
// neither the numeric value nor trimming decides.
TEST(PatchEnv, TheForms) {
    struct Case {
        const char* value; // null: unset
        bool flag, presence, defaultOn;
        std::optional<bool> override;
    };
    const Case cases[] = {
        {nullptr, false, false, true, std::nullopt},
        {"", false, true, true, true}, // an empty flag is off, an empty override on
        {"0", false, true, false, false},
        {"0x10", false, true, false, false},
        {"1", true, true, true, true},
        {"yes", true, true, true, true},
        {" 0", true, true, true, true},
    };
    for (const Case& c : cases) {
        // Quoted so that the empty value and " 0" can be told apart in a failure; null must not
        // reach std::string.
        SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "unset");
        EXPECT_EQ(env::flag(c.value), c.flag);
        EXPECT_EQ(env::presence(c.value), c.presence);
        EXPECT_EQ(env::defaultOn(c.value), c.defaultOn);
        EXPECT_EQ(env::settingOverride(c.value), c.override);
    }
}

TEST(PatchEnv, NumbersAndSchedules) {
    EXPECT_EQ(env::number(nullptr), std::nullopt);
    EXPECT_EQ(env::number(""), std::nullopt);
    EXPECT_EQ(env::number("fast"), std::nullopt);
    EXPECT_EQ(env::number("nan"), std::nullopt);
    // 1e999 is beyond the range of a double and must give no number rather than infinity.
    EXPECT_EQ(env::number("1e999"), std::nullopt);
    EXPECT_EQ(env::number("0.5"), 0.5);
    EXPECT_EQ(env::number("12x"), 12.0);

    // Three of the items survive, in text order rather than by frame. "oops" has no colon, ":7"
    // has no frame, one item is empty, and 4294967296 is 2^32, one past the largest u32. Only the
    // first colon splits, so 200 keeps "flag:3", and "30:" is kept with an empty value.
    const auto items = env::schedule("100:1,oops,200:flag:3,:7,,4294967296:1,30:", ',');
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].frame, 100u);
    EXPECT_EQ(items[0].value, "1");
    EXPECT_EQ(items[1].frame, 200u);
    EXPECT_EQ(items[1].value, "flag:3");
    EXPECT_EQ(items[2].frame, 30u);
    EXPECT_EQ(items[2].value, "");
    // With ';' as the separator the commas stay inside the first value.
    EXPECT_EQ(env::schedule("5:pos:1,2,3;9:flag:4", ';').size(), 2u);
}

// The fake guest is shared between tests; the checks for exactly one recorded call need this
// reset.
class Conventions : public ::testing::Test {
protected:
    void SetUp() override { patchtest::reset(patchtest::guest()); }
};

constexpr u32 kA = 0x80400000, kB = 0x80400010;
u32 gSeenA = 0;

// A wrap: both words changed for the call (one of them twice), kept words put back afterwards.
void wrapHook(Ctx& c) {
    // Must outlive callOriginal: its destructor puts the words back, on a return as well as when
    // an exception unwinds the hook.
    GuestWordGuard words;
    words.set(kA, 5);
    words.setFloat(kB, 2.5f);
    // The value to restore is the one from before the first set: 1, not the 5 written above.
    words.set(kA, 6);
    words.set(0, 1); // never changed: skipped
    callOriginal(c, "test_wrapped");
}

TEST_F(Conventions, AWrapPutsItsGuestWordsBackAlsoWhenTheThreadExits) {
    static const void* token = registerHle(&token, "test_wrapped", &wrapHook);
    tktest::FakeGuest& g = patchtest::guest();
    wr32(kA, 1);
    wr32(kB, 2);
    g.setBody("test_wrapped", [](Ctx&) { gSeenA = rd32(kA); });
    Ctx c;
    hleLookup("test_wrapped")(c);
    EXPECT_EQ(gSeenA, 6u);
    EXPECT_EQ(rd32(kA), 1u);
    // The hook stored a float here, so the word has to come back bit for bit as the integer 2.
    EXPECT_EQ(rd32(kB), 2u);

    g.setBody("test_wrapped", [](Ctx&) { throw sched::ThreadExit{}; });
    EXPECT_THROW(hleLookup("test_wrapped")(c), sched::ThreadExit);
    EXPECT_EQ(rd32(kA), 1u);
    EXPECT_EQ(rd32(kB), 2u);
    EXPECT_EQ(rd32(0), 0u);
}

TEST_F(Conventions, GuestCallsKeepTheHooksContext) {
    tktest::FakeGuest& g = patchtest::guest();
    g.setBody("test_clobber", [](Ctx& c) {
        c.r[3] = c.r[3] + c.r[4];
        // r3 to r12 are volatile in the PowerPC calling convention, so a real guest function may
        // leave anything in them.
        for (int r = 4; r < 13; r++) c.r[r] = 0xDEAD;
        c.f[1] = c.f[1] * 2;
        c.lr = 0;
    });
    Ctx c;
    for (int r = 0; r < 32; r++) c.r[r] = 100 + r;
    c.f[1] = 9.0;
    c.lr = 0x80001234;
    double f1 = 0;
    // The integers go into r3 and r4 and 0.1 into f1; the body leaves 3 + 4 = 7 in r3, which is
    // returned, while the caller's own r3 stays 103.
    EXPECT_EQ(callGuestSaved(c, guestSymbol("test_clobber"), {3, 4}, {0.1}, &f1), 7u);
    EXPECT_EQ(f1, static_cast<double>(0.1f) * 2);
    ASSERT_EQ(g.calls.size(), 1u);
    EXPECT_EQ(g.calls[0].ctx.f[1], static_cast<double>(0.1f)); // rounded to single
    for (int r = 0; r < 32; r++) EXPECT_EQ(c.r[r], 100u + r) << "r" << r;
    EXPECT_EQ(c.f[1], 9.0);
    EXPECT_EQ(c.lr, 0x80001234u);
}

void first(Ctx& c) { c.r[3] = 1; }
void second(Ctx& c) { c.r[3] = 2; }

TEST(Registration, ALaterRegistrationWins) {
    // Function-local statics initialise in the order they are written, so second is registered
    // last.
    static const void* a = registerHle(&a, "test_registered_twice", &first);
    static const void* b = registerHle(&b, "test_registered_twice", &second);
    EXPECT_EQ(hleLookup("test_registered_twice"), &second);
}

std::vector<std::string> gOrder;

void outer(Ctx& c, const HookCall& call) {
    gOrder.push_back("outer in");
    c.r[4] = 40; // what the inner layers and the original see
    call.next(c);
    gOrder.push_back("outer out");
}
void inner(Ctx& c, const HookCall& call) {
    gOrder.push_back("inner in");
    call.next(c);
    gOrder.push_back("inner out");
}
void alsoInner(Ctx& c, const HookCall& call) {
    gOrder.push_back("also inner");
    call.next(c);
}

// The layer constant decides first; the two layers with the same constant nest in registration
// order, so inner surrounds alsoInner.
TEST_F(Conventions, ChainedLayersRunInTheirOrderAroundOneOriginal) {
    // Registered inner first: the order, not the registration, puts the outer layer outside.
    static const void* t1 = registerHookLayer(&t1, "test_chained", kLayerWidescreen, &inner);
    static const void* t2 = registerHookLayer(&t2, "test_chained", kLayerInterpTags, &outer);
    static const void* t3 = registerHookLayer(&t3, "test_chained", kLayerWidescreen, &alsoInner);
    tktest::FakeGuest& g = patchtest::guest();
    g.setBody("test_chained", [](Ctx&) { gOrder.push_back("original"); });
    gOrder.clear();
    Ctx c;
    hleLookup("test_chained")(c);
    EXPECT_EQ(gOrder, (std::vector<std::string>{"outer in", "inner in", "also inner", "original", "inner out",
                                                "outer out"}));
    ASSERT_EQ(g.calls.size(), 1u);
    // The 40 set by the outer layer passed through both inner layers to the original.
    EXPECT_EQ(g.calls[0].ctx.r[4], 40u);
}

} // namespace
