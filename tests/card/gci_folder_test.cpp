// The folder card: listing a folder of .gci files, saves as files, damaged files, capacity,
// status write-back and failed writes.
#include "easel/card/gci_folder_card.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "card_fixtures.h"
#include "support/special_files.h"
#include "support/write_override.h"

using namespace easel::card;
using namespace cardtest;

namespace {

class GciFolder : public ::testing::Test {
protected:
  void SetUp() override { card_.set_current("ABCE", "01"); }

  stdfs::path folder() const { return tmp_ / "Card A"; }
  void put(const std::string& file, const std::vector<uint8_t>& bytes) { writeBytes(folder() / file, bytes); }
  bool openCard() { return card_.open(folder()); }
  // A new card as the front end makes one: open, format, close, open.
  void freshCard() {
    card_.open(folder());
    ASSERT_EQ(card_.format(0, 128, 0), 0);
    card_.close();
    ASSERT_TRUE(openCard());
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(tmp_.path()))
      if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().string());
    return out;
  }

  tktest::TempDir tmp_{"tk-gci-folder"};
  CardGciFolder card_;
};

TEST_F(GciFolder, ListsCanonicalSavesAndReadsThem) {
  put("01-ABCE-save.gci", makeGci("ABCE", "01", "save", 2, 7));
  put("01-ABCE-other.GCI", makeGci("ABCE", "01", "other", 1));  // extension differs: not a card file
  put("readme.txt", {1, 2, 3});
  LogCapture log;
  ASSERT_TRUE(openCard());
  EXPECT_EQ(card_.status(), 0);
  ASSERT_EQ(card_.records().size(), 1u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(card_.path().empty());

  CardFileHandle h;
  ASSERT_EQ(card_.open_file("save", h), 0);
  EXPECT_EQ(h.index, 0);
  std::vector<uint8_t> data(2 * 8192);
  ASSERT_EQ(card_.read(h, data.data(), static_cast<int32_t>(data.size())), 0);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], dataByte(7, i)) << i;
  EXPECT_EQ(card_.open_file("other", h), CARD_RESULT_NOFILE);

  CardGciFolder otherGame;
  otherGame.set_current("XYZE", "01");
  ASSERT_TRUE(otherGame.open(folder()));
  EXPECT_EQ(otherGame.open_file("save", h), CARD_RESULT_NOFILE);
}

// One damaged or surplus file is passed over on its own; the card and its other saves stay
// usable, an open of the damaged save reports it, and making the save anew works.
TEST_F(GciFolder, DamagedFilesAreSkippedAndTheSaveCanBeMadeAgain) {
  put("01-ABCE-good.gci", makeGci("ABCE", "01", "good", 1, 1));
  std::vector<uint8_t> tooLong = makeGci("ABCE", "01", "long", 1, 2);
  tooLong.push_back(0);
  put("01-ABCE-long.gci", tooLong);
  put("01-ABCE-alias.gci", makeGci("ABCE", "01", "someone else", 1));
  put("01-ABCE-bad:name.gci", makeGci("ABCE", "01", "bad:name", 1));
  LogCapture log;
  ASSERT_TRUE(openCard());
  EXPECT_EQ(card_.status(), 0);
  ASSERT_EQ(card_.records().size(), 1u);
  EXPECT_EQ(card_.records()[0].name, "01-ABCE-good.gci");
  EXPECT_TRUE(log.contains("Invalid GCI file size: '" + (folder() / "01-ABCE-long.gci").string() + "'"));
  EXPECT_TRUE(log.contains("does not match its CARD identity"));
  EXPECT_TRUE(log.contains("noncanonical filename"));

  CardFileHandle h;
  EXPECT_EQ(card_.open_file("long", h), CARD_RESULT_IOERROR);
  EXPECT_EQ(card_.open_file("alias", h), CARD_RESULT_IOERROR);
  EXPECT_EQ(card_.status(), 0);
  ASSERT_EQ(card_.open_file("good", h), 0);

  ASSERT_EQ(card_.create_file("long", 8192, h), 0);
  EXPECT_EQ(readBytes(folder() / "_deleted" / "01-ABCE-long.gci"), tooLong);
  EXPECT_EQ(readBytes(folder() / "01-ABCE-long.gci").size(), 64u + 8192);
  EXPECT_EQ(card_.open_file("long", h), 0);
}

