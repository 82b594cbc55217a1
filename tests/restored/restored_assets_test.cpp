// Restored assets on the shared fake guest: the portrait and door value patches, the beta sky's
// redirection only inside the sky load, the beta map hero read from a synthetic disc, and the
// nozzle dump's byte watch.
#include "restored_fixtures.h"

#include "patches/patch_guest.h"
#include "port/settings/settings.h"
#include "recomp/core/hle.h"
#include "recomp/hle/hle_pad.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/unused2/restored_assets.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

namespace {

using namespace recomp;
using namespace restoredtest;
namespace u2 = recomp::unused2;

// Runs f and returns what it printed to standard output, so that a test can check the log of a
// single call.
std::string captured(const std::function<void()>& f) {
    tktest::captureStdout();
    f();
    return tktest::capturedStdout();
}

// The search goes on one character after each hit, so overlapping matches are counted too.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

constexpr u32 kPortraits = 0x8036E52C;
// Entries are 24 bytes long and the first patched word is at offset 28. Word 3 is at 28 + 72 = 100
// bytes, address 8036E590, the one named in the log check below.
u32 portraitWord(u32 i) { return kPortraits + 28 + 24 * i; }

// gidemap.szp: an archive with the old map hero (and a file of another name before it).
Bytes gidemap(size_t heroSize) {
    // The two files have different fill bytes, 1 and 0x5A, so the contents show which of them was
    // loaded.
    return rarc::encodeYaz0(archiveOf({{"gide_other.bin", Bytes(12, 1)}, {"gide_tamro.bin", Bytes(heroSize, 0x5A)}}));
}

// Guest memory, settings and the module's own state are reset before each test. The last two are
// reset afterwards as well, so that an option or a cached file does not reach another suite.
class RestoredAssets : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        port::settings() = port::Settings{};
        u2::testing::resetRestoredAssets();
    }
    void TearDown() override {
        port::settings() = port::Settings{};
        u2::testing::resetRestoredAssets();
    }
    // Calls a hook by the name of its guest function, with the shared context c carrying arguments
    // and results in its registers.
    void call(const char* name) { hleLookup(name)(c); }
    tktest::FakeGuest* g = nullptr;
    Ctx c{};
};

TEST_F(RestoredAssets, PortraitWordsFollowTheOptionAndUnexpectedValuesAreLeftAloneWithOneMessage) {
    // 96 is the value the patch expects to find in all 21 words; with the option on, each is then
    // given its own number.
    for (u32 i = 0; i <= 20; i++) wr32(portraitWord(i), 96);
    port::settings().enhancements.unused_portrait_models = true;
    call("fn_80121E14");
    EXPECT_EQ(rd32(portraitWord(0)), 100u);
    EXPECT_EQ(rd32(portraitWord(1)), 289u);
    EXPECT_EQ(rd32(portraitWord(20)), 365u);
    // The guest function itself still runs, once, in addition to the patch.
    EXPECT_EQ(g->names(), std::vector<std::string>{"fn_80121E14"});

    // Off, with the table holding the restored values: every word goes back to 96 at the next read.
    port::settings().enhancements.unused_portrait_models = false;
    // 97 and 98 are neither 96 nor the restored values of words 3 and 7, so the patch must keep
    // its hands off both.
    wr32(portraitWord(3), 97);
    wr32(portraitWord(7), 98);
    std::string out = captured([&] { call("fn_80124890"); });
    // The other words still hold the restored values from the first call. They must go back to 96
    // even though two words in the table are refused.
    for (u32 i = 0; i <= 20; i++)
        if (i != 3 && i != 7) EXPECT_EQ(rd32(portraitWord(i)), 96u) << i;
    EXPECT_EQ(rd32(portraitWord(3)), 97u);
    EXPECT_EQ(rd32(portraitWord(7)), 98u);
    // Two words are wrong but only the first is reported: 97 is 61 in hex, and word 3 comes before
    // word 7.
    EXPECT_EQ(count(out, "[unused] portrait table: unexpected value"), 1u) << out;
    EXPECT_NE(out.find("unexpected value 61 at 8036E590, not patching"), std::string::npos) << out;
    // The other hook meets the same two words and stays silent, because the message is shared by
    // both.
    out = captured([&] { call("fn_80121E14"); });
    EXPECT_EQ(out.find("unexpected"), std::string::npos) << "once per run";
}

