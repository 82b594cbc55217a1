// Map archive rebuilding on a synthetic disc: which tables grow and in what order, what the new
// rows hold, map3 left to the disc while its key is 0; the colour variants' texture sets,
// parameter-file redirection and live switch; and the Yay0 compressor against the main decoder.
#include "restored_fixtures.h"

#include "patches/patch_guest.h"
#include "port/install_state.h"
#include "port/settings/settings.h"
#include "recomp/devtools/dev_tools.h"
#include "recomp/patches/hidden_korvath.h"
#include "recomp/core/file_providers.h"
#include "recomp/core/hle.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/unused2/map_rebuild.h"
#include "recomp/unused2/restored.h"
#include "support/temp_dir.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace {

using namespace recomp;
using namespace restoredtest;
namespace u2 = recomp::unused2;

// The variables are cleared before and after each test here, because a value left by the shell or
// by an earlier test would switch an option on whatever the settings say.
const char* const kEnv[] = {"TK_GHOST_PLACEMENTS", "TK_EXTRA_SPIRITS", "TK_PINK_MICE", "TK_BLUE_SHROUDLINGS",
                            "TK_ACTOR_DUMP"};

// The house: every template and path the editors look for, plus rows they must leave alone.
Bytes map2() {
    // Rows are numbered from 0 in the order they are added. This single carvish row is the
    // template for the ghost that walks carvish_01; its own path, carvish_00, is not in the
    // archive.
    TableBuilder chars(placementColumns(), kPlacementRow);
    chars.str(chars.row(), "name", "carvish").str(0, "path_name", "carvish_00");
    TableBuilder enemies(placementColumns(), kPlacementRow);
    // The flag of 7 is there to be lost: a ghost copied from this row must come out with
    // appear_flag 0, which would prove nothing if the template held 0 already.
    enemies.str(enemies.row(), "name", "drom").str(0, "path_name", "drom_16_1").num(0, "appear_flag", 7);
    enemies.str(enemies.row(), "name", "welka1");
    enemies.str(enemies.row(), "name", "fenri1");
    enemies.str(enemies.row(), "name", "quendo3").str(3, "path_name", "quendo_60_1");
    // Template of the extra Zipwraiths. Its room 14 goes with the "14_99" observers below, and the
    // copies must get rooms of their own, such as 4.
    enemies.str(enemies.row(), "name", "brivvo1").num(4, "room_no", 14);
    TableBuilder observers(placementColumns(), kPlacementRow);
    // Two rows match "14_99" and differ only in appear_flag, 1 against 2, so the flag in a copied
    // row tells which of them was the source. The "3_99" row between them must not match.
    observers.str(observers.row(), "string_arg0", "14_99").num(0, "appear_flag", 1);
    observers.str(observers.row(), "string_arg0", "3_99");
    observers.str(observers.row(), "string_arg0", "14_99").num(2, "appear_flag", 2); // the last match
    TableBuilder treasure(placementColumns(), kPlacementRow);
    treasure.str(treasure.row(), "name", "brivvo1").num(0, "coin", 1);
    std::vector<std::pair<std::string, Bytes>> files = {
        {"jmp/characterinfo", chars.bytes()},   {"jmp/enemyinfo", enemies.bytes()},
        {"jmp/observerinfo", observers.bytes()}, {"jmp/brivvotable", treasure.bytes()},
        {"path/carvish_01", pathTable(10, 20, 30)},
    };
    // Together with quendo_60_4 to quendo_60_12 below, these are the 13 paths that enemy ghosts
    // are put on; the three arguments of pathTable are the x, y and z of the path's first point.
    const char* paths[] = {"drom_23_1", "drom_23_2", "welka_8_1", "poo_60_1"};
    for (const char* p : paths) files.push_back({std::string("path/") + p, pathTable(1, 2, 3)});
    for (int i = 4; i <= 12; i++) files.push_back({"path/quendo_60_" + std::to_string(i), pathTable(float(i), 0, 0)});
    // Map2 is packed as Yaz0 and map3 as Yay0, so the rebuild has to read both formats, although
    // it serves Yay0 for both.
    return recomp::rarc::encodeYaz0(archiveOf(files));
}

