// Overlay files merged into the disc's table: numbering, replacement, conflicts and the current folder.
#include <gtest/gtest.h>

#include "disc_fixture.h"
#include "easel/dvd/dvd.h"
#include "overlay_files.h"

namespace {

using disctest::OverlayStore;

// Registers small in-memory files over a freshly written disc image and checks which entry
// numbers, contents and listings the merged table then gives. Each test starts with the image open
// and the store's callbacks installed, then registers its own list, where an item's middle number
// picks the stored file and its last is the length. Teardown drops the list before closing the
// image. Numbers given to new paths outlive a test, so they are compared with the disc's entry
// count or with each other, not with fixed values.
class DvdOverlay : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = disctest::standardImage(dir_);
    ASSERT_TRUE(easel_dvd_open_image(path_.c_str()));
    // The sizes match the lengths most items register, and none is gated, so reads here run
    // straight through. The store is shared by the whole process, so the list is set afresh for
    // each test.
    OverlayStore::get().files = {{disctest::pattern(40, 1), false},
                                 {disctest::pattern(50, 2), false},
                                 {disctest::pattern(60, 3), false}};
    OverlayStore::install();
  }
  void TearDown() override {
    easel_dvd_overlay_files(nullptr, 0, nullptr);
    easel_dvd_close_image();
  }
  // Gives an empty vector when the open or the read fails, so a comparison with expected bytes
  // fails instead of crashing.
  std::vector<uint8_t> readAll(const char* path) {
    DVDFileInfo info{};
    if (!DVDOpen(path, &info)) {
      return {};
    }
    // Rounds the request up to 32 bytes: a 50-byte file gives (50 + 31) & ~31 = 64. The read then
    // returns 50, and the resize below trims the padding.
    std::vector<uint8_t> buf((info.length + 31) & ~31u);
    int32_t n = DVDReadPrio(&info, buf.data(), static_cast<int32_t>(buf.size()), 0, 0);
    DVDClose(&info);
    buf.resize(n < 0 ? 0 : n);
    return buf;
  }

  tktest::TempDir dir_{"disc-overlay"};
  std::string path_;
};

TEST_F(DvdOverlay, NewFilesGetStableNumbersAfterTheDiscs) {
  const uint32_t disc = easel_dvd_disc_entry_count();
  EaselDvdOverlayFile items[] = {{"/extra/new.bin", 0, 40}, {"/extra/more.bin", 1, 50}, {"/top.bin", 2, 60}};
  int32_t nums[3];
  ASSERT_TRUE(easel_dvd_overlay_files(items, 3, nums));
  // The folder is numbered first, then each file in list order, after the disc's entries
  // (and after any path an earlier registration in this process numbered).
  int32_t folder = DVDConvertPathToEntrynum("/extra");
  EXPECT_GE(folder, static_cast<int32_t>(disc));
  EXPECT_EQ(nums[0], folder + 1);
  EXPECT_EQ(nums[1], folder + 2);
  EXPECT_EQ(nums[2], folder + 3);
  EXPECT_EQ(DVDConvertPathToEntrynum("/extra/more.bin"), nums[1]);
  EXPECT_EQ(readAll("/extra/more.bin"), OverlayStore::get().files[1].data);

  // The same list again, even after another image was opened, keeps the numbers.
  int32_t again[3];
  ASSERT_TRUE(easel_dvd_overlay_files(items, 3, again));
  // Compared as vectors, because EXPECT_EQ on two plain arrays would compare their addresses.
  EXPECT_EQ(std::vector<int32_t>(again, again + 3), std::vector<int32_t>(nums, nums + 3));
  ASSERT_TRUE(easel_dvd_open_image(path_.c_str()));
  // No new registration follows the second open, so this also shows that the overlay list is
  // merged into the next image.
  EXPECT_EQ(DVDConvertPathToEntrynum("/top.bin"), nums[2]);

  DVDDir dir{};
  ASSERT_TRUE(DVDOpenDir("/", &dir));
  std::vector<std::string> names;
  DVDDirEntry e{};
  while (DVDReadDir(&dir, &e)) {
    names.push_back(e.name);
  }
  // Overlay names are sorted in among the disc's own, although their entry numbers come after
  // them.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha.txt", "beta.bin", "dir", "extra", "top.bin", "zeta.bin"}));
}

