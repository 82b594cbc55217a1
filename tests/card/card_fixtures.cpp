// Shared pieces of the card tests.
#include "card_fixtures.h"


#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace cardtest {

namespace {
// Guards gLog, which is file-wide because the callback below is a free function with no object to
// write into.
std::mutex gLogMutex;
std::vector<std::string> gLog;

void capture(EaselLogLevel level, const char* module, const char* message, uint32_t) {
  std::lock_guard<std::mutex> g(gLogMutex);
  gLog.push_back(std::string(easel::log_level_name(level)) + " " + module + ": " + message);
}
} // namespace

// Codes longer than 4 and 2 bytes are cut; shorter ones overwrite only their own length. Two
// blocks give 64 + 16384 = 16448 bytes.
std::vector<uint8_t> makeGci(std::string_view game, std::string_view maker, std::string_view name, uint16_t blocks,
                             uint8_t seed) {
  easel::card::CardDirEntry e = easel::card::CardDirEntry::from_name(name);
  std::memcpy(e.game_code(), game.data(), std::min<size_t>(game.size(), 4));
  std::memcpy(e.maker_code(), maker.data(), std::min<size_t>(maker.size(), 2));
  e.set_block_count(blocks);
  e.set_first_block(5);
  e.set_permission(4);
  e.set_icon_addr(0xFFFFFFFF);
  e.set_comment_addr(0xFFFFFFFF);
  e.set_icon_speed(1);
  std::vector<uint8_t> bytes(64 + size_t{blocks} * 8192);
  std::memcpy(bytes.data(), e.bytes, 64);
  // Indexing from i - 64 starts the pattern at the first data byte: seed 250 gives 250, 0, 1.
  for (size_t i = 64; i < bytes.size(); ++i) bytes[i] = dataByte(seed, i - 64);
  return bytes;
}

void writeBytes(const stdfs::path& path, const std::vector<uint8_t>& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// An empty file yields an empty vector; one that cannot be opened throws.
std::vector<uint8_t> readBytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

LogCapture::LogCapture() : saved_(easel::log_config()) {
  {
    // Drops lines left by an earlier capture. The lock ends before the callback is installed,
    // since capture takes the same non-recursive mutex.
    std::lock_guard<std::mutex> g(gLogMutex);
    gLog.clear();
  }
  easel::set_log_config({&capture, 0});
}

LogCapture::~LogCapture() { easel::set_log_config(saved_); }

// Returns a copy made under the lock, so callers can iterate while reports still arrive.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> g(gLogMutex);
  return gLog;
}

// Searches the whole formatted line, so level and module match too.
bool LogCapture::contains(std::string_view part) const {
  for (const std::string& l : lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

} // namespace cardtest