// Three generators and one path. The rebuild copies the rows onto mg_path, and its first point
// (100, 5, -7) is where the copies' positions are counted from.
Bytes map3() {
    TableBuilder gens(placementColumns(), kPlacementRow);
    for (int i = 0; i < 3; i++) gens.str(gens.row(), "name", "gen" + std::to_string(i));
    return recomp::rarc::encodeYay0(
        archiveOf({{"jmp/generatorinfo", gens.bytes()}, {"path/mg_path", pathTable(100, 5, -7)}}));
}

class MapRebuild : public ::testing::Test {
protected:
    // One disc serves the whole suite, since the tests only read from it. A derived fixture
    // inherits this function, so its suite builds and deletes a disc of its own.
    static void SetUpTestSuite() { disc_ = new Disc({{"/Map/map2.szp", map2()}, {"/Map/map3.szp", map3()}}); }
    static void TearDownTestSuite() { delete disc_; }
    void SetUp() override {
        ASSERT_TRUE(disc_->opened());
        for (const char* v : kEnv) unsetenv(v);
        port::settings() = port::Settings{};
        // The provider is installed first, then both callback slots are emptied and the rebuild
        // state is reset, so that a test does not begin with what an earlier one left there.
        u2::installRebuiltFileProvider();
        u2::testing::setRebuiltCallbacks(0, nullptr, nullptr);
        u2::testing::setRebuiltCallbacks(1, nullptr, nullptr);
        u2::testing::resetMapRebuild();
    }
    void TearDown() override {
        for (const char* v : kEnv) unsetenv(v);
        port::settings() = port::Settings{};
    }

    // The archive the provider serves for a path, parsed; false when it declines.
    static bool served(const char* path, recomp::rarc::Archive& a) {
        // A negative handle means that the provider declines and the disc's own file is used.
        // Otherwise the whole file is read from offset 0 and must have a length that is a multiple
        // of 32, the unit of GameCube disc reads.
        const s32 h = u2::serveRebuiltFile(path);
        if (h < 0) return false;
        Bytes b(u2::rebuiltFileSize(h));
        EXPECT_EQ(u2::readRebuiltFile(h, b.data(), s32(b.size()), 0), s32(b.size()));
        EXPECT_EQ(b.size() % 32, 0u);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "Yay0");
        return recomp::rarc::parse(a, recomp::rarc::decodeYay0(b));
    }
    static u2::Jmp table(const recomp::rarc::Archive& a, const char* path) {
        // A missing or unreadable table fails the expectation but still returns an empty one, so a
        // caller that indexes rows should first assert how many there are.
        u2::Jmp t;
        const recomp::rarc::Entry* e = recomp::rarc::find(a, path);
        EXPECT_TRUE(e && u2::readJmp(e->data, t)) << path;
        return t;
    }
    static std::vector<std::string> names(const u2::Jmp& t, const char* column = "name") {
        std::vector<std::string> out;
        // Collects one string column in row order, so that a whole table can be compared with a
        // list.
        for (const auto& r : t.rows) out.push_back(u2::jmpString(t.fields, r, column));
        return out;
    }
    static inline Disc* disc_ = nullptr;
};

