// Release rules on the fake guest: the hidden variant chosen from the environment, the settings and
// the installed discs; the lab's flags; the overlay files served for the rules in force, from the
// overlay folders the variables or the data folder name; and the flag word, A rank, switches and
// literals kept in line at the frame end, with the scoped flag overrides.
#include <gtest/gtest.h>

#include "patch_guest.h"
#include "port/install_state.h"
#include "port/settings/settings.h"
#include "recomp/core/file_providers.h"
#include "recomp/core/hle.h"
#include "recomp/patches/hidden_korvath.h"
#include "recomp/patches/mirror_world.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/release.h"
#include "support/captured_output.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace recomp;
namespace fs = std::filesystem;

// Guest addresses the tests poke directly. kFlag is the second-quest word (0 means the normal
// quest), kMap the map number, and kARank the A rank money, stored as an integer, unlike the two
// floats below.
constexpr u32 kFlag = 0x804D80C0, kMap = 0x804D80C8, kARank = 0x8020BE18;
constexpr u32 kHorseScale = 0x804DB278, kHorseArg = 0x804DB2B0;

// These are unset before and after each test, so a value exported in the developer's shell can't
// change a result. A variable the rules start to read belongs in this list too.
const char* const kVars[] = {"TK_HIDDEN_KORVATH_VARIANT", "TK_HIDDEN_KORVATH", "TK_KORVATH_VARIANT", "TK_HK_OVERLAY",
                             "TK_VERSIONS_OVERLAY", "TK_HK_FORCE", "TK_HK_MIRROR", "TK_MIRROR", "TK_GAMEPLAY"};

// The European and Japanese addresses the tests touch, the same as the US ones.
const AddressTables& identityTables() {
    // Built once and kept for the whole run, because setAddressTables is handed a pointer to it.
    static const AddressTables t = [] {
        AddressTables a;
        // Each address is paired with itself, so a test that runs as the European or Japanese game
        // still finds its values at the US addresses used above.
        for (u32 us : {0x803D2D40u, kFlag, kMap, kARank, 0x804CFF98u, 0x8021DB68u, 0x804CFF90u})
            a.european.push_back({us, us}), a.japanese.push_back({us, us});
        // The literals above are not in ascending order, so the pairs are sorted by their US
        // address before use.
        std::sort(a.european.begin(), a.european.end(), [](auto x, auto y) { return x.us < y.us; });
        a.japanese = a.european;
        return a;
    }();
    return t;
}

class Rules : public ::testing::Test {
protected:
    // The guest, the settings, the install state and the environment all belong to the process, so
    // each test puts them back to a known start: a US game with only the US disc and no overlays.
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        for (const char* v : kVars) unsetenv(v);
        port::settings() = port::Settings{};
        recomp::testing::setAddressTables(&identityTables());
        install(true, false, false, 0, false);
        // Both overlay folders point into the test's own temporary folder, so an overlay installed
        // on the developer's machine is not picked up.
        setenv("TK_HK_OVERLAY", (tmp / "hk").c_str(), 1);
        setenv("TK_VERSIONS_OVERLAY", (tmp / "versions").c_str(), 1);
        // The chosen variant is remembered once it has been worked out. A test may set variables
        // freely before its first rules call, but must call this again when it changes them later.
        recomp::testing::resetHiddenKorvath();
        recomp::testing::resetMirror();
        // The values a US game starts with. The frame-end code changes a literal only when it
        // holds a value it knows, so without these three writes the constant tests would see
        // nothing happen.
        wrf(kHorseScale, 1.8f);
        wrf(kHorseArg, 50.0f);
        wr32(kARank, 100000000);
    }
    void TearDown() override {
        for (const char* v : kVars) unsetenv(v);
        // Takes the identity tables away again, so that later tests don't translate addresses
        // through them.
        recomp::testing::setAddressTables(nullptr);
        port::installState() = port::InstallState{};
        port::settings() = port::Settings{};
        recomp::testing::resetHiddenKorvath();
        recomp::testing::resetMirror();
    }
    // Writes only the install record and creates no files. Releases are numbered 0 for the USA, 1
    // for Europe and 2 for Japan, here and in each rules call.
    static void install(bool us, bool pal, bool jp, int running, bool overlay) {
        port::InstallState& s = port::installState();
        s.usInstalled = us;
        s.palInstalled = pal;
        s.jpnInstalled = jp;
        s.runningRelease = running;
        s.hiddenKorvathOverlays = overlay;
    }
    // The versions overlay's manifest (other releases' data installed) and the lab script.
    void versions(bool manifest, bool lab) {
        // The two files are independent: the manifest stands for the other releases' data, while
        // the script is what makes the lab's flags count. Passing false leaves a file from an
        // earlier call in place.
        if (manifest) tktest::writeFile(tmp / "versions/manifest.txt", "built\n");
        if (lab) tktest::writeFile(tmp / "versions/lab/GTKE52/Event/event08.szp", "lab script");
    }
    static void flags(bool f60, bool f76) {
        setGuestFlagBit(60, f60);
        setGuestFlagBit(76, f76);
    }
    // Runs one frame end and returns what it printed. The guest words and switches change as well,
    // so several tests call it for that effect and drop the text.
    static std::string frameLog() {
        tktest::captureStdout();
        hiddenFlagFrame();
        return tktest::capturedStdout();
    }
    // A new fixture object is made for each test, so each one starts with an empty folder.
    tktest::TempDir tmp{"tk-rules"};
    tktest::FakeGuest* g = nullptr;
};

