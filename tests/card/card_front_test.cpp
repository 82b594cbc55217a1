// The card front end: slot paths from base folder, region and slot; the first start; the calls on
// the slot cards; the raw-image tools.
#include "easel/card/card_api.h"

#include <gtest/gtest.h>

#include "card_fixtures.h"
#include "easel/card/icard.h"
#include "easel/dvd/dvd.h"
#include "easel/easel.h"
#include "support/gcm_writer.h"

using namespace easel::card;
using namespace cardtest;

namespace {

// Drives the card calls a game makes against folders and image files in a temporary directory, and
// checks result codes, slot paths, log lines and the files left on disk. The front end keeps its
// state for the whole process, so the fixture resets it around each test and points its config
// path at a folder of that test. A test then either sets a base path with a disc open, or calls
// CARDInit, which settles the slot paths from the game code and makes slot A. The path table and
// the raw-image tools need no such start, as everything they use comes in as arguments.
class CardFront : public ::testing::Test {
protected:
  void SetUp() override {
    easel::card::testing::reset_front_end();
    configPath_ = (tmp_ / "config").string();
    // The config holds only this pointer, so the text has to live in a member that outlasts every
    // call of the test.
    easel::mutable_config().config_path = configPath_.c_str();
  }
  void TearDown() override {
    // Cleared before the fixture's string is destroyed; otherwise the config would point at freed
    // memory between tests.
    easel::mutable_config().config_path = nullptr;
    easel::card::testing::reset_front_end();
  }
  // Opens a small disc of this game ID: the front end takes the region of its game code.
  void openDisc(const std::string& gameId) {
    tktest::GcmOptions options;
    options.gameId = gameId;
    const std::string path = (tmp_ / "disc.iso").string();
    std::string error;
    ASSERT_TRUE(tktest::writeGcm(path, options, &error)) << error;
    ASSERT_TRUE(easel_dvd_open_image(path.c_str()));
  }