TEST_F(MapRebuild, ExtraZipwraithsAloneAddFiveRowsToThreeTablesAndLeaveMap3OnTheDisc) {
    setenv("TK_EXTRA_SPIRITS", "1", 1);
    recomp::rarc::Archive disc;
    // The unedited archive, parsed for comparison: with the ghosts off, characterinfo must come
    // through byte for byte.
    ASSERT_TRUE(recomp::rarc::parse(disc, recomp::rarc::decompress(map2())));
    recomp::rarc::Archive a;
    // The capture starts before the request because the log line is printed while the archive is
    // being built.
    tktest::captureStdout();
    ASSERT_TRUE(served("/Map/map2.szp", a));
    const std::string out = tktest::capturedStdout();
    EXPECT_NE(out.find("[placements] map2 rebuilt: "), std::string::npos) << out;
    // Map3 depends on the ghost option alone. With only the Zipwraiths on its key is 0, and the
    // provider declines it.
    EXPECT_EQ(u2::serveRebuiltFile("/Map/map3.szp"), -1);

    EXPECT_EQ(recomp::rarc::find(a, "jmp/characterinfo")->data, recomp::rarc::find(disc, "jmp/characterinfo")->data);
    const u2::Jmp enemies = table(a, "jmp/enemyinfo");
    // Five rows from the disc and five Zipwraiths. New rows go to the end, so the first is row 5
    // and the last is row 9.
    ASSERT_EQ(enemies.rows.size(), 10u);
    const auto& z = enemies.rows[5];
    EXPECT_EQ(u2::jmpString(enemies.fields, z, "name"), "brivvo16");
    // The room number makes the first half of both names: room 4 gives "4_99", the same string
    // that the new observer row carries in string_arg0.
    EXPECT_EQ(u2::jmpString(enemies.fields, z, "create_name"), "4_99");
    EXPECT_EQ(u2::jmpString(enemies.fields, z, "access_name"), "4_99");
    // Byte offsets in a placement row: 160, 164 and 168 hold x, y and z as floats, 172 the room
    // and 176 appear_flag.
    EXPECT_EQ(get32(z, 160), floatBits(3060));
    EXPECT_EQ(get32(z, 168), floatBits(-460));
    EXPECT_EQ(get32(z, 172), 4u);
    EXPECT_EQ(u2::jmpString(enemies.fields, enemies.rows[9], "name"), "brivvo20");

    const u2::Jmp observers = table(a, "jmp/observerinfo");
    // Three observers from the disc plus one for each Zipwraith. Rows 3 to 7 are new, and the last
    // of them is in room 40.
    ASSERT_EQ(observers.rows.size(), 8u);
    EXPECT_EQ(u2::jmpString(observers.fields, observers.rows[3], "string_arg0"), "4_99");
    EXPECT_EQ(get32(observers.rows[3], 176), 2u); // copied from the last "14_99" row
    EXPECT_EQ(get32(observers.rows[7], 172), 40u);

    const u2::Jmp treasure = table(a, "jmp/brivvotable");
    // One treasure row was there already, so rows 1 to 5 belong to brivvo16 to brivvo20 in that
    // order.
    ASSERT_EQ(treasure.rows.size(), 6u);
    EXPECT_EQ(u2::jmpString(treasure.fields, treasure.rows[5], "name"), "brivvo20");
    EXPECT_EQ(get32(treasure.rows[5], 188), 30u); // bill
    EXPECT_EQ(get32(treasure.rows[1], 192), 2u);  // gold of brivvo16
}

TEST_F(MapRebuild, BothOptionsPlaceGhostsThenZipwraithsAndMap3GetsThreeGenerators) {
    // Here the options come from the settings; the test above used the environment. Both ways must
    // lead to the same edits.
    port::settings().unused2.ghost_placements = true;
    port::settings().unused2.extra_zipwraiths = true;
    recomp::rarc::Archive a;
    ASSERT_TRUE(served("/Map/map2.szp", a));
    const u2::Jmp chars = table(a, "jmp/characterinfo");
    // The single carvish row gains one copy, which takes its path name and its position from
    // carvish_01 and not from the template.
    ASSERT_EQ(chars.rows.size(), 2u);
    EXPECT_EQ(u2::jmpString(chars.fields, chars.rows[1], "path_name"), "carvish_01");
    EXPECT_EQ(get32(chars.rows[1], 164), floatBits(20)); // the path's first point
    EXPECT_EQ(u2::jmpString(chars.fields, chars.rows[1], "create_name"), "----");
    EXPECT_EQ(u2::jmpString(chars.fields, chars.rows[1], "access_name"), "(null)");

    const u2::Jmp enemies = table(a, "jmp/enemyinfo");
    // Five disc rows, then 13 ghosts, then five Zipwraiths, 23 in all. The order matters because
    // the checks below find rows by index.
    const std::vector<std::string> want = {"drom",    "welka1",  "fenri1",  "quendo3",  "brivvo1",
                                           "drom",    "drom",    "welka1",  "fenri1",   "quendo3",
                                           "quendo4", "quendo5", "quendo6", "quendo7",  "quendo8",
                                           "quendo3", "quendo4", "quendo5", "brivvo16", "brivvo17",
                                           "brivvo18", "brivvo19", "brivvo20"};
    EXPECT_EQ(names(enemies), want);
    EXPECT_EQ(get32(enemies.rows[5], 176), 0u); // appear_flag cleared (the template had 7)
    // The room follows the path and not the template: drom_23_1 puts the ghost in room 23.
    EXPECT_EQ(get32(enemies.rows[5], 172), 23u);
    // The nine quendo ghosts take paths 4 to 12 in order, starting at row 9. Row 17 is therefore
    // the last one, on quendo_60_12.
    EXPECT_EQ(u2::jmpString(enemies.fields, enemies.rows[17], "path_name"), "quendo_60_12");

    recomp::rarc::Archive b;
    ASSERT_TRUE(served("/Map/map3.szp", b));
    const u2::Jmp gens = table(b, "jmp/generatorinfo");
    ASSERT_EQ(gens.rows.size(), 6u);
    // Row 3 + i is the copy of row i. The copies stand 60 apart along x from the path's first
    // point, so x is 100, 160 and 220, while z stays at -7.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(u2::jmpString(gens.fields, gens.rows[3 + i], "name"), "gen" + std::to_string(i));
        EXPECT_EQ(u2::jmpString(gens.fields, gens.rows[3 + i], "path_name"), "mg_path");
        EXPECT_EQ(get32(gens.rows[3 + i], 160), floatBits(100.0f + 60.0f * float(i)));
        EXPECT_EQ(get32(gens.rows[3 + i], 168), floatBits(-7));
    }
}

