// The raw card image: format, copy choice, legacy repair, chains, range checks, damaged images,
// and .gci export and import with the folder card.
#include "easel/card/raw_card.h"
#include "easel/card/card_api.h"
#include "easel/card/gci_folder_card.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "card_fixtures.h"

using namespace easel::card;
using namespace cardtest;

namespace {

// A card has 16 blocks of 8192 bytes per megabit, so this image has 64 blocks, or 524288 bytes.
// Blocks 0 to 4 hold the header, two directory copies and two table copies, which leaves 59 for
// files.
constexpr uint32_t kSmall = 4 * 16;  // blocks of a 4-megabit card

// Gives each test its own directory and card object. The card is declared after the directory, so
// it is destroyed first, while the directory object still exists.
class RawCard : public ::testing::Test {
protected:
  stdfs::path image() const { return tmp_ / "card.raw"; }

  // A freshly formatted 4-megabit image opened by card_.
  void formatSmall() {
    // The first open finds no file and returns false, so its result is not checked. It still tells
    // the card which path format() writes to. A failed ASSERT here leaves only this helper, not
    // the calling test.
    card_.set_current("ABCE", "01");
    card_.open(image());
    ASSERT_EQ(card_.format(0, 4, 0), 0);
    ASSERT_EQ(card_.status(), 0);
  }
  // Replaces the card object, so that what the test sees next comes from the image file and not
  // from memory. The new object needs the game and maker codes again before it opens. Damaged
  // images are expected to open as well; their damage shows in status().
  void reopen() {
    card_ = CardRawFile();
    card_.set_current("ABCE", "01");
    ASSERT_TRUE(card_.open(image()));
  }
  // Reads, changes and writes back one system block of the image.
  template <typename Block, typename Fn>
  void editBlock(uint32_t index, Fn fn, bool fixChecksum = true) {
    // Block 0 is a CardHeader, 1 and 2 are CardDirectory copies, 3 and 4 are CardBlockMap copies,
    // and Block must match the index. The edit goes straight to the file, so an open card does not
    // learn of it; tests close the card first and reopen it afterwards.
    std::vector<uint8_t> bytes = readBytes(image());
    auto block = std::make_unique<Block>();
    std::memcpy(block.get(), bytes.data() + index * 8192, 8192);
    fn(*block);
    // With a new checksum the edited block passes as valid, and only its content is tested.
    // Without one the block counts as damaged.
    if (fixChecksum) block->update_checksum();
    std::memcpy(bytes.data() + index * 8192, block.get(), 8192);
    writeBytes(image(), bytes);
  }

  tktest::TempDir tmp_{"tk-raw-card"};
  CardRawFile card_;
};

TEST_F(RawCard, FormatMakesAnEmptyCard) {
  card_.set_current("ABCE", "01");
  EXPECT_FALSE(card_.open(image()));
  // 128 megabits are 2048 blocks, or 16777216 bytes. Less the five system blocks, 2043 blocks of
  // 8192 bytes remain, which is the 16736256 free bytes expected below.
  ASSERT_EQ(card_.format(0, 128, 0), 0);
  EXPECT_EQ(stdfs::file_size(image()), 16777216u);
  EXPECT_EQ(card_.status(), 0);
  int32_t bytes = 0, files = 0;
  card_.free_space(bytes, files);
  EXPECT_EQ(bytes, 16736256);
  EXPECT_EQ(files, 127);
  EXPECT_EQ(card_.current_directory(), 1);
  EXPECT_EQ(card_.current_table(), 1);
  const auto img = readBytes(image());
  // Two steps of 4099 are one block and 6 bytes, so the samples move through the blocks instead of
  // hitting the same offsets each time.
  for (size_t i = 40960; i < img.size(); i += 4099) ASSERT_EQ(img[i], 0xFF) << i;  // data blocks erased
  EXPECT_EQ(load_be32(img.data() + 20), 0xFFFFFF40u);  // counter bias -192
  CardProbeResult p = card_.probe(image());
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.sizeMbit, 128);
  EXPECT_EQ(p.sectorSize, 8192u);
  EXPECT_EQ(card_.format(0, 3, 0), CARD_RESULT_FATAL_ERROR);  // not a card size
}

