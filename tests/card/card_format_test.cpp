// The block format: checksums, block chains, directory lookups, status offsets, .gci names.
#include "easel/card/card_format.h"
#include "easel/card/gci_name.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

using namespace easel::card;

namespace {

TEST(CardChecksum, SumOf0xFFFFIsStoredAsZeroAndStillValidates) {
  auto header = std::make_unique<CardHeader>();
  std::memset(header->bytes, 0, sizeof header->bytes);
  // One word 0xFFFF and 253 zero words: the plain sum is 0xFFFF, the inverted sum 253 x 0xFFFF.
  store_be16(header->bytes, 0xFFFF);
  auto [sum, inverse] = card_checksum(header->bytes, 254);
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(inverse, static_cast<uint16_t>(253 * 0xFFFF));
  header->update_checksum();
  EXPECT_EQ(header->checksum(), 0);
  EXPECT_TRUE(header->is_valid());
  header->bytes[100] ^= 1;
  EXPECT_FALSE(header->is_valid());
}

TEST(CardChecksum, ErasedBlocksNeverValidate) {
  auto dir = std::make_unique<CardDirectory>();
  std::memset(dir.get(), 0xFF, sizeof *dir);
  EXPECT_FALSE(dir->is_valid());
  dir->init();
  EXPECT_TRUE(dir->is_valid());
  EXPECT_EQ(dir->update_counter(), 0);
}

TEST(CardBlockMap, ThreeBlocksOnAFreshFourMegabitCard) {
  auto map = std::make_unique<CardBlockMap>();
  map->init(64);
  EXPECT_EQ(map->free_blocks(), 59);
  EXPECT_EQ(map->allocate_chain(3, 64), 5);
  EXPECT_EQ(map->link(5), 6);
  EXPECT_EQ(map->link(6), 7);
  EXPECT_EQ(map->link(7), kChainEnd);
  EXPECT_EQ(map->last_allocated(), 7);
  EXPECT_EQ(map->free_blocks(), 56);
  EXPECT_EQ(map->allocate_chain(1, 64), 8);
}

TEST(CardBlockMap, AllocationWrapsToBlockFiveAndEveryDataBlockCanBeHandedOut) {
  auto map = std::make_unique<CardBlockMap>();
  map->init(64);
  ASSERT_EQ(map->allocate_chain(10, 64), 5);
  ASSERT_TRUE(map->free_chain(5, 10, 64));
  EXPECT_EQ(map->free_blocks(), 59);
  // The search starts after the last block handed out (14) and wraps to 5.
  uint16_t first = map->allocate_chain(59, 64);
  EXPECT_EQ(first, 15);
  uint16_t b = first;
  for (int i = 0; i < 58; ++i) b = map->link(b);
  EXPECT_EQ(b, 14);
  EXPECT_EQ(map->link(b), kChainEnd);
  EXPECT_EQ(map->free_blocks(), 0);
  EXPECT_EQ(map->allocate_chain(1, 64), kChainEnd);
  EXPECT_EQ(map->find_free_block(64, 5), kChainEnd);
}

TEST(CardBlockMap, FreeBlockSearch) {
  auto map = std::make_unique<CardBlockMap>();
  map->init(64);
  map->set_link(5, kChainEnd);
  map->set_link(6, kChainEnd);
  EXPECT_EQ(map->find_free_block(64, 5), 7);
  map->set_link(7, kChainEnd);
  map->set_link(63, kChainEnd);
  EXPECT_EQ(map->find_free_block(64, 63), 8);  // wraps below the start
  EXPECT_EQ(map->find_free_block(10, 9), 9);
  map->set_free_blocks(0);
  EXPECT_EQ(map->find_free_block(64, 5), kChainEnd);  // the count wins over the links
  // A damaged last-allocated field does not point the search into the table's own words.
  map->set_free_blocks(10);
  map->set_last_allocated(0xFFFF);
  EXPECT_EQ(map->allocate_chain(1, 64), 8);
}

TEST(CardBlockMap, NextBlockOutsideTheLinkedRangeEndsTheChain) {
  auto map = std::make_unique<CardBlockMap>();
  map->init(2048);
  for (uint16_t b : {0, 1, 2, 3, 4, 4087, 4095}) EXPECT_EQ(map->next_block(b), kChainEnd) << b;
  map->set_link(4086, 9);
  EXPECT_EQ(map->next_block(4086), 9);
}

// Damaged tables: chains that loop, leave the card or run short are refused or cut, never followed
// without end.
TEST(CardBlockMap, DamagedChainsAreBounded) {
  auto map = std::make_unique<CardBlockMap>();
  map->init(64);
  map->set_link(5, 6);
  map->set_link(6, 5);  // a loop
  map->set_free_blocks(57);
  EXPECT_FALSE(map->free_chain(5, 2, 64));
  EXPECT_FALSE(map->free_chain(5, 3, 64));
  EXPECT_EQ(map->link(5), 6);
  EXPECT_EQ(map->follow(5, 1000, 64), 5);  // bounded by the steps asked, always on the card
  EXPECT_EQ(map->release_chain(5, 64), 2);
  EXPECT_EQ(map->link(5), 0);
  EXPECT_EQ(map->link(6), 0);
  EXPECT_EQ(map->free_blocks(), 59);

  map->set_link(10, 200);  // past the card's 64 blocks
  EXPECT_FALSE(map->free_chain(10, 2, 64));
  EXPECT_EQ(map->follow(10, 1, 64), kChainEnd);
  EXPECT_EQ(map->release_chain(10, 64), 1);

  map->set_link(20, kChainEnd);
  EXPECT_FALSE(map->free_chain(20, 2, 64));  // shorter than its count
  EXPECT_TRUE(map->free_chain(kChainEnd, 0, 64));
}

TEST(CardDirectory, NamesOfThirtyTwoBytesAndCodesThatTakePart) {
  auto dir = std::make_unique<CardDirectory>();
  dir->init();
  const std::string name32(32, 'n');
  CardDirEntry* e = dir->insert_entry("GTKE", "52", name32);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::memcmp(e->file_name(), name32.data(), 32), 0);  // no NUL in a 32-byte name
  EXPECT_EQ(dir->find_entry("GTKE", "52", name32), 0);
  EXPECT_EQ(dir->find_entry("GTKE", "52", name32 + "x"), -1);
  EXPECT_EQ(dir->find_entry("GTKE", "52", name32.substr(0, 31)), -1);
  EXPECT_EQ(dir->find_entry("GTKP", "52", name32), -1);
  // Codes that are not exactly 4 and 2 characters take no part in the match.
  EXPECT_EQ(dir->find_entry("GTK", "5", name32), 0);
  EXPECT_EQ(dir->next_used_entry(0, nullptr, nullptr), 0);
  EXPECT_EQ(dir->next_used_entry(127, nullptr, nullptr), -1);

