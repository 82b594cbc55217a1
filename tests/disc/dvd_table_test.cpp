// The DVD interface over a real image: path lookups, directory listings, reads and main.dol.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>

#include "disc_fixture.h"
#include "easel/dvd/dvd.h"
#include "easel/dvd/fst.h"
#include "nod/nod.h"

namespace {

using disctest::standardFiles;

// Opens a generated disc image through the DVD interface and compares the answers with the
// generator's data and with a second, independent reading of the same file. The fixture keeps the
// nod library's disc and partition handles next to the DVD state and takes expected entry numbers
// from them, so a mistake in the table cannot confirm itself. Later tests do without the fixture:
// they cover the state with no image, swapping images, disc ID comparison and tables of extreme
// shape, and open and close images themselves.
class DvdTable : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = disctest::standardImage(dir_);
    ASSERT_TRUE(easel_dvd_open_image(path_.c_str()));
    // Entry numbers as the image's own table gives them, looked up independently.
    ASSERT_EQ(nod_disc_open(path_.c_str(), nullptr, &disc_), NOD_RESULT_OK);
    ASSERT_EQ(nod_disc_open_partition_kind(disc_, NOD_PARTITION_KIND_DATA, nullptr, &part_), NOD_RESULT_OK);
  }
  void TearDown() override {
    easel_dvd_close_image();
    // The partition was opened from the disc handle, so it is released before it.
    nod_free(part_);
    nod_free(disc_);
  }
  int32_t fstIndex(const char* path) {
    return static_cast<int32_t>(nod_partition_find_file(part_, path, nullptr, nullptr));
  }
  // Directories are not found by the library's file lookup: find them through the table walk.
  int32_t dirIndex(const std::string& name) {
    // The walk takes a plain function pointer, so the name sought and the result travel through
    // its user pointer.
    struct Ctx {
      std::string name;
      int32_t found = -1;
    } ctx{name};
    nod_partition_iterate_fst(
        part_,
        [](uint32_t index, uint32_t kind, const char* n, uint32_t, void* user) -> uint32_t {
          auto* c = static_cast<Ctx*>(user);
          if (kind == NOD_NODE_KIND_DIRECTORY && c->name == n) {
            // The walk continues after a match, so with duplicate names the last one would win.
            // Folder names looked up here must be unique in the image.
            c->found = static_cast<int32_t>(index);
          }
          // Asks for the very next entry, which also enters folders; that is how "sub" inside
          // "dir" is found.
          return index + 1;
        },
        &ctx);
    return ctx.found;
  }
  std::vector<std::string> list(const char* path) {
    DVDDir dir{};
    std::vector<std::string> names;
    if (!DVDOpenDir(path, &dir)) {
      // A marker rather than an empty list, so a failed open differs from an empty folder.
      return {"<not a directory>"};
    }
    DVDDirEntry entry{};
    while (DVDReadDir(&dir, &entry)) {
      // Folders get a trailing slash, so the listings check the type of each entry as well as its
      // name.
      names.push_back(std::string(entry.name ? entry.name : "") + (entry.isDir ? "/" : ""));
    }
    EXPECT_TRUE(DVDCloseDir(&dir));
    return names;
  }

  tktest::TempDir dir_{"disc-table"};
  std::string path_;
  NodHandle* disc_ = nullptr;
  NodHandle* part_ = nullptr;
};