// The second quest changes the US and European rows but not the Japanese one. In Europe, for
// example, the heart threshold goes from 200 to 1000 and the Bibwick distance from 20 to 40.
// Release numbers outside 0 to 2 give a row of zeros, not the US rules.
TEST_F(Rules, RulesTableOfEachRelease) {
    struct Row {
        s32 release;
        bool hidden;
        ReleaseRules want;
    } rows[] = {
        {0, false, {200, false, 100000000, 15.0f, false}}, {0, true, {400, true, 100000000, 15.0f, false}},
        {1, false, {200, false, 150000000, 20.0f, true}},  {1, true, {1000, true, 150000000, 40.0f, true}},
        {2, false, {100, false, 100000000, 10.0f, false}}, {2, true, {100, false, 100000000, 10.0f, false}},
        {3, true, {0, false, 0, 0.0f, false}},             {-1, false, {0, false, 0, 0.0f, false}},
    };
    // The fields are compared one by one, so a failure names the rule that differs as well as the
    // release.
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.release << (r.hidden ? " hidden" : ""));
        const ReleaseRules got = rulesFor(r.release, r.hidden);
        EXPECT_EQ(got.heartThreshold, r.want.heartThreshold);
        EXPECT_EQ(got.doubleDamage, r.want.doubleDamage);
        EXPECT_EQ(got.aRankMoney, r.want.aRankMoney);
        EXPECT_EQ(got.bibwickDistance, r.want.bibwickDistance);
        EXPECT_EQ(got.grakonFastBombs, r.want.grakonFastBombs);
    }
    // Names are matched without regard to case, but a release number is not a name: "1" gives no
    // value. The other direction has a fallback, so an unknown number such as 7 reads as "USA".
    EXPECT_EQ(parseReleaseName("Europe"), 1);
    EXPECT_EQ(parseReleaseName("JAPAN"), 2);
    EXPECT_EQ(parseReleaseName("us"), 0);
    EXPECT_EQ(parseReleaseName("1"), std::nullopt);
    EXPECT_STREQ(releaseName(7), "USA");
}

