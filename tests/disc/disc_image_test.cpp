// Identification of disc images: the release from main.dol's digest and each refusal text.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <fstream>

#include "disc_fixture.h"
#include "setup/disc_image.h"

namespace {

// Begins with the closing bracket because the tests put the game ID in front: "(GTKX99" followed
// by this text.
constexpr const char* kUnsupported =
    ") is not a supported release. Supported: USA (GTKE52), Europe (GTKP52) and Japan (GTKJ52), first printing.";

// A supported game ID over a main.dol that is not that release's first printing.
constexpr const char* kOtherPrinting =
    ") is not the first printing: its main.dol differs from the one this program supports (a later printing or a "
    "modified copy). Only the first printing of each release is supported.";

using disctest::digestsFor;
auto digestsWith = digestsFor;

// Keeps a digest table in force for one scope. The destructor withdraws it even when an ASSERT
// leaves the test early, so the next test does not inherit it.
struct DigestOverride {
  explicit DigestOverride(const setup::RetailDolDigests& t) { setup::overrideRetailDolDigests(&t); }
  ~DigestOverride() { setup::overrideRetailDolDigests(nullptr); }
};

TEST(DiscImage, RetailDigestDecidesTheRelease) {
  tktest::TempDir dir("disc-ident");
  tktest::GcmOptions options;
  options.gameId = "GTKE52"; // the header's ID does not decide the release: the digest does
  options.dol = tktest::makeTestDol(7);
  options.files = disctest::standardFiles();
  std::string path = disctest::writeImage(dir, "eu.iso", options);
  // Files the digest of this image's main.dol under release 1, while the header says GTKE52. Only
  // a lookup by digest can then answer 1.
  DigestOverride o(digestsWith(1, options.dol));

  setup::DiscImage image;
  std::string error;
  ASSERT_TRUE(setup::identifyDiscImage(image, path, error)) << error;
  EXPECT_EQ(image.release, 1);
  EXPECT_EQ(image.dol, options.dol);
  EXPECT_NE(image.disc, nullptr);
  EXPECT_NE(image.partition, nullptr);

  uint8_t d[20];
  SHA1(options.dol.data(), options.dol.size(), d);
  // The disc's SHA-1 is that of main.dol alone, not of the whole image, written as 40 lower-case
  // hex digits.
  EXPECT_EQ(setup::discFileSha1(image), setup::hexEncode(d, 20));
  EXPECT_EQ(setup::discFileSha1(image).size(), 40u);

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(setup::readGameFile(image, "/dir/inner.bin", bytes));
  // Entry 2 of the standard files is /dir/inner.bin. The pattern depends only on size and seed, so
  // a second call produces the same bytes that were written.
  EXPECT_EQ(bytes, disctest::standardFiles()[2].data);
  EXPECT_FALSE(setup::readGameFile(image, "/dir/missing.bin", bytes));
  setup::freeNodResult(image);
  // Freeing also clears the fields, so the object holds no stale handles and no old main.dol.
  EXPECT_EQ(image.disc, nullptr);
  EXPECT_EQ(image.partition, nullptr);
  EXPECT_TRUE(image.dol.empty());

  int32_t release = -1;
  // Success must leave the caller's error text as it was; only a refusal writes to it.
  error = "untouched";
  ASSERT_TRUE(setup::identifyRelease(path, release, error));
  EXPECT_EQ(release, 1);
  EXPECT_EQ(error, "untouched");
}

TEST(DiscImage, RefusalsTellThePlayerWhatTheImageIs) {
  tktest::TempDir dir("disc-refuse");
  // Writes a sound image that differs from the others only in its game ID, so the refusal it gets
  // is decided by that ID.
  auto image = [&](const std::string& name, const std::string& gameId) {
    tktest::GcmOptions options;
    options.gameId = gameId;
    options.files = {disctest::file("/a.bin", 10, 1)};
    return disctest::writeImage(dir, name, options);
  };
  // No table entry matches the fixture main.dol.
  DigestOverride o(digestsWith(0, tktest::makeTestDol(99)));

  // An image whose file-system table is too small to hold the root: no usable game partition.
  tktest::GcmOptions broken;
  broken.files = {disctest::file("/a.bin", 10, 1)};
  std::vector<uint8_t> bytes = tktest::buildGcm(broken);
  // The four bytes at 0x428 hold the table's size, highest byte first. Setting it to 4 leaves less
  // than the 12 bytes of a single entry, so not even the root fits.
  bytes[0x428] = bytes[0x429] = bytes[0x42A] = 0;
  bytes[0x42B] = 4;
  std::ofstream((dir / "nopart.iso").string(), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One whose only file name lacks its NUL: damage, not a name read on past the table.
  tktest::GcmLayout layout;
  bytes = tktest::buildGcm(broken, &layout);
  // The names stand at the end of the table, so its last byte is the NUL of "a.bin". Overwriting
  // it leaves the name without an end inside the table.
  bytes[layout.fstOffset + layout.fstSize - 1] = 'x';
  std::ofstream((dir / "unterminated.iso").string(), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  struct Case {
    std::string path;
    std::string expected;
    bool prefixOnly;
  };
  // The ID picks the wording once no digest matches: a foreign ID, a supported ID over an unknown
  // main.dol, and an ID of this game that belongs to no supported release. The damaged images give
  // the library's reason instead.
  const Case cases[] = {
      {(dir / "absent.iso").string(), "Could not read the disc image: ", true},
      {image("other.iso", "GZLE01"), "This is not a Tamro's Korvath disc (game ID GZLE01).", false},
      {image("gtk.iso", "GTKE52"), std::string("This Tamro's Korvath disc (GTKE52") + kOtherPrinting, false},
      {image("gtkx.iso", "GTKX99"), std::string("This Tamro's Korvath disc (GTKX99") + kUnsupported, false},
      {(dir / "nopart.iso").string(),
       "The disc image is damaged: the file-system table is too small (4 bytes)", false},
      {(dir / "unterminated.iso").string(),
       "The disc image is damaged: file-system table entry 1 has an unterminated name", false},
  };
  for (const Case& c : cases) {
    setup::DiscImage img;
    std::string error;
    EXPECT_FALSE(setup::identifyDiscImage(img, c.path, error)) << c.path;
    if (c.prefixOnly) {
      EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
      EXPECT_GT(error.size(), c.expected.size()) << "the library's reason follows the colon";
    } else {
      EXPECT_EQ(error, c.expected) << c.path;
    }
    // Called after a refusal too, so freeing has to accept an image that was never completely
    // filled in.
    setup::freeNodResult(img);

    int32_t release = 42;
    std::string again;
    EXPECT_FALSE(setup::identifyRelease(c.path, release, again));
    // A refusal leaves the output at the caller's 42, and the short form must give the same text
    // as the full identification.
    EXPECT_EQ(release, 42);
    EXPECT_EQ(again, error);
  }
}

// What the library could not give: a description without main.dol, or a boot header too short for an ID.
TEST(DiscImage, RefusalsFromThePartitionDescription) {
  std::vector<uint8_t> dol = tktest::makeTestDol(3);
  // The table knows main.dol 4 under release 2 while the cases use main.dol 3, so no digest
  // matches and the header has to be consulted.
  DigestOverride o(digestsWith(2, tktest::makeTestDol(4)));
  // One character short of a six-character game ID, so the refusal cannot quote an ID.
  const uint8_t boot[] = {'G', 'T', 'K', 'E', '5'};
  struct Case {
    const char* name;
    bool haveMeta;
    const uint8_t* dol;
    const uint8_t* boot;
    uint64_t bootSize;
    const char* expected;
  };
  // The second case lacks main.dol and also has a short header. It reports main.dol, which shows
  // that this is tested first.
  const Case cases[] = {
      {"no description", false, nullptr, nullptr, 0, "The disc image has no main.dol."},
      {"no main.dol", true, nullptr, boot, 5, "The disc image has no main.dol."},
      {"five-byte header", true, dol.data(), boot, 5, "This is not a Tamro's Korvath disc."},
      {"no header", true, dol.data(), nullptr, 0, "This is not a Tamro's Korvath disc."},
  };
  for (const Case& c : cases) {
    // Zeroed first, so fields the cases do not set are null or 0 and not leftovers on the stack.
    NodPartitionMeta meta{};
    meta.raw_dol = c.dol;
    meta.raw_dol_size = c.dol ? dol.size() : 0;
    meta.raw_boot = c.boot;
    meta.raw_boot_size = c.bootSize;
    setup::DiscImage image;
    std::string error;
    EXPECT_FALSE(setup::identifyPartition(image, c.haveMeta ? &meta : nullptr, error)) << c.name;
    EXPECT_EQ(error, c.expected) << c.name;
  }
}

TEST(DiscImage, HexEncodeAndZeroLengthFiles) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x10};
  // Each byte takes two digits, so 0x00 must give "00" and not "0"; otherwise digests would vary
  // in length.
  EXPECT_EQ(setup::hexEncode(bytes, 3), "00ab10");
  EXPECT_EQ(setup::hexEncode(bytes, 0), "");

  tktest::TempDir dir("disc-empty");
  tktest::GcmOptions options;
  options.files = {disctest::file("/empty.bin", 0, 1), disctest::file("/b.bin", 3, 2)};
  std::string path = disctest::writeImage(dir, "e.iso", options);
  DigestOverride o(digestsWith(0, tktest::makeTestDol()));
  setup::DiscImage image;
  std::string error;
  ASSERT_TRUE(setup::identifyDiscImage(image, path, error)) << error;
  EXPECT_EQ(image.release, 0);
  // Starts with old contents to show that reading an empty file clears the buffer. The call still
  // returns true, which tells an empty file from a missing one.
  std::vector<uint8_t> out{1, 2, 3};
  EXPECT_TRUE(setup::readGameFile(image, "/empty.bin", out));
  EXPECT_TRUE(out.empty());
  setup::freeNodResult(image);
}

// A CISO image stores no size: a table that claims files of gigabytes grows it no further than a
// real disc, and whole-file reads refuse what no game file needs.
TEST(DiscImage, HugeFileClaimsAreBounded) {
  tktest::TempDir dir("disc-huge");
  tktest::GcmOptions options;
  options.imageSize = 0x10000;
  options.fileAlign = 0x20;
  options.files = {disctest::file("/small.bin", 100, 1), disctest::file("/big.bin", 16, 2),
                   disctest::file("/huge.bin", 16, 3)};
  tktest::GcmLayout layout;
  std::vector<uint8_t> iso = tktest::buildGcm(options, &layout);
  // Overwrites a table field with the highest byte first, the byte order of GameCube discs.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) iso[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  // Entries 2 and 3: 512 MiB inside a disc's size, and 3.75 GiB ending at 4 GiB.
  put32(layout.fstOffset + 2 * 12 + 4, 0x01000000);
  // Entries are 12 bytes, with the offset at +4 and the length at +8; entry 0 is the root, so
  // /big.bin is entry 2. It now runs from 16 MiB to 528 MiB, which still fits on a disc.
  put32(layout.fstOffset + 2 * 12 + 8, 0x20000000);
  put32(layout.fstOffset + 3 * 12 + 4, 0x10000000);
  put32(layout.fstOffset + 3 * 12 + 8, 0xF0000000);
  std::vector<uint8_t> ciso = tktest::wrapCiso(iso, 0x8000);
  const std::string path = (dir / "huge.ciso").string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(ciso.data()), static_cast<std::streamsize>(ciso.size()));
  DigestOverride o(digestsWith(0, tktest::makeTestDol()));

