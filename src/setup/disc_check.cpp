// File-by-file comparison of a disc image with the retail disc, and its per-release cache file.
#include "setup/disc_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "port/data_dirs.h"
#include "port/file_io.h"
#include "port/install_state.h"
#include "port/log_line.h"
#include "port/stream_writer.h"

namespace setup::gamedata {
// Embedded from tools/recomp.
extern const char kRetailFilesUs[];
extern const char kRetailFilesEu[];
extern const char kRetailFilesJp[];
} // namespace setup::gamedata

namespace setup {
namespace {

// Size of each thread's read buffer and the most one nod_read is asked for; the two must stay
// equal, or a read could run past the buffer.
constexpr size_t kReadChunk = 1 << 20;
// Shared by checkGameFilesAgainst, which builds the entry from it, and isUnreadableResult, which
// recognises it. If the two texts drifted apart, a failed open would be cached like a finished
// check.
constexpr char kUnreadablePrefix[] = "the image could not be read (";

// Slice-by-8 tables; row 0 is the standard byte table.
struct CrcTables {
  // t[s][b] is the effect of byte b when s more bytes follow it, which lets crc32Update look up
  // eight bytes independently and combine them with XOR.
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) {
        // The polynomial is in reflected form, so bits leave at the low end. For i = 128 seven
        // shifts bring the bit down to 1 and the eighth step yields 0xEDB88320.
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      t[0][i] = c;
    }
    // Each row is derived from the row before it and from row 0, so row 0 must be complete before
    // this loop starts.
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) {
        t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
      }
    }
  }
};

// The function-local static is built once, on first use, and C++ makes concurrent first calls wait
// until the tables are finished.
const CrcTables& crcTables() {
  static const CrcTables tables;
  return tables;
}

// The calling thread's read buffer, kept between files and freed when the thread ends.
uint8_t* readBuffer() {
  // A later call on the same thread returns the same bytes, so a caller must be done with one
  // chunk before the next is read. Threads checking different images don't share it.
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) {
    buffer.reset(new uint8_t[kReadChunk]);
  }
  return buffer.get();
}

std::vector<RetailFile> loadList(const char* text) {
  std::vector<RetailFile> rows;
  std::string error;
  if (!parseRetailFileList(text, rows, error)) {
    // The lists are checked when the program is built; a bad one here is a build fault.
    port::detail::logLine("[setup] built-in retail file list is damaged: " + error, true);
    // std::abort runs no destructors or atexit handlers, so anything to be done for the log has to
    // happen before it.
    port::finishStreamLines();
    std::abort();
  }
  return rows;
}

// std::getline cuts at LF only, so a record with CR LF line ends would otherwise keep a CR and
// fail the exact comparisons in cachedDiscCheck.
std::string stripCr(std::string line) {
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

// Byte order of paths with ASCII letters in upper case, the order of the lists.
bool upperLess(std::string_view a, std::string_view b) {
  // Upper case matters for characters between the two alphabets: '_' (0x5F) sorts after 'a' taken
  // as 'A' (0x41), though it is below 'a' (0x61) in plain bytes. The unsigned cast puts bytes from
  // 0x80 up after ASCII.
  auto up = [](char c) { return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); };
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (up(a[i]) != up(b[i])) {
      return up(a[i]) < up(b[i]);
    }
  }
  // With a common prefix the shorter path comes first. Paths that are equal apart from letter case
  // give false both ways, which the parser relies on to refuse duplicates.
  return a.size() < b.size();
}

bool isUnreadableResult(const DiscCheckResult& result) {
  return result.files == 0 && result.bad.size() == 1 && result.bad[0].rfind(kUnreadablePrefix, 0) == 0;
}

} // namespace

