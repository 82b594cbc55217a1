// Opening the player's files: what is no regular file is refused by its kind without waiting, through
// every helper the program opens files with; a regular file opens blocking, truncated only once checked.
#include "files/fs.h"
#include "files/regular_file.h"
#include "files/regular_stream.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using easel::fs::OpenResult;

// One way of opening: the sentence it gives for a refused path, empty when it opened.
struct Way {
  const char* name;
  std::function<std::string(const std::string&)> open;
};

std::string close_or_say(const OpenResult& r, const std::string& path) {
  if (r) {
    ::close(r.fd);
    return "";
  }
  return easel::fs::open_failure(path, r);
}

std::string stream_or_error(SDL_IOStream* s) {
  if (s == nullptr) return SDL_GetError();
  SDL_CloseIO(s);
  return "";
}

const std::vector<Way>& ways() {
  static const std::vector<Way> all = {
      {"read", [](const std::string& p) { return close_or_say(easel::fs::open_regular(p.c_str(), O_RDONLY), p); }},
      {"write", [](const std::string& p) {
         return close_or_say(easel::fs::open_regular(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC), p);
       }},
      {"read and write", [](const std::string& p) {
         return close_or_say(easel::fs::open_regular(p.c_str(), O_RDWR | O_CREAT), p);
       }},
      {"fopen wb", [](const std::string& p) {
         OpenResult why;
         std::FILE* f = easel::fs::fopen_regular(p.c_str(), "wb", &why);
         if (f != nullptr) std::fclose(f);
         return f != nullptr ? "" : easel::fs::open_failure(p, why);
       }},
      {"stream rb", [](const std::string& p) { return stream_or_error(easel::fs::open_stream(p.c_str(), "rb")); }},
      {"stream ab", [](const std::string& p) { return stream_or_error(easel::fs::open_stream(p.c_str(), "ab")); }},
      {"read_file", [](const std::string& p) { return easel::fs::read_file(p) ? "" : SDL_GetError(); }},
      {"write_file", [](const std::string& p) {
         const uint8_t x = 'x';
         return easel::fs::write_file(p, {&x, 1}) ? "" : SDL_GetError();
       }},
      {"write_file_bytes", [](const std::string& p) {
         const uint8_t x = 'x';
         return easel::fs::write_file_bytes(p, {&x, 1}) ? "" : SDL_GetError();
       }},
  };
  return all;
}

// A named pipe nothing writes to or reads from, a socket and a device, opened every way: each is refused
// by what it is, at once, and left as it was.
TEST(RegularFile, WhatIsNoRegularFileIsRefusedByItsKindWithoutWaiting) {
  tktest::TempDir dir("tk-regular");
  const std::vector<tktest::SpecialFile> files = tktest::makeSpecialFiles(dir.path());
  for (const tktest::SpecialFile& f : files) {
    for (const Way& way : ways()) {
      SCOPED_TRACE(f.kind + ", " + way.name);
      std::string said;
      const auto took = tktest::timeUnblocked([&] { said = way.open(f.path); }, files[0].path, std::chrono::seconds(5));
      ASSERT_TRUE(took.has_value()) << "the open waited on the pipe";
      EXPECT_EQ(said, f.path + " is " + f.kind + ", not a regular file");
    }
  }
  EXPECT_TRUE(stdfs::is_fifo(files[0].path));
  EXPECT_TRUE(stdfs::is_socket(files[1].path));
}

