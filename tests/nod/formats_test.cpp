// Images converted by dolphin-tool and wit read back byte-identical to the GCM they came from.
#include "fixtures.h"
#include "nod/image_kinds.h"
#include "test_util.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace nodtest {
namespace {

// Opens each converted image through the C interface and compares what it decodes with the GCM
// image it was made from. Every conversion goes through the parameterized tests, which check
// single files and system data, the whole image in sequence and at random offsets, and reads from
// several threads. Expected bytes come from the cached source image, loaded once and then only
// read, and from baseImage(), which gives the same contents on each call. The remaining tests
// compare the file list with wit's, bound the size of an RVZ, open an image for each offered
// extension and pin the tool runner's messages. Missing images are made on demand, which needs the
// tools installed.
class FormatTest : public ::testing::TestWithParam<Conversion> {
protected:
  // Runs once before the suite's first test, so the source image isn't read again for each
  // conversion.
  static void SetUpTestSuite() { iso_ = readFile(baseIsoPath()); }
  static std::vector<uint8_t> iso_;
};
std::vector<uint8_t> FormatTest::iso_;

TEST_P(FormatTest, FilesAndSystemDataMatchTheSourceImage) {
  std::string path = convertedPath(GetParam());
  Opened img = openImage(path);
  ASSERT_TRUE(img.partition) << img.error;

  NodDiscHeader header{};
  ASSERT_EQ(nod_disc_header(img.disc.get(), &header), NOD_RESULT_OK);
  EXPECT_TRUE(std::equal(header.bytes, header.bytes + 1024, iso_.begin()));

  NodPartitionMeta meta{};
  ASSERT_EQ(nod_partition_meta(img.partition.get(), &meta), NOD_RESULT_OK);
  tktest::GcmOptions base = baseImage();
  // The size is asserted first because the comparison below reads base.dol.size() bytes from
  // meta.raw_dol and would run past a shorter buffer.
  ASSERT_EQ(meta.raw_dol_size, base.dol.size());
  EXPECT_TRUE(std::equal(base.dol.begin(), base.dol.end(), meta.raw_dol));
  // The boot data starts at image offset 0, like the disc header, and is 1088 bytes long: the 1024
  // compared above and 64 more.
  ASSERT_EQ(meta.raw_boot_size, 0x440u);
  EXPECT_TRUE(std::equal(meta.raw_boot, meta.raw_boot + 0x440, iso_.begin()));

  for (const tktest::GcmFile& f : base.files) {
    SCOPED_TRACE(f.path);
    uint32_t size = 0;
    uint32_t index = nod_partition_find_file(img.partition.get(), f.path.c_str(), nullptr, &size);
    ASSERT_NE(index, NOD_NOT_FOUND);
    EXPECT_EQ(size, f.data.size());
    NodHandle* fh = nullptr;
    ASSERT_EQ(nod_partition_open_file(img.partition.get(), index, &fh), NOD_RESULT_OK) << lastError();
    // Takes ownership at once, so a failed assertion below, which returns from the test, still
    // frees the file handle.
    Handle file(fh);
    std::vector<uint8_t> got;
    ASSERT_TRUE(readAll(file.get(), got)) << lastError();
    EXPECT_TRUE(got == f.data) << "contents differ";
  }
}

TEST_P(FormatTest, WholeImageAndRandomSeeksMatch) {
  std::string path = convertedPath(GetParam());
  Opened img = openImage(path);
  ASSERT_TRUE(img.disc) << img.error;
  NodHandle* d = img.disc.get();
  // The last argument works as in lseek: 2 counts from the end, 0 from the start. Seeking to the
  // end gives the decoded size.
  int64_t size = nod_seek(d, 0, 2);
  // CISO stores no image size: it may end at its last stored block.
  if (GetParam().name.ends_with(".ciso"))
    ASSERT_LE(uint64_t(size), iso_.size());
  else
    ASSERT_EQ(uint64_t(size), iso_.size());

  // The size query left the position at the end, and readAll starts from the current position, so
  // without this it would read nothing.
  ASSERT_EQ(nod_seek(d, 0, 0), 0);
  std::vector<uint8_t> whole;
  ASSERT_TRUE(readAll(d, whole)) << lastError();
  ASSERT_EQ(int64_t(whole.size()), size);
  EXPECT_TRUE(std::equal(whole.begin(), whole.end(), iso_.begin())) << "decoded image differs";

  // A fixed seed repeats the same offsets and lengths on each run, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  std::vector<uint8_t> buf;
  for (int i = 0; i < 150; ++i) {
    uint64_t off = rng() % uint64_t(size);
    // Every tenth read may be up to 3 MiB long and so span several blocks; the others stay within
    // 70000 bytes. The + 1 rules out empty reads, and the outer minimum cuts the length at the
    // image's end: 500 bytes wanted 10 before the end become 10.
    size_t len = size_t(std::min<uint64_t>(rng() % (i % 10 == 0 ? 3u << 20 : 70000u) + 1, uint64_t(size) - off));
    ASSERT_EQ(nod_seek(d, int64_t(off), 0), int64_t(off));
    buf.resize(len);
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it is repeated until the buffer is full.
    // Zero counts as a failure here, since the range lies inside the image and the loop would
    // otherwise never end.
    while (got < len) {
      int64_t n = nod_read(d, buf.data() + got, len - got);
      ASSERT_GT(n, 0) << lastError();
      got += size_t(n);
    }
    ASSERT_TRUE(std::equal(buf.begin(), buf.end(), iso_.begin() + int64_t(off)))
        << "read of " << len << " bytes at " << off << " differs";
  }
}

TEST_P(FormatTest, ThreadsReadingIndependentHandlesAgree) {
  std::string path = convertedPath(GetParam());
  Opened img = openImage(path);
  ASSERT_TRUE(img.partition) << img.error;
  tktest::GcmOptions base = baseImage();
  // Threads only count their failures, and the main thread checks the total after joining them; a
  // fatal assertion inside a thread would leave just its lambda.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < base.files.size(); ++i) {
          // Each thread starts at a different file, so different parts of the shared partition are
          // read at the same time. With 8 files, thread 3 goes through 3 to 7 and then 0 to 2.
          const tktest::GcmFile& f = base.files[(i + size_t(t)) % base.files.size()];
          uint32_t index = nod_partition_find_file(img.partition.get(), f.path.c_str(), nullptr, nullptr);
          NodHandle* fh = nullptr;
          if (nod_partition_open_file(img.partition.get(), index, &fh) != NOD_RESULT_OK) {
            ++failures;
            continue;
          }
          Handle file(fh);
          std::vector<uint8_t> got;
          if (!readAll(file.get(), got) || got != f.data)
            ++failures;
      }
    });
  // The lambdas hold `img`, `base` and `failures` by reference, so all threads must end before the
  // test returns.
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Converted, FormatTest, ::testing::ValuesIn(conversions()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // GoogleTest accepts only letters, digits and underscores here:
                           // "zstd1-32k.rvz" becomes "zstd1_32k_rvz". Names must still differ
                           // after this. The cast keeps a negative char out of isalnum, where it
                           // is undefined.
                           std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(uint8_t(c)); }, '_');
                           return n;
                         });