  CardDirEntry* coded = dir->insert_entry("GT", "523", "x");
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(dir->index_of(coded), 1);
  EXPECT_EQ(std::memcmp(coded->game_code(), "\0\0\0\0", 4), 0);
  EXPECT_EQ(std::memcmp(coded->maker_code(), "\0\0", 2), 0);
}

TEST(CardDirectory, FullDirectory) {
  auto dir = std::make_unique<CardDirectory>();
  dir->init();
  for (int i = 0; i < kDirEntries; ++i) ASSERT_NE(dir->insert_entry("GTKE", "52", std::to_string(i)), nullptr);
  EXPECT_FALSE(dir->has_free_entry());
  EXPECT_EQ(dir->count_free_entries(), 0);
  EXPECT_EQ(dir->insert_entry("GTKE", "52", "more"), nullptr);
  EXPECT_EQ(dir->entry_at(127), nullptr);
  EXPECT_EQ(dir->index_of(nullptr), -1);
}

// Offsets of a save's image data follow the console's layout: a banner of 96x32 pixels (one byte
// each for CI8, with a 256-colour palette of 512 bytes after it; two bytes each for RGB5A3, no
// palette), then each icon frame that exists (32x32: 1024 bytes CI8, 2048 RGB5A3), then one
// 512-byte palette shared by every CI8 frame. A frame or banner that does not exist gets no offset.
TEST(CardStatus, ImageOffsetsFollowTheConsoleLayout) {
  constexpr uint32_t kNone = 0xFFFFFFFF;
  struct Case {
    const char* name;
    uint8_t bannerFormat;
    uint16_t iconFormat;
    uint32_t bannerOffset, bannerPalette;
    uint32_t icons[8];
    uint32_t iconPalette, data;
  };
  const uint32_t a = 0x200;
  const Case cases[] = {
      {"CI8 banner, no icon frames", 1, 0, a, a + 3072,
       {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, kNone, a + 3072 + 512},
      // frames: 0 CI8, 1 RGB5A3, 2 none, 3 CI8
      {"RGB5A3 banner, mixed frames", 2, 1 | 2 << 2 | 0 << 4 | 1 << 6, a, kNone,
       {a + 6144, a + 6144 + 1024, kNone, a + 6144 + 3072, kNone, kNone, kNone, kNone}, a + 6144 + 4096,
       a + 6144 + 4096 + 512},
      {"code 3 counts as no image", 3, 3 | 3 << 2, kNone, kNone,
       {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone}, kNone, a},
      {"RGB5A3 frames only: no palette", 0, 2 | 2 << 14, kNone, kNone,
       {a, kNone, kNone, kNone, kNone, kNone, kNone, a + 2048}, kNone, a + 4096},
  };
  for (const Case& c : cases) {
    CardDirEntry e = CardDirEntry::from_name("save");
    e.set_icon_addr(a);
    e.set_banner_format(c.bannerFormat);
    e.set_icon_format(c.iconFormat);
    e.set_block_count(3);
    CARDStat s{};
    fill_status(e, s);
    EXPECT_EQ(s.bannerOffset, c.bannerOffset) << c.name;
    EXPECT_EQ(s.bannerPaletteOffset, c.bannerPalette) << c.name;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s.iconOffsets[i], c.icons[i]) << c.name << " frame " << i;
    EXPECT_EQ(s.iconPaletteOffset, c.iconPalette) << c.name;
    EXPECT_EQ(s.dataOffset, c.data) << c.name;
    EXPECT_EQ(s.length, 3 * 8192u);
    EXPECT_STREQ(s.fileName, "save");
  }
}