bool parseRetailFileList(std::string_view text, std::vector<RetailFile>& rows, std::string& error) {
  // The set outlives every list made from it, and the lock lets lists be parsed on several threads
  // at once.
  static std::mutex internLock;
  static std::set<std::string, std::less<>> interned;
  rows.clear();
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Without a final LF the last line is still handled: substr took the rest of the text, and the
    // empty view then ends the loop.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // "CRC32 SIZE /PATH": the path comes last so it may hold blanks.
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Rows accepted before the bad one stay in the vector, so a caller must go by the return value
    // and not by whether rows were filled.
    auto bad = [&](const char* why) {
      error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    };
    // In "0012ABCD 34 /a b.txt" the blanks are at 8 and 11, giving size text "34" and path "/a
    // b.txt". A doubled blank after the CRC leaves the size text empty, which is refused below.
    if (sp1 != 8 || sp2 == std::string_view::npos) {
      return bad("expected \"CRC32 SIZE /PATH\"");
    }
    std::string crcText(line.substr(0, 8));
    std::string sizeText(line.substr(9, sp2 - 9));
    std::string_view path = line.substr(sp2 + 1);
    char* end = nullptr;
    unsigned long crc = std::strtoul(crcText.c_str(), &end, 16);
    // strtoul alone would accept leading blanks, a sign or "0x", so the characters are checked as
    // well.
    if (*end || crcText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return bad("bad CRC-32");
    }
    // Ten digits are enough for 4294967295, and the limit keeps strtoull far from overflow, so its
    // errno need not be looked at.
    if (sizeText.empty() || sizeText.size() > 10 || sizeText.find_first_not_of("0123456789") != std::string::npos) {
      return bad("bad size");
    }
    unsigned long long size = std::strtoull(sizeText.c_str(), nullptr, 10);
    if (size > 0xFFFFFFFFull) {
      return bad("size above 4 GiB");
    }
    if (path.empty() || path[0] != '/') {
      return bad("path must begin with /");
    }
    // The order is strict, so a repeated path is refused too, even when it differs only in letter
    // case.
    if (!rows.empty() && !upperLess(rows.back().path, path)) {
      return bad("rows out of order (paths are sorted with letters in upper case)");
    }
    const char* shared;
    {
      std::lock_guard lock(internLock);
      // Nodes of a std::set never move, so the pointer stays valid while later paths are added. A
      // path already present yields the existing string.
      shared = interned.emplace(path).first->c_str();
    }
    rows.push_back({shared, static_cast<uint32_t>(size), static_cast<uint32_t>(crc)});
  }
  return true;
}

// The first call parses all three lists, whichever release is asked for. The returned span views a
// static vector, so callers may keep it.
std::span<const RetailFile> retailFileList(int release) {
  static const std::vector<RetailFile> us = loadList(gamedata::kRetailFilesUs);
  static const std::vector<RetailFile> eu = loadList(gamedata::kRetailFilesEu);
  static const std::vector<RetailFile> jp = loadList(gamedata::kRetailFilesJp);
  return release == 1 ? eu : release == 2 ? jp : us;
}

uint32_t crc32Update(uint32_t crc, const void* data, size_t size) {
  const CrcTables& tables = crcTables();
  const auto& t = tables.t;
  const auto* p = static_cast<const uint8_t*>(data);
  // The inversion here and the one on return cancel out between calls, so feeding a file in chunks
  // gives the same value as one call over all its bytes.
  uint32_t c = ~crc;
  while (size >= 8) {
    // Assembling the word byte by byte makes the result independent of the host's byte order and
    // of alignment. The first byte uses row 7 because seven bytes of the group follow it, the last
    // uses row 0.
    uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
        t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    size -= 8;
  }
  // Takes the remaining 0 to 7 bytes one at a time, with the same result the eight-byte step would
  // give.
  while (size--) {
    c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  }
  return ~c;
}

// The two outcomes are separate: a false return with found set means the file is listed but could
// not be opened or read to its end. The CRC then covers only the bytes that arrived.
bool checksumGameFile(const DiscImage& image, const char* path, uint32_t& size, uint32_t& crc, bool& found) {
  found = false;
  size = 0;
  crc = 0;
  uint32_t fileSize = 0;
  uint32_t index = nod_partition_find_file(image.partition, path, nullptr, &fileSize);
  if (index == NOD_NOT_FOUND) {
    return false;
  }
  found = true;
  // Set before the file is opened, so the caller can still tell a wrong size from a file that
  // fails to read.
  size = fileSize;
  NodHandle* file = nullptr;
  if (nod_partition_open_file(image.partition, index, &file) != NOD_RESULT_OK || !file) {
    return false;
  }
  uint8_t* buffer = readBuffer();
  uint64_t done = 0;
  while (done < fileSize) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, fileSize - done));
    int64_t n = nod_read(file, buffer, want);
    // Both an error and an early end stop the loop; going on after a zero-byte read would never
    // finish.
    if (n <= 0) {
      break;
    }
    crc = crc32Update(crc, buffer, static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  nod_free(file);
  // An empty file skips the loop and counts as complete with CRC 0.
  return done == fileSize;
}