// A build ahead may run after the options changed again: the build takes its key's options.
TEST_F(MapRebuild, AMap2BuildPlacesWhatItsKeySaysNotWhatTheSettingsSayNow) {
    port::settings().unused2.extra_zipwraiths = true; // key 2 now; the build is for key 1
    recomp::rarc::Archive a;
    // The build is called directly with a key, without the provider, which would work out the key
    // from the current settings.
    ASSERT_TRUE(recomp::rarc::parse(a, recomp::rarc::decodeYay0(u2::buildMapArchive2ForKey(1))));
    EXPECT_EQ(table(a, "jmp/characterinfo").rows.size(), 2u) << "ghosts placed";
    for (const std::string& n : names(table(a, "jmp/enemyinfo"))) EXPECT_NE(n, "brivvo16") << "no Zipwraiths";
    // Only the Zipwraiths add observers, so the three rows from the disc are all there is.
    EXPECT_EQ(table(a, "jmp/observerinfo").rows.size(), 3u);
}

// While the second quest's overlay replaces the house, the rebuilt house would lose it: the overlay's
// own archive is served with either option on.
TEST_F(MapRebuild, TheSecondQuestsMap2ComesFromTheOverlayWithTheOptionsOn) {
    patchtest::reset(patchtest::guest());
    tktest::TempDir tmp("tk-hk-map2");
    const char* const vars[] = {"TK_HK_OVERLAY", "TK_VERSIONS_OVERLAY", "TK_HIDDEN_KORVATH_VARIANT"};
    // The overlay folders and the variant are set before the reset further down, so that the
    // second quest's state is worked out again from these values.
    setenv("TK_HK_OVERLAY", (tmp / "hk").c_str(), 1);
    setenv("TK_VERSIONS_OVERLAY", (tmp / "versions").c_str(), 1);
    setenv("TK_HIDDEN_KORVATH_VARIANT", "pal", 1);
    // The overlay's file is named map2u.szp, yet it must answer a request for map2.szp. Its text
    // is 24 characters long, which is the size checked below.
    tktest::writeFile(tmp / "hk/Map/map2u.szp", "the second quest's house");
    port::InstallState& install = port::installState();
    install = port::InstallState{};
    install.usInstalled = install.palInstalled = true;
    install.hiddenKorvathOverlays = true;
    recomp::testing::resetHiddenKorvath();
    wr32(0x804D80C8, 2); // the current map: the house
    // Each option is tried alone, because either one is enough to make map2's key nonzero and so
    // bring the rebuilt house into play.
    for (const bool ghosts : {true, false}) {
        SCOPED_TRACE(ghosts ? "ghost placements" : "extra Zipwraiths");
        port::settings().unused2.ghost_placements = ghosts;
        port::settings().unused2.extra_zipwraiths = !ghosts;
        wr32(0x804D80C0, 1); // the second quest
        // With the second quest running the provider must decline, which leaves the request to the
        // overlay.
        EXPECT_EQ(u2::serveRebuiltFile("/Map/map2.szp"), -1);
        const s32 h = openOverlayFile("/Map/map2.szp");
        // Overlay handles start at 0x40000000 and the rebuilt map2 has 0x50000000, so the value of
        // a handle shows who serves the file.
        ASSERT_GE(h, 0x40000000);
        EXPECT_EQ(overlayFileSize(h), 24u);
        wr32(0x804D80C0, 0); // the first quest: the rebuilt house
        EXPECT_EQ(u2::serveRebuiltFile("/Map/map2.szp"), 0x50000000);
    }
    // These variables are not in kEnv and the fixture does not touch the install state, so the
    // test has to put both back itself.
    for (const char* v : vars) unsetenv(v);
    install = port::InstallState{};
    recomp::testing::resetHiddenKorvath();
}