// wit, an independent reader, lists the same files as our table walk.
TEST(FormatOracle, WitAgreesOnTheFileList) {
  for (const std::string& name : {std::string("base.iso"), std::string("bzip2.wia"), std::string("wit.ciso")}) {
    SCOPED_TRACE(name);
    // The search result is used without a check, so each name other than base.iso must be in
    // conversions().
    std::string path = name == "base.iso" ? baseIsoPath()
                                          : convertedPath(*std::find_if(conversions().begin(), conversions().end(),
                                                                        [&](const Conversion& c) { return c.name == name; }));
    std::string out;
    ASSERT_EQ(runTool({"wit", "files", "--raw", "-H", path}, &out), 0) << out;
    std::vector<std::string> wit;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // Cuts wit's lines down to the form fstPaths gives: "x/files/data/zero.bin" becomes
      // "/data/zero.bin", as at + 6 keeps the slash. A line that ends right after "/files/" is the
      // root folder, which our list leaves out.
      size_t at = line.find("/files/");
      if (at != std::string::npos && at + 7 < line.size())
        wit.push_back(line.substr(at + 6));
    }
    Opened img = openImage(path);
    ASSERT_TRUE(img.partition) << img.error;
    std::vector<std::string> ours = fstPaths(img.partition.get());
    // Only the set of paths is compared; sorting removes any difference in listing order.
    std::sort(wit.begin(), wit.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, wit);
  }
}