// Which variant the second quest plays: the variable wins (forced), then the settings, and a
// release that may not serve falls back to the running one; the Japanese game never plays the
// European variant.
TEST_F(Rules, HiddenVariantMatrix) {
    // A null variable is left unset. The want column is the release chosen, and forced tells
    // whether the log line must say so, which is separate: on the Japanese game "pal" is refused
    // and 2 is played, yet the choice still counts as forced.
    struct Case {
        const char* name;
        int running;
        bool us, pal, jp, overlay, versionsManifest;
        const char* variantVar;
        const char* hiddenVar;
        int jpSetting;
        int want;
        bool forced;
    } cases[] = {
        {"forced European", 0, true, true, false, true, false, "Europe", nullptr, 0, 1, true},
        {"forced without a name: settings decide", 0, true, true, false, true, false, nullptr, "1", 0, 1, true},
        {"default settings without the European disc", 0, true, false, false, false, false, nullptr, nullptr, 0, 0, false},
        {"European overlay missing", 0, true, true, false, false, true, nullptr, nullptr, 0, 0, false},
        {"Japanese game never European", 2, false, true, true, true, true, "pal", nullptr, 0, 2, true},
        {"Japanese by setting on the US game", 0, true, false, true, false, true, nullptr, nullptr, 1, 2, false},
        {"Japanese setting without its data", 0, true, false, true, false, false, nullptr, nullptr, 1, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case needs a fresh decision. Without this the first case's answer would be returned
        // for all the others.
        recomp::testing::resetHiddenKorvath();
        // Removes the manifest a previous case may have written; otherwise the last case, which
        // expects its data to be absent, would find it.
        fs::remove_all(tmp / "versions");
        for (const char* v : kVars) unsetenv(v);
        setenv("TK_HK_OVERLAY", (tmp / "hk").c_str(), 1);
        setenv("TK_VERSIONS_OVERLAY", (tmp / "versions").c_str(), 1);
        install(k.us, k.pal, k.jp, k.running, k.overlay);
        versions(k.versionsManifest, false);
        if (k.variantVar) setenv("TK_HIDDEN_KORVATH_VARIANT", k.variantVar, 1);
        if (k.hiddenVar) setenv("TK_HIDDEN_KORVATH", k.hiddenVar, 1);
        port::settings().enhancements.hidden_korvath_jp = k.jpSetting;
        // The log line is printed while the choice is being made, so the capture has to be running
        // before the first call.
        tktest::captureStdout();
        EXPECT_EQ(hiddenRulesRelease(), k.want);
        const std::string out = tktest::capturedStdout();
        EXPECT_EQ(out.find(", forced") != std::string::npos, k.forced) << out;
    }
}

TEST_F(Rules, ForcedVariantIgnoresTheLab) {
    install(true, true, false, 0, true);
    versions(true, true);
    setenv("TK_HIDDEN_KORVATH_VARIANT", "Europe", 1);
    // Flag 60 alone codes the US release. The two checks that follow show the lab is available and
    // really says 0, so the final 1 can only come from the variable.
    flags(true, false); // the lab says US
    EXPECT_TRUE(labVariantChoiceAvailable());
    EXPECT_EQ(labHiddenVariant(), 0);
    EXPECT_EQ(hiddenRulesRelease(), 1);
}

// Flags 60 and 76 code the lab's choice, read only while the lab's script is installed.
TEST_F(Rules, LabFlagsChooseTheRelease) {
    // All three discs and the manifest are present, so none of the lab's choices is turned down
    // for lack of data.
    install(true, true, true, 0, true);
    versions(true, true);
    struct Case {
        bool f60, f76;
        std::optional<s32> want;
    } cases[] = {{true, false, 0}, {true, true, 1}, {false, true, 2}, {false, false, std::nullopt}};
    // The two bits give four states: 60 alone is the USA, both are Europe, 76 alone is Japan, and
    // neither means no choice, which is not the same as release 0.
    for (const Case& k : cases) {
        flags(k.f60, k.f76);
        EXPECT_EQ(labChoice(), k.want) << k.f60 << k.f76;
    }
    flags(false, true);
    EXPECT_EQ(normalRulesRelease(), 2) << "the lab's Japanese choice, its data installed";
    EXPECT_EQ(hiddenRulesRelease(), 2);
    // A nonzero word switches the active rules to the second quest's. The lab's choice holds for
    // both quests, so the answer is still 2.
    wr32(kFlag, 1);
    EXPECT_EQ(activeRulesRelease(), 2);

    recomp::testing::resetHiddenKorvath();
    // Only the script goes; the manifest and flag 76 stay. The fall back to release 0 therefore
    // comes from the missing script alone.
    fs::remove(tmp / "versions/lab/GTKE52/Event/event08.szp");
    EXPECT_FALSE(labVariantChoiceAvailable());
    EXPECT_EQ(labChoice(), std::nullopt) << "without the lab script the flags are ignored";
    EXPECT_EQ(normalRulesRelease(), 0);
}

TEST_F(Rules, KorvathVersionNeedsTheOtherReleasesData) {
    install(true, false, true, 0, false);
    // The setting has its own numbering: 2 asks for Japan, but 1 asks for the USA, as the overlay
    // path test uses it, so it can't be passed on as a release number.
    port::settings().enhancements.korvath_version = 2;
    tktest::captureStdout();
    // The Japanese disc is installed but its data is not, so the running game's rules stay and
    // nothing is logged. After the reset the manifest is the only thing that changes, and the
    // answer becomes 2.
    EXPECT_EQ(normalRulesRelease(), 0);
    EXPECT_EQ(tktest::capturedStdout(), "");

    recomp::testing::resetHiddenKorvath();
    versions(true, false);
    tktest::captureStdout();
    EXPECT_EQ(normalRulesRelease(), 2);
    EXPECT_NE(tktest::capturedStdout().find("[rules] korvath: Japan rules on the USA game"),
              std::string::npos);
}

// ---- Overlays ----

TEST_F(Rules, DiscPathsCompareWithoutCaseOrLeadingSlash) {
    // Just one leading slash is ignored, so "//Event" stays different. The whole length has to
    // match too: ".sz" is a prefix of ".szp" and still fails.
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {{"/Event/event08.szp", "/EVENT/Event08.SZP", true}, {"Event/event08.szp", "/Event/event08.szp", true},
                 {"//Event/event08.szp", "/Event/event08.szp", false}, {"/Event/event08.szp", "/Event/event08.sz", false},
                 {"/Map/map2.szp", "/Map/map2u.szp", false}};
    for (const Case& k : cases) EXPECT_EQ(sameDiscPath(k.a, k.b), k.same) << k.a << " " << k.b;
}

// overlayPathFor answers from the rules alone. Apart from the lab script, none of the files
// expected here is ever written, so a returned path doesn't mean that the file exists.
TEST_F(Rules, OverlayPathsFollowTheRules) {
    const std::string hk = (tmp / "hk").string() + "/", v = (tmp / "versions").string() + "/";
    install(true, true, false, 0, true);
    setenv("TK_HIDDEN_KORVATH_VARIANT", "pal", 1);
    wr32(kMap, 2);
    EXPECT_EQ(overlayPathFor("/Map/map2.szp"), std::nullopt) << "map 2 is the normal quest's";
    // This event file is replaced even with the flag word at 0. The path comes back in the
    // overlay's own spelling, not in the mixed case of the request.
    EXPECT_EQ(overlayPathFor("/event/EVENT16.szp"), hk + "Event/event16.szp");
    wr32(kFlag, 1);
    // The map row needs both the flag word and map 2, and it serves a file of another name: map2u
    // in place of map2. On map 3 the same request gets nothing.
    EXPECT_EQ(overlayPathFor("/Map/map2.szp"), hk + "Map/map2u.szp");
    wr32(kMap, 3);
    EXPECT_EQ(overlayPathFor("/Map/map2.szp"), std::nullopt);

    // The lab's script comes first of all.
    versions(true, true);
    // The lab script was added after earlier lookups, so the remembered state is dropped before
    // asking again.
    recomp::testing::resetHiddenKorvath();
    EXPECT_EQ(overlayPathFor("Event/event08.szp"), v + "lab/GTKE52/Event/event08.szp");

    // US normal rules on the Japanese game: the US release's files.
    recomp::testing::resetHiddenKorvath();
    unsetenv("TK_HIDDEN_KORVATH_VARIANT");
    install(true, false, true, 2, false);
    port::settings().enhancements.korvath_version = 1;
    // Back to the normal quest, so that the korvath_version setting decides. The manifest written
    // above is still there, which lets the US files be used.
    wr32(kFlag, 0);
    EXPECT_EQ(overlayPathFor("/model/grakbody.szp"), v + "GTKE52/model/grakbody.szp");
    EXPECT_EQ(overlayPathFor("/Event/event16.szp"), std::nullopt) << "the Japanese game has no second-quest rows";
}

// Follows one file through the provider: missing, then found, then kept in memory, then read at
// the edges of its size.
TEST_F(Rules, OverlayProviderServesReusesAndRetries) {
    install(true, true, false, 0, true);
    setenv("TK_HIDDEN_KORVATH_VARIANT", "pal", 1);
    const std::string body(100, 'x');

    tktest::captureStdout();
    // A miss is not remembered. The second call looks on disk and logs again, which is why the
    // file written below is found without a reset.
    EXPECT_EQ(openOverlayFile("/Event/event16.szp"), -1);
    EXPECT_EQ(openOverlayFile("/Event/event16.szp"), -1);
    std::string out = tktest::capturedStdout();
    const std::string missing = "[hk] overlay file missing: " + (tmp / "hk").string() + "/Event/event16.szp";
    EXPECT_NE(out.find(missing), std::string::npos) << out;
    // The second search starts one character after the first match, so it succeeds only if the
    // message was printed twice.
    EXPECT_NE(out.find(missing, out.find(missing) + 1), std::string::npos) << "looked for again and logged again";

    tktest::writeFile(tmp / "hk/Event/event16.szp", body);
    const s32 h = openOverlayFile("/EVENT/event16.szp");
    // Overlay handles start at 0x40000000, and isOverlayFile recognises them. This is an ASSERT
    // because the calls below are pointless without a valid handle.
    ASSERT_GE(h, 0x40000000);
    EXPECT_TRUE(isOverlayFile(h));
    // The file on disk shrinks to 7 bytes, but the open handle goes on serving the 100 bytes read
    // first, even when asked for under another spelling.
    tktest::writeFile(tmp / "hk/Event/event16.szp", "changed");
    EXPECT_EQ(openOverlayFile("Event/event16.szp"), h) << "same handle, not read again";
    EXPECT_EQ(overlayFileSize(h), 100u);

    // The 0xAA fill makes the padding visible: bytes that the read left alone would not compare
    // equal to 0.
    std::vector<u8> buf(100, 0xAA);
    // Asks for 100 bytes at offset 60 of a 100-byte file. 40 are left, so 40 is returned and the
    // other 60 bytes of the buffer are zeroed.
    EXPECT_EQ(readOverlayFile(h, buf.data(), 100, 60), 40);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 40), std::string(40, 'x'));
    EXPECT_EQ(std::vector<u8>(buf.begin() + 40, buf.end()), std::vector<u8>(60, 0));
    // An offset equal to the size is the end of the file and reads 0 bytes; one byte further is an
    // error. An unknown handle gives -1 for a read and 0 for its size.
    EXPECT_EQ(readOverlayFile(h, buf.data(), 10, 100), 0);
    EXPECT_EQ(readOverlayFile(h, buf.data(), 10, 101), -1);
    EXPECT_EQ(readOverlayFile(h + 1, buf.data(), 10, 0), -1);
    EXPECT_EQ(overlayFileSize(h + 1), 0u);
}

