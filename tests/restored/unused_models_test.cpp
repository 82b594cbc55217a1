// The unused models on a synthetic disc: the early Draftmaw and Murkvane loaded once and swapped
// into their registry entries with their keys, the key lift, the HLE heap running out, and the
// green Moplies' patterns, icon and texture set.
#include "patches/patch_guest.h"
#include "port/settings/settings.h"
#include "recomp/archives/rarc.h"
#include "recomp/core/hle.h"
#include "recomp/unused2/early_tamro.h"
#include "recomp/unused2/unused_models.h"
#include "restored_fixtures.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace recomp;
using restoredtest::Bytes;
using restoredtest::get32;
using restoredtest::put32;
namespace u2 = recomp::unused2;

// Base of a guest table of 52-byte entries. As setUp fills them, the model address is at +8, the
// number of key slots at +12 and the pointer to the slot array at +16. Entry 3 therefore starts at
// 0x8034E46C + 156 = 0x8034E508.
constexpr u32 kRegistry = 0x8034E46C;
// One slot array serves every entry that a test sets up, so a later setUp overwrites the key
// addresses of an earlier one.
constexpr u32 kSlots = 0x80700000;

std::string captured(const std::function<void()>& f) {
    tktest::captureStdout();
    f();
    return tktest::capturedStdout();
}

// ---- Key files: joints x 9 tracks; track 7 of each joint is what a test sets ----

struct Track {
    // The low 15 bits are the number of keys. Bit 0x8000 means four floats a key instead of three,
    // so 0x8002 is two keys of four floats. 1 is a constant with a single float, and 0 is a track
    // without values.
    u16 count;
    std::vector<float> values;
};

// Builds a big-endian key file: a 32-byte header, nine u32 start indices per joint (36 bytes),
// nine u16 counts per joint (18 bytes), then the floats. The header holds the joint count at 0 and
// the offsets of the values, starts and counts at 20, 24 and 28. Tracks other than 7 keep start 0
// and count 0.
Bytes keyFile(const std::vector<Track>& track7) {
    const u32 n = u32(track7.size());
    Bytes f(32, 0);
    put32(f, 0, n);
    const u32 starts = 32, counts = starts + 36 * n;
    // The u16 counts can end off a word, and the floats must start on one. With one joint the
    // counts run from 68 to 86, so the values start at 88.
    const u32 values = (counts + 18 * n + 3) & ~3u;
    put32(f, 20, values);
    put32(f, 24, starts);
    put32(f, 28, counts);
    f.resize(values, 0);
    for (u32 j = 0; j < n; j++) {
        // A start is an index in floats from the value table, not a byte offset. It is taken
        // before this joint's floats are appended, so it points at the first of them. Track 7 sits
        // at 7 * 4 = 28 in the starts and 7 * 2 = 14 in the counts.
        put32(f, starts + 36 * j + 28, u32(f.size() - values) / 4);
        f[counts + 18 * j + 14] = u8(track7[j].count >> 8);
        f[counts + 18 * j + 15] = u8(track7[j].count);
        for (float v : track7[j].values) {
            f.resize(f.size() + 4);
            put32(f, f.size() - 4, restoredtest::floatBits(v));
        }
    }
    return f;
}

// Reads a track back through the offsets in the header, so it still finds the values when the lift
// has moved the track to another place in the file.
std::vector<float> track7Values(const Bytes& f, u32 joint) {
    const u32 values = get32(f, 20), starts = get32(f, 24), counts = get32(f, 28);
    const u32 c = u32(f[counts + 18 * joint + 14]) << 8 | f[counts + 18 * joint + 15];
    const u32 m = (c & 0x8000) ? 4 : 3;
    // Counts 0 and 1 both read one float. Otherwise the flag bit is masked off before multiplying:
    // 0x8002 gives 2 * 4 = 8 floats and 2 gives 2 * 3 = 6.
    const u32 n = c <= 1 ? 1 : (c & 0x7FFF) * m;
    std::vector<float> out;
    for (u32 i = 0; i < n; i++) out.push_back(flt(get32(f, values + 4 * (get32(f, starts + 36 * joint + 28) + i))));
    return out;
}