TEST_F(RestoredAssets, DoorBytesArePatchedOnlyThroughAValidDoorTable) {
    const u32 object = 0x80100000, doors = 0x80200000;
    // The table is reached in two steps: a fixed address holds the object, and offset 24 in the
    // object holds the door table. The byte at 1294 is the heart door and the one at 1266 the star
    // door.
    wr32(0x802FF218 + 8, object);
    wr32(object + 24, doors);
    wr8(doors + 1294, 0x01);
    wr8(doors + 1266, 0x01);
    port::settings().enhancements.heart_door = true;
    call("fn_800122BC");
    EXPECT_EQ(rd8(doors + 1294), 0x07);
    EXPECT_EQ(rd8(doors + 1266), 0x01) << "the star door is its own option";
    port::settings().enhancements.star_door = true;
    port::settings().enhancements.heart_door = false;
    call("fn_800122BC");
    // Turning an option off writes the original 1 back, so a change of the setting takes effect at
    // the next door set-up.
    EXPECT_EQ(rd8(doors + 1294), 0x01);
    EXPECT_EQ(rd8(doors + 1266), 0x08);
    EXPECT_EQ(g->names(), (std::vector<std::string>{"fn_800122BC", "fn_800122BC"}));

    // Door tables (or the object holding them) outside MEM1: nothing is touched, the set-up still runs.
    port::settings().enhancements.star_door = false;
    const u32 high = 0x81900000; // guest memory above MEM1
    wr8(high + 1266, 0x08);
    // The three cases are a table below guest RAM, a table above MEM1, and an object above MEM1.
    // In the last the object is at high - 24, so that its pointer field falls exactly on high.
    for (const auto& [objectAt, doorsAt] : {std::pair{object, 0x7FFFFF00u}, std::pair{object, high},
                                            std::pair{high - 24, doors}}) {
        wr32(0x802FF218 + 8, objectAt);
        wr32(objectAt + 24, doorsAt);
        call("fn_800122BC");
        EXPECT_EQ(rd8(doors + 1266), 0x08) << std::hex << objectAt << " " << doorsAt;
        EXPECT_EQ(rd8(high + 1266), 0x08) << std::hex << objectAt << " " << doorsAt;
    }
}

TEST_F(RestoredAssets, TheBetaSkyRedirectsOnlyInsideABetaSkyLoad) {
    // This call supplies the archive for the redirected request; its address differs from the one
    // the lookup is asked for, so the two can be told apart.
    g->setBody("fn_80066FB4", [](Ctx& x) { x.r[3] = 0x80500000; });
    u32 seenArchive = 0;
    std::string seenName;
    // Notes the archive in r3 and the name in r4 as they arrive, which shows whether the hook has
    // changed them on the way.
    g->setBody(u2::kResourceLookup, [&](Ctx& x) {
        seenArchive = x.r[3];
        for (u32 a = x.r[4]; rd8(a); a++) seenName += static_cast<char>(rd8(a));
        x.r[3] = 0x80600000;
    });
    const u32 bmd = 0x80010000, btk = 0x80010020;
    // 13 characters and the terminating zero, which the name reader above needs in order to stop.
    std::memcpy(hostp(bmd), "/vrball01.bmd", 14);
    std::memcpy(hostp(btk), "/vrball01.btk", 14);
    // Both registers are set again for each request, since the lookup puts its result in r3.
    auto lookup = [&](u32 name) {
        seenName.clear();
        c.r[3] = 0x80400000;
        c.r[4] = name;
        call(u2::kResourceLookup);
    };

    port::settings().enhancements.beta_skybox = true;
    // The pointer to the current sky descriptor. 80300B60 is the beta one, and together with the
    // option it turns the redirection on.
    wr32(0x804D8380, 0x80300B60);
    std::string out;
    // The request is made from inside the body of the sky load, because the redirection applies
    // only while that function is running.
    g->setBody("fn_8002F4DC", [&](Ctx&) { lookup(bmd); });
    out = captured([&] { call("fn_8002F4DC"); });
    EXPECT_NE(out.find("[unused] sky load: descriptor 80300B60 (beta)"), std::string::npos) << out;
    EXPECT_NE(out.find("[unused] beta skybox: /vrball01.bmd -> /ulbrand/vrbox/vrball01.bmd"), std::string::npos) << out;
    EXPECT_EQ(seenArchive, 0x80500000u);
    EXPECT_EQ(seenName, "/ulbrand/vrbox/vrball01.bmd");

    // Outside the sky load the request reaches the game unchanged.
    lookup(btk);
    EXPECT_EQ(seenArchive, 0x80400000u);
    EXPECT_EQ(seenName, "/vrball01.btk");

    // Another descriptor: no redirection, still logged.
    wr32(0x804D8380, 0x80300B00);
    g->setBody("fn_8002F4DC", [&](Ctx&) { lookup(btk); });
    out = captured([&] { call("fn_8002F4DC"); });
    // The newline right after the address makes sure that "(beta)" is not printed for this
    // descriptor.
    EXPECT_NE(out.find("[unused] sky load: descriptor 80300B00\n"), std::string::npos) << out;
    EXPECT_EQ(seenName, "/vrball01.btk");
}