// Where the program is started never decides which overlay it reads.
TEST_F(Rules, OverlayFolderIsTheVariableOrTheDataFolders) {
    unsetenv("TK_HK_OVERLAY");
    // A decoy: a plausible overlay folder one level above the directory the test moves into. A
    // search through the working directory or its parents would find it.
    tktest::writeFile(tmp / "start/orig/hidden_korvath/manifest.txt", "/Event/event08.szp [always]\n");
    const fs::path before = fs::current_path();
    fs::create_directories(tmp / "start/sub");
    fs::current_path(tmp / "start/sub");
    const std::string folder = hiddenKorvathOverlayFolder();
    // The working directory belongs to the whole process, so it is put back before anything is
    // checked.
    fs::current_path(before);
    EXPECT_EQ(folder.find((tmp / "start").string()), std::string::npos) << folder;
    EXPECT_EQ(folder.find("orig/hidden_korvath"), std::string::npos) << folder;

    recomp::testing::resetHiddenKorvath();
    // Backslashes become slashes and a closing slash is added, so callers can append a disc path
    // directly.
    setenv("TK_HK_OVERLAY", "/some\\where", 1);
    EXPECT_EQ(hiddenKorvathOverlayFolder(), "/some/where/");
}

// ---- Flag word and per-release constants ----