// A whole save of the current game that the card passes over for its file name alone is named with the
// name the card would read it under; saves the card reads, other games' saves, damaged files and what is no
// regular file are not, and nothing of this waits on a pipe.
TEST_F(GciFolder, SavesPassedOverForTheirNamesAreNamedWithTheNameTheyNeed) {
  put("01-ABCE-save.gci", makeGci("ABCE", "01", "save", 2));
  put("01-ABCE-other.GCI", makeGci("ABCE", "01", "other", 1));       // upper-case extension
  put("my progress.gci", makeGci("ABCE", "01", "progress", 3));      // renamed
  put("01-ABCE-save.Gci", makeGci("ABCE", "01", "save", 1));         // its name is taken by a save
  put("01-ABCE-alias.gci", makeGci("ABCE", "01", "someone else", 1)); // canonical, but another save's name
  put("01-ABCE-a:b.gci", makeGci("ABCE", "01", "a:b", 1));           // the rule writes a_b
  put("01-XYZE-theirs.GCI", makeGci("XYZE", "01", "theirs", 1));     // another game's
  put("mine from 02.gci", makeGci("ABCE", "02", "mine", 1));         // another maker's
  std::vector<uint8_t> tooLong = makeGci("ABCE", "01", "long", 1);
  tooLong.push_back(0);
  put("long.GCI", tooLong);                                            // damaged: no name would help
  put("short.gci", {1, 2, 3});
  put("notes.txt", makeGci("ABCE", "01", "notes", 1));
  stdfs::create_directories(folder() / "folder.GCI");
  const std::vector<tktest::SpecialFile> special = tktest::makeSpecialFiles(tmp_.path());
  ASSERT_EQ(::symlink(special[0].path.c_str(), (folder() / "pipe.GCI").c_str()), 0);
  ASSERT_EQ(::symlink(special[0].path.c_str(), (folder() / "pipe.gci").c_str()), 0);

  const auto took = tktest::timeUnblocked([&] { ASSERT_TRUE(openCard()); }, special[0].path,
                                          std::chrono::seconds(5));
  ASSERT_TRUE(took.has_value()) << "the open waited on a pipe";
  ASSERT_EQ(card_.records().size(), 1u);
  EXPECT_EQ(card_.records()[0].name, "01-ABCE-save.gci");
  struct Expected {
    std::string file, needed;
    bool taken;
  };
  const std::vector<Expected> expected = {
      {"01-ABCE-a:b.gci", "01-ABCE-a_b.gci", false},
      {"01-ABCE-alias.gci", "01-ABCE-someone else.gci", false},
      {"01-ABCE-other.GCI", "01-ABCE-other.gci", false},
      {"01-ABCE-save.Gci", "01-ABCE-save.gci", true},
      {"my progress.gci", "01-ABCE-progress.gci", false},
  };
  std::vector<MisnamedSave> got = card_.misnamed();
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
  std::string all;
  for (const MisnamedSave& m : got) all += m.file + " -> " + m.needed + (m.needed_taken ? " (taken)\n" : "\n");
  ASSERT_EQ(got.size(), expected.size()) << all;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].file, expected[i].file) << all;
    EXPECT_EQ(got[i].needed, expected[i].needed) << all;
    EXPECT_EQ(got[i].needed_taken, expected[i].taken) << all;
  }

  // Renamed as it says, the save is read; nothing is left to name.
  for (const Expected& e : expected)
    if (!e.taken) stdfs::rename(folder() / e.file, folder() / e.needed);
  stdfs::remove(folder() / "01-ABCE-save.Gci");
  ASSERT_TRUE(openCard());
  EXPECT_EQ(card_.records().size(), 5u);
  EXPECT_TRUE(card_.misnamed().empty());
  CardFileHandle h;
  EXPECT_EQ(card_.open_file("progress", h), 0);
  card_.close();
  EXPECT_TRUE(card_.misnamed().empty());
}

