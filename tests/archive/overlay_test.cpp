// The versions and Hidden Korvath overlays, built from synthetic disc images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "archive_fixtures.h"
#include "gcm_writer.h"
#include "overlay_discs.h"
#include "nod/nod.h"
#include "port/data_dirs.h"
#include "port/install_state.h"
#include "recomp/core/overlay_folders.h"
#include "recomp/archives/rarc.h"
#include "setup/archive_codec.h"
#include "setup/disc_image.h"
#include "setup/hidden_korvath_overlay.h"
#include "setup/overlay_folder.h"
#include "setup/versions_overlay.h"

using namespace archive_test;
namespace fs = std::filesystem;
namespace rarc = recomp::rarc;

namespace {

using tktest::crlf;
using tktest::eventArchive;
using tktest::labScript;
using tktest::messages;
using DiscSpec = tktest::OverlayDiscSpec;

// A disc image on disk, opened through the disc-image reader.
class Disc {
public:
    // Checks here are EXPECT and not ASSERT, because a fatal assertion returns from the function
    // and cannot be used in a constructor.
    Disc(const fs::path& dir, const DiscSpec& spec) {
        tktest::GcmOptions opt = tktest::overlayDiscOptions(spec);
        // The tag becomes the file name, so discs that are alive together need different tags.
        // With equal ones the second image would be written over the file the first still has
        // open.
        path_ = dir / (spec.tag + ".iso");
        std::string err;
        EXPECT_TRUE(tktest::writeGcm(path_.string(), opt, &err)) << err;
        EXPECT_EQ(nod_disc_open(path_.c_str(), nullptr, &image.disc), NOD_RESULT_OK);
        EXPECT_EQ(nod_disc_open_partition_kind(image.disc, NOD_PARTITION_KIND_DATA, nullptr, &image.partition),
                  NOD_RESULT_OK);
        // The release number is taken from the spec and not from the image, and the builders use
        // it to name folders, labels and error texts.
        image.release = spec.release;
    }
    // Tests hold their discs as locals, so this runs before TearDown removes the folder with the
    // image files.
    ~Disc() { setup::freeNodResult(image); }
    setup::DiscImage image;

private:
    fs::path path_;
};

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string readText(const fs::path& p) {
    // Binary mode keeps CR LF as it is. A file that cannot be opened reads as an empty string, so
    // a comparison fails with a readable difference.
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Unpacks an overlay archive and returns one member's text.
std::string member(const fs::path& file, const std::string& path) {
    Bytes packed = toBytes(readText(file));
    // The builders pack their archives as Yay0, so the magic is checked before unpacking.
    EXPECT_EQ(std::string(packed.begin(), packed.begin() + 4), "Yay0");
    Bytes archive = setup::decompressArchive(packed);
    auto map = setup::parseRarc(archive);
    auto it = map.find(path);
    // A missing member is returned as a text with its path, which then shows up in the failed
    // comparison of the caller.
    if (it == map.end()) return "<missing " + path + ">";
    return toString(setup::rarcMember(archive, it->second));
}

// The choice line of a case in a rewritten script.
std::string choiceOf(const std::string& script, const std::string& label) {
    // The closing quote and the CR LF are part of the search, so "back" does not match the head of
    // "back_GTKE52".
    size_t head = script.find("<CASE>\"" + label + "\"\r\n");
    if (head == std::string::npos) return "<no case>";
    size_t start = script.find("\r\n", head) + 2;
    // Returns whatever line follows the head, without its CR LF. In a case that was not split this
    // would be the first line of the body and no choice.
    return script.substr(start, script.find("\r\n", start) - start);
}

class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tk-overlay-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        tmp_ = tmpl;
        // The home and XDG folders are moved into the temporary folder, so the builders, which
        // empty their target, work on the test's own data and not on that of the user running the
        // tests.
        setenv("HOME", tmp_.c_str(), 1);
        setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (tmp_ / "cache").c_str(), 1);
        unsetenv("TK_PORTABLE");
        // The folder is asked for after the environment is set, because the answer depends on it.
        // The versions overlay is nested inside this folder.
        hk_ = port::hiddenKorvathDir();
        versions_ = hk_ / "versions";
    }
    void TearDown() override {
        // The injected write failure is global state. It is reset here as well, so a test that
        // stops early at an ASSERT does not pass it on to the next.
        setup::testing::failWritesNamed("");
        fs::remove_all(tmp_);
    }

    // Discs are handed out by pointer because Disc frees its image in the destructor, and a copy
    // would free the same handles twice. It also keeps the image's address stable for the
    // builders.
    std::unique_ptr<Disc> disc(DiscSpec spec) { return std::make_unique<Disc>(tmp_, spec); }

    fs::path tmp_, hk_, versions_;
};

