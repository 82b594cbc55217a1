// File helpers: exact I/O, whole files and the atomic writer's guarantees.
#include "files/fs.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace stdfs = std::filesystem;

namespace {

// Exercises the easel::fs helpers on real files: reads and writes of exact length, whole files,
// folder creation, path encoding and the atomic writer. The fixture gives each test a new folder
// under /tmp and deletes it with its contents afterwards, so tests share no files. Failures are
// checked by the returned value and often by the text left in SDL_GetError. The writer tests also
// search the folder for temporary files, because none may remain after a commit, a failed commit
// or an abort.
class FsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/easel-fs-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Searches at every depth for file names ending in .tmp- and digits, the form the writer gives
  // its temporary files: save.dat.tmp-12 is listed, save.dat is not.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    static const std::regex tmp(R"(.*\.tmp-[0-9]+$)");
    for (const auto& e : stdfs::recursive_directory_iterator(dir_)) {
      if (std::regex_match(e.path().filename().string(), tmp)) out.push_back(e.path().string());
    }
    return out;
  }
  // The marker text keeps a file that could not be read apart from an empty one, which gives an
  // empty string, and it shows up in the failure message.
  std::string contents(const stdfs::path& p) const {
    auto d = easel::fs::read_file(p);
    return d ? std::string(d->begin(), d->end()) : std::string("<absent>");
  }
  static std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

  stdfs::path dir_;
};

} // namespace

TEST_F(FsTest, ExactReadsAndOffsets) {
  using namespace easel::fs;
  uint8_t buf[4];
  EXPECT_FALSE(read_exact(nullptr, buf, 4));
  EXPECT_STREQ(SDL_GetError(), "Parameter 'stream' is invalid");
  EXPECT_FALSE(write_exact(nullptr, buf, 4));
  EXPECT_STREQ(SDL_GetError(), "Parameter 'stream' is invalid");

  ASSERT_TRUE(write_file(dir_ / "a.bin", bytes("abcdef")));
  IoStream s = open(dir_ / "a.bin", "r+b");
  ASSERT_TRUE(s);
  // A null buffer is accepted when no bytes are asked for; from one byte on it is refused by name.
  EXPECT_TRUE(read_exact(s.get(), nullptr, 0));
  EXPECT_FALSE(read_exact(s.get(), nullptr, 1));
  EXPECT_STREQ(SDL_GetError(), "Parameter 'dst' is invalid");
  EXPECT_FALSE(write_exact(s.get(), nullptr, 1));
  EXPECT_STREQ(SDL_GetError(), "Parameter 'src' is invalid");

  // Four bytes from offset 2 end exactly at the end of the six-byte file. From offset 4 only two
  // are left, and the call fails instead of reporting a short read.
  ASSERT_TRUE(read_at(s.get(), 2, buf, 4));
  EXPECT_EQ(std::string(buf, buf + 4), "cdef");
  EXPECT_FALSE(read_at(s.get(), 4, buf, 4)) << "past the end";
  // 2^63 is one more than a signed 64-bit offset, which SDL seeks with, can hold. It must be
  // refused before a conversion turns it negative.
  EXPECT_FALSE(read_at(s.get(), uint64_t{1} << 63, buf, 1));
  EXPECT_STREQ(SDL_GetError(), "Read offset is too large");
  EXPECT_FALSE(write_at(s.get(), ~uint64_t{0}, buf, 1));
  EXPECT_STREQ(SDL_GetError(), "Write offset is too large");
  ASSERT_TRUE(write_at(s.get(), 1, "XY", 2));
  // The stream is released before contents opens the same file by its path, so the write has
  // reached it. Bytes 1 and 2 were overwritten in place and the length stays six.
  s.reset();
  EXPECT_EQ(contents(dir_ / "a.bin"), "aXYdef");
}