TEST_F(GciFolder, TheCardHoldsAHundredAndTwentySevenSaves) {
  for (int i = 0; i < 128; ++i) put("01-ABCE-s" + std::to_string(i) + ".gci", makeGci("ABCE", "01", "s" + std::to_string(i), 1));
  LogCapture log;
  ASSERT_TRUE(openCard());
  EXPECT_EQ(card_.status(), 0);
  EXPECT_EQ(card_.records().size(), 127u);
  EXPECT_TRUE(log.contains("More than 127 saves"));
  std::vector<bool> listed(128, false);
  for (const GciRecord& r : card_.records()) listed[std::stoi(r.name.substr(9))] = true;
  const int surplus = static_cast<int>(std::find(listed.begin(), listed.end(), false) - listed.begin());
  CardFileHandle h;
  EXPECT_EQ(card_.open_file(("s" + std::to_string(surplus)).c_str(), h), CARD_RESULT_BROKEN);
  EXPECT_EQ(card_.create_file("new", 8192, h), CARD_RESULT_NOENT);
  int32_t bytes, files;
  card_.free_space(bytes, files);
  EXPECT_EQ(files, 0);
}

TEST_F(GciFolder, CreateRefusals) {
  freshCard();
  CardFileHandle h;
  struct Case {
    const char* what;
    std::string name;
    uint32_t size;
    int32_t expected;
  };
  ASSERT_EQ(card_.create_file("taken", 8192, h), 0);
  const Case cases[] = {
      {"size 0", "a", 0, CARD_RESULT_FATAL_ERROR},
      {"size 8191", "a", 8191, CARD_RESULT_FATAL_ERROR},
      {"33-byte name", std::string(33, 'n'), 8192, CARD_RESULT_NAMETOOLONG},
      {"existing name", "taken", 8192, CARD_RESULT_EXIST},
      {"empty name", "", 8192, CARD_RESULT_FATAL_ERROR},
      {"more than the card holds", "big", 2043 * 8192, CARD_RESULT_INSSPACE},
  };
  for (const Case& c : cases) EXPECT_EQ(card_.create_file(c.name.c_str(), c.size, h), c.expected) << c.what;
  // A file the listing did not take (it appeared after the open) is not overwritten.
  put("01-ABCE-stranger.gci", {1});
  EXPECT_EQ(card_.create_file("stranger", 8192, h), CARD_RESULT_EXIST);
  EXPECT_EQ(card_.open_file("stranger", h), CARD_RESULT_IOERROR);
  EXPECT_EQ(card_.status(), 0);
  ASSERT_EQ(card_.create_file("rest", 2042 * 8192, h), 0);
  EXPECT_EQ(card_.create_file("one more", 8192, h), CARD_RESULT_INSSPACE);
}

TEST_F(GciFolder, FreeSpaceCountsBlocksAndFiles) {
  put("01-ABCE-ten.gci", makeGci("ABCE", "01", "ten", 10));
  put("01-ABCE-three.gci", makeGci("ABCE", "01", "three", 3));
  ASSERT_TRUE(openCard());
  int32_t bytes = 0, files = 0;
  card_.free_space(bytes, files);
  EXPECT_EQ(bytes, 16629760);
  EXPECT_EQ(files, 125);
}

TEST_F(GciFolder, DeletedSavesGoToTheirFolderAndTheirNumberIsReused) {
  put("01-ABCE-a.gci", makeGci("ABCE", "01", "a", 1));
  put("01-ABCE-b.gci", makeGci("ABCE", "01", "b", 1));
  ASSERT_TRUE(openCard());
  CardFileHandle hb;
  ASSERT_EQ(card_.open_file("b", hb), 0);
  const int32_t first = hb.index == 0 ? 1 : 0;  // the other save's number
  const std::string firstName = card_.records()[first].name;
  ASSERT_EQ(card_.delete_file(firstName == "01-ABCE-a.gci" ? "a" : "b"), 0);
  EXPECT_FALSE(stdfs::exists(folder() / firstName));
  EXPECT_TRUE(stdfs::exists(folder() / "_deleted" / firstName));
  CardFileHandle h;
  EXPECT_EQ(card_.open_file_by_index(static_cast<uint32_t>(first), h), CARD_RESULT_NOFILE);
  ASSERT_EQ(card_.create_file("c", 8192, h), 0);
  EXPECT_EQ(h.index, first);
  EXPECT_EQ(card_.records().size(), 2u);
  // Re-creating a deleted save works; the file in _deleted is kept until it is replaced.
  ASSERT_EQ(card_.delete_file("c"), 0);
  ASSERT_EQ(card_.create_file("c", 16384, h), 0);
  EXPECT_EQ(card_.delete_file("nothing"), CARD_RESULT_NOFILE);
}