  setup::DiscImage image;
  std::string error;
  ASSERT_TRUE(setup::identifyDiscImage(image, path, error)) << error;
  // Whence 2 seeks to the end, so the return value is the size the reader settled on. Taken at its
  // word, entry 3 would stretch it to 4 GiB.
  EXPECT_LE(nod_seek(image.partition, 0, 2), 1459978240) << "no larger than a GameCube disc";
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(setup::readGameFile(image, "/small.bin", bytes));
  EXPECT_EQ(bytes, options.files[0].data);
  // This file lies within the bounds of the disc, so the refusal comes from the limit on
  // whole-file reads and not from the image's size.
  EXPECT_FALSE(setup::readGameFile(image, "/big.bin", bytes)) << "512 MiB is no game file the setup reads";
  EXPECT_FALSE(setup::readGameFile(image, "/huge.bin", bytes));

  // Past the largest disc the file lies outside the image, and reading it says so.
  NodHandle* huge = nullptr;
  ASSERT_EQ(nod_partition_open_file(image.partition, 3, &huge), NOD_RESULT_OK);
  // The seek is relative to the file: its start at 0x10000000 plus 0x50000000 is 0x60000000, or
  // 1610612736, past the 1459978240 allowed. Seeking succeeds because the position is within the
  // claimed length; only the read fails.
  ASSERT_EQ(nod_seek(huge, 0x50000000, 0), 0x50000000); // 1.5 GiB into the image
  uint8_t buf[64];
  EXPECT_EQ(nod_read(huge, buf, sizeof buf), -1);
  EXPECT_NE(std::string(nod_error_message()).find("huge.bin lies outside the image"), std::string::npos)
      << nod_error_message();
  // The file handle was opened from the partition, so it is released before the image that owns
  // the partition.
  nod_free(huge);
  setup::freeNodResult(image);
}

} // namespace