TEST_F(Rules, ForcedFlagAtTheFrameEnd) {
    // "yes" does not switch the forcing on and the word stays 0, while "1" does.
    setenv("TK_HK_FORCE", "yes", 1);
    frameLog();
    EXPECT_EQ(rd32(kFlag), 0u);

    recomp::testing::resetHiddenKorvath();
    setenv("TK_HK_FORCE", "1", 1);
    std::string out = frameLog();
    EXPECT_EQ(rd32(kFlag), 1u);
    EXPECT_NE(out.find("[hk] TK_HK_FORCE: setting the hidden-korvath flag"), std::string::npos) << out;
    EXPECT_NE(out.find("[hk] hidden-korvath flag set (USA variant"), std::string::npos) << out;
    // Plays the part of a game that clears the word. Forcing is repeated at each frame end, not
    // done once at the start.
    wr32(kFlag, 0);
    frameLog();
    EXPECT_EQ(rd32(kFlag), 1u) << "set again after the game cleared it";
}

TEST_F(Rules, FirstFrameLogsTheRulesOnce) {
    const std::string first = frameLog();
    EXPECT_NE(first.find("[rules] Korvath USA rules on the USA game: heart threshold 200, damage x1, A rank 100000000, "
                         "Bibwick 15, Grakon bombs retail"),
              std::string::npos)
        << first;
    // The rules have not changed since the first frame, so the second one prints no rules line.
    EXPECT_EQ(frameLog().find("[rules]"), std::string::npos);
}