TEST_F(GciFolder, ReadsAndWritesStayInsideTheSave) {
  freshCard();
  CardFileHandle h;
  ASSERT_EQ(card_.create_file("save", 16384, h), 0);
  std::vector<uint8_t> data(16385, 0x5A);
  EXPECT_EQ(card_.write(h, data.data(), 16384), 0);
  EXPECT_EQ(card_.write(h, data.data(), 16385), CARD_RESULT_LIMIT);
  EXPECT_EQ(card_.write(h, data.data(), -1), CARD_RESULT_LIMIT);
  EXPECT_EQ(card_.read(h, data.data(), -8192), CARD_RESULT_LIMIT);
  card_.seek(h, 0, 2);
  EXPECT_EQ(h.offset, 16384);
  EXPECT_EQ(card_.read(h, data.data(), 0), 0);
  EXPECT_EQ(card_.read(h, data.data(), 1), CARD_RESULT_LIMIT);
  card_.seek(h, 100, 0);
  card_.seek(h, 8000, 1);
  EXPECT_EQ(h.offset, 8100);
  card_.seek(h, 0x80000000u, 0);
  EXPECT_EQ(card_.read(h, data.data(), 1), CARD_RESULT_LIMIT);  // a negative offset

  CardFileHandle never{0, 0};
  ASSERT_EQ(card_.close_file(h), 0);
  EXPECT_EQ(card_.read(never, data.data(), 1), CARD_RESULT_NOCARD);
  EXPECT_EQ(card_.close_file(h), CARD_RESULT_NOFILE);
}

TEST_F(GciFolder, StatusChangesReachTheFileAtCommit) {
  freshCard();
  CardFileHandle h;
  ASSERT_EQ(card_.create_file("save", 8192, h), 0);
  CARDStat s{};
  ASSERT_EQ(card_.get_status(h, s), 0);
  EXPECT_EQ(s.iconAddr, 0xFFFFFFFFu);
  EXPECT_EQ(s.iconSpeed, 1);
  s.iconAddr = 0;
  s.commentAddr = 0x1C00;
  s.bannerFormat = 1;
  s.iconFormat = 5;
  s.time = 12345;  // not a field status changes set
  ASSERT_EQ(card_.set_status(h, s), 0);
  const auto before = readBytes(folder() / "01-ABCE-save.gci");
  EXPECT_EQ(load_be32(before.data() + 44), 0xFFFFFFFFu);  // not yet written
  ASSERT_EQ(card_.commit(), 0);

  CardGciFolder again;
  again.set_current("ABCE", "01");
  ASSERT_TRUE(again.open(folder()));
  CARDStat t{};
  ASSERT_EQ(again.get_status_by_index(0, t), 0);
  EXPECT_EQ(t.iconAddr, 0u);
  EXPECT_EQ(t.commentAddr, 0x1C00u);
  EXPECT_EQ(t.bannerFormat, 1);
  EXPECT_EQ(t.iconFormat, 5);
  EXPECT_NE(t.time, 12345u);
}

TEST_F(GciFolder, RenamesRewriteTheFile) {
  freshCard();
  CardFileHandle h;
  ASSERT_EQ(card_.create_file("a:b", 8192, h), 0);
  ASSERT_TRUE(stdfs::exists(folder() / "01-ABCE-a_b.gci"));
  // Both names map to the same file name: the file is rewritten in place, nothing removed.
  ASSERT_EQ(card_.rename_file("a:b", "a?b"), 0);
  EXPECT_TRUE(stdfs::exists(folder() / "01-ABCE-a_b.gci"));
  EXPECT_EQ(card_.open_file("a?b", h), 0);
  ASSERT_EQ(card_.rename_file("a?b", "new"), 0);
  EXPECT_FALSE(stdfs::exists(folder() / "01-ABCE-a_b.gci"));
  const auto bytes = readBytes(folder() / "01-ABCE-new.gci");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 8)), "new");
  EXPECT_EQ(card_.rename_file("new", std::string(33, 'x').c_str()), CARD_RESULT_NAMETOOLONG);
  EXPECT_EQ(card_.rename_file("gone", "x"), CARD_RESULT_NOFILE);
}

