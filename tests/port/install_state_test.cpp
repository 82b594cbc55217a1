// install.ini, release names and availability codes.
#include <functional>

#include "port/file_io.h"
#include "port/install_state.h"
#include "port_fixture.h"
#include "support/captured_output.h"

namespace porttest {
namespace {

using tktest::readFile;
using tktest::writeFile;

// Checks how the record of installed discs and the base release travels between
// port::installState() and install.ini, and which names and availability codes follow from a
// release. The record is one shared object: tests fill it, write it, then reset or change it and
// read the file back. Portable mode adds paths relative to the program folder, so discs are found
// again after the whole tree has moved. A file that cannot be read blocks writing until a later
// read finds the obstacle gone. The layout decides where install.ini lies, so usePortable() has to
// run before a test relies on that path.
class InstallStateTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // The record is shared by the whole process and would otherwise carry discs from one test
        // into the next.
        port::installState() = port::InstallState{};
    }
    // Asked for anew on each call, because the config folder changes with the layout.
    fs::path iniPath() { return port::configDir() / "install.ini"; }
    void usePortable() {
        // The variable has to be set before restart(), and dataLayout() then makes the new
        // decision. A failed ASSERT leaves this helper, not the test that called it.
        setenv("TK_PORTABLE", "1", 1);
        restart();
        ASSERT_TRUE(port::dataLayout().portable);
    }
};