// The lengths differ on purpose. The longest table, 41 messages, sets the common count, so the
// labels start at index 41 in all three and the two shorter tables need padding.
const std::map<std::string, std::string> kTables = {
    {"message/english/lab.txt", messages(39, "en")},
    {"message/japanese/lab.txt", messages(41, "ja")},
    {"message/french/lab.txt", messages(40, "fr")},
};

}  // namespace

TEST_F(OverlayTest, VersionsForUsAndEurope) {
    // The fields are the release, the tag, the script text of event 73, the files left out of the
    // disc and the message tables.
    auto us = disc({0, "US", "same", {}, kTables});
    auto eu = disc({1, "EU", "same", {}, kTables});
    std::string error;
    ASSERT_TRUE(setup::buildEventTextOverlay({&us->image, &eu->image}, versions_, error)) << error;

    // The manifest lists the copied files release by release, in the order the discs were passed,
    // and then one lab row for each release.
    std::string expected;
    for (const char* id : {"GTKE52", "GTKP52"})
        for (const char* p : setup::kVersionFiles) expected += std::string(id) + " " + p + "\n";
    expected += "lab GTKE52 /Event/event08.szp\nlab GTKP52 /Event/event08.szp\n";
    EXPECT_EQ(readText(versions_ / "manifest.txt"), expected);
    EXPECT_EQ(readText(versions_ / "GTKP52/Ulbrand/map2/room_70.arc"), "EU copy of /Ulbrand/map2/room_70.arc");

    // 41 messages in the longest table: back labels at 41 and 42, second-quest labels at 43 and 44.
    const fs::path usLab = versions_ / "lab/GTKE52/Event/event08.szp";
    const std::string script = member(usLab, "text/event08.txt");
    EXPECT_EQ(choiceOf(script, "back"), "<CHOICE>\"back_GTKE52\"(41)\"back_GTKP52\"(42)<LISTEND>");
    EXPECT_EQ(choiceOf(script, "zelvaroth"), "<CHOICE>\"zelvaroth_GTKE52\"(43)\"zelvaroth_GTKP52\"(44)<LISTEND>");
    // The three clearing lines come before the script's first line, and the message text tells
    // which disc the script was taken from.
    EXPECT_EQ(script.substr(0, script.find("<CASE>")),
              crlf({"<FLAGOFF>(8)", "<FLAGOFF>(60)", "<FLAGOFF>(76)", "<MSG>(US)"}));

    // Every table is padded to 41 messages before its labels; the US disc's tables are all English.
    auto lines = [](const std::string& t) { return setup::splitCrlfLines(toBytes(t)); };
    for (const std::string lang : {"en", "fr"}) {
        auto m = lines(member(usLab, lang == "en" ? "message/english/lab.txt" : "message/french/lab.txt"));
        // 41 messages and four labels, two for each case. The empty line that closes the table is
        // not counted by the split.
        ASSERT_EQ(m.size(), 45u) << lang;
        EXPECT_EQ(toString(m[41]), "Back " + lang + " (USA)");
        EXPECT_EQ(toString(m[44]), "Quest " + lang + " (PAL)");
        // Index 40 is padding in both tables: the English one ends at 38 and the French one at 39.
        EXPECT_TRUE(m[40].empty());
    }
    // Members the rewrite does not touch must come through repacking unchanged.
    EXPECT_EQ(member(usLab, "model/prop.bin"), std::string(200, '8'));
    auto euJa = lines(member(versions_ / "lab/GTKP52/Event/event08.szp", "message/japanese/lab.txt"));
    ASSERT_EQ(euJa.size(), 45u);
    // A disc's own release takes the first label, so on this disc PAL stands at 41 and USA at 42,
    // the reverse of the US disc. The script below has to use the same order, or a choice would
    // show the other release's label.
    EXPECT_EQ(euJa[41], cat(toBytes("Back ja"), Bytes{0x81, 0x69, 0x82, 0x6F, 0x82, 0x60, 0x82, 0x6B, 0x81, 0x6A}));
    EXPECT_EQ(euJa[42], cat(toBytes("Back ja"), Bytes{0x81, 0x69, 0x82, 0x74, 0x82, 0x72, 0x82, 0x60, 0x81, 0x6A}));
    EXPECT_EQ(choiceOf(member(versions_ / "lab/GTKP52/Event/event08.szp", "text/event08.txt"), "back"),
              "<CHOICE>\"back_GTKP52\"(41)\"back_GTKE52\"(42)<LISTEND>");
}