TEST_F(GciFolder, FormatMakesTheFolderAndKeepsSaves) {
  CardFileHandle h;
  EXPECT_FALSE(openCard());
  EXPECT_EQ(card_.status(), CARD_RESULT_NOCARD);
  EXPECT_EQ(card_.create_file("x", 8192, h), CARD_RESULT_NOCARD);
  EXPECT_EQ(card_.probe(folder()).result, CARD_RESULT_NOCARD);
  ASSERT_EQ(card_.format(0, 128, 7), 0);
  EXPECT_TRUE(stdfs::is_directory(folder()));
  EXPECT_EQ(card_.status(), 0);
  uint16_t encoding = 0;
  EXPECT_EQ(card_.encoding(encoding), 7);
  CardProbeResult p = card_.probe(folder());
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.sizeMbit, 128);
  EXPECT_EQ(p.sectorSize, 8192u);

  put("01-ABCE-kept.gci", makeGci("ABCE", "01", "kept", 1));
  ASSERT_EQ(card_.format(0, 128, 0), 0);
  EXPECT_TRUE(stdfs::exists(folder() / "01-ABCE-kept.gci"));
  card_.close();
  ASSERT_TRUE(openCard());
  EXPECT_EQ(card_.open_file("kept", h), 0);
}

// A write that cannot be completed (the disk is full, the folder cannot be written) leaves the
// previous save exactly as it was, leaves no temporary file and is reported.
TEST_F(GciFolder, FailedWritesKeepThePreviousSave) {
  put("01-ABCE-save.gci", makeGci("ABCE", "01", "save", 2, 9));
  ASSERT_TRUE(openCard());
  const auto before = readBytes(folder() / "01-ABCE-save.gci");
  CardFileHandle h;
  ASSERT_EQ(card_.open_file("save", h), 0);
  std::vector<uint8_t> data(8192, 0xEE);
  {
    FileSizeLimit full(4096);  // smaller than the save: its copy cannot be written
    EXPECT_EQ(card_.write(h, data.data(), 8192), CARD_RESULT_IOERROR);
    EXPECT_EQ(card_.create_file("another", 8192, h), CARD_RESULT_IOERROR);
  }
  EXPECT_EQ(readBytes(folder() / "01-ABCE-save.gci"), before);
  EXPECT_FALSE(stdfs::exists(folder() / "01-ABCE-another.gci"));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(card_.records().size(), 1u);
}

TEST_F(GciFolder, ReadOnlySavesAreListedButNotChanged) {
  tktest::NoWriteOverride asOrdinaryUser;  // root would write read-only files
  put("01-ABCE-save.gci", makeGci("ABCE", "01", "save", 1, 3));
  stdfs::permissions(folder() / "01-ABCE-save.gci", stdfs::perms::owner_read);
  ASSERT_TRUE(openCard());
  CardFileHandle h;
  ASSERT_EQ(card_.open_file("save", h), 0);
  uint8_t byte = 0;
  EXPECT_EQ(card_.read(h, &byte, 1), CARD_RESULT_NOFILE);
  EXPECT_EQ(card_.write(h, &byte, 1), CARD_RESULT_NOFILE);
  CARDStat s{};
  ASSERT_EQ(card_.get_status(h, s), 0);
  s.iconAddr = 0;
  ASSERT_EQ(card_.set_status(h, s), 0);
  EXPECT_EQ(card_.commit(), CARD_RESULT_IOERROR);
  ASSERT_EQ(card_.get_status(h, s), 0);
  EXPECT_EQ(s.iconAddr, 0xFFFFFFFFu);  // the change was dropped with the failed write

  // A folder that cannot be written: the old save stays and the write reports the failure.
  stdfs::permissions(folder() / "01-ABCE-save.gci", stdfs::perms::owner_read | stdfs::perms::owner_write);
  ASSERT_TRUE(openCard());
  ASSERT_EQ(card_.open_file("save", h), 0);
  const auto before = readBytes(folder() / "01-ABCE-save.gci");
  stdfs::permissions(folder(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
  EXPECT_EQ(card_.write(h, &byte, 1), CARD_RESULT_IOERROR);
  stdfs::permissions(folder(), stdfs::perms::owner_all);
  EXPECT_EQ(readBytes(folder() / "01-ABCE-save.gci"), before);
}

} // namespace
