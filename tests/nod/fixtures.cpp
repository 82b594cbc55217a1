// Disc images for the reader's tests, made by the GCM writer and converted by dolphin-tool and wit.
#include "fixtures.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Builds deterministic disc images in memory, writes them once into a cache folder and converts
// them there by running outside programs. A request for a path first looks for the finished file;
// only when it is missing is the image built under a temporary name and renamed into place, so a
// file under its final name is complete. The cache goes by file name alone: after a change to an
// image's contents or a conversion's arguments, the old file is still returned until it is
// deleted. Conversions start from a cached source image, and their retry depends on the wording
// with which the process runner reports how a tool ended.
extern char** environ;

namespace nodtest {
namespace fs = std::filesystem;

namespace {

// Steps a 64-bit linear congruential generator and takes bits from 33 up, since the low bits of
// such a generator repeat after short periods. The mask sets how well the data compresses: 8 bits
// give any byte, 2 bits only the values 0 to 3. The same arguments must give the same bytes,
// because the tests rebuild the image to compare with the cached file.
std::vector<uint8_t> bytes(size_t n, uint32_t seed, int entropyBits) {
  std::vector<uint8_t> v(n);
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    v[i] = uint8_t((s >> 33) & ((1u << entropyBits) - 1));
  }
  return v;
}

// Appends whole words until there are at least n bytes, then cuts the last word to fit. The few
// repeated words make data that compresses well, unlike the 8-bit output of bytes().
std::vector<uint8_t> text(size_t n, uint32_t seed) {
  static const char* words[] = {"the ", "sword ", "of ", "Korvath ", "lies ", "beyond ", "the ", "lake. ", "\n"};
  std::vector<uint8_t> v;
  uint32_t s = seed;
  while (v.size() < n) {
    s = s * 1103515245u + 12345u;
    const char* w = words[(s >> 16) % 9];
    v.insert(v.end(), w, w + std::strlen(w));
  }
  v.resize(n);
  return v;
}

// The fixed location is tried first because /usr/games may not be on PATH. A bare name is left for
// posix_spawnp to search for.
std::string toolPath(const std::string& tool) {
  if (tool == "dolphin-tool")
    return fs::exists("/usr/games/dolphin-tool") ? "/usr/games/dolphin-tool" : "dolphin-tool";
  return tool;
}

} // namespace

tktest::GcmOptions baseImage() {
  tktest::GcmOptions o;
  o.gameId = "GTKE52";
  o.title = "Reader test disc";
  o.dol = tktest::makeTestDol(7);
  o.fileAlign = 0x8000;
  o.imageSize = 4u << 20;
  // The files differ in how they compress and where they end: random, 2-bit, all-zero, empty, and
  // text. Sizes such as 768 KiB + 123 end in the middle of a block, and the nested folders
  // exercise the path lookup.
  o.files = {
      {"/opening.bnr", text(6496, 1)},
      {"/audio/bgm/track01.ast", bytes(768 * 1024 + 123, 2, 8)},
      {"/audio/se.bin", bytes(300 * 1024, 3, 2)},
      {"/data/zero.bin", std::vector<uint8_t>(600 * 1024, 0)},
      {"/data/empty.bin", {}},
      {"/data/Stage/Map01.arc", bytes(200 * 1024 + 7, 4, 5)},
      {"/data/Stage/deep/a/b/c.txt", text(333, 5)},
      {"/text/Message.bmg", text(40 * 1024, 6)},
  };
  return o;
}

tktest::GcmOptions tinyImage() {
  tktest::GcmOptions o;
  o.gameId = "GFZE01";
  o.dol = tktest::makeTestDol(1);
  o.fileAlign = 0x20;
  o.imageSize = 0x10000;
  o.files = {{"/a.bin", bytes(3000, 9, 8)}, {"/d/b.txt", text(500, 2)}, {"/d/e/c", {}}};
  return o;
}

const std::vector<Conversion>& conversions() {
  // Built once and never changed, so references to its elements stay valid while make_fixtures
  // runs its jobs. The order counts too: the padding test takes element 1 by index, and other
  // tests find entries by name.
  static const std::vector<Conversion> list = {
      {"zstd1-32k.rvz", "dolphin-tool", {"-f", "rvz", "-c", "zstd", "-l", "1", "-b", "32768"}},
      {"zstd5-128k.rvz", "dolphin-tool", {"-f", "rvz", "-c", "zstd", "-l", "5", "-b", "131072"}},
      {"zstd19-2m.rvz", "dolphin-tool", {"-f", "rvz", "-c", "zstd", "-l", "19", "-b", "2097152"}},
      {"zstd12-4m.rvz", "dolphin-tool", {"-f", "rvz", "-c", "zstd", "-l", "12", "-b", "4194304"}},
      {"none-64k.rvz", "dolphin-tool", {"-f", "rvz", "-c", "none", "-b", "65536"}},
      {"lzma.wia", "dolphin-tool", {"-f", "wia", "-c", "lzma", "-l", "1", "-b", "2097152"}},
      {"lzma2.wia", "dolphin-tool", {"-f", "wia", "-c", "lzma2", "-l", "1", "-b", "2097152"}},
      {"none.wia", "dolphin-tool", {"-f", "wia", "-c", "none", "-b", "2097152"}},
      {"dolphin.gcz", "dolphin-tool", {"-f", "gcz", "-b", "32768"}},
      {"bzip2.wia", "wit", {"--wia=bzip2"}},
      {"purge.wia", "wit", {"--wia=purge"}},
      {"wit-lzma.wia", "wit", {"--wia=lzma.1"}},
      {"wit.ciso", "wit", {"--ciso"}},
      {"wit.gcz", "wit", {"--gcz"}},
  };
  return list;
}