TEST_F(RawCard, SerialComesFromTheSlotIdAndTheFormatTime) {
  for (int slot : {0, 1}) {
    card_.set_current("ABCE", "01");
    // The second pass opens and formats the image left by the first, so formatting over an
    // existing card is covered too.
    card_.open(image());
    ASSERT_EQ(card_.format(slot, 4, 0), 0);
    const auto img = readBytes(image());
    // The format time at offset 12 seeds the generator. Each serial byte takes two steps: the
    // first result is added to a letter of the slot id and cut to 8 bits, the second is masked to
    // 15 bits and seeds the next byte.
    uint64_t x = load_be64(img.data() + 12);
    const char* id = slot == 0 ? "QELTRA_SLOTA" : "QELTRA_SLOTB";
    for (int i = 0; i < 12; ++i) {
      x = (x * 1103515245u + 12345u) >> 16;
      EXPECT_EQ(img[i], static_cast<uint8_t>(id[i] + x)) << "slot " << slot << " byte " << i;
      x = ((x * 1103515245u + 12345u) >> 16) & 0x7FFF;
    }
    uint64_t serial = 0;
    card_.serial(serial);
    // The serial number is the XOR of the first four big-endian 64-bit words of the header, so it
    // covers the 12 bytes checked above as well as the time.
    EXPECT_EQ(serial, load_be64(img.data()) ^ load_be64(img.data() + 8) ^ load_be64(img.data() + 16) ^
                          load_be64(img.data() + 24));
  }
}

TEST_F(RawCard, LegacyImagesFourBlocksShortAreRepairedWhenTheirEndIsFree) {
  formatSmall();
  card_.close();
  std::vector<uint8_t> img = readBytes(image());
  // Removes the last four blocks, 60 to 63, while the header still says 4 megabits.
  img.resize(img.size() - 32768);
  writeBytes(image(), img);
  {
    // The capture must exist before the reopen, because the repair and its message happen during
    // open(). The scope ends it before the second capture starts.
    LogCapture log;
    reopen();
    EXPECT_TRUE(log.contains("Repaired legacy raw card image"));
  }
  const auto repaired = readBytes(image());
  ASSERT_EQ(repaired.size(), kSmall * 8192);
  for (size_t i = img.size(); i < repaired.size(); ++i) ASSERT_EQ(repaired[i], 0xFF);
  EXPECT_EQ(card_.status(), 0);

  // With the last block in use the image is left as it was.
  CardFileHandle h;
  // 59 blocks take all the space from block 5 to block 63, so the four blocks cut off next belong
  // to a file, and filling them with 0xFF would invent its data.
  ASSERT_EQ(card_.create_file("all", 59 * 8192, h), 0);
  ASSERT_EQ(card_.commit(), 0);
  card_.close();
  img = readBytes(image());
  img.resize(img.size() - 32768);
  writeBytes(image(), img);
  LogCapture log;
  reopen();
  EXPECT_TRUE(log.contains("because missing block 60 is allocated")) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(readBytes(image()), img);
}