TEST_F(OverlayTest, VersionsForThreeReleases) {
    auto us = disc({0, "US", "same", {}, kTables});
    auto eu = disc({1, "EU", "same", {}, kTables});
    auto jp = disc({2, "JP", "same", {}, kTables});
    std::string error;
    ASSERT_TRUE(setup::buildEventTextOverlay({&us->image, &eu->image, &jp->image}, versions_, error)) << error;

    const std::string usScript = member(versions_ / "lab/GTKE52/Event/event08.szp", "text/event08.txt");
    // After the own release the others follow as GTKE52, GTKJ52, GTKP52, which is not the order
    // the discs were passed in. Three entries for each case fill the indexes 41 to 46.
    EXPECT_EQ(choiceOf(usScript, "back"),
              "<CHOICE>\"back_GTKE52\"(41)\"back_GTKJ52\"(42)\"back_GTKP52\"(43)<LISTEND>");
    EXPECT_EQ(choiceOf(usScript, "zelvaroth"),
              "<CHOICE>\"zelvaroth_GTKE52\"(44)\"zelvaroth_GTKJ52\"(45)\"zelvaroth_GTKP52\"(46)<LISTEND>");
    const fs::path jpLab = versions_ / "lab/GTKJ52/Event/event08.szp";
    const std::string jpScript = member(jpLab, "text/event08.txt");
    EXPECT_EQ(choiceOf(jpScript, "back"),
              "<CHOICE>\"back_GTKJ52\"(41)\"back_GTKE52\"(42)\"back_GTKP52\"(43)<LISTEND>");
    // On the Japanese disc the second-quest choice has no GTKP52 entry, so its labels end at 45
    // while the "back" choice still offers all three.
    EXPECT_EQ(choiceOf(jpScript, "zelvaroth"), "<CHOICE>\"zelvaroth_GTKJ52\"(44)\"zelvaroth_GTKE52\"(45)<LISTEND>");

    // A Japanese disc labels every table in full width; a European one names Japan by table language.
    auto last = [&](const fs::path& lab, const char* table, size_t index) {
        // The checked access throws when a table is too short, which fails the test instead of
        // reading past the end.
        return setup::splitCrlfLines(toBytes(member(lab, table))).at(index);
    };
    EXPECT_EQ(last(jpLab, "message/french/lab.txt", 41),
              cat(toBytes("Back fr"), Bytes{0x81, 0x69, 0x93, 0xFA, 0x96, 0x7B, 0x81, 0x6A}));
    const fs::path euLab = versions_ / "lab/GTKP52/Event/event08.szp";
    EXPECT_EQ(last(euLab, "message/english/lab.txt", 43), toBytes("Back en (Japan)"));
    EXPECT_EQ(last(euLab, "message/french/lab.txt", 43), toBytes("Back fr (JPN)"));
    std::string manifest;
    // The manifest keeps the order of the discs as passed, here with GTKP52 before GTKJ52, unlike
    // the choices in the scripts.
    for (const char* id : {"GTKE52", "GTKP52", "GTKJ52"})
        for (const char* p : setup::kVersionFiles) manifest += std::string(id) + " " + p + "\n";
    for (const char* id : {"GTKE52", "GTKP52", "GTKJ52"}) manifest += std::string("lab ") + id + " /Event/event08.szp\n";
    EXPECT_EQ(readText(versions_ / "manifest.txt"), manifest);
}

