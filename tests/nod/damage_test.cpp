// Damaged images (truncated, flipped bytes, absurd sizes) give errors with a reason, never a crash.
#include "exercise.h"
#include "fixtures.h"
#include "nod/sha1.h"
#include "test_util.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <gtest/gtest.h>
#include <random>

namespace nodtest {
namespace {

// Damages intact images in known ways and runs each through exercise(), which opens the image,
// reads its files and its whole content, and traps when a failing call leaves no error text. The
// tests cut images short, flip single bytes, or overwrite chosen header fields and look for a
// matching phrase in the first error. tinyImages() supplies one plain image and its conversions,
// and patches are made on copies or undone before the next. The readers and writers come in two
// byte orders: GCZ and CISO fields are little-endian, disc and WIA/RVZ fields big-endian.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
// Bytes are widened before shifting: as a plain int, a top byte of 0x80 or more shifted by 24
// would not fit.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// An image held in memory. The extension in its name is what the tests use to tell the formats
// apart.
struct Image {
  std::string name;
  std::vector<uint8_t> data;
};

std::vector<Image> tinyImages() {
  std::vector<Image> out{{"tiny.iso", readFile(tinyIsoPath())}};
  for (const Conversion& c : conversions())
    out.push_back({c.name, readFile(convertedPath(c, true))});
  return out;
}

bool isIso(const Image& i) { return i.name.ends_with(".iso"); }

// The baseline for the other tests: a failure after damage means something only if the same image
// reads whole without it.
TEST(Damage, EveryImageReadsCleanlyWhenIntact) {
  for (const Image& img : tinyImages()) {
    ExerciseResult r = exercise(img.data.data(), img.data.size());
    EXPECT_TRUE(r.allRead) << img.name << ": " << r.error;
  }
}

TEST(Damage, TruncatedImagesReportTheTruncation) {
  // End of the last file's data in the plain image, taken as a maximum so that it does not depend
  // on the order in which files are laid out.
  size_t lastFileEnd = 0;
  {
    tktest::GcmLayout layout;
    tktest::GcmOptions o = tinyImage();
    // Built again for its layout alone; the bytes are dropped.
    tktest::buildGcm(o, &layout);
    for (size_t i = 0; i < o.files.size(); ++i)
      lastFileEnd = std::max(lastFileEnd, layout.fileOffsets[i] + o.files[i].data.size());
  }
  for (const Image& img : tinyImages()) {
    // Fixed cuts sit on and just before structure ends: 0x20 closes the GCZ header, 0x48 the
    // WIA/RVZ file head, 0x124 (0x48 + 0xDC) the disc record and 0x8000 the CISO header. The loop
    // below adds 39 evenly spread cuts, and the last one loses a single byte.
    std::vector<size_t> cuts = {0, 1, 4, 8, 0x1F, 0x20, 0x47, 0x48, 0x100, 0x123, 0x124, 0x400, 0x8000, 0x8001};
    for (size_t i = 1; i < 40; ++i)
      cuts.push_back(img.data.size() * i / 40);
    cuts.push_back(img.data.size() - 1);
    for (size_t cut : cuts) {
      // A fixed cut can lie past a small image. Passing it on would claim more bytes than the
      // buffer has, and a cut equal to the size is no damage.
      if (cut >= img.data.size())
        continue;
      SCOPED_TRACE(img.name + " cut at " + std::to_string(cut));
      ExerciseResult r = exercise(img.data.data(), cut);
      // A plain image has no stored size: cut after its last file it is merely shorter.
      if (!isIso(img) || cut < lastFileEnd)
        EXPECT_FALSE(r.allRead);
    }
  }
}

// Each image's flips are a test of their own: an image of 2 MiB LZMA chunks decodes one for each
// flip, and the images together took most of one test's limit on a loaded machine.
class FlippedBytes : public ::testing::TestWithParam<std::string> {};

// Looks the image up by the test's parameter, so the names from imageNames() must match those of
// conversions() exactly.
TEST_P(FlippedBytes, NeverCrash) {
  const std::string name = GetParam();
  std::vector<uint8_t> data;
  for (const Conversion& c : conversions())
    if (c.name == name)
      data = readFile(convertedPath(c, true));
  if (name == "tiny.iso")
    data = readFile(tinyIsoPath());
  ASSERT_FALSE(data.empty()) << name;
  // A fixed seed picks the same spots in each run, so a crash can be repeated.
  std::mt19937 rng(7);
  std::vector<uint8_t> d = data;
  std::vector<size_t> spots;
  // The first 0x300 bytes, where headers are dense, are all tried; 150 random spots sample the
  // whole image.
  for (size_t i = 0; i < std::min<size_t>(d.size(), 0x300); ++i)
    spots.push_back(i);
  for (int i = 0; i < 150; ++i)
    spots.push_back(rng() % d.size());
  for (size_t at : spots) {
    // The mask is never zero, so the byte does change: at offset 0 it is 0x11, at offset 4 just
    // 0x10, at offset 5 0x30.
    d[at] ^= uint8_t(1u << (at % 8)) | 0x10;
    // The result is ignored, as a flip in unguarded data may go unnoticed. The test fails by a
    // crash or by the trap on a missing error text. The image read is capped at 256 KiB to keep
    // each flip cheap.
    exercise(d.data(), d.size(), SIZE_MAX, 256 << 10);
    // Restores the byte so that each spot is tried alone.
    d[at] = data[at];
  }
}

// Gathers names without reading image data, because the list is needed before the tests run. An
// image that cannot be read then fails its own test.
std::vector<std::string> imageNames() {
  std::vector<std::string> names = {"tiny.iso"};
  for (const Conversion& c : conversions())
    names.push_back(c.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Damage, FlippedBytes, ::testing::ValuesIn(imageNames()), [](const auto& info) {
  std::string n = info.param;
  // GoogleTest allows letters, digits and underscores in these suffixes, so tiny.iso becomes
  // tiny_iso. Names differing in punctuation alone would collide. The cast keeps negative char
  // values away from isalnum.
  std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(uint8_t(c)); }, '_');
  return n;
});

// Headers guarded by checksums: any change is caught.
TEST(Damage, ChecksummedPartsCatchEveryFlip) {
  for (const Image& img : tinyImages()) {
    std::vector<uint8_t> d = img.data;
    // The half-open range of bytes to flip. WIA and RVZ start at 0, so the file head is covered as
    // well as the disc record.
    size_t from = 0, to = 0;
    if (img.name.ends_with(".wia") || img.name.ends_with(".rvz")) {
      to = 0x48 + 0xDC; // file head and disc record
    } else if (img.name.ends_with(".gcz")) {
      uint32_t blocks = le32(&d[28]);
      // Skips the 32-byte header and one 8-byte pointer per block: with 10 blocks the range starts
      // at 112.
      from = 32 + size_t(blocks) * 8; // hashes, then the stored blocks
      to = d.size();
    } else {
      continue;
    }
    // Every byte of the headers; every 13th of GCZ's stored blocks (Adler-32 catches any single change).
    size_t stride = img.name.ends_with(".gcz") ? 13 : 1;
    for (size_t at = from; at < to; at += stride) {
      d[at] ^= 0x01;
      ExerciseResult r = exercise(d.data(), d.size());
      EXPECT_FALSE(r.allRead) << img.name << " flip at " << at;
      d[at] = img.data[at];
    }
  }
}

// Overwrites four bytes in place without a bounds check, so at + 3 must lie inside the image.
void put32be(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  d[at] = uint8_t(v >> 24), d[at + 1] = uint8_t(v >> 16), d[at + 2] = uint8_t(v >> 8), d[at + 3] = uint8_t(v);
}
void put32le(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  d[at] = uint8_t(v), d[at + 1] = uint8_t(v >> 8), d[at + 2] = uint8_t(v >> 16), d[at + 3] = uint8_t(v >> 24);
}

// Rewrites a WIA/RVZ disc-record field and its checksums so that only the field's value is wrong.
void patchWia(std::vector<uint8_t>& d, size_t discField, uint32_t v) {
  // discField counts from the start of the disc record: field 12 is byte 0x54 of the file.
  put32be(d, 0x48 + discField, v);
  uint32_t discSize = be32(&d[0x0C]);
  // The order matters: this hash is stored at 0x10, inside the 0x34 bytes that the next line
  // hashes. Swapped, the file head's own checksum would be stale and hide the patched field behind
  // a checksum error.
  nod::sha1(&d[0x48], discSize, &d[0x10]);
  nod::sha1(&d[0], 0x34, &d[0x34]);
}


TEST(Damage, AbsurdSizesAndOffsetsAreNamed) {
  std::vector<uint8_t> iso = readFile(tinyIsoPath());
  tktest::GcmLayout layout;
  tktest::buildGcm(tinyImage(), &layout);
  // The positions 0, 8 and 12 must keep naming an RVZ, a GCZ and a CISO image. Reordering
  // conversions() would apply these patches to the wrong format.
  std::vector<uint8_t> rvz = readFile(convertedPath(conversions()[0], true));
  std::vector<uint8_t> gcz = readFile(convertedPath(conversions()[8], true));
  std::vector<uint8_t> ciso = readFile(convertedPath(conversions()[12], true));
  size_t fst = layout.fstOffset;
  size_t dol = layout.dolOffset;

  struct Case {
    const char* name;
    const std::vector<uint8_t>* base;
    std::function<void(std::vector<uint8_t>&)> patch;
    const char* expect; // part of the error text
  };
  // Table entries are 12 bytes: type and name offset, then data offset at +4 and size at +8. So
  // fst + 8 is the root's entry count, fst + 12 is entry 1, and "dir end" needs entry 2 to be a
  // folder. The WIA rows go through patchWia so the bad value is what gets caught, except "wia
  // disc record", which leaves the checksum stale on purpose.
  const Case cases[] = {
      {"fst size", &iso, [](auto& d) { put32be(d, 0x428, 0x7FFFFFFF); }, "absurd size"},
      {"fst offset", &iso, [](auto& d) { put32be(d, 0x424, 0xFFFFFF00); }, "outside the image"},
      {"fst count", &iso, [&](auto& d) { put32be(d, fst + 8, 0x10000000); }, "does not fit"},
      {"file size", &iso, [&](auto& d) { put32be(d, fst + 12 + 8, 0xFFFFFFF0); }, "outside the image"},
      {"file offset", &iso, [&](auto& d) { put32be(d, fst + 12 + 4, 0xFFFFFFF0); }, "outside the image"},
      {"name offset", &iso, [&](auto& d) { put32be(d, fst + 12, 0x00FFFFFF); }, "name outside"},
      {"dir end", &iso, [&](auto& d) { put32be(d, fst + 24 + 8, 0xFFFF); }, "bad end index"},
      {"entry type", &iso, [&](auto& d) { d[fst + 12] = 7; }, "bad type"},
      {"dol section", &iso, [&](auto& d) { put32be(d, dol + 0x90, 0x7FFFFFF0); }, "absurd size"},
      {"dol offset", &iso, [](auto& d) { put32be(d, 0x420, 0xFFFFFFF0); }, "outside the image"},
      {"apploader", &iso, [](auto& d) { put32be(d, 0x2440 + 0x14, 0xFFFFFFF0); }, "absurd size"},
      {"gc mark", &iso, [](auto& d) { d[0x1C] ^= 0xFF; }, "not a GameCube disc image"},
      {"wia chunk", &rvz, [](auto& d) { patchWia(d, 12, 0xFFFFFFFF); }, "bad chunk size"},
      {"wia method", &rvz, [](auto& d) { patchWia(d, 4, 99); }, "unsupported compression method"},
      {"wia groups", &rvz, [](auto& d) { patchWia(d, 0xC4, 0x7FFFFFFF); }, "bad group count"},
      {"wia raw count", &rvz, [](auto& d) { patchWia(d, 0xB4, 0x7FFFFFFF); }, "bad raw data count"},
      {"wia table offset", &rvz, [](auto& d) { patchWia(d, 0xCC, 0x7FFFFFF0); }, "past the end"},
      {"wia disc type", &rvz, [](auto& d) { patchWia(d, 0, 2); }, "Wii"},
      {"wia disc record", &rvz, [](auto& d) { d[0x60] ^= 1; }, "checksum"},
      {"gcz block size", &gcz, [](auto& d) { put32le(d, 24, 0xFFFFFFFF); }, "bad block size"},
      {"gcz image size", &gcz, [](auto& d) { put32le(d, 20, 0x7FFFFFFF); }, "image size"},
      {"gcz blocks", &gcz, [](auto& d) { put32le(d, 28, 0x7FFFFFFF); }, "block count"},
      {"gcz pointer", &gcz, [](auto& d) { put32le(d, 32, 0x7FFFFFFF); }, "bad position"},
      {"ciso block size", &ciso, [](auto& d) { put32le(d, 4, 3); }, "bad block size"},
      {"ciso map", &ciso, [](auto& d) { d[8] = 7; }, "bad block map"},
      {"ciso blocks", &ciso, [](auto& d) { std::fill(d.begin() + 8, d.begin() + 0x8000, 1); }, "truncated"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d = *c.base;
    c.patch(d);
    ExerciseResult r = exercise(d.data(), d.size());
    EXPECT_FALSE(r.allRead) << c.name;
    // exercise() keeps the first error, so the phrase has to come from the first check that fails.
    EXPECT_NE(r.error.find(c.expect), std::string::npos) << c.name << ": " << r.error;
  }
}

// Names are the table's own bytes: a name without its NUL, an over-long name, or entries sharing one
// long run of the names area are damage, never memory taken in proportion to entries times names.
TEST(Damage, FileSystemTableNamesAreBoundedByTheTable) {
  const std::string longName(200, 'n');
  tktest::GcmOptions o = tinyImage();
  o.files = {{"/a.bin", {1}}, {"/" + longName, {2}}, {"/c.bin", {3}}, {"/d.bin", {4}}};
  tktest::GcmLayout layout;
  const std::vector<uint8_t> base = tktest::buildGcm(o, &layout);
  const size_t fst = layout.fstOffset;
  const uint32_t count = be32(&base[fst + 8]);
  // The names area follows the entries directly: with 5 entries it starts 60 bytes into the table.
  const size_t names = fst + size_t(count) * 12;
  // Masks off the top byte, which holds the entry's type, leaving an offset relative to the names
  // area.
  auto nameOffset = [&](uint32_t entry) { return be32(&base[fst + 12 * entry]) & 0xFFFFFF; };
  // Entry 2 is the long name; the last entry's name ends the table.
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(&base[names + nameOffset(2)])), longName);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> patch;
    std::string expect;
  };
  // Filling from entry 3's name to the end removes every later NUL too, yet entry 3 is named
  // because it is met first. When all entries share the long name, entry 1 claims its bytes and
  // entry 2 is the first to clash.
  const Case cases[] = {
      {"the last name without its NUL", [&](auto& d) { d[fst + layout.fstSize - 1] = 'x'; },
       "file-system table entry " + std::to_string(count - 1) + " has an unterminated name"},
      {"a name running to the table's end",
       [&](auto& d) { std::fill(d.begin() + long(names + nameOffset(3)), d.begin() + long(fst + layout.fstSize), 'y'); },
       "file-system table entry 3 has an unterminated name"},
      {"every entry naming the long name",
       [&](auto& d) {
         // Keeps each entry's type byte and replaces the name offset alone, so the shared name is
         // the sole damage.
         for (uint32_t i = 1; i < count; ++i) put32be(d, fst + 12 * i, (uint32_t(d[fst + 12 * i]) << 24) | nameOffset(2));
       },
       "file-system table entry 2 shares its name's bytes"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d = base;
    c.patch(d);
    ExerciseResult r = exercise(d.data(), d.size());
    // Stricter than allRead: a damaged name must already stop the partition from opening.
    EXPECT_FALSE(r.opened) << c.name;
    EXPECT_NE(r.error.find(c.expect), std::string::npos) << c.name << ": " << r.error;
  }
  // A name of 255 bytes is one; of 256, it is damage.
  o.files[1].path = "/" + std::string(255, 'n');
  const std::vector<uint8_t> longest = tktest::buildGcm(o);
  EXPECT_TRUE(exercise(longest.data(), longest.size()).allRead);
  // One more letter makes the name 256 bytes; the leading slash is not part of it.
  o.files[1].path += "n";
  const std::vector<uint8_t> tooLong = tktest::buildGcm(o);
  ExerciseResult r = exercise(tooLong.data(), tooLong.size());
  EXPECT_NE(r.error.find("file-system table entry 2 has a name longer than 255 bytes"), std::string::npos) << r.error;
}

} // namespace
} // namespace nodtest