TEST_F(RawCard, TheNewerValidCopyIsCurrent) {
  formatSmall();
  card_.close();
  // Both copies get correct checksums, so the counters alone decide: 9 beats 7, and block 2, which
  // is copy 1, becomes current.
  editBlock<CardDirectory>(1, [](CardDirectory& d) { d.set_update_counter(7); });
  editBlock<CardDirectory>(2, [](CardDirectory& d) { d.set_update_counter(9); });
  reopen();
  ASSERT_EQ(card_.status(), 0);
  EXPECT_EQ(card_.current_directory(), 1);
  CardFileHandle h;
  ASSERT_EQ(card_.create_file("x", 8192, h), 0);
  // A change moves to the copy that was not current, so copy 0 takes over with a counter one above
  // the 9 it started from.
  EXPECT_EQ(card_.current_directory(), 0);
  ASSERT_EQ(card_.commit(), 0);
  auto dir0 = std::make_unique<CardDirectory>();
  std::memcpy(dir0.get(), readBytes(image()).data() + 8192, 8192);
  EXPECT_EQ(dir0->update_counter(), 10);
  EXPECT_TRUE(dir0->is_valid());

  // A copy with a bad checksum is replaced by the valid one, whatever its counter says.
  card_.close();
  editBlock<CardDirectory>(2, [](CardDirectory& d) { d.set_update_counter(50); }, false);
  reopen();
  EXPECT_EQ(card_.status(), 0);
  // Only copy 0 knew of "x", so finding it shows that the counter of 50 did not win.
  EXPECT_EQ(card_.open_file("x", h), 0);
  EXPECT_EQ(card_.current_directory(), 1);  // equal counters after the repair: copy 1
}

TEST_F(RawCard, BrokenTablesAreReportedYetTheCardStillWorks) {
  formatSmall();
  card_.close();
  // Both table copies are damaged and keep their old checksums, so there is no valid one to
  // restore from. Flipping bits with XOR changes the byte whatever it held.
  for (uint32_t b : {3u, 4u}) editBlock<CardBlockMap>(b, [](CardBlockMap& m) { m.bytes[100] ^= 0x55; }, false);
  reopen();
  EXPECT_EQ(card_.status(), CARD_RESULT_BROKEN);
  CardFileHandle h;
  EXPECT_EQ(card_.create_file("x", 8192, h), 0);
}

// The size field and the file size decide where every block lies; an image that disagrees with
// either is broken, not read at wrong places.
TEST_F(RawCard, ImagesWithABadSizeAreBroken) {
  formatSmall();
  card_.close();
  // The checksum is corrected, so the size alone makes the card broken: 5 megabits would be 80
  // blocks, and the file has 64.
  editBlock<CardHeader>(0, [](CardHeader& hd) { hd.set_size_mbit(5); });
  reopen();
  EXPECT_EQ(card_.status(), CARD_RESULT_BROKEN);
  CardFileHandle h;
  // Unlike a card with broken tables, this one refuses file operations, since block positions
  // cannot be relied on.
  EXPECT_EQ(card_.create_file("x", 8192, h), CARD_RESULT_BROKEN);

  // Formatting again also shows that a card reported as broken can be made usable.
  formatSmall();
  card_.close();
  std::vector<uint8_t> img = readBytes(image());
  // One block too many: 65 in the file against 64 by the header.
  img.resize(img.size() + 8192, 0xFF);
  writeBytes(image(), img);
  reopen();
  EXPECT_EQ(card_.status(), CARD_RESULT_BROKEN);
  EXPECT_EQ(card_.open_file("x", h), CARD_RESULT_BROKEN);
}