TEST_F(Rules, ConstantsFollowTheRulesOnTheUsGame) {
    install(true, true, false, 0, true);
    setenv("TK_HIDDEN_KORVATH_VARIANT", "pal", 1);
    wr32(kFlag, 1);
    frameLog();
    EXPECT_EQ(rd32(kARank), 150000000u);
    // Under the European hidden rules both horse values are doubled: 1.8 to 3.6 and 50 to 100.
    // Doubling is exact in binary floating point, so plain equality works.
    EXPECT_EQ(rdf(kHorseScale), 3.6f);
    EXPECT_EQ(rdf(kHorseArg), 100.0f);
    for (u32 id : {61u, 62u, 63u}) EXPECT_EQ(g_patches[id], 0) << id;

    // Leaving the second quest has to undo the changes. The variant applies to that quest only, so
    // the normal US values return at the next frame end.
    wr32(kFlag, 0);
    frameLog();
    EXPECT_EQ(rd32(kARank), 100000000u);
    EXPECT_EQ(rdf(kHorseScale), 1.8f);
    EXPECT_EQ(rdf(kHorseArg), 50.0f);
}

TEST_F(Rules, BibwickSwitchesPerReleaseAndRules) {
    // The switches depend on the running game as well as on the rules. European rules use 62 on
    // either game, Japanese rules on the US game use 61, US rules on the Japanese game use 63, and
    // a game under its own rules uses none.
    struct Case {
        int running;
        const char* normal; // TK_KORVATH_VARIANT
        bool s61, s62, s63;
    } cases[] = {{0, "pal", false, true, false}, {0, "jp", true, false, false}, {0, nullptr, false, false, false},
                 {2, "us", false, false, true},  {2, "pal", false, true, false}, {2, nullptr, false, false, false}};
    versions(true, false);
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.running << " " << (k.normal ? k.normal : "own"));
        recomp::testing::resetHiddenKorvath();
        install(true, true, true, k.running, true);
        if (k.normal) setenv("TK_KORVATH_VARIANT", k.normal, 1);
        else unsetenv("TK_KORVATH_VARIANT");
        frameLog();
        EXPECT_EQ(g_patches[61] != 0, k.s61);
        EXPECT_EQ(g_patches[62] != 0, k.s62);
        EXPECT_EQ(g_patches[63] != 0, k.s63);
    }
    for (u32 id : {61u, 62u, 63u}) setPatch(id, false);
}