class BetaMapTamro : public RestoredAssets {
protected:
    // The disc is built once for the suite, and the pointer is cleared after the deletion.
    static void SetUpTestSuite() {
        // The hero file is 1000 bytes; the archive class's own lookup answers another size.
        disc_ = new Disc({{"/Ulbrand/map2/gidemap.szp", gidemap(1000)}});
    }
    static void TearDownTestSuite() {
        delete disc_;
        disc_ = nullptr;
    }
    static inline Disc* disc_ = nullptr;
};

TEST_F(BetaMapTamro, TheOldFileAndItsSizeReplaceTheGamesOnlyWithTheOptionOn) {
    ASSERT_TRUE(disc_->opened());
    g->setBody(u2::kResourceLookup, [](Ctx& x) { x.r[3] = 0x80600000; });
    // The game's own size is 64 and the old file's is 1000, so the answer shows which resource the
    // size was taken from.
    g->setBody(u2::kResourceSize, [](Ctx& x) { x.r[3] = 64; });
    const u32 name = 0x80010000;
    std::memcpy(hostp(name), "/gide_tamro.bin", 16);

    c.r[4] = name;
    call(u2::kResourceLookup);
    EXPECT_EQ(c.r[3], 0x80600000u) << "option off: the game's own resource";

    port::settings().enhancements.beta_map_tamro = true;
    // The earlier call is dropped from the record, so the name checks below see only what happens
    // with the option on.
    g->calls.clear();
    c.r[4] = name;
    std::string out = captured([&] { call(u2::kResourceLookup); });
    EXPECT_NE(out.find("[unused] beta PKO-map Tamro loaded (1000 bytes)"), std::string::npos) << out;
    const u32 hero = c.r[3];
    ASSERT_NE(hero, 0x80600000u);
    // The copy is aligned to 32 bytes, the cache line size of the GameCube's processor.
    EXPECT_EQ(hero % 32, 0u);
    EXPECT_EQ(rd8(hero), 0x5A);
    // The last of the 1000 bytes, at offset 999, shows that the file was copied to its end.
    EXPECT_EQ(rd8(hero + 999), 0x5A);
    EXPECT_TRUE(g->names().empty()) << "the game's lookup does not run";

    // The size call gets the resource's address in r4. The old file's address is answered by the
    // hook, any other by the game's function, which is why that function is recorded only once.
    c.r[4] = hero;
    call(u2::kResourceSize);
    EXPECT_EQ(c.r[3], 1000u);
    c.r[4] = 0x80600000;
    call(u2::kResourceSize);
    EXPECT_EQ(c.r[3], 64u);
    EXPECT_EQ(g->names(), std::vector<std::string>{u2::kResourceSize});
}