TEST_F(DvdTable, PathsResolveToTheDiscsEntryNumbers) {
  struct Case {
    const char* path;
    const char* file; // file whose entry number is expected; "" root, "dir" the folder, null not found
  };
  // Repeated slashes and "." are skipped, and ".." at the root stays there. So
  // "/dir/sub/../../zeta.bin" climbs two levels to the root, while "/beta.bin/.." fails because
  // its first part is a file.
  const Case cases[] = {
      {"/", ""},
      {"", ""},
      {"/beta.bin", "/beta.bin"},
      {"beta.bin", "/beta.bin"},
      {"/dir/sub/deep.bin", "/dir/sub/deep.bin"},
      {"//dir///sub/deep.bin", "/dir/sub/deep.bin"},
      {"/dir/./inner.bin", "/dir/inner.bin"},
      {"/dir/../beta.bin", "/beta.bin"},
      {"/dir/sub/../../zeta.bin", "/zeta.bin"},
      {"/..", ""},
      {"/../../beta.bin", "/beta.bin"},
      {"/dir", "dir"},
      {"/dir/", "dir"},
      {"/Alpha.txt", "/Alpha.txt"},
      {"/alpha.txt", nullptr},  // names are matched with their letter case
      {"/DIR/inner.bin", nullptr},
      {"/beta.bin/x", nullptr}, // a path may not continue past a file
      {"/beta.bin/..", nullptr},
      {"/missing", nullptr},
      {"/dir/inner", nullptr},
      {"/dir/App", nullptr},    // a prefix of a name is not the name
      {"/dir/Apple", "/dir/Apple"},
  };
  for (const Case& c : cases) {
    int32_t expected = -1;
    if (c.file && std::string(c.file).empty()) {
      // The root folder is entry 0.
      expected = 0;
    } else if (c.file && std::string(c.file) == "dir") {
      expected = dirIndex("dir");
    } else if (c.file) {
      expected = fstIndex(c.file);
    }
    EXPECT_EQ(DVDConvertPathToEntrynum(c.path), expected) << "path \"" << c.path << "\"";
  }
  EXPECT_EQ(DVDConvertPathToEntrynum(nullptr), -1);
}

TEST_F(DvdTable, DirectoryListingsAreSortedAndDoNotEnterSubfolders) {
  EXPECT_EQ(list("/"), (std::vector<std::string>{"Alpha.txt", "beta.bin", "dir/", "zeta.bin"}));
  EXPECT_EQ(list("/dir"), (std::vector<std::string>{"Apple", "inner.bin", "sub/"}));
  EXPECT_EQ(list("/dir/sub"), (std::vector<std::string>{"deep.bin"}));
  EXPECT_EQ(list("/beta.bin"), (std::vector<std::string>{"<not a directory>"}));

  DVDDir dir{};
  ASSERT_TRUE(DVDOpenDir("/dir", &dir));
  DVDDirEntry entry{};
  ASSERT_TRUE(DVDReadDir(&dir, &entry));
  // The second read moves past "Apple", so getting that name again below proves the rewind.
  ASSERT_TRUE(DVDReadDir(&dir, &entry));
  DVDRewindDir(&dir);
  ASSERT_TRUE(DVDReadDir(&dir, &entry));
  EXPECT_STREQ(entry.name, "Apple");
  EXPECT_EQ(static_cast<int32_t>(entry.entryNum), fstIndex("/dir/Apple"));
}