TEST_F(Rules, LiteralsThatAreNotRetailAreLeftAlone) {
    install(true, true, false, 0, true);
    setenv("TK_HIDDEN_KORVATH_VARIANT", "pal", 1);
    // One unexpected horse value is enough to leave both alone: kHorseArg still holds its usual 50
    // and is not doubled either.
    wrf(kHorseScale, 2.5f);
    wr32(kARank, 12345);
    wr32(kFlag, 1);
    std::string out = frameLog();
    EXPECT_NE(out.find("[hk] unexpected literal at 804DB278 (rocking horse scale); constant patches disabled"),
              std::string::npos)
        << out;
    EXPECT_EQ(rdf(kHorseScale), 2.5f);
    EXPECT_EQ(rdf(kHorseArg), 50.0f);
    EXPECT_EQ(rd32(kARank), 12345u) << "not a retail value";
    // The A rank is judged separately and again at each frame end, so it is changed as soon as it
    // holds a known value, although the horse constants stay disabled.
    wr32(kARank, 100000000);
    out = frameLog();
    EXPECT_EQ(rd32(kARank), 150000000u) << "the A rank still follows the rules";
    EXPECT_EQ(out.find("unexpected literal"), std::string::npos) << "logged once";
}

// On the European game with US hidden rules the game's own second-quest code sees 0; a store the
// body makes survives, a word the body leaves at 0 gets the real value back; a nested real-flag
// call sees the flag.
TEST_F(Rules, ScopedFlagOverrides) {
    install(true, true, false, 1, true);
    setenv("TK_HIDDEN_KORVATH_VARIANT", "us", 1);
    // 7 rather than 1, so the checks can tell the saved word being restored from a flag merely
    // being set again.
    wr32(kFlag, 7);
    ASSERT_TRUE(usaRulesOnEuropeanGame());
    std::vector<u32> seen;
    g->setBody("fn_8003DF88", [&](Ctx&) { seen.push_back(rd32(kFlag)); });
    // The outer body sees 0, the nested real-flag call sees 7, and after it returns the outer body
    // sees 0 again, which gives the sequence 0, 7, 0.
    g->setBody("fn_8006CFBC", [&](Ctx& c) {
        seen.push_back(rd32(kFlag));
        EXPECT_TRUE(hiddenKorvathFlag()) << "other readers see the saved value";
        runWithRealFlag(c, "fn_8003DF88");
        seen.push_back(rd32(kFlag));
    });
    Ctx c;
    runWithFlagHidden(c, "fn_8006CFBC");
    EXPECT_EQ(seen, (std::vector<u32>{0, 7, 0}));
    EXPECT_EQ(rd32(kFlag), 7u);

    // The body stores 3 while the word is hidden. A nonzero word on return is taken as the game's
    // own store, so the saved 7 is not written over it.
    g->setBody("fn_8006CFBC", [](Ctx&) { wr32(kFlag, 3); });
    runWithFlagHidden(c, "fn_8006CFBC");
    EXPECT_EQ(rd32(kFlag), 3u) << "the game's own store survives";

    g->setBody("fn_8006CFBC", [](Ctx&) { wr32(kFlag, 9); });
    runWithFlagValue(c, "fn_8006CFBC", 0);
    EXPECT_EQ(rd32(kFlag), 9u);
    // An empty body leaves the temporary 0 in place, so the saved 9 comes back. runWithFlagValue
    // follows the same restore rule as runWithFlagHidden.
    g->setBody("fn_8006CFBC", {});
    runWithFlagValue(c, "fn_8006CFBC", 0);
    EXPECT_EQ(rd32(kFlag), 9u);
}

} // namespace
