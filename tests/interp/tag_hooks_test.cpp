// The game hooks of frame capture on a fake guest: the scopes the draw-identity hooks open around the
// game's functions, the site table, the text box, sky and heap hooks, and the particle tracking.
#include "interp/interp_env.h"

#include "recomp/interp/identity.h"
#include "recomp/interp/markers.h"
#include "recomp/interp/vertex_scan.h"
#include "recomp/core/hle.h"
#include "recomp/release.h"
#include "recomp/core/sched.h"
#include "recomp/patches/silly_world.h"
#include "recomp/tags/hero_track.h"
#include "support/fake_guest.h"

#include "port/settings/settings.h"

#include <gmock/gmock.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

namespace interptest {
namespace {

using ::testing::ElementsAre;

// Every function the hooks replace or call, at its US address.
const char* const kHooked[] = {
    "fn_8006033C", "fn_80059C54", "fn_80059F6C", "fn_8005A280", "fn_800597C0", "fn_800598E0", "fn_800599E8",
    "fn_80058A60", "fn_800595B8", "fn_80057F90", "fn_800581E8", "fn_8001F098", "fn_8001F138", "fn_80015CF4",
    "fn_80015BDC", "fn_80015844", "fn_80091A70", "fn_80027F08", "fn_80025E00", "fn_8005E110", "fn_80118E44",
    "fn_80127A74", "fn_80127AA8", "fn_801B791C", "fn_801B79FC", "fn_801B7A58", "fn_801B7AB8", "fn_801B7B08",
    "fn_801B5F2C", "fn_801B77D4", "fn_801B0CB0", "fn_80044138", "fn_8002FA34", "fn_801CF470", "fn_801CECE8",
    "fn_800F3120", "fn_80120C30", "fn_801CF938", "fn_801CF8CC", "fn_80045BDC",
};

// Built on the first call and kept for the whole run, never deleted. Each address comes from the
// name itself: the text after "fn_" is read as hexadecimal, so "fn_8006033C" is registered at
// 0x8006033C. A name added to kHooked must keep that form; any other function needs its own line
// with an explicit address.
tktest::FakeGuest& guest() {
    static tktest::FakeGuest* g = [] {
        auto* f = new tktest::FakeGuest;
        for (const char* name : kHooked) f->function(name, static_cast<u32>(std::strtoul(name + 3, nullptr, 16)));
        f->function("GXSetChanAmbColor", 0x8035A000); // the ghost colour option's ambient colour
        return f;
    }();
    return *g;
}

// The fake guest is the program's game module from the start: the runtime indexes symbols once.
struct GuestEnvironment : ::testing::Environment {
    void SetUp() override { guest().install(); }
};
// The initialiser registers the environment before main runs, and GoogleTest takes ownership of it
// and calls SetUp ahead of the first test. Installing the guest inside a test would come too late
// for the symbol index.
const auto* const kGuestEnv = ::testing::AddGlobalTestEnvironment(new GuestEnvironment);

// A fresh capture and fake guest with no bodies; hooks called as translated code calls them.
void freshHooks() {
    freshCapture();
    // Bodies set by earlier tests hold references to those tests' local variables, so each is
    // replaced by an empty one before a hook can run it again.
    for (const char* name : kHooked) guest().setBody(name, {});
    guest().calls.clear();
}

// Runs the hook registered under the name on the caller's context, which it may change, and
// returns r3 as the result. An unregistered name fails the test but does not crash; r3 then comes
// back as it was passed in.
u32 hook(const char* name, Ctx& c) {
    const HleFn fn = hleLookup(name);
    EXPECT_NE(fn, nullptr) << name;
    if (fn) fn(c);
    return c.r[3];
}

// What a game function body saw of the innermost scope.
struct Seen {
    // The defaults stand for "no scope open", so a body that never ran or ran outside a scope
    // compares unequal to any real kind.
    u64 identity = 0, owner = 0;
    u8 kind = 0;
    bool keyed = false;
    s32 depth = 0;
    u32 element = 0;
};
// Copies the scope's fields instead of keeping its pointer, because the hook closes the scope as
// soon as the game function returns. Depth and stream element are read even when no scope is open.
Seen look() {
    Seen s;
    if (const TagScope* t = currentScope()) {
        s.identity = t->identity;
        s.owner = t->owner;
        s.kind = t->kind;
        s.keyed = t->keyed;
    }
    s.depth = scopeDepth();
    s.element = currentStreamElement();
    return s;
}

// The values differ from one another so that a hook reading the wrong register yields a different
// identity. The upper digits of kR5 show the masking: & 0xFF leaves 0x78 and & 0xFFFF leaves
// 0x5678.
constexpr u32 kR3 = 0x80501000, kR4 = 0x80502000, kR5 = 0x12345678, kR6 = 0x9ABC, kR21 = 0x80503000;

// The default return address is none of the call sites that the hooks treat specially. Tests pass
// another one to get behaviour that depends on the caller, such as taking the object from r21.
Ctx hookContext(u32 lr = 0x80012340) {
    Ctx c = context({kR3, kR4, kR5, kR6}, {}, lr);
    c.r[21] = kR21;
    return c;
}

// Identities are hashes, so the table doesn't list them. Each case runs the hook in one frame,
// opens the scope by hand from the table's kind, object, tag and extra in the next, and compares
// what look() saw in both.
TEST(TagHooks, EachHookOpensItsScopeAroundTheGameFunction) {
    struct Case {
        const char* name;
        u8 kind;
        u32 object, tag, extra;
        int owner; // 0 none, 1 owner r3, 2 owner word(r3 + 20)
        u32 lr = 0x80012340;
    };
    // Two functions appear twice because their scope depends on the return address: fn_80057F90
    // opens kind 1 with no object from the default address, but kind 3 on the object in r21 when
    // called from 0x80061000. For fn_8005E110 the object is r5 - 8, here 0x12345670.
    const Case cases[] = {
        {"fn_8006033C", 1, 0x8006033C, 0, kR3, 0},
        {"fn_80059C54", 3, kR3, 0x11, 0, 1},
        {"fn_80059F6C", 3, kR3, 0x11, 0, 1},
        {"fn_8005A280", 3, kR3, 0x11, 0, 1},
        {"fn_800597C0", 3, kR3, 0x597C0, kR4, 1},
        {"fn_800598E0", 3, kR3, 0x598E0, kR4, 1},
        {"fn_800599E8", 3, kR3, 0x599E8, kR4, 1},
        {"fn_80058A60", 3, kR3, 0x58A60, kR4, 1},
        {"fn_800595B8", 3, kR3, 0x595B8, kR4, 1},
        {"fn_80057F90", 1, 0, 0, 0, 0},
        {"fn_80057F90", 3, kR21, 0x57F90, 0, 0, 0x80061000},
        {"fn_800581E8", 1, 0, 0, 0, 0},
        {"fn_800581E8", 3, kR21, 0x581E8, 0, 0, 0x80060E70},
        {"fn_8001F098", 3, kR3, 0x1F098, 0, 0},
        {"fn_8001F138", 3, kR3, 0x1F138, 0, 0},
        {"fn_80015CF4", 3, kR3, kR4, kR5 & 0xFF, 0},
        {"fn_80015BDC", 2, kR3, 0x15BDC, 0, 0},
        {"fn_80015844", 2, 0, 0x15844, kR6, 0},
        {"fn_80091A70", 6, kR3, 0x91A70, kR4, 0},
        {"fn_80027F08", 3, kR3, 0x27F08, 0, 0},
        {"fn_80025E00", 3, kR3, 0x25E00, 0, 0},
        {"fn_8005E110", 3, kR5 - 8, 0x5E110, 0, 0},
        {"fn_80118E44", 6, kR3, 0x118E44, 0, 0},
        {"fn_801B791C", 3, kR3, 317, 0, 2},
        {"fn_801B79FC", 3, 0, 1239, kR5 & 0xFFFF, 0},
        {"fn_801B7A58", 3, 0, 1239, kR5 & 0xFFFF, 0},
        {"fn_801B7AB8", 3, 0, 1239, kR5 & 0xFFFF, 0},
        {"fn_801B7B08", 3, 0, 1239, kR5 & 0xFFFF, 0},
        {"fn_801B5F2C", 3, kR3, 209, 0, 0},
        {"fn_801B77D4", 3, kR3, 318, 0, 0},
        {"fn_801B0CB0", 5, kR3, 45, 0, 0},
    };
    for (const Case& k : cases) {
        freshHooks();
        // The rows with tag 0x11 expect the hook to read it from this word at r3 + 4. The next
        // word, at r3 + 20, is the owner for the row with owner 2.
        wr32(kR3 + 4, 0x11);
        wr32(kR3 + 20, 0x80504000);
        Seen inside, expected;
        guest().setBody(k.name, [&](Ctx&) { inside = look(); });
        captureFrame([&] {
            Ctx c = hookContext(k.lr);
            hook(k.name, c);
            EXPECT_EQ(scopeDepth(), 0) << k.name << ": closed on return";
        });
        // The same scope opened by hand in the next frame has the same identity and owner.
        captureFrame([&] {
            pushScope(k.kind, k.object, k.tag, k.extra);
            if (k.owner == 1) setScopeOwner(kR3);
            if (k.owner == 2) setScopeOwner(0x80504000);
            expected = look();
            popScope();
        });
        EXPECT_EQ(inside.kind, k.kind) << k.name;
        EXPECT_EQ(inside.identity, expected.identity) << k.name;
        EXPECT_EQ(inside.owner, expected.owner) << k.name;
        EXPECT_EQ(inside.depth, 1) << k.name;
        // Checks that the hook passes control on exactly once: a list with a second entry would
        // mean a repeated draw, an empty one a lost draw.
        EXPECT_EQ(guest().names(), std::vector<std::string>{k.name}) << k.name << ": the game function ran once";
    }
}

// ThreadExit unwinds the host stack through the hook, so whatever the hook opened must be closed
// during unwinding and the exception must still reach the caller. The four functions cover a
// nesting object scope, the text box group, the sky span and the point particle.
TEST(TagHooks, ScopesAndMarkersCloseWhenTheGameFunctionLeavesByThreadExit) {
    freshHooks();
    for (const char* name : {"fn_8001F098", "fn_80044138", "fn_8002FA34", "fn_80120C30"})
        guest().setBody(name, [](Ctx&) { throw sched::ThreadExit{}; });
    Seen after;
    guest().setBody("fn_80015CF4", [&](Ctx&) { after = look(); });
    captureFrame([&] {
        for (const char* name : {"fn_8001F098", "fn_80044138", "fn_8002FA34", "fn_80120C30"}) {
            Ctx c = hookContext();
            EXPECT_THROW(hook(name, c), sched::ThreadExit) << name;
            EXPECT_EQ(scopeDepth(), 0) << name;
        }
        const CaptureState& s = captureState();
        EXPECT_EQ(s.groupNesting, 0) << "the text box's group was closed";
        EXPECT_TRUE(s.skyStack.empty()) << "the sky span was closed";
        Ctx c = hookContext();
        // With r4 = 0 the scope of fn_80015CF4 depends on nesting: inside a nesting hook it is an
        // object scope, outside it is kScopeWorld. Seeing kScopeWorld below therefore proves that
        // the thrown fn_8001F098 left no nesting behind.
        c.r[4] = 0;
        hook("fn_80015CF4", c);
    });
    EXPECT_EQ(after.kind, kScopeWorld) << "the nesting of the thrown hook was undone";
}

TEST(TagHooks, TheSiteTableIsRegisteredOnce) {
    freshHooks();
    captureFrame([] {
        for (int i = 0; i < 2; i++) {
            Ctx c = hookContext();
            hook("fn_8006033C", c);
        }
        // The third chance to register in this frame, after two hook calls. The count of 7 below
        // fails if any of them appends the table again.
        prepareTags();
    });
    const auto& ranges = captureState().siteRanges;
    ASSERT_EQ(ranges.size(), 7u);
    EXPECT_EQ(ranges[0].begin, 0x8012FD14u);
    EXPECT_EQ(ranges[0].end, 0x8012FE84u);
    EXPECT_EQ(ranges[1].counterOffset, 36);
    EXPECT_EQ(ranges[1].counterStep, -1);
    EXPECT_EQ(ranges[3].kind, kScopeEffect);
    EXPECT_EQ(ranges[4].objectRegister, 19);
    EXPECT_EQ(ranges[4].counterStep, 1);
}

TEST(TagHooks, NestedDrawsAndStreamElementsChangeTheInnerHooks) {
    freshHooks();
    Seen nested, streamed, hidden;
    // The inner call gets a copy of the context, so its r4 = 0 and whatever the inner hook changes
    // do not reach the outer function's registers.
    guest().setBody("fn_8001F098", [](Ctx& c) {
        Ctx inner = c;
        inner.r[4] = 0;
        hook("fn_80015CF4", inner);
    });
    guest().setBody("fn_80015CF4", [&](Ctx&) { nested = look(); });
    guest().setBody("fn_800F3120", [&](Ctx& c) {
        streamed = look();
        Ctx inner = c;
        inner.r[3] = kR3;
        hook("fn_80059F6C", inner);
    });
    guest().setBody("fn_80059F6C", [&](Ctx&) { hidden = look(); });
    wr32(kR3 + 4, 0x11);
    captureFrame([&] {
        Ctx c = hookContext();
        hook("fn_8001F098", c);
        EXPECT_EQ(nested.kind, kScopeObject) << "inside a nesting hook, also with r4 = 0";
        // A stream element of the first call site (its address through r31 and r27).
        identityCamera();
        // The hook finds the element by adding r27 to the pointer stored at r31 + 0x4C: 0x80710000
        // + 0x40 = 0x80710040. The return address 0x801201F4 selects this way of finding it.
        wr32(0x80700000 + 0x4C, 0x80710000);
        Ctx s = context({}, {}, 0x801201F4);
        s.r[31] = 0x80700000;
        s.r[27] = 0x40;
        hook("fn_800F3120", s);
    });
    EXPECT_EQ(streamed.kind, kScopeParticle);
    ASSERT_NE(streamed.element, 0u);
    // A tracked element carries 0x7F in its top byte, while the element addresses used here begin
    // with 0x80, so an id cannot be mistaken for the address it replaces.
    EXPECT_EQ(streamed.element >> 24, 0x7Fu) << "a stream id";
    EXPECT_EQ(hidden.element, 0u) << "the element is hidden from what the game function calls";
    // The hidden element still has an effect: the inner scope's owner is derived from it, not from
    // r3 as in the table test. The draw thus stays tied to its particle even though r3 is the same
    // for every element.
    EXPECT_EQ(hidden.owner, mix(u64{streamed.element} + 0x6A0F000000000000ull)) << "owned by the stream element";
    EXPECT_EQ(currentStreamElement(), 0u);
}

TEST(TagHooks, GhostDrawsApplyTheGhostOptionsAroundTheGameFunction) {
    freshHooks();
    recomp::testing::resetSillyWorld();
    port::settings().silly_world.ghost_color_shuffle = true;
    constexpr u32 kTypes = 0x8033B590; // the game's actor type table; type 6 is a ghost type
    // Entries are 28 bytes and the flags are a halfword at +8, so type 6 has its flags at
    // 0x8033B590 + 168 + 8 = 0x8033B640. The actor in r21 names its type in the word at +0x3C.
    wr16(kTypes + 28 * 6 + 8, 0x0008);
    wr32(kR21 + 0x3C, 6);
    const std::vector<u32> before = {90, 60, 30};
    // Static because the body lambda below captures nothing and could not reach an ordinary local
    // variable.
    static std::vector<u32> seen;
    auto colour = [](const std::vector<u32>& rgb) {
        for (u32 i = 0; i < 3; i++) wr8(kR3 + i, rgb[i]);
    };
    guest().setBody("fn_800581E8", [](Ctx&) { seen = {rd8(kR3), rd8(kR3 + 1), rd8(kR3 + 2)}; });
    colour(before);
    Ctx c = hookContext(0x80061000);
    hook("fn_800581E8", c);
    EXPECT_NE(seen, before) << "the ghost's colour is tinted before the game draws it";
    EXPECT_THAT(guest().names(), ElementsAre("fn_800581E8", "GXSetChanAmbColor", "GXSetChanAmbColor"))
        << "its ambient colour is set after, on both channels";

    guest().calls.clear();
    // The first call changed the colour in guest memory, so it is written again. The second call
    // then differs only in its return address, which shows that the call site decides, with the
    // option and the ghost actor still in place.
    colour(before);
    Ctx outside = hookContext();
    hook("fn_800581E8", outside);
    EXPECT_EQ(seen, before);
    EXPECT_THAT(guest().names(), ElementsAre("fn_800581E8"));
    // Settings are global to the test program; left on, the option would tint draws in later
    // tests.
    port::settings() = port::Settings{};
    recomp::testing::resetSillyWorld();
}

TEST(TagHooks, TheHeroTrackReadsTheHeroAndItsLinks) {
    freshHooks();
    float out[9];
    // The 7s are a marker: a call that returns false must leave the array as it was, and a call
    // that succeeds must overwrite all nine values.
    std::fill(std::begin(out), std::end(out), 7.0f);
    wr32(0x803D48A0, 0);
    EXPECT_FALSE(readHeroTrack(out));
    EXPECT_EQ(out[0], 7.0f) << "untouched without a hero";
    wr32(0x803D48A0, 0x80800000);
    putFloats(0x80800044, {1, 2, 3});
    // The hero's position fills values 0 to 2 from +0x44, and the two links fill 3 to 8. A zero
    // link and one pointing to 0x90000000 both give NaN instead of being followed, and neither
    // makes the read fail.
    wr32(0x80800000 + 0x7A4, 0);
    wr32(0x80800000 + 0x7A8, 0x90000000);
    EXPECT_TRUE(readHeroTrack(out));
    EXPECT_EQ(out[2], 3.0f);
    for (int i = 3; i < 9; i++) EXPECT_TRUE(std::isnan(out[i])) << i;
}

// [SECTION] Particles

// The stream log (TK_STREAM_LOG) of what f does after a fresh start of the hooks.
std::vector<std::string> streamLog(const std::function<void()>& f) {
    // A name of this process's own: another user's or run's file in the shared folder may not be writable.
    const std::string path = ::testing::TempDir() + "/stream-" + std::to_string(getpid()) + ".log";
    // Set before freshHooks so that the hooks take up the path as they start anew. The reset after
    // f closes the file, which must happen before it is read back, or buffered lines could be
    // absent.
    setenv("TK_STREAM_LOG", path.c_str(), 1);
    freshHooks();
    identityCamera();
    f();
    interp::testing::resetTagHooks(); // closes the file
    unsetenv("TK_STREAM_LOG");
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::remove(path.c_str());
    return lines;
}

// Element i of the first call site: its view-space position (x, 0, z) at +16, +32, +48.
void streamElement(u32 i, float x, float z) {
    // Elements lie 0x100 bytes apart, and this address must equal what the hook computes from the
    // pointer at 0x80700000 + 0x4C plus r27. If the two drift apart, the hook reads a position
    // other than the one written here.
    const u32 element = 0x80710000 + 0x100 * i;
    putFloats(element + 16, {x});
    putFloats(element + 32, {0});
    putFloats(element + 48, {z});
    wr32(0x80700000 + 0x4C, 0x80710000);
    Ctx c = context({}, {}, 0x801201F4);
    c.r[31] = 0x80700000;
    c.r[27] = 0x100 * i;
    hook("fn_800F3120", c);
}

// Draws the elements in one captured frame and returns, in drawing order, what the game function
// saw as its stream element. They stand 100 units apart, beyond the 40-unit matching distance, so
// neighbours cannot be taken for each other. The body refers to the local list, so fn_800F3120
// needs a new body before it is hooked again.
std::vector<u32> streamObjects(u32 count, float z) {
    std::vector<u32> objects;
    guest().setBody("fn_800F3120", [&](Ctx&) { objects.push_back(currentStreamElement()); });
    captureFrame([&] {
        for (u32 i = 0; i < count; i++) streamElement(i, 100.0f * static_cast<float>(i), z);
    });
    return objects;
}

TEST(Particles, StreamElementsKeepTheirIdsFrameToFrameAndIdsNeverRepeat) {
    std::vector<u32> a, b;
    const auto lines = streamLog([&] {
        a = streamObjects(20, 0);
        gxAdvanceFrameCount();
        // Comparing a with b by position works because both frames draw the elements in the same
        // order.
        b = streamObjects(20, 5); // each moved 5 units: within an unmatched record's 40
        // A skipped frame drops the previous list: every element starts fresh.
        gxAdvanceFrameCount();
        gxAdvanceFrameCount();
        streamObjects(3, 10);
    });
    EXPECT_EQ(a, b);
    std::set<u32> unique(a.begin(), a.end());
    EXPECT_EQ(unique.size(), 20u);
    ASSERT_EQ(lines.size(), 43u);
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_NE(lines[i].find(i >= 20 && i < 40 ? " fresh 0 " : " fresh 1 "), std::string::npos) << lines[i];
}

// The id occupies 12 bits above the lowest four, and 0 is not handed out, which leaves 4095 for
// one frame. Low bits of 0x0010 mean id 1 and 0xFFF0 mean id 4095. Two elements more than that are
// drawn to see what happens once the ids run out.
TEST(Particles, StreamIdsAreBoundedAndAnExhaustedFrameLeavesElementsUnmatched) {
    freshHooks();
    identityCamera();
    // 4097 elements of one frame, too far apart to continue each other.
    const std::vector<u32> objects = streamObjects(4097, 0);
    std::set<u32> ids;
    for (size_t i = 0; i < 4095; i++) {
        const u32 id = (objects[i] >> 4) & 0xFFF;
        EXPECT_EQ(objects[i] >> 24, 0x7Fu);
        EXPECT_GE(id, 1u);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 4095u) << "every id 1..4095 once";
    // Running out is not an error: the element keeps its own address, here 0x80710000 + 0xFFF00 =
    // 0x8080FF00, which still tells it apart within the frame.
    EXPECT_EQ(objects[4095], 0x80710000u + 0x100 * 4095) << "no id left: the element's own address";
    EXPECT_EQ(objects[4096], 0x80710000u + 0x100 * 4096);
}

TEST(Particles, TheViewMatrixIsTheCameraRecordsOfTheRunningRelease) {
    AddressTables tables;
    // Each address maps to itself, so with release 1 the call site and the other listed addresses
    // resolve to the same places and only the camera record's location differs.
    for (u32 us : {0x801201F4u, 0x801202F8u, 0x803A3820u, 0x803D48A0u}) tables.european.push_back({us, us});
    recomp::testing::setAddressTables(&tables);
    std::vector<std::string> lines;
    for (int release : {0, 1}) {
        const auto got = streamLog([release] {
            port::installState().runningRelease = release;
            putFloats(kCamera + 12, {1, 0, 0, -1000, 0, 1, 0, 0, 0, 0, 1, 0}); // the European release's place
            // Called after the matrix above is written, so the release 0 record is an identity
            // whatever that write touched. The other matrix moves x by -1000, so a view-space x of
            // 5 turns back into world x 5 + 1000 = 1005 under release 1, and stays 5 under release
            // 0.
            if (release == 0) identityCamera();
            captureFrame([] { streamElement(0, 5, 0); });
        });
        lines.insert(lines.end(), got.begin(), got.end());
    }
    port::installState().runningRelease = 0;
    // The setter was given a pointer to a local variable, so it must be cleared before the test
    // returns.
    recomp::testing::setAddressTables(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" 5.0 0.0 0.0 id"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" 1005.0 0.0 0.0 id"), std::string::npos) << lines[1];
}

// A point particle at p with velocity v drawn in a captured frame; the identity of its scope.
u64 pointParticle(u32 address, std::array<float, 3> p, std::array<float, 3> v) {
    // The particle record starts with three floats of position followed by three of velocity. Each
    // call is a whole frame, ending with the frame count advanced, so two calls on one address are
    // the same slot in consecutive frames.
    putFloats(address, {p[0], p[1], p[2], v[0], v[1], v[2]});
    u64 identity = 0;
    guest().setBody("fn_80120C30", [&](Ctx&) { identity = currentScope()->identity; });
    captureFrame([&] {
        Ctx c = context({address});
        hook("fn_80120C30", c);
    });
    gxAdvanceFrameCount();
    return identity;
}

TEST(Particles, APointParticleThatJumpsWithoutItsVelocityIsReborn) {
    struct Case {
        const char* name;
        std::array<float, 3> second; // position in the next frame
        std::array<float, 3> velocity;
        bool reborn;
    };
    // The distance is measured from where the velocity would have carried the particle. The first
    // case travels about 102 units and still continues, since old position plus velocity is
    // exactly the new one. With no velocity, 29 units continue and 31 do not, which brackets the
    // limit.
    const Case cases[] = {
        {"moves by its velocity", {100, 20, 0}, {100, 20, 0}, false},
        {"jumps 31 units", {31, 0, 0}, {0, 0, 0}, true},
        {"moves 29 units", {29, 0, 0}, {0, 0, 0}, false},
    };
    for (const Case& k : cases) {
        freshHooks();
        const u64 first = pointParticle(0x80720000, {0, 0, 0}, k.velocity);
        const u64 second = pointParticle(0x80720000, k.second, k.velocity);
        EXPECT_EQ(first != second, k.reborn) << k.name << ": a reborn slot gets a new identity";
    }
}

// [SECTION] Heap

TEST(Heap, AFreedBlockInvalidatesTheIdentitiesInsideIt) {
    struct Case {
        const char* name;
        u32 block, sizeWord, bumped;
    };
    // The size word sits 12 bytes before the block. A size of 0x20 covers offsets 0 and 0x1C but
    // not 0x3C. A size that cannot be right, 0 or one byte above 16 MiB, falls back to 64 bytes,
    // which covers 0x3C and stops before 0x40.
    const Case cases[] = {
        {"its size", 0x80800010, 0x20, 0x20},
        {"size word 0", 0x80800010, 0, 64},
        {"size word above 16 MiB", 0x80800010, 0x1000001, 64},
        {"outside the heap", 0x84000000, 0x20, 0},
    };
    for (const Case& k : cases) {
        freshHooks();
        // The block outside the heap gets no size word, and its expected extent of 0 means that
        // none of its generations may change.
        if (k.block < 0x84000000) wr32(k.block - 12, k.sizeWord);
        for (u32 off : {0u, 0x1Cu, 0x3Cu, 0x40u}) objectGeneration(k.block + off);
        Ctx c = context({0x80100000, k.block});
        hook("fn_801CF470", c);
        for (u32 off : {0u, 0x1Cu, 0x3Cu, 0x40u})
            EXPECT_EQ(objectGeneration(k.block + off), off < k.bumped ? 1u : 0u) << k.name << " +" << off;
        EXPECT_THAT(guest().names(), ElementsAre("fn_801CF470"));
    }
}

TEST(Heap, AFailedAllocationIsLoggedAndTheCallersContextIsKept) {
    freshHooks();
    unsetenv("TK_HEAP_LOG");
    Ctx afterAlloc;
    // Changing r31 as well as r3 makes this state differ from the one before the call. The
    // register check below would then catch a hook that restores the context it was entered with
    // instead of the one the allocator left.
    guest().setBody("fn_801CECE8", [&](Ctx& c) {
        c.r[3] = 0;
        c.r[31] = 0x3131;
        afterAlloc = c;
    });
    guest().setBody("fn_801CF938", [](Ctx& c) {
        c.r[3] = 0x5000;
        // Overwrites registers that a called function may change under the PowerPC calling
        // convention, so the check fails unless the hook shields the caller's context from its
        // queries.
        for (int r = 4; r < 13; r++) c.r[r] = 0xDEAD;
    });
    guest().setBody("fn_801CF8CC", [](Ctx& c) { c.r[3] = 0x400; });
    // Two frames of the guest stack above r1, with saved return addresses.
    putWords(0x80300000, {0x80300020});
    // Each frame holds the address of the next one at +0 and a saved return address at +4. The
    // walk from r1 prints 80011111, then 80022222, and stops at the zero link; the unused places
    // in the log line stay zero.
    putWords(0x80300020, {0x80300040, 0x80011111});
    putWords(0x80300040, {0x00000000, 0x80022222});
    Ctx c = context({0x80100000, 0x20, 32}, {}, 0x80012340);
    c.r[1] = 0x80300000;
    const std::string out = gxgame::printed([&] { hook("fn_801CECE8", c); });
    EXPECT_EQ(out, "[heap] ERROR: failed alloc heap 80100000 size 20 align 32 -> 00000000 free 5000 largest 400 (lr 80012340 "
                   "80011111 80022222 00000000 00000000)\n");
    // The queries leave the caller's context as the game function left it.
    for (int r = 0; r < 32; r++) EXPECT_EQ(c.r[r], afterAlloc.r[r]) << "r" << r;
    EXPECT_EQ(c.lr, afterAlloc.lr);
    EXPECT_THAT(guest().names(), ElementsAre("fn_801CECE8", "fn_801CF938", "fn_801CF8CC"));
    // A successful allocation is neither logged nor followed by the queries.
    guest().calls.clear();
    guest().setBody("fn_801CECE8", [](Ctx& c) { c.r[3] = 0x80900000; });
    EXPECT_EQ(gxgame::printed([] {
                  Ctx ok = context({0x80100000, 0x20, 32});
                  hook("fn_801CECE8", ok);
              }),
              "");
    EXPECT_THAT(guest().names(), ElementsAre("fn_801CECE8"));
}

// [SECTION] Text box and sky

TEST(Screen, TheTextBoxModeComesFromTheSwitch) {
    struct Case {
        const char* value;
        int mode;
    };
    // Unset and a word that is not a number both give the default 2, and "0" turns the lock off.
    // "10" gives 1, not the largest mode, so the value is not simply cut down to the range.
    const Case cases[] = {{nullptr, 2}, {"yes", 2}, {"0", 0}, {"1", 1}, {"10", 1}};
    for (const Case& k : cases) {
        if (k.value) setenv("TK_TEXTBOX_LOCK", k.value, 1);
        else unsetenv("TK_TEXTBOX_LOCK");
        interp::testing::resetTagHooks();
        EXPECT_EQ(textboxLockMode(), k.mode) << (k.value ? k.value : "unset");
    }
    unsetenv("TK_TEXTBOX_LOCK");
    interp::testing::resetTagHooks();
}

TEST(Screen, TheTextBoxIsGroupedAndRemembersWhenItLastDrew) {
    freshHooks();
    bool draws = true;
    guest().setBody("fn_80044138", [&](Ctx&) {
        if (!draws) return;
        call("GXLoadPosMtxImm", {0x80200000, 0});
        call("GXBegin", {0x90, 0, 0});
    });
    const TapeRef t = captureFrame([] {
        Ctx c = hookContext();
        hook("fn_80044138", c);
    });
    ASSERT_EQ(t->textGroups.size(), 1u);
    EXPECT_EQ(t->textGroups[0].id, static_cast<s32>(0x80044138));
    // Group numbers in values count from 1: the first entry, textGroups[0], is group 1.
    EXPECT_EQ(t->values[0].textGroup, 1);
    EXPECT_TRUE(textboxJustChanged());
    // The drawing frame and the one after it count as just changed. After the second advance the
    // last draw is two frames old and the answer turns false, although the hook ran in between
    // without drawing.
    gxAdvanceFrameCount();
    draws = false; // the window is closed: nothing drawn, the frame stays
    captureFrame([] {
        Ctx c = hookContext();
        hook("fn_80044138", c);
    });
    EXPECT_TRUE(textboxJustChanged()) << "the frame after its last draw";
    gxAdvanceFrameCount();
    EXPECT_FALSE(textboxJustChanged());
}

TEST(Screen, TheWidescreenRoomNameHookGroupsItsDrawsInTheTape) {
    freshHooks();
    guest().setBody("fn_80045BDC", [](Ctx&) {
        call("GXLoadPosMtxImm", {0x80200000, 0});
        call("GXBegin", {0x90, 0, 0});
    });
    const TapeRef t = captureFrame([] {
        Ctx c = hookContext();
        hook("fn_80045BDC", c);
    });
    ASSERT_EQ(t->textGroups.size(), 1u);
    EXPECT_EQ(t->textGroups[0].id, static_cast<s32>(0x80045BDC));
    ASSERT_EQ(t->values.size(), 1u);
    EXPECT_EQ(t->values[0].textGroup, 1);
    // The group is closed when the hook returns; otherwise later draws of the frame would join the
    // room name.
    EXPECT_EQ(captureState().groupNesting, 0);
}

TEST(Screen, TheSkyIsHiddenHeldOrMarked) {
    struct Case {
        const char* name;
        const char* hide;
        const char* lock;
        u32 map;
        int outcome; // 0 hidden, 1 held (not recorded), 2 recorded as sky
    };
    // TK_SKY_HIDE hides by being set at all, so even "0" does. TK_SKY_LOCK "1" holds the sky on
    // map 9 but not on map 8, while "2" holds it on map 8 as well.
    const Case cases[] = {
        {"hidden even by 0", "0", nullptr, 9, 0},
        {"held on map 9", nullptr, "1", 9, 1},
        {"sky on map 8", nullptr, "1", 8, 2},
        {"held everywhere", nullptr, "2", 8, 1},
        {"never held", nullptr, nullptr, 9, 2},
    };
    for (const Case& k : cases) {
        if (k.hide) setenv("TK_SKY_HIDE", k.hide, 1);
        else unsetenv("TK_SKY_HIDE");
        if (k.lock) setenv("TK_SKY_LOCK", k.lock, 1);
        else unsetenv("TK_SKY_LOCK");
        // Comes after both variables are set or removed, so that each case starts from its own
        // switches and not from those of the case before.
        freshHooks();
        wr32(0x804D80C8, k.map);
        guest().setBody("fn_8002FA34", [](Ctx&) { call("GXLoadPosMtxImm", {0x80200000, 0}); });
        const TapeRef t = captureFrame([] {
            Ctx c = hookContext();
            hook("fn_8002FA34", c);
        });
        // A hidden sky never reaches the game function, while a held one runs it but leaves no
        // value in the tape. Both leave the tape empty, so the call count is what separates them.
        EXPECT_EQ(guest().calls.size(), k.outcome == 0 ? 0u : 1u) << k.name;
        EXPECT_EQ(t->values.size(), k.outcome == 2 ? 1u : 0u) << k.name;
        if (k.outcome == 2) EXPECT_TRUE(t->values[0].sky) << k.name;
    }
    unsetenv("TK_SKY_HIDE");
    unsetenv("TK_SKY_LOCK");
}

} // namespace
} // namespace interptest