TEST(CardStatus, NoImageMeansNoOffsetsAndDataAfterTheComments) {
  CardDirEntry e = CardDirEntry::from_name("save");
  e.set_icon_addr(0xFFFFFFFF);
  e.set_comment_addr(0x1000);
  e.set_banner_format(1);
  e.set_icon_format(0x5555);
  CARDStat s{};
  fill_status(e, s);
  EXPECT_EQ(s.bannerOffset, 0xFFFFFFFFu);
  EXPECT_EQ(s.bannerPaletteOffset, 0xFFFFFFFFu);
  for (uint32_t o : s.iconOffsets) EXPECT_EQ(o, 0xFFFFFFFFu);
  EXPECT_EQ(s.iconPaletteOffset, 0xFFFFFFFFu);
  EXPECT_EQ(s.dataOffset, 0x1040u);
}

TEST(CardTime, CountsFromTheYear2000) {
  const int64_t unixNow = static_cast<int64_t>(std::time(nullptr));
  const int64_t t = static_cast<int64_t>(card_time());
  // Local wall-clock time differs from UTC by at most 14 hours, plus an hour of daylight saving.
  EXPECT_LE(std::llabs(t - (unixNow - 946684800)), 15 * 3600);
}

TEST(GciName, TheNamingRule) {
  struct Case {
    std::string game, maker, name, expected;
  };
  const Case cases[] = {
      {"ABCE", "01", "save", "01-ABCE-save.gci"},
      {"ABCE", "01", "a/b", "01-ABCE-a_b.gci"},
      {"ABCE", "01", "a:b", "01-ABCE-a_b.gci"},
      {"ABCE", "01", "line\nfeed", "01-ABCE-line_feed.gci"},
      {"ABCE", "01", "<>\"\\|?*", "01-ABCE-_______.gci"},
      {"ABCE", "01", "\x82\xa0", "01-ABCE-\x82\xa0.gci"},  // bytes from 0x80 are kept
      {"ABCE", "01", "", "01-ABCE-.gci"},
      {"ABCE", "01", std::string(32, 'x'), "01-ABCE-" + std::string(32, 'x') + ".gci"},
      {"ABCE", "01", std::string(33, 'x'), ""},
      {"ABC", "01", "save", ""},
      {"ABCE", "1", "save", ""},
      {std::string("AB\0E", 4), "01", "save", ""},
      {"ABCE", "01", std::string("a\0b", 3), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gci_file_name(c.game, c.maker, c.name), c.expected) << c.name;
}

TEST(GciName, OnlyCanonicalNamesAreTaken) {
  struct Case {
    const char* file;
    bool taken;
  };
  const Case cases[] = {
      {"01-ABCE-save.gci", true},   {"01-ABCE-.gci", true},       {"01-ABCE-a_b.gci", true},
      {"01-ABCE-a:b.gci", false},   {"01-ABCE-save.GCI", false},  {"01_ABCE-save.gci", false},
      {"01-ABCE_save.gci", false},  {"01-ABC-save.gci", false},   {"short.gci", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_gci_file_name(c.file), c.taken) << c.file;
  EXPECT_TRUE(is_gci_file_name("01-ABCE-" + std::string(32, 'x') + ".gci"));
  EXPECT_FALSE(is_gci_file_name("01-ABCE-" + std::string(33, 'x') + ".gci"));
}

TEST(GciName, IntoABuffer) {
  char buffer[32];
  EXPECT_EQ(gci_file_name_to_buffer("ABCE", "01", "save", buffer, sizeof buffer), 17u);
  EXPECT_STREQ(buffer, "01-ABCE-save.gci");
  std::memcpy(buffer, "junk", 5);
  EXPECT_EQ(gci_file_name_to_buffer("ABCE", "01", "save", buffer, 16), 17u);  // one byte short
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(gci_file_name_to_buffer(nullptr, "01", "save", buffer, sizeof buffer), 0u);
  EXPECT_EQ(gci_file_name_to_buffer("ABC", "01", "save", buffer, sizeof buffer), 0u);
}

} // namespace