  tktest::TempDir tmp_{"tk-card-front"};
  std::string configPath_;
};

TEST(CardPaths, RegionAndSlotDecideThePath) {
  struct Case {
    const char* game;
    int32_t type, slot;
    std::string expected;
  };
  // The fourth character of the game code picks the region: P gives EUR, J gives JAP, E gives USA,
  // and X, which has no region of its own here, also lands on USA. A folder card has the region as
  // a directory, a raw card has it inside the file name. A code of three or five characters gives
  // an empty path.
  const Case cases[] = {
      {"GTKP", CARD_TYPE_GCI_FOLDER, 0, "base/EUR/Card A"},
      {"GTKP", CARD_TYPE_GCI_FOLDER, 1, "base/EUR/Card B"},
      {"GTKJ", CARD_TYPE_GCI_FOLDER, 0, "base/JAP/Card A"},
      {"GTKE", CARD_TYPE_GCI_FOLDER, 1, "base/USA/Card B"},
      {"GTKX", CARD_TYPE_GCI_FOLDER, 0, "base/USA/Card A"},
      {"GTKE", CARD_TYPE_RAW, 1, "base/MemoryCardB.USA.raw"},
      {"GTKP", CARD_TYPE_RAW, 0, "base/MemoryCardA.EUR.raw"},
      {"GTK", CARD_TYPE_GCI_FOLDER, 0, ""},
      {"GTKEE", CARD_TYPE_GCI_FOLDER, 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(default_card_path("base", c.game, c.type, c.slot).string(), c.expected) << c.game << " " << c.slot;
  // An empty base yields no path at all, not one relative to the working directory.
  EXPECT_TRUE(default_card_path("", "GTKE", CARD_TYPE_GCI_FOLDER, 0).empty());
}

TEST_F(CardFront, BasePathsKeepFoldersAndDropFileNames) {
  openDisc("GTKP52");
  const stdfs::path saves = tmp_ / "saves";
  stdfs::create_directories(saves / "cards");
  writeBytes(saves / "file.bin", {1});
  struct Case {
    std::string given;
    std::string base;  // the folder the slot paths are made under; empty: no path
    bool warned;
  };
  // An existing folder is kept with or without its trailing slash. When the last component is
  // missing or is a regular file, it is cut off with a warning, so saves/missing becomes saves/. A
  // bare name that does not exist has no parent to fall back on, which leaves both slots without a
  // path.
  const Case cases[] = {
      {(saves / "cards").string() + "/", (saves / "cards").string() + "/", false},
      {(saves / "cards").string(), (saves / "cards").string(), false},
      {(saves / "missing").string(), saves.string() + "/", true},
      {(saves / "file.bin").string(), saves.string() + "/", true},
      {"cards-not-here", "", true},
  };
  for (const Case& c : cases) {
    easel::card::testing::reset_front_end();
    LogCapture log;
    // Slot -1 sets both slots. CARDInit has not run here, so the EUR in the expected paths comes
    // from the P in the open disc's GTKP52.
    CARDSetBasePath(c.given.c_str(), -1);
    const stdfs::path expectA = c.base.empty() ? stdfs::path() : stdfs::path(c.base) / "EUR" / "Card A";
    const stdfs::path expectB = c.base.empty() ? stdfs::path() : stdfs::path(c.base) / "EUR" / "Card B";
    EXPECT_EQ(easel::card::testing::slot_path(0), expectA) << c.given;
    EXPECT_EQ(easel::card::testing::slot_path(1), expectB) << c.given;
    EXPECT_EQ(log.contains("Path supplied a filename, discarding."), c.warned) << c.given;
  }
  easel::card::testing::reset_front_end();
  // Naming slot 1 sets that slot alone; slot A keeps the empty path the reset gave it.
  CARDSetBasePath((saves / "cards").c_str(), 1);
  EXPECT_TRUE(easel::card::testing::slot_path(0).empty());
  EXPECT_EQ(easel::card::testing::slot_path(1), saves / "cards" / "EUR" / "Card B");
}

TEST_F(CardFront, FirstStartCreatesSlotA) {
  LogCapture log;
  CARDInit("GTKE", "52");
  // With no base path set, the slots go under the configured folder. Nothing has created it yet,
  // so the first start has to make the whole chain of directories.
  const stdfs::path a = tmp_ / "config" / "USA" / "Card A";
  EXPECT_TRUE(stdfs::is_directory(a));
  EXPECT_FALSE(stdfs::exists(tmp_ / "config" / "USA" / "Card B"));
  EXPECT_EQ(CARDProbe(0), 1);
  EXPECT_EQ(CARDProbe(1), 0);
  EXPECT_EQ(CARDProbe(5), 0);  // a slot that does not exist holds no card
  EXPECT_EQ(CARDProbe(-1), 0);
  EXPECT_EQ(CARDProbeEx(5, nullptr, nullptr), CARD_RESULT_FATAL_ERROR);
  EXPECT_EQ(CARDGetResultCode(0), 0);
  EXPECT_TRUE(log.contains("CARD API Initialized BUILT"));

  const size_t before = log.lines().size();
  // GTKP would move the slots to EUR if it were taken, so the unchanged USA path below shows that
  // the second call is ignored.
  CARDInit("GTKP", "52");  // a second call changes nothing and says nothing
  EXPECT_EQ(log.lines().size(), before);
  EXPECT_EQ(easel::card::testing::slot_path(0), a);

  // Slot B is opened by a remount once its folder exists.
  stdfs::create_directories(tmp_ / "config" / "USA" / "Card B");
  // The probe looks at the disk and sees the new folder before the remount has opened the card; it
  // gave 0 above while the folder was absent.
  EXPECT_EQ(CARDProbe(1), 1);
  EXPECT_TRUE(CARDRemount(1));
  EXPECT_EQ(CARDGetResultCode(1), 0);
}

// A save of the game in a card folder under a name the card does not read is said once, with the name it
// needs, as the card is read; a remount says only what is new, and a save the card reads is not named.
TEST_F(CardFront, SavesTheCardCannotReadAreSaidOnceWithTheNameTheyNeed) {
  const stdfs::path a = tmp_ / "config" / "USA" / "Card A";
  // Both files must be in place before CARDInit, because the notices are gathered while the card
  // is read. This one carries a valid header but lacks the maker and game prefix and has an
  // upper-case extension; the next one is named correctly and must not be mentioned.
  writeBytes(a / "tk save.GCI", makeGci("GTKE", "52", "tk save", 1, 4));
  writeBytes(a / "52-GTKE-other.gci", makeGci("GTKE", "52", "other", 1));
  LogCapture log;
  CARDInit("GTKE", "52");
  const std::string folder = a.string();
  const std::vector<std::string> first = take_misnamed_save_notices();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "The memory card folder " + folder +
                          " holds a save the game cannot use: its file name is not one the card reads.\n"
                          "Rename tk save.GCI to 52-GTKE-tk save.gci; should the game have made a save of that name "
                          "meanwhile, move that one out of the folder first.\n"
                          "Quit the game before you do, and start it again afterwards.");
  EXPECT_TRUE(log.contains("The save '" + (a / "tk save.GCI").string() +
                           "' is not read: the card reads it only as '52-GTKE-tk save.gci'"));
  // Taking the notices empties the list, so a caller that asks repeatedly shows each one once.
  EXPECT_TRUE(take_misnamed_save_notices().empty()) << "taken once";

  // The game makes its save anew beside it; the next read of the card names no file twice.
  CARDFileInfo info{};
  // The new save becomes 52-GTKE-tk save.gci, the very name the misnamed file needs. The remount
  // still stays silent, because that file was already reported.
  ASSERT_EQ(CARDCreate(0, "tk save", 8192, &info), 0);
  ASSERT_TRUE(CARDRemount(0));
  EXPECT_TRUE(take_misnamed_save_notices().empty());

  // A second start (the front end as at process start) says that the name is taken now; of many saves the
  // notice shows the first four by name and counts the rest, which the log names.
  writeBytes(a / "copy of my save.gci", makeGci("GTKE", "52", "my save", 2, 5));
  for (int i = 0; i < 4; ++i)
    writeBytes(a / ("z more " + std::to_string(i) + ".GCI"), makeGci("GTKE", "52", "more " + std::to_string(i), 1));
  // The reset also forgets which files were reported, so tk save.GCI is named again, this time
  // with the advice for a name that is taken.
  easel::card::testing::reset_front_end();
  CARDInit("GTKE", "52");
  const std::vector<std::string> second = take_misnamed_save_notices();
  ASSERT_EQ(second.size(), 1u);
  // The count is 1 copy + 1 tk save + 4 "z more" files = 6. They are listed in file name order, so
  // the first four end with "z more 1", and "z more 2" and "z more 3" make up the 2 that only the
  // log names.
  EXPECT_EQ(second[0], "The memory card folder " + folder +
                           " holds 6 saves the game cannot use: their file names are not ones the card reads.\n"
                           "Rename copy of my save.gci to 52-GTKE-my save.gci; should the game have made a save of "
                           "that name meanwhile, move that one out of the folder first.\n"
                           "Move 52-GTKE-tk save.gci out of the folder (the game may have made it anew, without that "
                           "progress), then rename tk save.GCI to 52-GTKE-tk save.gci.\n"
                           "Rename z more 0.GCI to 52-GTKE-more 0.gci; should the game have made a save of that "
                           "name meanwhile, move that one out of the folder first.\n"
                           "Rename z more 1.GCI to 52-GTKE-more 1.gci; should the game have made a save of that "
                           "name meanwhile, move that one out of the folder first.\n"
                           "And 2 more, each named in the log.\n"
                           "Quit the game before you do, and start it again afterwards.");
  for (int i = 2; i < 4; ++i)
    EXPECT_TRUE(log.contains("The save '" + (a / ("z more " + std::to_string(i) + ".GCI")).string() +
                             "' is not read: the card reads it only as '52-GTKE-more " + std::to_string(i) + ".gci'"));
  EXPECT_TRUE(log.contains("The save '" + (a / "tk save.GCI").string() +
                           "' is not read: the card reads it only as '52-GTKE-tk save.gci', and a file of that "
                           "name is there already"));
}

TEST_F(CardFront, CardPathIntoABuffer) {
  CARDInit("GTKE", "52");
  const std::string a = (tmp_ / "config" / "USA" / "Card A").string();
  char buffer[512];
  // The result is the room the path needs, its terminator included, and not the number of bytes
  // written.
  EXPECT_EQ(CARDGetCardPath("GTKE", CARD_TYPE_GCI_FOLDER, 0, buffer, sizeof buffer), static_cast<int32_t>(a.size() + 1));
  EXPECT_EQ(buffer, a);
  std::memcpy(buffer, "junk", 5);
  // This size is one byte short, as it leaves no room for the terminator. The needed size still
  // comes back, and the buffer is made an empty string, so the caller never sees a truncated path
  // or the old junk.
  EXPECT_EQ(CARDGetCardPath("GTKE", CARD_TYPE_GCI_FOLDER, 0, buffer, a.size()), static_cast<int32_t>(a.size() + 1));
  EXPECT_STREQ(buffer, "");
  const std::string raw = (tmp_ / "config" / "MemoryCardB.EUR.raw").string();
  // The region follows the game code passed in, not the one given to CARDInit: GTKP asks for EUR
  // while the running game is GTKE.
  EXPECT_EQ(CARDGetCardPath("GTKP", CARD_TYPE_RAW, 1, buffer, sizeof buffer), static_cast<int32_t>(raw.size() + 1));
  EXPECT_EQ(buffer, raw);
  // An unknown card type and a slot beyond the second both return 0, which no real path can, since
  // its terminator counts.
  EXPECT_EQ(CARDGetCardPath("GTKE", 3, 0, buffer, sizeof buffer), 0);
  EXPECT_EQ(CARDGetCardPath("GTKE", CARD_TYPE_GCI_FOLDER, 2, buffer, sizeof buffer), 0);
}

TEST_F(CardFront, FilesOnTheSlotCard) {
  CARDInit("GTKE", "52");
  // The odd starting values make it visible which fields a call fills in, and further down that a
  // failed call fills in none.
  CARDFileInfo info{-9, -9, -9, -9, 9};
  ASSERT_EQ(CARDCreate(0, "save", 16384, &info), 0);
  EXPECT_EQ(info.chan, 0);
  EXPECT_EQ(info.fileNo, 0);
  EXPECT_EQ(info.offset, 0);
  std::vector<uint8_t> data(100, 0x3C);
  ASSERT_EQ(CARDWrite(&info, data.data(), 100, 8192), 0);
  std::vector<uint8_t> back(100);
  ASSERT_EQ(CARDRead(&info, back.data(), 100, 8192), 0);
  EXPECT_EQ(back, data);
  // The read starts inside the save but would end at 16300 + 100 = 16400, past its 16384 bytes, so
  // it is refused as a whole.
  EXPECT_EQ(CARDRead(&info, back.data(), 100, 16300), CARD_RESULT_LIMIT);

  LogCapture log;
  CARDFileInfo again{-9, -9, -9, -9, 9};
  EXPECT_EQ(CARDCreate(0, "save", 8192, &again), CARD_RESULT_EXIST);
  EXPECT_TRUE(log.contains("Failed to create file: save"));
  EXPECT_EQ(again.chan, -9);  // not filled
  EXPECT_EQ(CARDOpen(0, "none", &again), CARD_RESULT_NOFILE);
  EXPECT_TRUE(log.contains("Failed to open file: none"));

  CARDStat s{};
  ASSERT_EQ(CARDGetStatus(0, info.fileNo, &s), 0);
  EXPECT_EQ(s.length, 16384u);
  int32_t bytes = 0, files = 0;
  ASSERT_EQ(CARDFreeBlocks(0, &bytes, &files), 0);
  // An empty card offers 2043 blocks of 8192 bytes, which is 16736256; the save takes two of them.
  // Of the 127 files a card can hold, 126 remain.
  EXPECT_EQ(bytes, 16736256 - 16384);
  EXPECT_EQ(files, 126);
  ASSERT_EQ(CARDClose(&info), 0);
  ASSERT_EQ(CARDDelete(0, "save"), 0);
  EXPECT_EQ(CARDOpen(0, "save", &again), CARD_RESULT_NOFILE);
  EXPECT_EQ(CARDCreate(2, "x", 8192, &again), CARD_RESULT_FATAL_ERROR);
}

TEST_F(CardFront, RawKindChecksThatTheImageExists) {
  // The kind has to be chosen before CARDInit, which settles the path and creates the card
  // accordingly.
  CARDSetCardKind(CARD_KIND_RAW);
  CARDInit("GTKE", "52");
  // No image was there and the first-start format made one for slot A.
  EXPECT_EQ(easel::card::testing::slot_path(0), tmp_ / "config" / "MemoryCardA.USA.raw");
  // 128 megabits are 16777216 bytes, or 2048 blocks of 8192.
  EXPECT_EQ(stdfs::file_size(easel::card::testing::slot_path(0)), 16777216u);
  EXPECT_EQ(CARDGetCardType(0), CARD_TYPE_RAW);
  EXPECT_EQ(CARDCheck(0), 0);
  CARDFileInfo info{};
  ASSERT_EQ(CARDCreate(0, "save", 8192, &info), 0);
  stdfs::remove(easel::card::testing::slot_path(0));
  EXPECT_EQ(CARDCheck(0), CARD_RESULT_NOCARD);
  // The save was created above, so NOCARD instead of a successful open shows that the image is
  // looked for on disk at each open, even though the card was already mounted.
  EXPECT_EQ(CARDOpen(0, "save", &info), CARD_RESULT_NOCARD);
}

TEST_F(CardFront, RawImageTools) {
  const stdfs::path image = tmp_ / "tools.raw";
  std::vector<uint8_t> first = makeGci("GTKE", "52", "first", 1, 1);
  std::vector<uint8_t> second = makeGci("GTKE", "52", "second", 2, 2);
  std::vector<uint8_t> foreign = makeGci("ZZZE", "01", "other", 1, 3);
  // No image exists yet; the first import creates it.
  ASSERT_TRUE(raw_import_gci(image.c_str(), first.data(), first.size(), false));
  ASSERT_TRUE(raw_import_gci(image.c_str(), second.data(), second.size(), false));
  ASSERT_TRUE(raw_import_gci(image.c_str(), foreign.data(), foreign.size(), false));
  // The same game, maker and name are already in the image, so the import is refused.
  EXPECT_FALSE(raw_import_gci(image.c_str(), first.data(), first.size(), false));

  std::vector<std::string> names;
  // The lambda captures nothing so that it can be passed as a plain function pointer; the vector
  // reaches it through the user argument.
  auto collect = [](const char* name, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(name); };
  ASSERT_TRUE(raw_list_files(image.c_str(), "GTKE", "52", collect, &names));
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(raw_list_files(image.c_str(), "GTK", "52", collect, &names));

  // A null buffer of size 0 asks for the size only, which lets the caller allocate before the real
  // export.
  EXPECT_EQ(raw_export_gci(image.c_str(), "GTKE", "52", "second", nullptr, 0), second.size());
  std::vector<uint8_t> out(second.size());
  ASSERT_EQ(raw_export_gci(image.c_str(), "GTKE", "52", "second", out.data(), out.size()), second.size());
  // The comparison begins after the 64-byte header, so only the save data has to match byte for
  // byte.
  EXPECT_TRUE(std::equal(out.begin() + 64, out.end(), second.begin() + 64));
  EXPECT_EQ(raw_export_gci(image.c_str(), "GTKE", "52", "missing", out.data(), out.size()), 0u);

  ASSERT_TRUE(raw_delete_file(image.c_str(), "GTKE", "52", "first"));
  EXPECT_FALSE(raw_delete_file(image.c_str(), "GTKE", "52", "first"));
  // The callback appends, so without this the list would still hold the names from the earlier
  // listing.
  names.clear();
  ASSERT_TRUE(raw_list_files(image.c_str(), "GTKE", "52", collect, &names));
  EXPECT_EQ(names, (std::vector<std::string>{"second"}));
}

} // namespace