// The error codes the shell prints: a folder keeps errno's text, any other kind is named.
TEST(RegularFile, ErrorCodesNameTheKind) {
  tktest::TempDir dir("tk-regular");
  const std::vector<tktest::SpecialFile> files = tktest::makeSpecialFiles(dir.path());
  EXPECT_EQ(easel::fs::open_error(easel::fs::open_regular(files[1].path.c_str(), O_RDONLY)).message(),
            "it is a socket, not a regular file");
  EXPECT_EQ(easel::fs::open_error(easel::fs::open_regular(dir.path().c_str(), O_RDONLY)),
            std::make_error_code(std::errc::is_a_directory));
  const OpenResult missing = easel::fs::open_regular((dir / "missing").c_str(), O_RDONLY);
  EXPECT_EQ(easel::fs::open_error(missing), std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(easel::fs::open_failure("m", missing), "m: No such file or directory");
  OpenResult why;
  EXPECT_TRUE(easel::fs::regular_or_missing((dir / "missing").c_str(), &why));
  EXPECT_FALSE(easel::fs::regular_or_missing(files[0].path.c_str(), &why));
  EXPECT_EQ(easel::fs::kind_name(why.kind), std::string("a named pipe"));
}

// A regular file opens in blocking mode (a caller's non-blocking flag kept), is truncated only when it is
// one, and a link is refused as a link where the caller asks for O_NOFOLLOW; O_EXCL never opens what is
// there, not even a pipe or a link.
TEST(RegularFile, ARegularFileOpensBlockingAndTruncatedOnlyOnceChecked) {
  tktest::TempDir dir("tk-regular");
  const stdfs::path file = dir / "a.txt", link = dir / "link.txt", pipe = dir / "pipe";
  tktest::writeFile(file, "contents");
  stdfs::create_symlink(file, link);
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);

  OpenResult r = easel::fs::open_regular(link.c_str(), O_RDWR | O_TRUNC);
  ASSERT_TRUE(r);
  EXPECT_EQ(::fcntl(r.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(r.fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(r.fd);
  EXPECT_EQ(stdfs::file_size(file), 0u) << "truncated through the link it followed";
  r = easel::fs::open_regular(file.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(r);
  EXPECT_NE(::fcntl(r.fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(r.fd);

  r = easel::fs::open_regular(link.c_str(), O_WRONLY | O_NOFOLLOW);
  EXPECT_FALSE(r);
  EXPECT_EQ(easel::fs::open_failure(link.string(), r), link.string() + " is a symbolic link, not a regular file");

  for (const stdfs::path& taken : {file, link, pipe}) {
    SCOPED_TRACE(taken.string());
    const auto took = tktest::timeUnblocked(
        [&] { r = easel::fs::open_regular(taken.c_str(), O_WRONLY | O_CREAT | O_EXCL); }, pipe.string(),
        std::chrono::seconds(5));
    ASSERT_TRUE(took.has_value());
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, EEXIST);
  }
  EXPECT_EQ(tktest::readFile(file), "");
}

// One path swapped, by renames, between a regular file and a named pipe while it is opened over and over:
// no open waits on the pipe, whatever the path held between the look and the open, and what an open hands
// back is always a regular file; the pipe is refused by its kind.
TEST(RegularFile, APathSwappedBetweenAFileAndAPipeNeverHandsBackThePipe) {
  constexpr int kOpens = 200000;
  tktest::TempDir dir("tk-regular");
  const stdfs::path path = dir / "swapped", pipe = dir / "pipe", file = dir / "file", next = dir / "next";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  tktest::writeFile(file, "contents");
  stdfs::create_hard_link(file, path);
  // Each swap renames a new hard link of the one pipe or the one file over the path, so the path always
  // holds one of them, and an open blocked on the pipe can be let go through its other name.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      ::unlink(next.c_str());
      if (::link((n % 2 ? pipe : file).c_str(), next.c_str()) == 0) ::rename(next.c_str(), path.c_str());
    }
  });
  std::atomic<int> opened{0};
  std::atomic<bool> done{false}, give_up{false};
  int files = 0, pipes = 0, handed_pipe = 0;
  std::string other;
  std::thread opener([&] {
    for (int i = 0; i < kOpens && !give_up.load(); ++i) {
      const OpenResult r = easel::fs::open_regular(path.c_str(), O_RDONLY);
      if (r) {
        struct stat st {};
        (::fstat(r.fd, &st) == 0 && S_ISREG(st.st_mode) ? files : handed_pipe)++;
        ::close(r.fd);
      } else if (r.kind == S_IFIFO) {
        ++pipes;
      } else if (other.empty()) {
        other = easel::fs::open_failure(path.string(), r);
      }
      opened.store(i + 1);
    }
    done.store(true);
  });
  // Opens that make no progress for 5 s wait on the pipe: a reader and a writer let them go.
  bool blocked = false;
  int last = -1;
  auto moved = std::chrono::steady_clock::now();
  while (!done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (const int n = opened.load(); n != last) {
      last = n;
      moved = std::chrono::steady_clock::now();
    } else if (!blocked && std::chrono::steady_clock::now() - moved > std::chrono::seconds(5)) {
      blocked = true;
      give_up.store(true);
    }
    if (blocked) {
      const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      if (reader >= 0) ::close(reader);
    }
  }
  opener.join();
  stop.store(true);
  swapper.join();
  EXPECT_FALSE(blocked) << "an open waited on the pipe after " << opened.load() << " opens";
  EXPECT_EQ(handed_pipe, 0) << "opens that handed back the pipe as a regular file, of " << opened.load();
  EXPECT_EQ(other, "");
  // Both were there to be opened: the swaps ran during the opens.
  EXPECT_GT(files, 0);
  EXPECT_GT(pipes, 0);
}

} // namespace