TEST_F(FsTest, WholeFilesAndFolders) {
  using namespace easel::fs;
  EXPECT_FALSE(read_file(dir_ / "missing").has_value());
  ASSERT_TRUE(write_file(dir_ / "empty", {}));
  auto empty = read_file(dir_ / "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Neither x nor y exists yet, so write_file has to create the parent folders itself.
  ASSERT_TRUE(write_file(dir_ / "x" / "y" / "z.dat", bytes("deep")));
  EXPECT_EQ(contents(dir_ / "x" / "y" / "z.dat"), "deep");
  EXPECT_TRUE(easel::fs::create_directories(dir_ / "x" / "y")) << "an existing folder counts";
  EXPECT_TRUE(easel::fs::create_directories(""));

  // C3 starts a two-byte UTF-8 sequence, but 28 is not a continuation byte. FF can never occur in
  // UTF-8.
  EXPECT_THROW(utf8_to_path("\xC3\x28", 2), std::range_error);
  EXPECT_THROW(path_to_utf8(stdfs::path("bad\xFF")), std::range_error);
  EXPECT_EQ(path_to_utf8(utf8_to_path("k\xC3\xA9y")), "k\xC3\xA9y");
  // The path conversion throws for this name, yet create_directories reports it as false with an
  // error text. Only the start of that text is compared.
  EXPECT_FALSE(easel::fs::create_directories(stdfs::path("bad\xFF")));
  EXPECT_EQ(std::string(SDL_GetError()).rfind("Failed to encode directory path: ", 0), 0u);
}

TEST_F(FsTest, AtomicWriterReplacesWholeOrNothing) {
  using easel::fs::AtomicFileWriter;
  const stdfs::path dest = dir_ / "save.dat";
  ASSERT_TRUE(easel::fs::write_file_bytes(dest, bytes("old contents")));

  {
    AtomicFileWriter w = AtomicFileWriter::open(dest, AtomicFileWriter::Empty);
    ASSERT_TRUE(w.is_open());
    // The temporary file lies in the destination's own folder, which keeps the final rename within
    // one file system.
    EXPECT_TRUE(std::regex_match(w.temp_path(), std::regex(".*/save\\.dat\\.tmp-[0-9]+$"))) << w.temp_path();
    ASSERT_TRUE(easel::fs::write_exact(w.stream(), "new", 3));
    EXPECT_EQ(contents(dest), "old contents") << "readers see the old file until commit";
    // Destroyed without commit.
  }
  EXPECT_EQ(contents(dest), "old contents");
  EXPECT_TRUE(leftovers().empty());

  AtomicFileWriter w = AtomicFileWriter::open(dest, AtomicFileWriter::Empty);
  ASSERT_TRUE(easel::fs::write_exact(w.stream(), "new", 3));
  ASSERT_TRUE(w.commit());
  EXPECT_EQ(contents(dest), "new");
  // The first commit closed the writer, so a second one fails and leaves the new contents alone.
  EXPECT_FALSE(w.commit());
  EXPECT_STREQ(SDL_GetError(), "Atomic file writer is not open");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FsTest, FailedCommitKeepsOldFileAndRemovesTemporary) {
  using easel::fs::AtomicFileWriter;
  // A non-empty folder where the file should go: the rename must fail.
  const stdfs::path dest = dir_ / "busy";
  ASSERT_TRUE(easel::fs::write_file(dest / "inside.txt", bytes("kept")));
  AtomicFileWriter w = AtomicFileWriter::open(dest, AtomicFileWriter::Empty);
  // Opening and writing succeed because they touch only the temporary file; the folder in the way
  // matters first at commit.
  ASSERT_TRUE(w.is_open());
  ASSERT_TRUE(easel::fs::write_exact(w.stream(), "x", 1));
  EXPECT_FALSE(w.commit());
  EXPECT_STRNE(SDL_GetError(), "");
  EXPECT_EQ(contents(dest / "inside.txt"), "kept");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(easel::fs::write_file_bytes(dest, bytes("y")));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FsTest, CopyModes) {
  using easel::fs::AtomicFileWriter;
  const stdfs::path dest = dir_ / "card.raw";
  {
    AtomicFileWriter w = AtomicFileWriter::open(dest, AtomicFileWriter::CopyExisting);
    EXPECT_FALSE(w.is_open()) << "mode 2 needs the destination";
    EXPECT_TRUE(leftovers().empty());
  }
  {
    AtomicFileWriter w = AtomicFileWriter::open(dest, AtomicFileWriter::CopyIfExists);
    ASSERT_TRUE(w.is_open());
    EXPECT_EQ(SDL_GetIOSize(w.stream()), 0);
  }
  // The bytes vary with their position and the size is large, so a copy that is cut short or
  // misplaces a block is likely to show in the comparison.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(easel::fs::write_file_bytes(dest, bytes(big)));
  // The second round copies what the first one committed. Everything outside the five patched
  // bytes must come from the copy, and the stream must be back at offset 0 after it.
  for (int mode : {AtomicFileWriter::CopyIfExists, AtomicFileWriter::CopyExisting}) {
    AtomicFileWriter w = AtomicFileWriter::open(dest, mode);
    ASSERT_TRUE(w.is_open());
    EXPECT_EQ(SDL_TellIO(w.stream()), 0);
    ASSERT_TRUE(easel::fs::write_at(w.stream(), 100000, "patch", 5));
    ASSERT_TRUE(w.commit());
    big.replace(100000, 5, "patch");
    EXPECT_EQ(contents(dest), big) << "mode " << mode;
  }
  // Move assignment aborts the target's own temporary file.
  AtomicFileWriter a = AtomicFileWriter::open(dir_ / "a", AtomicFileWriter::Empty);
  AtomicFileWriter b = AtomicFileWriter::open(dir_ / "b", AtomicFileWriter::Empty);
  a = std::move(b);
  EXPECT_FALSE(b.is_open());
  // Of the two temporary files only the one made for b is left, now owned by a. Aborting a removes
  // it too.
  EXPECT_EQ(leftovers().size(), 1u);
  a.abort();
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(stdfs::exists(dir_ / "a"));
}