TEST_F(DvdTable, ReadsReturnFileBytesAndStopAtTheEnd) {
  std::map<std::string, std::vector<uint8_t>> want;
  for (const auto& f : standardFiles()) {
    want[f.path] = f.data;
  }
  for (const auto& [path, data] : want) {
    DVDFileInfo info{};
    ASSERT_TRUE(DVDOpen(path.c_str(), &info)) << path;
    EXPECT_EQ(info.length, data.size()) << path;
    // Callers read the length rounded up to 32 bytes into a zeroed buffer.
    size_t rounded = (data.size() + 31) & ~size_t{31};
    std::vector<uint8_t> buf(rounded + 64, 0);
    EXPECT_EQ(DVDReadPrio(&info, buf.data(), static_cast<int32_t>(rounded), 0, 2), static_cast<int32_t>(data.size()))
        << path;
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), data.size()), 0) << path;
    EXPECT_EQ(DVDGetFileInfoStatus(&info), DVD_STATE_END);
    EXPECT_TRUE(DVDClose(&info));
    EXPECT_EQ(info.cb.source, nullptr);
  }

  DVDFileInfo info{};
  ASSERT_TRUE(DVDOpen("/dir/inner.bin", &info));
  std::vector<uint8_t> buf(6000, 0xEE);
  const auto& data = want["/dir/inner.bin"];
  // Starting at 4000 in a 5000-byte file leaves 1000, so the read is cut short and still succeeds.
  EXPECT_EQ(DVDReadPrio(&info, buf.data(), 4000, 4000, 0), 1000); // runs past the end
  EXPECT_EQ(std::memcmp(buf.data(), data.data() + 4000, 1000), 0);
  EXPECT_EQ(DVDReadPrio(&info, buf.data(), 0, 10, 0), 0);
  EXPECT_EQ(DVDGetFileInfoStatus(&info), DVD_STATE_END);
  // Starting exactly at the end is an empty read, not an error.
  EXPECT_EQ(DVDReadPrio(&info, buf.data(), 16, 5000, 0), 0);
  // A negative length is refused and leaves the file in the error state, yet the record can still
  // be used and closed below.
  EXPECT_EQ(DVDReadPrio(&info, buf.data(), -1, 0, 0), -1);
  EXPECT_EQ(DVDGetFileInfoStatus(&info), DVD_STATE_FATAL_ERROR);
  EXPECT_EQ(DVDReadPrio(&info, nullptr, 16, 0, 0), -1);
  EXPECT_TRUE(DVDClose(&info));

  // A folder has an entry number but cannot be opened as a file.
  EXPECT_FALSE(DVDOpen("/dir", &info));
  EXPECT_FALSE(DVDOpen("/nothing", &info));
  EXPECT_FALSE(DVDFastOpen(-1, &info));
  EXPECT_FALSE(DVDFastOpen(100000, &info));
  EXPECT_FALSE(DVDFastOpen(fstIndex("/beta.bin"), nullptr));
}

TEST_F(DvdTable, CurrentDirectoryAndPathsOfEntries) {
  char buf[64];
  ASSERT_TRUE(DVDGetCurrentDir(buf, sizeof(buf)));
  EXPECT_STREQ(buf, "/");
  // A path without a leading slash starts from the current folder, here still the root.
  ASSERT_TRUE(DVDChangeDir("dir/sub"));
  ASSERT_TRUE(DVDGetCurrentDir(buf, sizeof(buf)));
  EXPECT_STREQ(buf, "/dir/sub/");
  EXPECT_EQ(DVDConvertPathToEntrynum("deep.bin"), fstIndex("/dir/sub/deep.bin"));
  EXPECT_EQ(DVDConvertPathToEntrynum("../inner.bin"), fstIndex("/dir/inner.bin"));
  // Changing into a file fails and leaves the current folder as it was, which the next read of it
  // relies on.
  EXPECT_FALSE(DVDChangeDir("deep.bin"));
  // Five bytes hold four characters and the terminator, so "/dir/sub/" becomes "/dir" and the call
  // still succeeds.
  ASSERT_TRUE(DVDGetCurrentDir(buf, 5));
  EXPECT_STREQ(buf, "/dir"); // cut to the buffer
  EXPECT_FALSE(DVDGetCurrentDir(buf, 0));

  ASSERT_TRUE(DVDConvertEntrynumToPath(fstIndex("/dir/sub/deep.bin"), buf, sizeof(buf)));
  EXPECT_STREQ(buf, "/dir/sub/deep.bin");
  ASSERT_TRUE(DVDConvertEntrynumToPath(dirIndex("sub"), buf, sizeof(buf)));
  EXPECT_STREQ(buf, "/dir/sub/");
  // Here a path that does not fit makes the call fail, unlike the current folder's. The part that
  // fits is still written: seven characters and the terminator.
  EXPECT_FALSE(DVDConvertEntrynumToPath(fstIndex("/dir/sub/deep.bin"), buf, 8));
  EXPECT_STREQ(buf, "/dir/su");
  EXPECT_FALSE(DVDConvertEntrynumToPath(9999, buf, sizeof(buf)));
  // An unknown entry clears the buffer, so the path from the call before does not linger.
  EXPECT_STREQ(buf, "");
}