TEST_F(BetaMapTamro, AFullHleHeapSkipsTheOldFileWithALogLine) {
    ASSERT_TRUE(disc_->opened());
    // The heap position is shared with other tests, so it is kept and put back before the checks.
    const u32 kept = recomp::testing::hleHeapNext();
    // This leaves 64 bytes below the limit, far too few for the 1000-byte file.
    recomp::testing::setHleHeapNext(0x819A0000 - 64);
    g->setBody(u2::kResourceLookup, [](Ctx& x) { x.r[3] = 0x80600000; });
    port::settings().enhancements.beta_map_tamro = true;
    std::memcpy(hostp(0x80010000), "/gide_tamro.bin", 16);
    c.r[4] = 0x80010000;
    const std::string out = captured([&] { call(u2::kResourceLookup); });
    recomp::testing::setHleHeapNext(kept);
    EXPECT_NE(out.find("the HLE heap is full, not loading"), std::string::npos) << out;
    EXPECT_EQ(c.r[3], 0x80600000u) << "the game's own resource";
}

TEST(GidemapArchive, EntriesOfSizeZeroOrOutsideTheDataAreNotFound) {
    Bytes raw = archiveOf({{"gide_tamro.bin", Bytes(8, 1)}});
    // The result points into raw and owns nothing, so raw has to stay alive and unchanged while it
    // is used.
    const std::span<const uint8_t> found = u2::findGidemapTamro(raw);
    ASSERT_EQ(found.size(), 8u);
    const size_t dataAt = static_cast<size_t>(found.data() - raw.data());
    EXPECT_TRUE(u2::findGidemapTamro(archiveOf({{"gide_tamro.bin", Bytes{}}})).empty());
    EXPECT_TRUE(u2::findGidemapTamro(archiveOf({{"gide_tamro.bin2", Bytes(8, 1)}})).empty());
    // The cuts fall inside the first header, one byte short of the end of the 64 bytes of headers,
    // and halfway through the file's 8 bytes of data.
    for (size_t cut : {size_t{16}, size_t{63}, dataAt + 4}) {
        Bytes shorter(raw.begin(), raw.begin() + static_cast<long>(cut));
        EXPECT_TRUE(u2::findGidemapTamro(shorter).empty()) << cut;
    }
    Bytes huge = raw;
    // At 20 bytes an entry this count gives 0x140000000 bytes, more than 32 bits can hold, so the
    // size check must not wrap around.
    put32(huge, 40, 0x10000000); // entry count past the data
    EXPECT_TRUE(u2::findGidemapTamro(huge).empty());
}

TEST_F(RestoredAssets, TheNozzleDumpNeverReportsAByteThatChangedWhileLWasUp) {
    u2::testing::resetRestoredAssets(1);
    const u32 hero = 0x80300000;
    wr32(0x803D48A0, hero);
    // Plays one frame: it sets the pad's buttons, runs the dump and returns what was printed.
    auto frame = [&](u16 buttons) {
        recomp::testing::setLastPadButtons(buttons);
        return captured([] { u2::nozzleStateDump(); });
    };
    // The first frame with L up gives the values that the next one is compared with.
    frame(0);
    wr8(hero + 100, 1); // changes with L up: noisy from now on
    frame(0);
    std::string out;
    for (int i = 0; i < 15; i++) {
        // The bytes change after the first frame with L held, so the state from before the press
        // is known. Byte 100 was already seen to change with L up and must be left out, while byte
        // 200 is new.
        if (i == 1) {
            wr8(hero + 100, 2);
            wr8(hero + 200, 9);
        }
        // 0x0040 is the bit of the L trigger in the GameCube pad's button word.
        out += frame(0x0040);
    }
    // The newline straight after the entry shows that byte 200 is the only one listed. It went
    // from 0 to 9.
    EXPECT_NE(out.find("[nozzle] L-held diff: 200:0>9\n"), std::string::npos) << out;
    EXPECT_EQ(count(out, "L-held diff"), 1u);
    EXPECT_NE(out.find("btn 0040 mode 0 element 0 meter 0 nozzle type -1"), std::string::npos) << out;
}

} // namespace