TEST_F(OverlayTest, VersionsFailureLeavesNoManifest) {
    // A complete earlier build goes first, stale files with it.
    fs::create_directories(versions_ / "old");
    std::ofstream(versions_ / "manifest.txt") << "old";
    std::ofstream(versions_ / "old/stale.bin") << "x";
    auto us = disc({0, "US", "same", {}, kTables});
    auto eu = disc({1, "EU", "same", {}, kTables});
    // The Japanese disc is the last one and lacks a single file, so the build fails after much of
    // the copying is done.
    auto jp = disc({2, "JP", "same", {"/Map/map4.szp"}, kTables});
    std::string error;
    EXPECT_FALSE(setup::buildEventTextOverlay({&us->image, &eu->image, &jp->image}, versions_, error));
    EXPECT_EQ(error, "Building the per-version korvath data failed: the Japan disc has no /Map/map4.szp");
    // The old manifest has to be gone too, or it would vouch for a folder that is only partly
    // filled.
    EXPECT_FALSE(fs::exists(versions_ / "manifest.txt"));
    EXPECT_FALSE(fs::exists(versions_ / "old"));
    // Files copied before the failure stay behind. The absent manifest is what marks the folder as
    // incomplete.
    EXPECT_TRUE(fs::exists(versions_ / "GTKP52/model/grakbody.szp"));
    EXPECT_TRUE(fs::exists(versions_ / "GTKJ52/Map/map2.szp"));

    // Lab archive damage is reported with the codec's own texts.
    Bytes cut = eventArchive("08", labScript("x"), kTables);
    // The first half still starts with a valid header, so the archive is taken as Yaz0 and fails
    // when the data runs out. The 80 plain bytes have no such header, so they reach the RARC
    // reader as they are and fail there.
    cut.resize(cut.size() / 2);
    for (auto [damaged, text] : {std::pair<Bytes, std::string>{cut, "bad Yaz0 data"},
                                 {Bytes(80, 'R'), "not a RARC archive"}}) {
        // The first letters of the error text make the tag unique, giving "EUbad" and "EUnot", so
        // neither image replaces one that another test disc has open.
        DiscSpec spec{1, "EU" + text.substr(0, 3), "same", {}, kTables};
        spec.event08 = damaged;
        auto bad = disc(spec);
        EXPECT_FALSE(setup::buildEventTextOverlay({&us->image, &bad->image}, versions_, error));
        EXPECT_EQ(error, "Building the per-version korvath data failed: " + text);
    }
    // Ten messages do not reach index 38, one of the two messages the labels are made from.
    auto broken = disc({1, "EU2", "same", {}, {{"message/english/lab.txt", messages(10, "x")}}});
    EXPECT_FALSE(setup::buildEventTextOverlay({&us->image, &broken->image}, versions_, error));
    EXPECT_EQ(error, "Building the per-version korvath data failed: unexpected lab message table");
}

// A manifest whose rename fails (a folder holds its name) is no manifest written: the failure is
// reported and the temporary file is gone.
TEST_F(OverlayTest, AFailedManifestRenameIsAFailure) {
    const fs::path manifest = tmp_ / "manifest.txt";
    const Bytes text = toBytes(std::string("row\n"));
    // The folder is not empty, so a rename cannot replace it with a file.
    fs::create_directories(manifest / "inside");
    EXPECT_FALSE(setup::replaceBinaryFile(manifest, text));
    EXPECT_TRUE(fs::is_directory(manifest / "inside"));
    EXPECT_FALSE(fs::exists(tmp_ / "manifest.txt.tmp"));
    // With the folder gone the same call succeeds, which shows that the folder alone caused the
    // failure.
    fs::remove_all(manifest);
    EXPECT_TRUE(setup::replaceBinaryFile(manifest, text));
    EXPECT_EQ(readText(manifest), "row\n");
}