TEST_F(InstallStateTest, ReadingLines) {
    struct Case {
        const char* file;
        int base;
        const char* usDisc;
    };
    // The base is 0 for USA, 1 for PAL and 2 for JPN, and anything but the exact spelling gives 0.
    // Spaces are not trimmed, so "us_disc " is an unknown key. The first "=" splits a line,
    // section names are ignored, and a repeated key takes its last value.
    const Case cases[] = {
        {"[install]\nbase=PAL\n", 1, ""},
        {"base=JPN\n", 2, ""},
        {"base=USA\n", 0, ""},
        {"base=pal\n", 0, ""},
        {"base= PAL\n", 0, ""},
        {"base=\n", 0, ""},
        {"base=PAL\r\nus_disc=/d/x.iso\r\n", 1, "/d/x.iso"},
        {"us_disc = /d/x.iso\n", 0, ""},
        {"#us_disc=/d/x.iso\n", 0, ""},
        {";us_disc=/d/x.iso\n", 0, ""},
        {"us_disc=/d/a=b.iso\n", 0, "/d/a=b.iso"},
        {"us_disc=/d/1.iso\n[other]\nus_disc=/d/2.iso\n", 0, "/d/2.iso"},
        {"us_disc\nbase=JPN\n", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A key missing from the file leaves its field alone, so without this reset a disc read in
        // one case would show up in the next.
        port::installState() = port::InstallState{};
        writeFile(iniPath(), c.file);
        port::readInstallIni();
        EXPECT_EQ(port::installState().base, c.base);
        EXPECT_EQ(port::installState().usDisc, c.usDisc);
    }
}

TEST_F(InstallStateTest, MissingFileLeavesTheRecord) {
    // No install.ini exists in this test, so a read that cleared the record first would lose these
    // values.
    port::installState().palDisc = "/keep.iso";
    port::installState().base = 2;
    port::readInstallIni();
    EXPECT_EQ(port::installState().palDisc, "/keep.iso");
    EXPECT_EQ(port::installState().base, 2);
}

// An install.ini that exists but cannot be read is said, kept, and not replaced by a later setup save.
TEST_F(InstallStateTest, UnreadableFileIsReportedKeptAndNeverWrittenOver) {
    // Starts with valid lines and runs to just over 1 MiB. The base must still come out as 0,
    // which shows that nothing is taken from the readable beginning.
    const std::string oversized = "[install]\nbase=PAL\n" + std::string(1024 * 1024, '#');
    struct Case {
        const char* name;
        // Each case brings its own obstacle and its own proof that the obstacle was left
        // untouched.
        std::function<void()> make;
        const char* why;
        std::function<bool()> kept;
    };
    const Case cases[] = {
        {"a folder", [&] { fs::create_directories(iniPath() / "inside"); }, "Is a directory",
         [&] { return fs::is_directory(iniPath() / "inside"); }},
        {"oversized", [&] { writeFile(iniPath(), oversized); }, "File too large",
         [&] { return readFile(iniPath()) == oversized; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        port::installState().usDisc = "/chosen/us.iso";
        // One capture holds the messages of both the read and the write, so their order is checked
        // as well.
        tktest::captureStderr();
        port::readInstallIni();
        const bool written = port::writeInstallIni();
        const std::string err = tktest::capturedStderr();
        EXPECT_EQ(err, "[install] " + iniPath().string() + " could not be read (" + c.why +
                           "); no disc is taken from it this run, the file is left as it is\n"
                           "[install] install.ini not written: " +
                           iniPath().string() + " could not be read at start and is left as it is\n");
        EXPECT_FALSE(written);
        EXPECT_TRUE(c.kept());
        EXPECT_EQ(port::installState().base, 0);
        // The setup window says it, where the player chooses the discs.
        EXPECT_EQ(port::installIniNotice(),
                  "The install record " + iniPath().string() + " could not be read (" + c.why +
                      "), so the discs installed before are not shown and what you choose here is not kept for the "
                      "next start. Make that file readable (or remove it) and start the game again.");
        // Removes a filled folder as well as a file, and clears the path for the next case.
        fs::remove_all(iniPath());
    }
    // Gone by the next start: nothing to keep, the save writes it, the window says nothing.
    port::readInstallIni();
    EXPECT_EQ(port::installIniNotice(), "");
    EXPECT_TRUE(port::writeInstallIni());
    // The disc chosen in the loop was kept in memory through the refused writes and now reaches
    // the file.
    EXPECT_NE(readFile(iniPath()).find("us_disc=/chosen/us.iso\n"), std::string::npos);
}

TEST_F(InstallStateTest, SystemModeWritesNoRelativeKeysAndIgnoresThem) {
    auto& s = port::installState();
    s.usDisc = "/discs/us.iso";
    s.jpnDisc = "/discs/jp.rvz";
    s.base = 2;
    ASSERT_TRUE(port::writeInstallIni());
    // Compares the whole file: a disc that is not set still gets its key with an empty value, and
    // no "_rel" key appears.
    EXPECT_EQ(readFile(iniPath()), "[install]\nus_disc=/discs/us.iso\npal_disc=\njpn_disc=/discs/jp.rvz\nbase=JPN\n");
    EXPECT_FALSE(fs::exists(iniPath().string() + ".tmp"));

    // A disc that the relative key would find, so the stored path stays because of the mode and
    // not for lack of a match.
    writeFile(program / "us.iso", "disc");
    writeFile(iniPath(), "us_disc=/missing/us.iso\nus_disc_rel=us.iso\n");
    port::readInstallIni();
    EXPECT_EQ(s.usDisc, "/missing/us.iso") << "a missing disc is kept in system mode";
}

TEST_F(InstallStateTest, PortableRelativePathsSurviveAMovedFolder) {
    // Program folder <tmp>/games/play with the disc inside it, another beside it.
    fs::path oldRoot = tmp / "games";
    fs::path play = oldRoot / "play";
    fs::create_directories(play);
    // Has to come before usePortable(), since the portable folder is looked for beside the
    // program.
    port::testing::setProgramFolder(play);
    writeFile(play / "us.iso", "US");
    writeFile(oldRoot / "discs" / "eu.iso", "EU");
    usePortable();

    auto& s = port::installState();
    s.usDisc = (play / "us.iso").string();
    s.palDisc = (oldRoot / "discs" / "eu.iso").string();
    s.base = 1;
    ASSERT_TRUE(port::writeInstallIni());
    std::string text = readFile(play / "portable" / "install.ini");
    // Relative paths start at the program folder, not at the folder of install.ini: the disc
    // inside it becomes "us.iso", the one in the neighbouring folder "../discs/eu.iso".
    EXPECT_NE(text.find("\nus_disc_rel=us.iso\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\npal_disc_rel=../discs/eu.iso\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\njpn_disc=\njpn_disc_rel=\nbase=PAL\n"), std::string::npos) << text;

    // The whole tree moves elsewhere: the stored absolute paths are gone.
    fs::path newRoot = tmp / "moved";
    // install.ini moves along with the tree and still names the old absolute paths.
    fs::rename(oldRoot, newRoot);
    port::testing::setProgramFolder(newRoot / "play");
    usePortable();
    // s refers to the shared record, so this empties the record itself and the values below must
    // come from the file.
    s = port::InstallState{};
    tktest::captureStdout();
    port::readInstallIni();
    std::string out = tktest::capturedStdout();
    EXPECT_EQ(s.usDisc, (newRoot / "play" / "us.iso").string());
    // The program folder joined with "../discs/eu.iso" is expected in its shortened form, without
    // the "..".
    EXPECT_EQ(s.palDisc, (newRoot / "discs" / "eu.iso").lexically_normal().string());
    EXPECT_EQ(s.base, 1);
    EXPECT_NE(out.find("[install] disc " + (play / "us.iso").string() + " not found; using " + s.usDisc), std::string::npos)
        << out;
}

TEST_F(InstallStateTest, PortableFallsBackToTheFileNameBesideTheProgramOrInTheDataFolder) {
    usePortable();
    writeFile(program / "portable" / "jp.iso", "JP");
    fs::create_directories(program / "eu.iso"); // a folder is no disc image
    writeFile(port::configDir() / "install.ini",
              "pal_disc=/gone/eu.iso\npal_disc_rel=\njpn_disc=C:\\old\\jp.iso\nus_disc=/gone/none.iso\n");
    // The three discs end differently. From "C:\old\jp.iso" the last part is taken, backslashes
    // included as separators, and found in the data folder. The folder named eu.iso is not
    // accepted, and none.iso exists nowhere, so both keep their stored paths.
    port::readInstallIni();
    auto& s = port::installState();
    EXPECT_EQ(s.jpnDisc, (program / "portable" / "jp.iso").string());
    EXPECT_EQ(s.palDisc, "/gone/eu.iso");
    EXPECT_EQ(s.usDisc, "/gone/none.iso");
}

TEST_F(InstallStateTest, FailedWriteIsReportedAndKeepsTheOldFile) {
    using port::testing::SaveFault;
    const std::string old = "[install]\nbase=PAL\n";
    writeFile(iniPath(), old);
    port::installState().base = 2;
    // A real failure (the temporary name is taken by a folder) and every injected step, the sync included.
    fs::create_directories(iniPath().string() + ".tmp/blocker");
    // None has to come first: that round fails because a folder occupies the temporary name. The
    // folder is removed at the end of the round, after which a write without an injected fault
    // would succeed.
    for (SaveFault fault : {SaveFault::None, SaveFault::OpenTemp, SaveFault::Write, SaveFault::Sync, SaveFault::Rename}) {
        SCOPED_TRACE(int(fault));
        port::testing::injectSaveFault(fault);
        tktest::captureStderr();
        bool written = port::writeInstallIni();
        std::string err = tktest::capturedStderr();
        port::testing::injectSaveFault(SaveFault::None);
        EXPECT_FALSE(written);
        EXPECT_NE(err.find("); install.ini not written, the previous install.ini is kept\n"), std::string::npos) << err;
        EXPECT_EQ(readFile(iniPath()), old);
        fs::remove_all(iniPath().string() + ".tmp");
    }
    // With no earlier file, the message must not claim that one was kept, and the failed write
    // must leave no install.ini behind.
    fs::remove(iniPath());
    port::testing::injectSaveFault(SaveFault::Sync);
    tktest::captureStderr();
    EXPECT_FALSE(port::writeInstallIni());
    std::string err = tktest::capturedStderr();
    port::testing::injectSaveFault(SaveFault::None);
    EXPECT_NE(err.find("(Input/output error); install.ini not written\n"), std::string::npos) << "no previous file: " << err;
    EXPECT_FALSE(fs::exists(iniPath()));
}

TEST_F(InstallStateTest, DiscPathsCannotAddLines) {
    auto& s = port::installState();
    s.usDisc = "/discs/us.iso\nbase=JPN\r";
    // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
    // the "e" of "eu" is one.
    s.palDisc = std::string("/discs/\x01" "eu\x7f" ".iso");
    s.base = 0;
    ASSERT_TRUE(port::writeInstallIni());
    // Control characters are dropped, not replaced: the text after the line break joins the path
    // as "us.isobase=JPN" and stays part of the disc's value.
    EXPECT_EQ(readFile(iniPath()), "[install]\nus_disc=/discs/us.isobase=JPN\npal_disc=/discs/eu.iso\njpn_disc=\nbase=USA\n");
    port::readInstallIni();
    EXPECT_EQ(s.base, 0);
}

TEST(InstallNames, ReleaseNamesAndAvailability) {
    // The numbers 3 and -1 lie outside the three releases and fall back to the USA names.
    const struct {
        int release;
        const char *id, *shortName, *name;
    } names[] = {{0, "GTKE52", "USA", "USA"}, {1, "GTKP52", "PAL", "Europe"}, {2, "GTKJ52", "JPN", "Japan"},
                 {3, "GTKE52", "USA", "USA"}, {-1, "GTKE52", "USA", "USA"}};
    for (const auto& n : names) {
        EXPECT_STREQ(port::gameIdName(n.release), n.id);
        EXPECT_STREQ(port::regionShortName(n.release), n.shortName);
        EXPECT_STREQ(port::regionName(n.release), n.name);
    }
    for (int code : {0, 7, -1})
        EXPECT_EQ(port::availabilityMessage(code), nullptr);
    EXPECT_STREQ(port::availabilityMessage(4), "needs the European disc: F1 > Game > Add or change discs");
    // Code 2 does not count as unavailable, while 3 and 6 do. 7 lies past them and has no message
    // either, so callers must expect a null text.
    EXPECT_FALSE(port::isUnavailable(2));
    EXPECT_TRUE(port::isUnavailable(3));
    EXPECT_TRUE(port::isUnavailable(6));
    EXPECT_FALSE(port::isUnavailable(7));

    auto& s = port::installState();
    struct Case {
        int running;
        bool palInstalled, overlays;
        int europe, euHidden, usHidden, mirror;
    };
    // While the European release runs (1), its features need nothing more. From the USA release
    // (0) they give 4 without the PAL disc and 2 with it. With the Japanese release (2), both
    // hidden columns and the mirror column stay at 6 whatever is installed.
    const Case cases[] = {
        {0, false, false, 4, 4, 0, 0}, {0, true, false, 2, 4, 0, 0}, {0, true, true, 2, 0, 0, 0},
        {1, true, false, 0, 0, 3, 0},  {1, true, true, 0, 0, 0, 0},  {2, false, false, 4, 6, 6, 6},
        {2, true, true, 2, 6, 6, 6},
    };
    for (const auto& c : cases) {
        s.runningRelease = c.running;
        s.palInstalled = c.palInstalled;
        s.hiddenKorvathOverlays = c.overlays;
        // Packs the case into one number for the failure text: release 1 with PAL installed and no
        // overlays reads 110.
        SCOPED_TRACE(c.running * 100 + c.palInstalled * 10 + c.overlays);
        EXPECT_EQ(port::europeFeatureAvailability(), c.europe);
        EXPECT_EQ(port::europeanHiddenKorvathAvailability(), c.euHidden);
        EXPECT_EQ(port::usaHiddenKorvathAvailability(), c.usHidden);
        EXPECT_EQ(port::mirrorWorldAvailability(), c.mirror);
    }
}

} // namespace
} // namespace porttest