TEST_F(RawCard, ReadsFollowTheChainPieceByPiece) {
  formatSmall();
  CardFileHandle h;
  ASSERT_EQ(card_.create_file("three", 3 * 8192, h), 0);
  // The file must be in the image before its data blocks are overwritten there directly, and the
  // card is reopened so that it reads the changed image.
  ASSERT_EQ(card_.commit(), 0);
  std::vector<uint8_t> img = readBytes(image());
  for (size_t i = 40960; i < 40960 + 3 * 8192; ++i) img[i] = static_cast<uint8_t>(i * 7 + 1);
  writeBytes(image(), img);
  reopen();
  ASSERT_EQ(card_.open_file("three", h), 0);
  // Offset 8000 is 192 bytes before the end of the first block, so a read of 10000 bytes crosses
  // two block borders and ends at 18000.
  card_.seek(h, 8000, 0);
  std::vector<uint8_t> got(10000);
  ASSERT_EQ(card_.read(h, got.data(), 10000), 0);
  EXPECT_EQ(h.offset, 18000);
  // 192 bytes at image position 48960 (block 5), 8192 at 49152 (block 6), 1616 at 57344 (block 7).
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 192, img.begin() + 48960));
  EXPECT_TRUE(std::equal(got.begin() + 192, got.begin() + 192 + 8192, img.begin() + 49152));
  EXPECT_TRUE(std::equal(got.begin() + 8384, got.end(), img.begin() + 57344));
  // A read of no bytes succeeds and leaves the offset where it was.
  EXPECT_EQ(card_.read(h, got.data(), 0), 0);
  EXPECT_EQ(h.offset, 18000);
  ASSERT_EQ(card_.close_file(h), 0);
  EXPECT_EQ(h.offset, 0);
}

TEST_F(RawCard, ReadsAndWritesHaveTheSameRangeChecks) {
  formatSmall();
  CardFileHandle h;
  ASSERT_EQ(card_.create_file("two", 2 * 8192, h), 0);
  // One byte longer than the file, so the request that is too long still has a buffer of its full
  // length.
  std::vector<uint8_t> data(2 * 8192 + 1, 0x42);
  card_.seek(h, 0, 0);
  EXPECT_EQ(card_.write(h, data.data(), 2 * 8192), 0);
  for (bool write : {true, false}) {
    auto op = [&](CardFileHandle& hh, int32_t len) {
      return write ? card_.write(hh, data.data(), len) : card_.read(hh, data.data(), len);
    };
    card_.seek(h, 0, 0);
    EXPECT_EQ(op(h, 2 * 8192 + 1), CARD_RESULT_LIMIT) << write;
    EXPECT_EQ(op(h, -1), CARD_RESULT_LIMIT) << write;
    // Origin 2 counts back from the end of the file: 1 gives offset 16383, where exactly one byte
    // can still be read or written.
    card_.seek(h, 1, 2);
    EXPECT_EQ(op(h, 1), 0) << write;
    card_.seek(h, 0xFFFFFFFFu, 0);
    EXPECT_EQ(op(h, 1), CARD_RESULT_LIMIT) << write;
    // Entry 5 was never created. A handle is only an index and an offset, so the card has to check
    // that the entry is in use.
    CardFileHandle freeEntry{5, 0};
    EXPECT_EQ(op(freeEntry, 1), CARD_RESULT_NOFILE) << write;
  }
  std::vector<uint8_t> back(2 * 8192);
  card_.seek(h, 0, 0);
  ASSERT_EQ(card_.read(h, back.data(), 2 * 8192), 0);
  EXPECT_EQ(back, std::vector<uint8_t>(2 * 8192, 0x42));
}

// A damaged table: a chain that leaves the card or points past the table is never followed there.
TEST_F(RawCard, DamagedChainsEndReadsWritesAndDeletes) {
  formatSmall();
  CardFileHandle h;
  ASSERT_EQ(card_.create_file("two", 2 * 8192, h), 0);
  ASSERT_EQ(card_.commit(), 0);
  card_.close();
  // Block 5 is the file's first block, and 0x7FFF lies far beyond the 64 blocks. Both copies are
  // changed and get valid checksums, so the table is accepted and only following the chain finds
  // the damage.
  for (uint32_t b : {3u, 4u}) editBlock<CardBlockMap>(b, [](CardBlockMap& m) { m.set_link(5, 0x7FFF); });
  reopen();
  ASSERT_EQ(card_.open_file("two", h), 0);
  std::vector<uint8_t> data(2 * 8192, 1);
  EXPECT_EQ(card_.read(h, data.data(), 2 * 8192), CARD_RESULT_NOFILE);
  const auto before = readBytes(image());
  // The write fails as a whole: not even block 5, which can be reached, changes in the image.
  EXPECT_EQ(card_.write(h, data.data(), 2 * 8192), CARD_RESULT_BROKEN);
  EXPECT_EQ(readBytes(image()), before);
  // Deleting succeeds in spite of the broken chain. 57 blocks were free before; block 5 makes 58,
  // and the block the link no longer names stays marked as used.
  ASSERT_EQ(card_.delete_file("two"), 0);
  int32_t bytes = 0, files = 0;
  card_.free_space(bytes, files);
  EXPECT_EQ(bytes, (59 - 1) * 8192);  // block 5 freed; the missing second block was never reached
}