TEST_F(DvdTable, DiskIdAndMainDolComeFromTheImage) {
  const DVDDiskID* id = DVDGetCurrentDiskID();
  // The ID fields have a fixed width, so their lengths are given instead of relying on a
  // terminator.
  EXPECT_EQ(std::string(id->gameName, 4), "GTKE");
  EXPECT_EQ(std::string(id->company, 2), "52");
  EXPECT_STREQ(easel::dvd::disc_game_code(), "GTKE");
  EXPECT_EQ(DVDGetDriveStatus(), 0);
  EXPECT_EQ(DVDCheckDisk(), 1);

  int32_t size = -1;
  const uint8_t* dol = easel_dvd_main_dol(&size);
  ASSERT_NE(dol, nullptr);
  std::vector<uint8_t> expected = tktest::makeTestDol();
  ASSERT_EQ(size, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(std::memcmp(dol, expected.data(), expected.size()), 0);
  // The same view for every caller while the image stays open.
  int32_t again = 0;
  EXPECT_EQ(easel_dvd_main_dol(&again), dol);
  EXPECT_EQ(again, size);
  // The root, three folder-level files (Alpha.txt, beta.bin, zeta.bin), "dir" with Apple and
  // inner.bin, and "sub" with deep.bin: 1 + 3 + 3 + 2 = 9.
  EXPECT_EQ(easel_dvd_disc_entry_count(), 9u);
}

TEST(DvdNoImage, EverythingFailsQuietly) {
  // Puts the interface in a known state whatever ran before; closing with nothing open has to be
  // harmless.
  easel_dvd_close_image();
  // A nonzero start shows that the size is set to 0 on failure, not left alone.
  int32_t size = 123;
  EXPECT_EQ(easel_dvd_main_dol(&size), nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(DVDGetDriveStatus(), 4);
  EXPECT_EQ(DVDCheckDisk(), 0);
  EXPECT_EQ(DVDConvertPathToEntrynum("/"), -1);
  DVDFileInfo info{};
  EXPECT_FALSE(DVDFastOpen(0, &info));
  uint8_t buf[32];
  // The record was never opened, so the read fails at once instead of waiting for data.
  EXPECT_EQ(DVDReadPrio(&info, buf, 32, 0, 0), -1);
  EXPECT_FALSE(easel_dvd_open_image(nullptr));

  tktest::TempDir dir("disc-bad");
  tktest::writeFile(dir / "junk.iso", std::string(4096, 'x'));
  EXPECT_FALSE(easel_dvd_open_image((dir / "junk.iso").c_str()));
  EXPECT_FALSE(easel_dvd_open_image((dir / "absent.iso").c_str()));
  // Failed opens leave the drive reporting the same state as before them.
  EXPECT_EQ(DVDGetDriveStatus(), 4);
}

TEST(DvdNoImage, OpeningAnotherImageReplacesTheFirst) {
  tktest::TempDir dir("disc-reopen");
  tktest::GcmOptions a;
  a.gameId = "GTKP52";
  a.files = {disctest::file("/only_a.bin", 10, 1)};
  tktest::GcmOptions b;
  b.gameId = "GTKJ52";
  b.files = {disctest::file("/only_b.bin", 20, 2)};
  std::string pa = disctest::writeImage(dir, "a.iso", a);
  std::string pb = disctest::writeImage(dir, "b.iso", b);
  ASSERT_TRUE(easel_dvd_open_image(pa.c_str()));
  EXPECT_GE(DVDConvertPathToEntrynum("/only_a.bin"), 0);
  ASSERT_TRUE(easel_dvd_open_image(pb.c_str()));
  // The second open drops the first table without an explicit close, so its paths stop resolving.
  EXPECT_EQ(DVDConvertPathToEntrynum("/only_a.bin"), -1);
  DVDFileInfo info{};
  ASSERT_TRUE(DVDOpen("/only_b.bin", &info));
  std::vector<uint8_t> buf(32);
  // The file has 20 bytes, so a 32-byte request returns 20.
  EXPECT_EQ(DVDReadPrio(&info, buf.data(), 32, 0, 0), 20);
  EXPECT_TRUE(DVDClose(&info));
  EXPECT_EQ(std::string(DVDGetCurrentDiskID()->gameName, 4), "GTKJ");
  easel_dvd_close_image();
}

TEST(DvdDiskId, CompareFollowsTheWildcards) {
  DVDDiskID a{}, b{};
  DVDGenerateDiskID(&a, "GTKE", "52", 0, 0);
  DVDGenerateDiskID(&b, "GTKE", "52", 0, 0);
  EXPECT_TRUE(DVDCompareDiskID(&a, &b));
  EXPECT_FALSE(DVDCompareDiskID(&a, nullptr));
  // The wildcards are in the second ID here; the first keeps its full values.
  DVDGenerateDiskID(&b, nullptr, "52", 0xFF, 0xFF); // empty game code and 0xFF numbers match anything
  EXPECT_TRUE(DVDCompareDiskID(&a, &b));
  DVDGenerateDiskID(&b, "GTKP", "52", 0, 0);
  EXPECT_FALSE(DVDCompareDiskID(&a, &b));
  DVDGenerateDiskID(&b, "GTKE", nullptr, 0, 0); // a maker code is required
  EXPECT_FALSE(DVDCompareDiskID(&a, &b));
  // The two trailing numbers are changed one at a time, so each is shown to matter by itself.
  DVDGenerateDiskID(&b, "GTKE", "52", 1, 0);
  EXPECT_FALSE(DVDCompareDiskID(&a, &b));
  DVDGenerateDiskID(&b, "GTKE", "52", 0, 1);
  EXPECT_FALSE(DVDCompareDiskID(&a, &b));
  EXPECT_EQ(DVDGenerateDiskID(nullptr, "GTKE", "52", 0, 0), nullptr);
}

// Crafted tables: folders nested as deep as the table has entries, or one folder of very many
// files. The table is built, searched and freed without recursing once per level.
TEST(DvdShapes, DeepAndWideTablesOpenAndResolve) {
  struct Case {
    uint32_t depth, width;
  };
  // Half a million levels: a recursive free of the temporary tree overflows the stack there.
  const Case cases[] = {{500000, 1}, {0, 60000}, {400, 400}};
  tktest::TempDir dir("disc-shapes");
  tktest::GcmOptions base;
  base.imageSize = 0x10000;
  base.fileAlign = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", width " + std::to_string(c.width));
    std::vector<uint8_t> image = tktest::buildShapedGcm(base, c.depth, c.width, 16);
    const std::string path = (dir / "shaped.iso").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the image is opened.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    ASSERT_TRUE(easel_dvd_open_image(path.c_str()));
    // The extra one is the root: 500000 folders and one file make 500002 entries.
    EXPECT_EQ(easel_dvd_disc_entry_count(), 1 + c.depth + c.width);

    std::string folder = "/";
    // One "d/" for each level, so the deepest case looks up a path of about a million characters.
    for (uint32_t i = 0; i < c.depth; ++i) {
      folder += "d/";
    }
    const std::string last = folder + "f" + std::to_string(c.width - 1);
    const int32_t entry = DVDConvertPathToEntrynum(last.c_str());
    // Folders are numbered first, then the files. With 400 of each, folders take 1 to 400 and
    // files 401 to 800, so the last file is 800.
    EXPECT_EQ(entry, static_cast<int32_t>(c.depth + c.width));
    DVDFileInfo file{};
    ASSERT_TRUE(DVDFastOpen(entry, &file));
    uint8_t bytes[16] = {};
    EXPECT_EQ(DVDReadPrio(&file, bytes, 16, 0, 0), 16);
    EXPECT_EQ(bytes[1], 8);
    DVDClose(&file);

    DVDDir listing{};
    ASSERT_TRUE(DVDOpenDir(folder.c_str(), &listing));
    DVDDirEntry e{};
    uint32_t listed = 0;
    while (DVDReadDir(&listing, &e)) {
      ++listed;
    }
    // Only the files of the innermost folder are counted; the folders above it must not appear.
    EXPECT_EQ(listed, c.width);
    // Closed before the next case writes over the same image file.
    easel_dvd_close_image();
  }
}

} // namespace