std::optional<DiscCheckResult> checkGameFiles(const std::string& imagePath, int release,
                                              const std::atomic<bool>* cancel,
                                              const std::function<void(float)>& progress) {
  return checkGameFilesAgainst(imagePath, retailFileList(release), cancel, progress);
}

std::optional<DiscCheckResult> checkGameFilesAgainst(const std::string& imagePath, std::span<const RetailFile> list,
                                                     const std::atomic<bool>* cancel,
                                                     const std::function<void(float)>& progress) {
  DiscCheckResult result;
  DiscImage image;
  std::string error;
  if (!identifyDiscImage(image, imagePath, error)) {
    // The disc handle may be open even though identification failed, so it is released on this
    // path as well.
    freeNodResult(image);
    result.bad.push_back(kUnreadablePrefix + error + ")");
    return result;
  }
  uint64_t total = 0;
  for (const RetailFile& row : list) {
    total += row.size;
  }
  uint64_t sum = 0;
  for (const RetailFile& row : list) {
    // Cancelling is polled between files, so a file already being read is finished first. The
    // partial result is dropped, since it could pass for a shorter but complete check.
    if (cancel && cancel->load()) {
      freeNodResult(image);
      return std::nullopt;
    }
    uint32_t size = 0;
    uint32_t crc = 0;
    bool found = false;
    bool complete = checksumGameFile(image, row.path, size, crc, found);
    const char* suffix = nullptr;
    // The order of these tests matters. A missing file also has size 0 and is incomplete, and an
    // incomplete one has a partial CRC, so each cause must be ruled out before the next is
    // reported.
    if (!found) {
      suffix = " (missing)";
    } else if (size != row.size) {
      suffix = " (size)";
    } else if (!complete) {
      suffix = " (unreadable)";
    } else if (crc != row.crc32) {
      suffix = " (contents)";
    }
    if (suffix) {
      result.bad.push_back(std::string(row.path) + suffix);
    }
    ++result.files;
    // Progress counts the listed sizes, not the bytes read, so it reaches 1 even when files are
    // missing. Rows of 100 and 300 bytes report 0.25 and then 1.0.
    sum += row.size;
    if (progress) {
      progress(total == 0 ? 1.0f : static_cast<float>(static_cast<double>(sum) / static_cast<double>(total)));
    }
  }
  freeNodResult(image);
  return result;
}

std::string discCheckSummary(const DiscCheckResult& result, size_t maxNames) {
  if (result.bad.empty()) {
    return "all " + std::to_string(result.files) + " game files match the retail disc";
  }
  std::string text = std::to_string(result.bad.size()) + " of " + std::to_string(result.files) +
                     " game files differ from the retail disc: ";
  // With three differing files and maxNames 2, two are named and ", ..." stands for the third.
  size_t n = std::min(maxNames, result.bad.size());
  for (size_t i = 0; i < n; ++i) {
    if (i) {
      text += ", ";
    }
    text += result.bad[i];
  }
  if (result.bad.size() > maxNames) {
    text += ", ...";
  }
  return text;
}

bool discCheckEnabled() {
  const char* v = std::getenv("TK_DISC_CHECK");
  return !(v && std::strcmp(v, "0") == 0);
}

bool discCheckForced() {
  const char* v = std::getenv("TK_DISC_CHECK");
  return v && std::strcmp(v, "force") == 0;
}

std::string discCheckKey(const std::string& imagePath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path longPath = port::toLongPath(fs::u8path(imagePath));
  // The error_code overloads turn a missing or unreadable image into an empty key, which both
  // cachedDiscCheck and saveDiscCheck take as a reason to stop.
  uintmax_t size = fs::file_size(longPath, ec);
  if (ec) {
    return {};
  }
  fs::file_time_type time = fs::last_write_time(longPath, ec);
  if (ec) {
    return {};
  }
  // The key is compared as a whole, so a changed size or time, or the same image under another
  // path, misses the record. Changing the leading text would make all stored records miss.
  return "disc-check 1|" + imagePath + "|" + std::to_string(size) + "|" +
         std::to_string(static_cast<long long>(time.time_since_epoch().count()));
}