TEST_F(RawCard, DeletesByIndex) {
  formatSmall();
  CardFileHandle h;
  ASSERT_EQ(card_.create_file("a", 8192, h), 0);
  const int dirBefore = card_.current_directory();
  EXPECT_EQ(card_.delete_file_by_index(10), 0);  // a free entry: still rewritten
  EXPECT_NE(card_.current_directory(), dirBefore);
  // The 127 entries have indexes 0 to 126, so 127 is the first one out of range.
  EXPECT_EQ(card_.delete_file_by_index(127), CARD_RESULT_NOFILE);
  CardFileHandle wild{200, 0};
  EXPECT_EQ(card_.delete_open_file(wild), CARD_RESULT_NOFILE);
  ASSERT_EQ(card_.delete_open_file(h), 0);
  EXPECT_EQ(card_.open_file("a", h), CARD_RESULT_NOFILE);
}

TEST_F(RawCard, NullHandlesAreReported) {
  formatSmall();
  CardFileHandle none;
  std::vector<uint8_t> data(8);
  CARDStat s{};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(card_.read(none, data.data(), 1), CARD_RESULT_NOFILE);
  EXPECT_EQ(card_.write(none, data.data(), 1), CARD_RESULT_NOFILE);
  // The result of seek() is not looked at, so for this call the message on stderr is what counts.
  card_.seek(none, 0, 0);
  EXPECT_EQ(card_.get_status(none, s), CARD_RESULT_NOFILE);
  EXPECT_EQ(card_.delete_open_file(none), CARD_RESULT_NOFILE);
  const std::string err = ::testing::internal::GetCapturedStderr();
  size_t count = 0;
  for (size_t at = err.find("Attempted to access null file\n"); at != std::string::npos;
       at = err.find("Attempted to access null file\n", at + 1))
    ++count;
  // One message for each of the five calls above.
  EXPECT_EQ(count, 5u);
}