TEST_F(OverlayTest, EveryFailedWriteFailsTheBuild) {
    // The two event 73 scripts differ, and the second loop relies on the build writing
    // event73.szp.
    auto us = disc({0, "US", "different", {}, kTables});
    auto eu = disc({1, "EU", "changed", {}, kTables});
    // The names stand for three stages of the build: a plain copy, a rebuilt lab archive and the
    // manifest itself.
    for (const char* name : {"map4.szp", "event08.szp", "manifest.txt"}) {
        SCOPED_TRACE(name);
        setup::testing::failWritesNamed(name);
        std::string error;
        EXPECT_FALSE(setup::buildEventTextOverlay({&us->image, &eu->image}, versions_, error));
        EXPECT_EQ(error, "Building the per-version korvath data failed: could not write the versions overlay");
        // A write that stopped halfway leaves no manifest, so the folder never counts as installed.
        EXPECT_FALSE(fs::exists(versions_ / "manifest.txt"));
        EXPECT_FALSE(fs::exists(versions_ / "manifest.txt.tmp"));
    }
    // The first four names already fail in the top half. map2.szp exists only in the "usa" half,
    // so that run completes the top half first. It stands last because it leaves a top manifest
    // behind, and for the same reason the top manifest is checked for one name only.
    for (const char* name : {"map2u.szp", "event08.szp", "event73.szp", "manifest.txt", "map2.szp"}) {
        SCOPED_TRACE(name);
        setup::testing::failWritesNamed(name);
        std::string error;
        EXPECT_FALSE(setup::buildHiddenKorvathOverlay(us->image, eu->image, hk_, error));
        EXPECT_EQ(error, "Building the Hidden Korvath data failed: could not write the overlay");
        EXPECT_FALSE(fs::exists(hk_ / "usa/manifest.txt"));
        if (std::string(name) == "manifest.txt") {
            EXPECT_FALSE(fs::exists(hk_ / "manifest.txt"));
            EXPECT_FALSE(fs::exists(hk_ / "manifest.txt.tmp"));
        }
    }
    setup::testing::failWritesNamed("");
    std::string error;
    // The same discs now build, so the failures above came from the injected writes and not from
    // the input.
    EXPECT_TRUE(setup::buildHiddenKorvathOverlay(us->image, eu->image, hk_, error)) << error;
}

TEST_F(OverlayTest, HiddenKorvathHalves) {
    auto us = disc({0, "US", "<MSG>(73 US)\r\n", {}, kTables});
    auto eu = disc({1, "EU", "<MSG>(73 EU)\r\n", {}, kTables});
    std::string error;
    ASSERT_TRUE(setup::buildHiddenKorvathOverlay(us->image, eu->image, hk_, error)) << error;

    // Each row maps a path on the disc to its replacement in the overlay. The top half replaces
    // the US map2 with the European second-quest map, and the "usa" half below does the reverse
    // for map2u.
    EXPECT_EQ(readText(hk_ / "manifest.txt"),
              "/Map/map2.szp -> Map/map2u.szp [hidden]\n"
              "/Event/event08.szp -> Event/event08.szp [always]\n"
              "/Event/event73.szp -> Event/event73.szp\n");
    // The targets start with "usa/" although the manifest lies in that folder, so they are
    // relative to the overlay's top folder.
    EXPECT_EQ(readText(hk_ / "usa/manifest.txt"),
              "/Map/map2u.szp -> usa/Map/map2.szp [hidden]\n"
              "/Event/event08.szp -> usa/Event/event08.szp [always]\n"
              "/Event/event73.szp -> usa/Event/event73.szp\n");
    // The European event 16 archive supplies the lab script but is not itself part of the overlay.
    EXPECT_FALSE(fs::exists(hk_ / "Event/event16.szp"));
    EXPECT_FALSE(fs::exists(hk_ / "versions"));
    EXPECT_EQ(readText(hk_ / "Map/map2u.szp"), "EU second-quest map");
    EXPECT_EQ(readText(hk_ / "usa/Map/map2.szp"), "US copy of /Map/map2.szp");

    // Event 73 carries the other release's script and keeps its own other members.
    EXPECT_EQ(member(hk_ / "Event/event73.szp", "text/event73.txt"), "<MSG>(73 EU)\r\n");
    EXPECT_EQ(member(hk_ / "usa/Event/event73.szp", "text/event73.txt"), "<MSG>(73 US)\r\n");
    EXPECT_EQ(member(hk_ / "Event/event73.szp", "model/prop.bin"), std::string(200, '3'));

    // Both lab archives hold the European script with the variant choice, and their own tables.
    for (const fs::path& half : {hk_, hk_ / "usa"}) {
        SCOPED_TRACE(half.string());
        const std::string script = member(half / "Event/event08.szp", "text/event08.txt");
        EXPECT_EQ(script.substr(0, 10), "<MSG>(EU)\r");
        // The tables are padded to 41 messages as in the versions overlay, so the two variants
        // take the labels 41 and 42.
        EXPECT_EQ(choiceOf(script, "zelvaroth"), "<CHOICE>\"ves_us\"(41)\"ves_pal\"(42)<LISTEND>");
        EXPECT_EQ(member(half / "Event/event08.szp", "model/prop.bin"), std::string(200, '8'));
    }
    auto labels = setup::splitCrlfLines(toBytes(member(hk_ / "Event/event08.szp", "message/english/lab.txt")));
    // 41 messages and two labels, both made from the second-quest message.
    ASSERT_EQ(labels.size(), 43u);
    EXPECT_EQ(toString(labels[41]), "Quest en (USA)");
    EXPECT_EQ(toString(labels[42]), "Quest en (PAL)");
    auto ja = setup::splitCrlfLines(toBytes(member(hk_ / "usa/Event/event08.szp", "message/japanese/lab.txt")));
    EXPECT_EQ(ja.at(42), cat(toBytes("Quest ja"), Bytes{0x81, 0x69, 0x82, 0x6F, 0x82, 0x60, 0x82, 0x6B, 0x81, 0x6A}));
}