std::filesystem::path discCheckCachePath(int release) {
  return port::dataDir() / (std::string("disc_check_") + port::gameIdName(release) + ".txt");
}

namespace {
// A record that cannot be read or written (a folder or a pipe at its name, no permission) is said once:
// the disc is then checked at every start.
void sayUnusableRecord(const std::filesystem::path& path, const std::error_code& ec) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mutex);
    // The insert tests and marks the path in one step under the lock, so two threads can't both
    // report it.
    if (!said.insert(path.string()).second) {
      return;
    }
  }
  port::detail::logLine("[disc] the disc check's record " + port::displayPath(path) + " cannot be used (" +
                            ec.message() + "); the disc is checked at every start",
                        true);
}
} // namespace

std::optional<DiscCheckResult> cachedDiscCheck(const std::string& imagePath, int release) {
  if (discCheckForced()) {
    return std::nullopt;
  }
  std::string key = discCheckKey(imagePath);
  if (key.empty()) {
    return std::nullopt;
  }
  std::string text;
  try {
    std::error_code ec;
    const std::filesystem::path path = port::toLongPath(discCheckCachePath(release));
    // A cache of this size is no cache of ours: checked again (and said by the reader).
    if (!port::detail::readSmallFile(path, text, ec, 16 << 20)) {
      // No record yet is the normal first start, so it is not worth a log line.
      if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::file_too_large) {
        sayUnusableRecord(path, ec);
      }
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::istringstream in(text);
  std::string line;
  // The record holds one image per release; a key for another file, or for this file before it
  // changed, counts as no record.
  if (!std::getline(in, line) || stripCr(line) != key) {
    return std::nullopt;
  }
  if (!std::getline(in, line)) {
    return std::nullopt;
  }
  line = stripCr(line);
  if (line.size() < 6 || line.compare(0, 6, "files ") != 0) {
    return std::nullopt;
  }
  DiscCheckResult result;
  result.files = std::atoi(line.c_str() + 6);
  while (std::getline(in, line)) {
    line = stripCr(line);
    // Lines that are neither of these two kinds are passed over.
    if (line == "accepted") {
      result.accepted = true;
    } else if (line.size() >= 4 && line.compare(0, 4, "bad ") == 0) {
      result.bad.push_back(line.substr(4));
    }
  }
  return result;
}

bool saveDiscCheck(const std::string& imagePath, int release, const DiscCheckResult& result) {
  // A read failure may pass (a drive waking up, a file still being copied): check again next time.
  if (isUnreadableResult(result)) {
    return false;
  }
  std::string key = discCheckKey(imagePath);
  if (key.empty()) {
    return false;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target;
  try {
    target = port::toLongPath(discCheckCachePath(release));
  } catch (const std::exception&) {
    return false;
  }
  // The error is not looked at here: if the folder is really lacking, replaceFile fails and
  // reports it.
  fs::create_directories(target.parent_path(), ec);
  // Must match what cachedDiscCheck reads: the key, "files 2", then lines such as "bad /a.arc
  // (size)" and, last, "accepted".
  std::string text = key + "\nfiles " + std::to_string(result.files) + "\n";
  for (const std::string& entry : result.bad) {
    text += "bad " + entry + "\n";
  }
  if (result.accepted) {
    text += "accepted\n";
  }
  // Written beside the target and moved over it, so a failed write never leaves half a file; a cache
  // that is not written is only checked again next time.
  port::detail::ReplaceFailure failure;
  if (!port::detail::replaceFile(target, text, failure, false)) {
    sayUnusableRecord(target, failure.ec);
    return false;
  }
  return true;
}

std::string imageReadLine(double seconds, bool kept) {
  char line[96];
  std::snprintf(line, sizeof line, "[disc] (image read in %.1f s%s)", seconds,
                kept ? "; cached until the file changes" : "");
  return line;
}

} // namespace setup