std::string fixtureDir() {
  std::string dir = NOD_FIXTURE_DIR;
  fs::create_directories(dir);
  return dir;
}

// Sends the tool's output to a log file instead of a pipe, so the parent can simply wait and read
// it afterwards; a full pipe would block a tool nobody reads from. `argv` needs at least the
// program name.
int runTool(const std::vector<std::string>& argv, std::string* output, std::string* how) {
  static std::atomic<int> calls{0};
  // The process id separates test processes and the counter separates threads, as make_fixtures
  // converts several images at once.
  std::string outPath = fixtureDir() + "/tool-" + std::to_string(getpid()) + "-" + std::to_string(calls++) + ".log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so stdout must already point to the log when
  // stderr is made a copy of it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // A tool that asks a question reads end of file instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself and need not set errno, hence strerror(rc).
  if (rc != 0) {
    if (how)
      *how = "could not be started: " + std::string(std::strerror(rc));
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) {
    std::ifstream in(outPath, std::ios::binary);
    output->assign(std::istreambuf_iterator<char>(in), {});
  }
  fs::remove(outPath);
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // The abbreviation is null for a signal number without a name; the message then has the number
    // alone.
    const char* abbrev = sigabbrev_np(sig);
    if (how)
      *how = "killed by signal " + std::to_string(sig) + (abbrev ? " (SIG" + std::string(abbrev) + ")" : std::string());
    return -1;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (how)
    *how = "exit " + std::to_string(code);
  return code;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot open " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "nodtest-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so the string holds the real folder name afterwards.
  if (!mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

namespace {
std::string writeOnce(const std::string& name, const tktest::GcmOptions& options) {
  std::string path = fixtureDir() + "/" + name;
  if (fs::exists(path))
    return path;
  // Parallel test processes may race here: each writes its own file and renames it into place.
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  std::string error;
  if (!tktest::writeGcm(tmp, options, &error))
    throw std::runtime_error(error);
  fs::rename(tmp, path);
  return path;
}
} // namespace

std::string baseIsoPath() { return writeOnce("base.iso", baseImage()); }
std::string tinyIsoPath() { return writeOnce("tiny.iso", tinyImage()); }

std::string convertedPath(const Conversion& c, bool tiny) {
  std::string dir = fixtureDir();
  std::string name = (tiny ? "tiny-" : "") + c.name;
  std::string path = dir + "/" + name;
  if (fs::exists(path))
    return path;
  // The source image is asked for only now, so a cached conversion is returned without it.
  std::string iso = tiny ? tinyIsoPath() : baseIsoPath();
  static std::atomic<int> made{0};
  // Unique per process and per call, so two threads making the same conversion don't write to one
  // file. The name goes last to keep its extension at the end.
  std::string tmp = dir + "/tmp" + std::to_string(getpid()) + "-" + std::to_string(made++) + "-" + name;
  // dolphin-tool sets its user folder up at start; several runs setting up one folder at once crash
  // now and then, so every run gets a folder of its own. It still crashes rarely on its own (about
  // once in 500 runs on a loaded machine): a run ended by a signal is tried again, twice at most.
  std::string out, how;
  // Cleanup reports into `ec` rather than throwing, so a folder that cannot be removed doesn't
  // hide the tool's own result.
  std::error_code ec;
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> argv;
    std::string user;
    if (c.tool == "wit") {
      argv = {"wit", "copy", "--raw", "--overwrite", "-q", iso, tmp};
    } else {
      user = dir + "/dolphin-user-XXXXXX";
      if (!mkdtemp(user.data()))
        throw std::runtime_error("cannot make a dolphin-tool user folder in " + dir + ": " + std::strerror(errno));
      argv = {toolPath(c.tool), "convert", "-u", user, "-i", iso, "-o", tmp};
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    int rc = runTool(argv, &out, &how);
    if (!user.empty())
      fs::remove_all(user, ec);
    // Exit status 0 is not enough: the output file must exist as well, or the rename below would
    // fail with a less useful message.
    if (rc == 0 && fs::exists(tmp))
      break;
    fs::remove(tmp, ec);
    // Matches the text runTool writes for a signal; change both together or retries stop. An "exit
    // 1" throws on the first attempt, while a third death by signal throws with ", attempt 3" in
    // the message.
    if (!how.starts_with("killed by signal") || attempt == 3)
      throw std::runtime_error(c.tool + " failed to make " + name + " (" + how +
                               (attempt > 1 ? ", attempt " + std::to_string(attempt) : std::string()) + "): " + out);
  }
  fs::rename(tmp, path);
  return path;
}

} // namespace nodtest