TEST_F(OverlayTest, HiddenKorvathFailures) {
    auto eu = disc({1, "EU", "<MSG>(73 EU)\r\n", {}, kTables});
    // The top half rebuilds the US disc's event 73 archive, so this missing file stops the build
    // in its last step before the manifest.
    auto usNo73 = disc({0, "US", "<MSG>(73 US)\r\n", {"/Event/event73.szp"}, kTables});
    std::string error;
    EXPECT_FALSE(setup::buildHiddenKorvathOverlay(usNo73->image, eu->image, hk_, error));
    EXPECT_EQ(error, "Building the Hidden Korvath data failed: missing /Event/event73.szp");
    // The map and the lab archive were written before the failure and stay, but without a
    // manifest, and the "usa" half is not started.
    EXPECT_TRUE(fs::exists(hk_ / "Map/map2u.szp"));
    EXPECT_TRUE(fs::exists(hk_ / "Event/event08.szp"));
    EXPECT_FALSE(fs::exists(hk_ / "manifest.txt"));
    EXPECT_FALSE(fs::exists(hk_ / "usa"));

    auto euNoMap = disc({1, "EU3", "same", {"/Map/map2u.szp"}, kTables});
    auto us = disc({0, "US2", "same", {}, kTables});
    EXPECT_FALSE(setup::buildHiddenKorvathOverlay(us->image, euNoMap->image, hk_, error));
    EXPECT_EQ(error, "Building the Hidden Korvath data failed: the PAL disc has no /Map/map2u.szp");

    auto euNoScript = disc({1, "EU4", "same", {}, kTables, ""});
    EXPECT_FALSE(setup::buildHiddenKorvathOverlay(us->image, euNoScript->image, hk_, error));
    EXPECT_EQ(error, "Building the Hidden Korvath data failed: /Event/event16.szp has no text/event16.txt");

    // A failing "usa" half leaves the top half whole.
    auto usNoMap = disc({0, "US3", "same", {"/Map/map2.szp"}, kTables});
    EXPECT_FALSE(setup::buildHiddenKorvathOverlay(usNoMap->image, eu->image, hk_, error));
    EXPECT_EQ(error, "Building the Hidden Korvath data failed: the USA disc has no /Map/map2.szp");
    // The top manifest is written before the "usa" half begins, so a failure there cannot take it
    // away.
    EXPECT_TRUE(fs::exists(hk_ / "manifest.txt"));
    EXPECT_FALSE(fs::exists(hk_ / "usa/manifest.txt"));
}