// The padding is stored as seeds, not bytes: proof that the packed-junk path was taken.
TEST(FormatOracle, RvzStoresThePaddingAsSeeds) {
  // Element 1 is zstd5-128k.rvz; reordering conversions() would test another format here.
  std::string path = convertedPath(conversions()[1]);
  std::vector<uint8_t> rvz = readFile(path);
  // Stored as bytes, the 0.75 MiB of random file data and the 1.3 MiB of padding would not compress.
  EXPECT_LT(rvz.size(), 1536u * 1024);
}

// The fixture maker's failure message says how a tool ended, a signal included.
// Every extension the file pickers offer names a kind that an image made in that kind opens as: a kind the
// reader refuses (WBFS, NFS, TGC) offered there would be picked only to be refused.
TEST(ImageKinds, EveryExtensionOfferedOpens) {
  const auto converted = [](const std::string& name) {
    for (const Conversion& c : conversions())
      if (c.name == name)
        return convertedPath(c);
    throw std::runtime_error("no conversion " + name);
  };
  const std::map<std::string, std::string> images = {
      {"iso", baseIsoPath()},          {"gcm", baseIsoPath()},           {"rvz", converted("zstd1-32k.rvz")},
      {"gcz", converted("dolphin.gcz")}, {"ciso", converted("wit.ciso")}, {"wia", converted("lzma.wia")},
  };
  std::stringstream offered(nod::kImageExtensions);
  size_t count = 0;
  // Counts each extension that was found. The assertion inside catches an offered extension
  // without an image, and the total after the loop catches an image whose extension is no longer
  // offered.
  for (std::string extension; std::getline(offered, extension, ';'); ++count) {
    SCOPED_TRACE(extension);
    const auto image = images.find(extension);
    ASSERT_NE(image, images.end()) << "offered, but no image of that kind is shown to open";
    EXPECT_TRUE(openImage(image->second).partition) << lastError();
  }
  EXPECT_EQ(count, images.size());
}

TEST(FixtureTools, HowAToolEndedIsNamed) {
  std::string how;
  // $$ is the shell's own process id, so the shell ends itself by signal. convertedPath decides on
  // a retry by the start of this message, so its wording matters beyond the test.
  EXPECT_EQ(runTool({"/bin/sh", "-c", "kill -TERM $$"}, nullptr, &how), -1);
  EXPECT_EQ(how, "killed by signal 15 (SIGTERM)");
  EXPECT_EQ(runTool({"/bin/sh", "-c", "exit 3"}, nullptr, &how), 3);
  EXPECT_EQ(how, "exit 3");
  // A program that doesn't exist is reported by the spawn call itself, so there is no exit status
  // and the reason comes from the error number.
  EXPECT_EQ(runTool({"/nonexistent/tool"}, nullptr, &how), -1);
  EXPECT_TRUE(how.starts_with("could not be started: ")) << how;
}

} // namespace
} // namespace nodtest