TEST_F(RawCard, ExportAndImportRoundTripWithTheFolderCard) {
  formatSmall();
  CardFileHandle h;
  ASSERT_EQ(card_.create_file("save", 2 * 8192, h), 0);
  std::vector<uint8_t> data(2 * 8192);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  ASSERT_EQ(card_.write(h, data.data(), static_cast<int32_t>(data.size())), 0);
  CARDStat s{};
  ASSERT_EQ(card_.get_status(h, s), 0);
  // These values are set so that the checks below can tell whether the status fields travel with
  // the file.
  s.iconAddr = 0x40;
  s.commentAddr = 0;
  s.bannerFormat = 2;
  ASSERT_EQ(card_.set_status(h, s), 0);
  ASSERT_EQ(card_.commit(), 0);

  // A null buffer asks for the size only: the 64-byte directory entry and two blocks of 8192
  // bytes.
  ASSERT_EQ(card_.export_gci("save", nullptr, 0), 64u + 16384);
  std::vector<uint8_t> gci(64 + 16384);
  ASSERT_EQ(card_.export_gci("save", gci.data(), gci.size()), gci.size());
  EXPECT_EQ(card_.export_gci("missing", gci.data(), gci.size()), 0u);

  // Into a folder card: listed and read as the same save.
  const stdfs::path folder = tmp_ / "Card A";
  writeBytes(folder / "01-ABCE-save.gci", gci);
  CardGciFolder gciCard;
  gciCard.set_current("ABCE", "01");
  ASSERT_TRUE(gciCard.open(folder));
  ASSERT_EQ(gciCard.open_file("save", h), 0);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(gciCard.read(h, back.data(), static_cast<int32_t>(back.size())), 0);
  EXPECT_EQ(back, data);
  CARDStat gs{};
  ASSERT_EQ(gciCard.get_status(h, gs), 0);
  EXPECT_EQ(gs.iconAddr, 0x40u);
  EXPECT_EQ(gs.bannerFormat, 2);

  // And from the folder's file into a new raw image.
  const stdfs::path second = tmp_ / "second.raw";
  const std::vector<uint8_t> fromFolder = readBytes(folder / "01-ABCE-save.gci");
  // There is no image at this path yet, so the import has to create one before it adds the file.
  ASSERT_TRUE(raw_import_gci(second.c_str(), fromFolder.data(), fromFolder.size(), false));
  CardRawFile other;
  other.set_current("ABCE", "01");
  ASSERT_TRUE(other.open(second));
  std::vector<uint8_t> again(64 + 16384);
  ASSERT_EQ(other.export_gci("save", again.data(), again.size()), again.size());
  // Equal but for the first block, which each image chose itself.
  again[54] = gci[54];
  again[55] = gci[55];
  EXPECT_EQ(again, gci);
}

TEST_F(RawCard, ImportReplacesOnlyWhenAsked) {
  formatSmall();
  std::vector<uint8_t> gci = makeGci("ABCE", "01", "save", 1, 4);
  CardDirEntry e{};
  std::memcpy(e.bytes, gci.data(), 64);
  // Time, permission and icon address come from the entry in the .gci data, and the import must
  // keep them instead of setting its own.
  e.set_time(4242);
  e.set_permission(0x14);
  e.set_icon_addr(0x80);
  std::memcpy(gci.data(), e.bytes, 64);
  ASSERT_TRUE(card_.import_gci(gci.data(), gci.size(), false));
  EXPECT_FALSE(card_.import_gci(gci.data(), gci.size(), false));
  // Behind the 64-byte entry, byte 100 is byte 36 of the file's data, which is read back below.
  gci[100] = 0x99;
  ASSERT_TRUE(card_.import_gci(gci.data(), gci.size(), true));
  CardFileHandle h;
  ASSERT_EQ(card_.open_file("save", h), 0);
  EXPECT_EQ(card_.permission(h), 0x14);
  CARDStat s{};
  ASSERT_EQ(card_.get_status(h, s), 0);
  EXPECT_EQ(s.time, 4242u);
  EXPECT_EQ(s.iconAddr, 0x80u);
  uint8_t byte = 0;
  card_.seek(h, 36, 0);
  ASSERT_EQ(card_.read(h, &byte, 1), 0);
  EXPECT_EQ(byte, 0x99);
  int32_t bytes = 0, files = 0;
  card_.free_space(bytes, files);
  // One file is left of two successful imports, since the second took the place of the first: 127
  // - 1 = 126.
  EXPECT_EQ(files, 126);

  // Malformed .gci data is refused.
  EXPECT_FALSE(card_.import_gci(gci.data(), 64, false));
  EXPECT_FALSE(card_.import_gci(gci.data(), gci.size() - 1, false));
  std::vector<uint8_t> noName = makeGci("ABCE", "01", "", 1);
  EXPECT_FALSE(card_.import_gci(noName.data(), noName.size(), false));
  std::vector<uint8_t> wrongCount = makeGci("ABCE", "01", "x", 1);
  // Byte 57 is the low byte of the block count, so the entry now claims two blocks while the data
  // holds one.
  wrongCount[57] = 2;
  EXPECT_FALSE(card_.import_gci(wrongCount.data(), wrongCount.size(), false));
}

} // namespace