TEST_F(OverlayTest, RefusesToEmptyAFolderOutsideTheDataFolder) {
    auto us = disc({0, "US", "same", {}, kTables});
    auto eu = disc({1, "EU", "same", {}, kTables});
    // This folder is inside the temporary folder but beside the data folder, which is "data" under
    // it.
    const fs::path outside = tmp_ / "elsewhere";
    fs::create_directories(outside / "keep");
    std::ofstream(outside / "keep/precious.txt") << "mine";
    std::string error;
    EXPECT_FALSE(setup::buildEventTextOverlay({&us->image, &eu->image}, outside, error));
    // The refusal has to come before the target is emptied, which the surviving file confirms for
    // both builders.
    EXPECT_NE(error.find("not a folder inside the data folder"), std::string::npos) << error;
    EXPECT_TRUE(fs::exists(outside / "keep/precious.txt"));
    EXPECT_FALSE(setup::buildHiddenKorvathOverlay(us->image, eu->image, outside, error));
    EXPECT_TRUE(fs::exists(outside / "keep/precious.txt"));

    EXPECT_FALSE(setup::isInsideDataFolder(""));
    // A relative path is refused even if its name matches the overlay's folder.
    EXPECT_FALSE(setup::isInsideDataFolder("hidden_korvath"));
    // The data folder itself does not count as inside, since emptying it would remove all other
    // data too.
    EXPECT_FALSE(setup::isInsideDataFolder(port::dataDir()));
    // The parts ".." are resolved before the comparison: this path begins with the data folder but
    // leads to its parent.
    EXPECT_FALSE(setup::isInsideDataFolder(port::dataDir() / "x/../.."));
    EXPECT_TRUE(setup::isInsideDataFolder(hk_));
    EXPECT_TRUE(setup::isInsideDataFolder(versions_));
}

TEST_F(OverlayTest, RuntimeAcceptsTheBuiltOverlays) {
    // Both variables can redirect the lookup to another folder, so they are cleared to test the
    // default places.
    unsetenv("TK_HK_OVERLAY");
    unsetenv("TK_VERSIONS_OVERLAY");
    auto us = disc({0, "US", "same", {}, kTables});
    auto eu = disc({1, "EU", "same", {}, kTables});
    std::string error;
    ASSERT_TRUE(setup::buildHiddenKorvathOverlay(us->image, eu->image, hk_, error)) << error;
    ASSERT_TRUE(setup::buildEventTextOverlay({&us->image, &eu->image}, versions_, error)) << error;

    EXPECT_EQ(recomp::versionsOverlayFolder(), versions_);
    EXPECT_EQ(recomp::setupOverlayFolders(), hk_);
    // This is a reference to shared state that the runtime's checks read, so the changes below
    // take effect without being passed on.
    port::InstallState& st = port::installState();
    st.usInstalled = st.palInstalled = true;
    st.jpnInstalled = false;
    for (int running : {0, 1}) {
        SCOPED_TRACE(running);
        st.runningRelease = running;
        // The checks are reset after a change to the running release, the manifest or the folder,
        // so the next answer comes from the present state and not from an earlier one.
        recomp::testing::resetOverlayChecks();
        EXPECT_TRUE(recomp::readOverlayManifest());
        // With release 0 running this asks for 1, and with 1 running for 0. Release 2 is neither
        // marked as installed nor listed in the manifest, so it is refused both times.
        EXPECT_TRUE(recomp::releaseDataInstalled(1 - running));
        EXPECT_FALSE(recomp::releaseDataInstalled(2));
    }

    // A manifest of the older layout (no tagged lab row) asks for a rebuild.
    std::ofstream(hk_ / "manifest.txt") << "/Map/map2.szp -> Map/map2u.szp [hidden]\n/Event/event08.szp -> Event/event08.szp\n";
    st.runningRelease = 0;
    recomp::testing::resetOverlayChecks();
    // The event 8 row lacks its [always] tag, and that is enough to refuse the manifest although
    // the files it names are still there.
    EXPECT_FALSE(recomp::readOverlayManifest());

    setenv("TK_VERSIONS_OVERLAY", (tmp_ / "elsewhere").c_str(), 1);
    // The override is returned as given, even though no such folder exists.
    EXPECT_EQ(recomp::versionsOverlayFolder(), tmp_ / "elsewhere");
    recomp::testing::resetOverlayChecks();
    EXPECT_FALSE(recomp::releaseDataInstalled(1));
    // Release 0 is the running one, so its data counts as installed without the overlay, while
    // release 1 has no data in the redirected folder.
    EXPECT_TRUE(recomp::releaseDataInstalled(0));
    // The environment belongs to the whole process, so the override would otherwise still hold in
    // later tests.
    unsetenv("TK_VERSIONS_OVERLAY");
}