TEST(KeyLift, RaisesTheSecondFloatOfEveryKeyOrTheConstantAndMakesAnEmptyTrackConstant) {
    // Only the second float of a key changes. With three floats a key, {0, 1, 9} becomes {0, 141,
    // 9}; with four, the second key starts one float later, so a wrong stride would raise the
    // wrong number. An empty track counts as 0 and becomes the constant 140.
    const struct {
        const char* name;
        Track track;
        u16 countAfter;
        std::vector<float> after;
    } cases[] = {
        {"no values", {0, {}}, 1, {140.0f}},
        {"a constant", {1, {2.5f}}, 1, {142.5f}},
        {"three floats a key", {2, {0, 1, 9, 10, 2, 11}}, 2, {0, 141, 9, 10, 142, 11}},
        {"four floats a key", {0x8002, {0, 1, 7, 9, 10, 2, 7, 11}}, 0x8002, {0, 141, 7, 9, 10, 142, 7, 11}},
    };
    for (const auto& k : cases) {
        // Joint 0 is a bystander with the constant 5, and the lifted track belongs to joint 1.
        // This shows that the joint index is applied to both tables and that the neighbour keeps
        // its value.
        Bytes f = keyFile({{1, {5.0f}}, k.track});
        f.push_back(0xEE); // an odd length: the new values start on a word
        ASSERT_TRUE(u2::liftJoint(f, 1, 140.0f)) << k.name;
        const u32 counts = get32(f, 28);
        EXPECT_EQ(u32(f[counts + 18 + 14]) << 8 | f[counts + 18 + 15], k.countAfter) << k.name;
        EXPECT_EQ(track7Values(f, 1), k.after) << k.name;
        EXPECT_EQ(track7Values(f, 0), std::vector<float>{5.0f}) << k.name << ": another joint changed";
    }
}

TEST(KeyLift, RefusesLayoutsItCannotReadAndLeavesTheBytes) {
    const Bytes good = keyFile({{2, {0, 1, 2, 3, 4, 5}}});
    // The undamaged file is 112 bytes: values at 88 and six floats. Each case breaks one rule. In
    // the last, the start moves from 0 to 1, so the six floats would need 28 bytes after the value
    // table where only 24 exist. A start table at 104 would need 36 bytes with 8 left.
    const struct {
        const char* name;
        std::function<void(Bytes&)> damage;
        u32 joint;
    } cases[] = {
        {"shorter than its header", [](Bytes& f) { f.resize(31); }, 0},
        {"no such joint", [](Bytes&) {}, 1},
        {"value table not on a word", [](Bytes& f) { put32(f, 20, get32(f, 20) + 2); }, 0},
        {"start table past the end", [](Bytes& f) { put32(f, 24, u32(f.size()) - 8); }, 0},
        {"count table past the end", [](Bytes& f) { put32(f, 28, u32(f.size()) - 4); }, 0},
        {"value table past the end", [](Bytes& f) { put32(f, 20, u32(f.size()) + 4); }, 0},
        {"values past the end", [](Bytes& f) { put32(f, get32(f, 24) + 28, 1); }, 0},
    };
    for (const auto& k : cases) {
        Bytes f = good;
        k.damage(f);
        // The reference copy is taken after the damage, because the damage itself changes bytes or
        // the length. What is checked is that a refused lift adds no change of its own.
        const Bytes before = f;
        EXPECT_FALSE(u2::liftJoint(f, k.joint, 140.0f)) << k.name;
        EXPECT_EQ(f, before) << k.name;
    }
}

// ---- Loading and swapping ----