TEST_F(DvdOverlay, ReplacingADiscFileKeepsItsEntryNumber) {
  int32_t before = DVDConvertPathToEntrynum("/dir/inner.bin");
  ASSERT_GE(before, 0);
  EaselDvdOverlayFile item{"/dir/inner.bin", 0, 40};
  // Starts at a value that is neither an entry number nor the -1 of a skipped item, so a result
  // left unwritten shows up.
  int32_t num = -2;
  ASSERT_TRUE(easel_dvd_overlay_files(&item, 1, &num));
  EXPECT_EQ(num, before);
  EXPECT_EQ(DVDConvertPathToEntrynum("/dir/inner.bin"), before);
  DVDFileInfo info{};
  ASSERT_TRUE(DVDFastOpen(before, &info));
  EXPECT_EQ(info.length, 40u);
  DVDClose(&info);
  EXPECT_EQ(readAll("/dir/inner.bin"), OverlayStore::get().files[0].data);
  EXPECT_GT(OverlayStore::get().opens, 0);
  // The counters are not reset between tests, so this also needs earlier tests to have closed what
  // they opened.
  EXPECT_EQ(OverlayStore::get().opens, OverlayStore::get().closes);
}

TEST_F(DvdOverlay, InvalidAndConflictingItemsAreSkipped) {
  EaselDvdOverlayFile items[] = {
      {"/beta.bin/inside.bin", 0, 10},    // passes through a disc file
      {"/dir", 0, 10},                     // a file over a folder
      {"relative.bin", 0, 10},             // not absolute
      {"", 0, 10},
      {"/huge.bin", 0, uint64_t{1} << 32}, // 4 GiB is too big
      {"/big.bin", 1, (uint64_t{1} << 32) - 1},
      {"/ok.bin", 2, 60},
  };
  int32_t nums[7];
  // Bad items do not fail the call; each is reported by -1 in its own slot while the rest of the
  // list is merged.
  ASSERT_TRUE(easel_dvd_overlay_files(items, 7, nums));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(nums[i], -1) << items[i].path;
  }
  EXPECT_GE(nums[5], 0);
  EXPECT_GE(nums[6], 0);
  EXPECT_EQ(DVDConvertPathToEntrynum("/beta.bin/inside.bin"), -1);
  DVDDir dir{};
  EXPECT_TRUE(DVDOpenDir("/dir", &dir));
  DVDFileInfo info{};
  ASSERT_TRUE(DVDOpen("/big.bin", &info));
  // 2^32 - 1 is the largest length that fits the 32-bit field. The stored file has only 50 bytes,
  // so the table reports the registered length, not the data's size.
  EXPECT_EQ(info.length, 0xFFFFFFFFu);
  DVDClose(&info);
}

TEST_F(DvdOverlay, NamesDifferingInCaseShareANumberAndTheLaterIsDropped) {
  EaselDvdOverlayFile items[] = {{"/Case.bin", 0, 40}, {"/case.bin", 1, 50}};
  int32_t nums[2];
  ASSERT_TRUE(easel_dvd_overlay_files(items, 2, nums));
  // Numbering ignores letter case while lookup does not, so the dropped item still reports a valid
  // number.
  EXPECT_EQ(nums[0], nums[1]);
  // "Case.bin" sorts first, so it keeps the number; "case.bin" is left out of the table.
  EXPECT_EQ(DVDConvertPathToEntrynum("/Case.bin"), nums[0]);
  EXPECT_EQ(DVDConvertPathToEntrynum("/case.bin"), -1);
}

TEST_F(DvdOverlay, CurrentFolderSurvivesARebuildOnlyWhileItExists) {
  EaselDvdOverlayFile item{"/extra/new.bin", 0, 40};
  ASSERT_TRUE(easel_dvd_overlay_files(&item, 1, nullptr));
  ASSERT_TRUE(DVDChangeDir("/dir/sub"));
  // Registering again rebuilds the table, so the current folder has to be found again in the new
  // one.
  ASSERT_TRUE(easel_dvd_overlay_files(&item, 1, nullptr));
  char buf[32];
  ASSERT_TRUE(DVDGetCurrentDir(buf, sizeof(buf)));
  EXPECT_STREQ(buf, "/dir/sub/");
  EXPECT_EQ(DVDConvertPathToEntrynum("deep.bin"), DVDConvertPathToEntrynum("/dir/sub/deep.bin"));

  ASSERT_TRUE(DVDChangeDir("/extra"));
  ASSERT_TRUE(easel_dvd_overlay_files(nullptr, 0, nullptr)); // "/extra" goes away
  ASSERT_TRUE(DVDGetCurrentDir(buf, sizeof(buf)));
  // The folder existed only through the overlay file, so the current folder falls back to the
  // root.
  EXPECT_STREQ(buf, "/");
}

} // namespace