TEST_F(MapRebuild, MissingTemplatesAndTablesAreLoggedAndSkipped) {
    recomp::rarc::Archive a;
    // The archive needs its root node before addFile can put a path below it.
    a.nodes.push_back({"map", {}});
    TableBuilder enemies(placementColumns(), kPlacementRow);
    // The drom template is present but its path is not; for quendo3 both are absent. The log uses
    // one message for either case.
    enemies.str(enemies.row(), "name", "drom").str(0, "path_name", "drom_16_1");
    recomp::rarc::addFile(a, "jmp/enemyinfo", enemies.bytes());
    tktest::captureStdout();
    // The two flags are ghosts and Zipwraiths. Both are on, so the messages of both edits come
    // from one call.
    u2::editMapArchive2(a, true, true);
    const std::string out = tktest::capturedStdout();
    for (const char* line : {"[placements] jmp/characterinfo: table missing",
                             "[placements] drom on drom_23_1: template or path missing",
                             "[placements] quendo3 on quendo_60_4: template or path missing",
                             "[placements] jmp/observerinfo: table missing",
                             "[placements] jmp/brivvotable: table missing"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(table(a, "jmp/enemyinfo").rows.size(), 1u); // no template brivvo1: no Zipwraiths either
}

TEST_F(MapRebuild, KeysFollowTheOptionsAndTheirEnvironmentOverrides) {
    // One case holds an optional variable with its value, the two settings, and the keys expected
    // for map2 and map3.
    struct Case {
        const char* env;
        const char* value;
        bool ghosts, zips;
        u32 key2, key3;
    };
    // In map2's key the ghosts count 1 and the Zipwraiths 2, so both together give 3. Map3's key
    // is 1 with ghosts and 0 without. A variable that is empty or "0" counts as not set; other
    // text, such as "yes", turns the option on.
    const Case cases[] = {
        {nullptr, nullptr, false, false, 0, 0}, {nullptr, nullptr, true, false, 1, 1},
        {nullptr, nullptr, false, true, 2, 0},  {nullptr, nullptr, true, true, 3, 1},
        {"TK_EXTRA_SPIRITS", "1", false, false, 2, 0}, {"TK_EXTRA_SPIRITS", "0", false, false, 0, 0},
        {"TK_EXTRA_SPIRITS", "", false, false, 0, 0},  {"TK_GHOST_PLACEMENTS", "yes", false, false, 1, 1},
        {"TK_GHOST_PLACEMENTS", "0", true, false, 1, 1}, // an override only turns an option on
    };
    for (const Case& k : cases) {
        // Cleared for each case, or the variable of the case before would still be in force.
        for (const char* v : kEnv) unsetenv(v);
        if (k.env) setenv(k.env, k.value, 1);
        port::settings().unused2.ghost_placements = k.ghosts;
        port::settings().unused2.extra_zipwraiths = k.zips;
        EXPECT_EQ(u2::mapArchive2Key(), k.key2) << (k.env ? k.env : "-") << "=" << (k.value ? k.value : "");
        EXPECT_EQ(u2::mapArchive3Key(), k.key3) << (k.env ? k.env : "-");
    }
}

// ---- Colour variants ----

class ColourVariants : public MapRebuild {
protected:
    void SetUp() override {
        // The base set-up comes first and returns the settings to their defaults; then guest
        // memory and the developer tools are reset.
        MapRebuild::SetUp();
        g = &patchtest::guest();
        patchtest::reset(*g);
        recomp::testing::resetDevTools();
    }
    // Character records are 28 bytes long with the texture set in the word at offset 16. Type 104
    // is therefore found 28 * 104 + 16 = 2928 bytes into the table.
    static u32 setAddress(u32 type) { return u2::kCharacterTable + 28 * type + 16; }
    tktest::FakeGuest* g = nullptr;
    Ctx c{};
};

TEST_F(ColourVariants, TheMapLoadHookSwitchesOnlyRetailAndVariantSets) {
    struct Case {
        u32 mouse, shroud26;
        bool pink, blue;
        u32 mouseAfter, shroud26After;
    };
    // For type 104 set 0 is retail and 1 the variant; for type 26 retail is 2 and the variant 1.
    // Other values, here 5 and 7, must stay as they are with the option on or off. The second case
    // switches both back, and the last finds both already switched.
    const Case cases[] = {
        {0, 2, true, false, 1, 2},  {1, 1, false, false, 0, 2}, {5, 2, true, true, 5, 1},
        {5, 7, false, false, 5, 7}, {1, 1, true, true, 1, 1},
    };
    for (const Case& k : cases) {
        port::settings().unused2.pink_mice = k.pink;
        port::settings().unused2.blue_shroudlings = k.blue;
        wr32(setAddress(104), k.mouse);
        wr32(setAddress(26), k.shroud26);
        tktest::captureStdout();
        // The hook is reached through the HLE lookup by name, as the game's call would be, so its
        // registration is tested as well.
        hleLookup("fn_8000C188")(c);
        const std::string out = tktest::capturedStdout();
        EXPECT_EQ(rd32(setAddress(104)), k.mouseAfter) << k.mouse << (k.pink ? " pink" : "");
        EXPECT_EQ(rd32(setAddress(26)), k.shroud26After) << k.shroud26 << (k.blue ? " blue" : "");
        if (k.mouse != k.mouseAfter)
            EXPECT_NE(out.find("[placements] type 104 texture set " + std::to_string(k.mouse) + " -> " +
                               std::to_string(k.mouseAfter)),
                      std::string::npos)
                << out;
    }
}

TEST_F(ColourVariants, ParameterFilesAreRedirectedToOneGuestCopyPerVariant) {
    port::settings().unused2.blue_shroudlings = true;
    // The result is the guest address of the replacement path, or 0 when the request should go
    // through unchanged.
    const u32 a = u2::swapParamFiles("/param/ctp/quendo2.prm");
    ASSERT_NE(a, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hostp(a))), "/param/ctp/quendo10.prm");
    // The same address again: the guest string is made once and reused, so repeated requests take
    // no further guest memory.
    EXPECT_EQ(u2::swapParamFiles("/param/ctp/quendo2.prm"), a);
    EXPECT_EQ(u2::swapParamFiles("/param/ctp/rat1.prm"), 0u);
    // The whole path has to match. One extra character at the end is enough to leave the request
    // alone.
    EXPECT_EQ(u2::swapParamFiles("/param/ctp/quendo2.prm2"), 0u);
}