Bytes archive(const std::vector<std::pair<std::string, Bytes>>& files) {
    rarc::Archive a;
    a.nodes.push_back({"root", {}});
    for (const auto& [path, data] : files) rarc::addFile(a, path, data);
    return rarc::write(a);
}
Bytes szp(const std::vector<std::pair<std::string, Bytes>>& files) { return rarc::encodeYaz0(archive(files)); }

// The first word is fixed and every later byte is the mark, so reading a byte further in tells
// which file reached guest memory. The size must be at least 4.
Bytes modelBytes(size_t size, u8 mark) {
    Bytes b(size, mark);
    put32(b, 0, 0x04B40000);
    return b;
}

class UnusedModels : public ::testing::Test {
public:
    // Public because the lambdas in the load failure cases call it through a plain UnusedModels
    // reference, which protected access would not allow even inside a derived test. The ASSERT
    // leaves only this function, so the calling test goes on after a failure.
    void useDisc(std::vector<tktest::GcmFile> files) {
        disc.emplace(std::move(files));
        ASSERT_TRUE(disc->opened());
    }

protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        port::settings() = port::Settings{};
        recomp::testing::resetEarlyTamro();
        u2::testing::resetUnusedModels();
        // The position of the HLE heap is kept so that TearDown can put it back. Guest blocks
        // placed by one test, or a position moved close to the end, would otherwise leave less
        // room for the tests that follow.
        heap_ = recomp::testing::hleHeapNext();
        ::unsetenv("TK_EARLY_MURKVANE_LIFT");
    }
    void TearDown() override {
        disc.reset();
        port::settings() = port::Settings{};
        u2::testing::resetUnusedModels();
        recomp::testing::setHleHeapNext(heap_);
        ::unsetenv("TK_EARLY_MURKVANE_LIFT");
    }
    // The Draftmaw's disc: retail keys a, b, c inside the game archive's nested vbody.arc; the early
    // archive has a and c (and one the retail model does not use).
    void draftmawDisc(size_t modelSize = 256) {
        // Retail and early keys have different sizes and fill bytes (40 bytes of 1 to 3 against 48
        // of 0xA1 and 52 of 0xC1), so a key taken from the wrong archive shows at once.
        const Bytes nested = rarc::encodeYaz0(archive({{"key/a.key", Bytes(40, 1)}, {"key/b.key", Bytes(40, 2)}, {"key/c.key", Bytes(40, 3)}}));
        useDisc({{"/Game/game_usa.szp", szp({{"model/vbody.arc", nested}, {"other/x.bin", Bytes(8, 0)}})},
                 {"/model/vbody.szp", szp({{"model/vbody.mdl", modelBytes(modelSize, 0x77)},
                                           {"key/a.key", Bytes(48, 0xA1)},
                                           {"key/c.key", Bytes(52, 0xC1)},
                                           {"key/z.key", Bytes(44, 0xF1)}})}});
    }
    // The game's set-up of registry entry `index`: a model and `count` key slots, all in use.
    std::string setUp(u32 index, u32 count, u32 offset = 0) {
        // A nonzero offset moves the whole entry off the 52-byte grid, to test addresses inside
        // the table that are not the start of an entry.
        const u32 entry = kRegistry + 52 * index + offset;
        wr32(entry + 8, 0x80600000);
        wr32(entry + 12, count);
        wr32(entry + 16, kSlots);
        // Each slot gets its own address, 0x100 apart, so a test can tell that slot 2 kept exactly
        // its own key, 0x80610200, and not a neighbour's.
        for (u32 i = 0; i < count; i++) wr32(kSlots + 4 * i, 0x80610000 + 0x100 * i);
        // The function takes the entry address in r4. It is reached through hleLookup, so the swap
        // runs as part of the call, and what it logs is returned.
        c.r[4] = entry;
        return captured([&] { hleLookup("fn_80061C94")(c); });
    }
    std::vector<std::string> callNames() const { return g->names(); }
    tktest::FakeGuest* g = nullptr;
    // Optional so that a test can close one disc and open another while it runs.
    std::optional<restoredtest::Disc> disc;
    Ctx c{};
    u32 heap_ = 0;
};

TEST_F(UnusedModels, TheEarlyDraftmawReplacesItsEntryAndTheKeysItHasOnce) {
    draftmawDisc();
    port::settings().enhancements.early_draftmaw = true;
    const std::string out = setUp(3, 3);

    // The game's own set-up comes first, then one fn_80061A24 for each early key that a retail
    // slot uses, then fn_80061B40 for the model. There are two key calls because b.key has no
    // early file and z.key no retail slot. The indices 1, 2 and 3 used below rest on this order.
    EXPECT_EQ(callNames(), (std::vector<std::string>{"fn_80061C94", "fn_80061A24", "fn_80061A24", "fn_80061B40"}));
    const u32 model = rd32(kRegistry + 52 * 3 + 8);
    EXPECT_EQ(model, g->calls[3].ctx.r[3]);
    EXPECT_EQ(model % 32, 0u);
    // Offset 200 is past the fixed first word and inside the 256 bytes, so it must hold the
    // model's mark.
    EXPECT_EQ(rd8(model + 200), 0x77);
    const u32 a = g->calls[1].ctx.r[3], cKey = g->calls[2].ctx.r[3];
    EXPECT_EQ(rd8(a), 0xA1);
    EXPECT_EQ(rd8(cKey), 0xC1);
    EXPECT_EQ(rd32(kSlots), a);
    EXPECT_EQ(rd32(kSlots + 4), 0x80610100u) << "b has no early key: the retail one stays";
    EXPECT_EQ(rd32(kSlots + 8), cKey);
    for (const char* line : {"[unused] early Draftmaw: key slot 0 a.key -> a.key", "[unused] early Draftmaw: key slot 1 b.key -> (retail)",
                             "[unused] early Draftmaw: key slot 2 c.key -> c.key",
                             "[unused] early Draftmaw: model/vbody.mdl loaded (256 bytes)", "[unused] early Draftmaw in use"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("lifted by"), std::string::npos);

    // Set up again: no load, the same addresses. With other slot counts, the model but not the keys.
    g->calls.clear();
    // setUp writes the retail addresses into the entry and the slots again, so finding the early
    // ones afterwards proves a fresh swap and not leftovers from the first call.
    setUp(3, 3);
    EXPECT_EQ(callNames(), std::vector<std::string>{"fn_80061C94"});
    EXPECT_EQ(rd32(kRegistry + 52 * 3 + 8), model);
    EXPECT_EQ(rd32(kSlots + 8), cKey);
    // The early keys are matched to slots by position, so with two slots instead of three they are
    // not used at all. The model does not depend on the count and is still swapped.
    const std::string other = setUp(3, 2);
    EXPECT_EQ(rd32(kRegistry + 52 * 3 + 8), model);
    EXPECT_EQ(rd32(kSlots), 0x80610000u);
    EXPECT_NE(other.find("[unused] early Draftmaw: 2 key slots, expected 3; keys left alone"), std::string::npos) << other;

    // A slot the game left empty stays empty.
    wr32(kRegistry + 52 * 3 + 8, 0x80600000);
    c.r[4] = kRegistry + 52 * 3;
    for (u32 i = 0; i < 3; i++) wr32(kSlots + 4 * i, i == 0 ? 0 : 0x80610000);
    // The set-up with two slots left 2 in the count. It has to be 3 again, or the keys would be
    // skipped for the mismatch and the empty slot would prove nothing.
    wr32(kRegistry + 52 * 3 + 12, 3);
    hleLookup("fn_80061C94")(c);
    EXPECT_EQ(rd32(kSlots), 0u);
}

TEST_F(UnusedModels, EntriesOffTheGridWithoutAModelOrWithTheOptionOffAreLeftAsTheGameMadeThem) {
    draftmawDisc();
    setUp(3, 3); // off
    EXPECT_EQ(rd32(kRegistry + 52 * 3 + 8), 0x80600000u);
    port::settings().enhancements.early_draftmaw = true;
    setUp(3, 3, 4); // inside entry 3, not on its start
    EXPECT_EQ(rd32(kRegistry + 52 * 3 + 4 + 8), 0x80600000u);
    setUp(4, 3); // another entry
    EXPECT_EQ(rd32(kRegistry + 52 * 4 + 8), 0x80600000u);
    // A zero model address means the entry has no model, and the swap must not give it one even
    // though the option is on and the index is right.
    wr32(kRegistry + 52 * 3 + 8, 0);
    c.r[4] = kRegistry + 52 * 3;
    hleLookup("fn_80061C94")(c);
    EXPECT_EQ(rd32(kRegistry + 52 * 3 + 8), 0u);
    // Four set-ups, four calls of the game's own function: no key or model was loaded for any of
    // these entries.
    EXPECT_EQ(callNames(), (std::vector<std::string>{"fn_80061C94", "fn_80061C94", "fn_80061C94", "fn_80061C94"}));
}

TEST_F(UnusedModels, LoadFailuresAreLoggedOnceAndKeepTheRetailModel) {
    const struct {
        const char* name;
        std::function<void(UnusedModels&)> disc;
        const char* message;
    } cases[] = {
        {"a model file of 127 bytes", [](UnusedModels& t) {
             // The keys are present on both sides here, so the short model is the only thing
             // wrong. It is reported as not found although the file exists.
             t.useDisc({{"/Game/game_usa.szp", szp({{"model/vbody.arc", archive({{"key/a.key", Bytes(8, 1)}})}})},
                        {"/model/vbody.szp", szp({{"model/vbody.mdl", modelBytes(127, 1)}, {"key/a.key", Bytes(8, 1)}})}});
         }, "[unused] early Draftmaw: model/vbody.mdl not found"},
        {"no model archive", [](UnusedModels& t) { t.useDisc({{"/other.bin", Bytes(8, 0)}}); },
         "[unused] early Draftmaw: /model/vbody.szp is not a RARC archive"},
        {"no nested key archive", [](UnusedModels& t) {
             // From here on the model is long enough at 200 bytes, so the message is about the
             // keys. Without key directories on both sides, the good model is not used either.
             t.useDisc({{"/Game/game_usa.szp", szp({{"model/other.arc", Bytes(8, 0)}})},
                        {"/model/vbody.szp", szp({{"model/vbody.mdl", modelBytes(200, 1)}, {"key/a.key", Bytes(8, 1)}})}});
         }, "[unused] early Draftmaw: key directories not found"},
        {"no early key folder", [](UnusedModels& t) {
             t.useDisc({{"/Game/game_usa.szp", szp({{"model/vbody.arc", archive({{"key/a.key", Bytes(8, 1)}})}})},
                        {"/model/vbody.szp", szp({{"model/vbody.mdl", modelBytes(200, 1)}})}});
         }, "[unused] early Draftmaw: key directories not found"},
    };
    for (const auto& k : cases) {
        // A failed load is remembered and not tried again, so each case needs a reset before its
        // own disc is read.
        u2::testing::resetUnusedModels();
        port::settings().enhancements.early_draftmaw = true;
        k.disc(*this);
        g->calls.clear();
        const std::string out = setUp(3, 1);
        EXPECT_NE(out.find(k.message), std::string::npos) << k.name << ": " << out;
        EXPECT_EQ(rd32(kRegistry + 52 * 3 + 8), 0x80600000u) << k.name;
        EXPECT_EQ(callNames(), std::vector<std::string>{"fn_80061C94"}) << k.name;
        // The second set-up must print nothing: the failure is kept, and neither the disc nor the
        // log is used again.
        EXPECT_TRUE(setUp(3, 1).empty()) << k.name << ": tried again";
        disc.reset();
    }
}

TEST_F(UnusedModels, AFullHleHeapSkipsTheModelWithALogLineInsteadOfEndingTheProgram) {
    draftmawDisc();
    port::settings().enhancements.early_draftmaw = true;
    // The early keys are 48 and 52 bytes, which add up to exactly these 100. The second is still
    // expected not to fit, so the result depends on how the heap rounds and bounds its blocks.
    // Recheck this number when the key sizes change.
    recomp::testing::setHleHeapNext(0x819A0000 - 100); // room for one key, not the second or the model
    const std::string out = setUp(3, 3);
    EXPECT_EQ(rd32(kRegistry + 52 * 3 + 8), 0x80600000u) << out;
    // The first key was placed, yet slot 0 keeps the retail address: without the model no key is
    // swapped, so early keys never drive the retail model.
    EXPECT_EQ(rd32(kSlots), 0x80610000u);
    EXPECT_NE(out.find("[unused] HLE guest heap full: 52 bytes for fn_80061A24 not placed"), std::string::npos) << out;
    EXPECT_NE(out.find("[unused] early Draftmaw: key slot 2 c.key -> (retail)"), std::string::npos) << out;
    EXPECT_NE(out.find("[unused] early Draftmaw: no guest memory for model/vbody.mdl; the retail model stays"), std::string::npos);
}

// The Murkvane's keys come from the fire boss's archive, renamed; the early keys are lifted.
class Murkvane : public UnusedModels {
protected:
    void murkvaneDisc() {
        // The cases differ by slot: appear and dwait have early files under other names, fly
        // exists under the same name in both archives, and nigeru has no early file. Only the
        // first two may be replaced.
        useDisc({{"/model/bfire.szp", szp({{"key/appear.key", Bytes(8, 1)}, {"key/dwait.key", Bytes(8, 2)},
                                            {"key/fly.key", Bytes(8, 3)}, {"key/nigeru.key", Bytes(8, 4)}})},
                 {"/model/shadow.szp", szp({{"model/shadow.mdl", modelBytes(160, 0x5A)},
                                            {"key/syutugen.key", keyFile({{0, {}}})},
                                            {"key/wait.key", keyFile({{1, {3.0f}}})},
                                            {"key/fly.key", keyFile({{1, {3.0f}}})}})}});
    }
    // Follows the offsets of a key file in guest memory to the first float of joint 0's track 7.
    // For a constant this is the value itself.
    float liftedValue(u32 key) const {
        const u32 values = key + rd32(key + 20), starts = key + rd32(key + 24);
        return rdf32(values + 4 * rd32(starts + 28));
    }
};

TEST_F(Murkvane, RenamedKeysAreLiftedAndAKeyWithoutARowKeepsTheRetailOne) {
    murkvaneDisc();
    port::settings().enhancements.early_murkvane = true;
    const std::string out = setUp(130, 4);
    EXPECT_EQ(callNames(), (std::vector<std::string>{"fn_80061C94", "fn_80061A24", "fn_80061A24", "fn_80061B40"})) << out;
    const u32 appear = g->calls[1].ctx.r[3], dwait = g->calls[2].ctx.r[3];
    EXPECT_EQ(rd32(kSlots), appear);
    EXPECT_EQ(rd32(kSlots + 4), dwait);
    EXPECT_EQ(rd32(kSlots + 8), 0x80610200u) << "fly.key has no row in the table";
    EXPECT_EQ(rd32(kSlots + 12), 0x80610300u) << "kinko.key is not in the early archive";
    // syutugen.key has an empty track 7, which becomes the constant 0 + 140. wait.key holds the
    // constant 3, so it becomes 143.
    EXPECT_EQ(liftedValue(appear), 140.0f);
    EXPECT_EQ(liftedValue(dwait), 143.0f);
    for (const char* line : {"[unused] early Murkvane: key slot 0 appear.key -> syutugen.key",
                             "[unused] early Murkvane: key slot 2 fly.key -> (retail)",
                             "[unused] early Murkvane: key slot 3 nigeru.key -> (retail)",
                             "[unused] early Murkvane: joint 0 lifted by 140.0"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(Murkvane, ALiftOfZeroLeavesTheKeysAndIsStillLogged) {
    // Text without a number acts as a lift of 0, the same as "0" itself.
    for (const char* value : {"0", "none"}) {
        // The keys are lifted when they are loaded, so the loaded state must be dropped before
        // another value of the variable can take effect.
        u2::testing::resetUnusedModels();
        ::setenv("TK_EARLY_MURKVANE_LIFT", value, 1);
        murkvaneDisc();
        port::settings().enhancements.early_murkvane = true;
        g->calls.clear();
        const std::string out = setUp(130, 4);
        // An ASSERT because the next line indexes the third recorded call, which would be out of
        // range if the load had failed.
        ASSERT_GE(g->calls.size(), 3u);
        EXPECT_EQ(liftedValue(g->calls[2].ctx.r[3]), 3.0f) << value;
        EXPECT_NE(out.find("[unused] early Murkvane: joint 0 lifted by 0.0"), std::string::npos) << out;
        disc.reset();
    }
}

// ---- Green Moplies ----

constexpr u32 kSelector = 0x8033BA38, kIconNames = 0x803054A8, kIconTextures = 0x803CE7D0;
constexpr u32 kActors = 0x803D48A0, kRecords = 0x80389B68, kChoice = 0x8033B590;
constexpr u32 kGreen = 0x80500000, kIconGreen = 0x80510000, kIconRetail = 0x80520000;

class GreenMoply : public UnusedModels {
protected:
    void SetUp() override {
        // The base set-up comes first because it resets the guest; the words written below would
        // not be sure to outlast a later reset.
        UnusedModels::SetUp();
        writeText(0x80530000, "mushlo_icon");
        writeText(0x80530100, "mushlo_ri");
        wr32(kIconNames + 60, 0x80530000);
        wr32(kIconNames + 64, 0x80530100);
        wr32(kIconTextures + 3080, kIconGreen);
        wr32(kIconTextures + 3104, kIconRetail);
        // The word at kChoice + 1176 picks a 64-byte record. That record has its number of
        // patterns at +32 and the address of a pattern list at +36. The second list entry, at +4,
        // is the green one.
        wr32(kChoice + 1176, 2); // pattern record 2 is in use
        wr32(kRecords + 64 * 2 + 32, 2);
        wr32(kRecords + 64 * 2 + 36, 0x80540000);
        wr32(0x80540000 + 4, kGreen);
        moply(0, 0x80550000, 0x80560000, 0x80570000);
        // The second Moply sits in slot 5, with slots between that the fixture does not fill, so
        // the search has to go on past the first actor.
        moply(5, 0x80551000, 0x80561000, 0x80571000);
        wr32(kActors + 4 * 9, 0x80552000); // not a Moply
        // The word at +60 tells the kinds of actor apart: 42 is a Moply and 41 is not. The rest of
        // this actor is built the same way, so only that word can keep it from being painted.
        wr32(0x80552000 + 60, 41);
        wr32(0x80552000 + 4, 0x80562000);
        wr32(0x80562000 + 164, 0x80572000);
    }
    static void writeText(u32 at, const std::string& s) {
        // The loop runs one step past the last character to write the terminating zero that the
        // guest string needs.
        for (size_t i = 0; i <= s.size(); i++) wr8(at + u32(i), i < s.size() ? u8(s[i]) : 0);
    }
    // Builds the chain that leads to a pattern: table slot to actor, actor + 4 to object, object +
    // 164 to the pattern address.
    static void moply(u32 slot, u32 actor, u32 object, u32 pattern) {
        wr32(kActors + 4 * slot, actor);
        wr32(actor + 60, 42);
        wr32(actor + 4, object);
        wr32(object + 164, pattern);
    }
    std::string frame() {
        return captured([] { u2::greenMoplyActor(); });
    }
};

TEST_F(GreenMoply, OnPaintsTheMoplyPatternsIconAndTextureSetOffUndoesOnlyWhatStillShowsGreen) {
    port::settings().enhancements.green_moply = true;
    std::string out = frame();
    EXPECT_EQ(rd32(0x80560000 + 164), kGreen);
    EXPECT_EQ(rd32(0x80561000 + 164), kGreen);
    EXPECT_EQ(rd32(0x80562000 + 164), 0x80572000u) << "not a Moply";
    EXPECT_EQ(rd32(kIconTextures + 3104), kIconGreen);
    EXPECT_EQ(rd32(kSelector), 1u);
    for (const char* line : {"[unused] green Moply: actor 80550000 texture pattern 80570000 -> 80500000",
                             "[unused] green Moply: dialogue icon mushlo_icon (green)", "[unused] Moply texture set 1 (green, mushlopo2)"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // A second frame with the same settings must be silent, since the function runs again and
    // again and may only log or write when something differs.
    EXPECT_TRUE(frame().empty()) << "nothing differs: nothing written";

    // The game put another pattern on one Moply and another icon in the table meanwhile.
    wr32(0x80561000 + 164, 0x80579000);
    port::settings().enhancements.green_moply = false;
    frame();
    EXPECT_EQ(rd32(0x80560000 + 164), 0u) << "green becomes 0, not the old pattern";
    EXPECT_EQ(rd32(0x80561000 + 164), 0x80579000u);
    EXPECT_EQ(rd32(kIconTextures + 3104), kIconRetail);
    EXPECT_EQ(rd32(kSelector), 0u);

    port::settings().enhancements.green_moply = true;
    frame();
    // The game replaces the icon while the option is on. Switching off restores the retail icon
    // only if the green one is still in place, so 0x80599000 must survive.
    wr32(kIconTextures + 3104, 0x80599000);
    port::settings().enhancements.green_moply = false;
    frame();
    EXPECT_EQ(rd32(kIconTextures + 3104), 0x80599000u) << "the icon no longer shows green: left alone";
}

TEST_F(GreenMoply, UnexpectedTablesAndSelectorsAreLeftAloneAndReportedOnce) {
    writeText(0x80530100, "other_ri");
    wr32(kSelector, 2);
    // The green address is still in the list at +4, so only the count can keep it from being used.
    wr32(kRecords + 64 * 2 + 32, 1); // one pattern only: no green one
    port::settings().enhancements.green_moply = true;
    const std::string out = frame();
    EXPECT_NE(out.find("[unused] dialogue icon table: unexpected names 'other_ri' / 'mushlo_icon'"), std::string::npos) << out;
    EXPECT_NE(out.find("[unused] mushlopo texture set is 00000002, left alone"), std::string::npos) << out;
    EXPECT_EQ(rd32(kIconTextures + 3104), kIconRetail);
    EXPECT_EQ(rd32(kSelector), 2u);
    EXPECT_EQ(rd32(0x80560000 + 164), 0x80570000u);
    writeText(0x80530100, "mushlo_ri"); // checked once for the run
    const std::string again = captured([] {
        // Both ways into the texture set choice are called, so a repeated report from either one
        // would show up in the output.
        u2::chooseMoplyTextureSet();
        u2::greenMoplyActor();
    });
    EXPECT_TRUE(again.empty()) << again;
    // The names are right by now, but the first check failed and its result stands, so the icon is
    // still not replaced.
    EXPECT_EQ(rd32(kIconTextures + 3104), kIconRetail);
}

TEST_F(GreenMoply, TheMapLoadHookChoosesTheTextureSet) {
    port::settings().enhancements.green_moply = true;
    // No actor frame runs here, so the selector can only have been set through the map load
    // function.
    hleLookup("fn_8000C188")(c);
    EXPECT_EQ(rd32(kSelector), 1u);
}

} // namespace