TEST_F(ColourVariants, PlacedActorsFollowTheOptionEveryFrameAndTheActorLogCounts) {
    // Mouse model record 3 with two texture sets whose parameter blocks are R and V.
    const u32 model = u2::kCharacterModelTable + 64 * 3;
    // The chain the frame code follows: the character record of type 104 names model 3, the model
    // holds a count of sets at 32 and a pointer at 36, and that pointer leads to one block address
    // per set, R for set 0 and V for set 1.
    const u32 blocks = 0x80200000, R = 0x80210000, V = 0x80220000;
    const u32 actor = 0x80230000, sub = 0x80240000;
    wr32(u2::kCharacterTable + 28 * 104, 3);
    wr32(model + 32, 2);
    wr32(model + 36, blocks);
    wr32(blocks, R);
    wr32(blocks + 4, V);
    wr32(u2::kActorSlots + 4 * 7, actor);
    wr32(u2::kActorSlots + 4 * 8, 0x12345678); // not MEM1: an empty slot
    wr32(actor + 4, sub);
    // Offset 60 is the actor's type and 68 to 76 its position. The log drops the fractions, so 1.4
    // appears as 1.
    wr32(actor + 60, 104);
    wrf(actor + 68, 1.4f);
    wrf(actor + 72, -2.0f);
    wrf(actor + 76, 300.0f);
    // The actor starts out with the retail block, as if it had been placed before the option was
    // turned on.
    wr32(sub + 164, R);
    // The value is the interval in frames, so 60 frames give two log lines, at 30 and 60.
    setenv("TK_ACTOR_DUMP", "30", 1);
    port::settings().unused2.pink_mice = true;
    std::string out;
    for (int i = 1; i <= 60; i++) {
        tktest::captureStdout();
        u2::actorFrame(c);
        out += tktest::capturedStdout();
        // The switch must be done after the very first frame, without waiting for the map to be
        // loaded again.
        if (i == 1) EXPECT_EQ(rd32(sub + 164), V);
    }
    // Slot 8 adds no entry to either line, because its pointer lies outside MEM1 and the slot is
    // skipped.
    EXPECT_EQ(out, "[actors] f30 104@1,-2,300\n[actors] f60 104@1,-2,300\n");
    port::settings().unused2.pink_mice = false;
    // The capture only keeps this frame's output out of the test log; the text is dropped.
    tktest::captureStdout();
    u2::actorFrame(c);
    tktest::capturedStdout();
    EXPECT_EQ(rd32(sub + 164), R);
}

// ---- Yay0 compression ----

std::vector<u8> runs(size_t n) {
    std::vector<u8> b;
    std::mt19937 rng(5);
    while (b.size() < n) {
        const size_t len = 1 + rng() % 300;
        const u8 v = static_cast<u8>(rng() % 4);
        b.insert(b.end(), std::min(len, n - b.size()), v);
    }
    return b;
}

TEST(Yay0Compressor, TheMainDecoderReadsBackEveryInput) {
    std::mt19937 rng(7);
    std::vector<u8> random(70000);
    for (u8& v : random) v = static_cast<u8>(rng());
    // Rows that resemble each other without being equal, which gives many short links at varying
    // distances, unlike the random bytes, which hardly compress.
    std::vector<u8> text;
    for (int i = 0; text.size() < 100000; i++) {
        const std::string s = "row " + std::to_string(i % 97) + " pos " + std::to_string(i * 31 % 1000) + "\n";
        text.insert(text.end(), s.begin(), s.end());
    }
    // The first three inputs are shorter than the smallest link, 3 bytes, so they can hold nothing
    // but literals.
    const std::vector<std::vector<u8>> inputs = {{}, {1}, {1, 2}, random, text, runs(50000),
                                                 TableBuilder(placementColumns(), kPlacementRow).bytes()};
    for (const auto& in : inputs) {
        const std::vector<u8> z = u2::compressYay0(in);
        // Even empty input needs the 16-byte header: the magic, the unpacked size, and the offsets
        // of the links and of the chunks.
        ASSERT_GE(z.size(), 16u);
        EXPECT_EQ(z.size() % 32, 0u) << in.size();
        // The size in the header is that of the input. The padding up to a multiple of 32 is not
        // counted, so the decoder stops before it.
        EXPECT_EQ(get32(z, 4), in.size());
        EXPECT_EQ(recomp::rarc::decodeYay0(z), in) << in.size();
        EXPECT_EQ(recomp::rarc::decompress(z), in) << in.size();
    }
}

TEST(Yay0Compressor, RunsBecomeOneLiteralAndLongestLinks) {
    // The length is chosen to come out even: 1 literal and 15 links of 273 bytes make 1 + 4095 =
    // 4096.
    const std::vector<u8> in(4096, 0x5A);
    const std::vector<u8> z = u2::compressYay0(in);
    const u32 links = get32(z, 8), chunks = get32(z, 12);
    // 1 literal + 15 links of 273 bytes: one mask word 1 then 15 zeros.
    EXPECT_EQ(get32(z, 16) >> 16, 0x8000u);
    // A link takes 2 bytes and the chunks follow straight after the links, so 15 links put 30
    // bytes between the two offsets.
    ASSERT_EQ(chunks - links, 30u);
    // The low 12 bits hold the distance less 1, so 0 means the byte just before. A top nibble of 0
    // says that the length is in a chunk byte.
    for (u32 i = 0; i < 15; i++) EXPECT_EQ((u32(z[links + 2 * i]) << 8 | z[links + 2 * i + 1]), 0u) << i; // distance 1
    EXPECT_EQ(z[chunks], 0x5A);
    // The chunk byte holds the length less 18. For 273 that is 255, the most a byte can hold, and
    // this is what limits a link to 273.
    for (u32 i = 1; i <= 15; i++) EXPECT_EQ(z[chunks + i], 273 - 18) << i;

    // Two equal bytes are still too short for a link, so both mask bits are 1 and the link area
    // stays empty.
    const std::vector<u8> tiny = u2::compressYay0(std::vector<u8>{9, 9});
    EXPECT_EQ(get32(tiny, 16) >> 30, 3u); // two literals
    EXPECT_EQ(get32(tiny, 8), get32(tiny, 12)); // no links
}

} // namespace
