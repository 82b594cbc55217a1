// The raw card image: parsing and repairing the system blocks, files along block chains, write-back
// through the atomic writer, format, and .gci export and import.
//
// Index:
//   [SECTION] Parsing and state
//   [SECTION] Directory changes
//   [SECTION] Data along chains
//   [SECTION] Write-back and format
//   [SECTION] .gci export and import
#include "easel/card/raw_card.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "easel/card/card_log.h"
#include "files/fs.h"

namespace easel::card {

namespace stdfs = std::filesystem;

namespace {

// Block 0 holds the header, blocks 1 and 2 the two directory copies, blocks 3 and 4 the two map
// copies.
constexpr int64_t kDir0 = 1 * kBlockSize;
constexpr int64_t kDir1 = 2 * kBlockSize;
constexpr int64_t kMap0 = 3 * kBlockSize;
constexpr int64_t kMap1 = 4 * kBlockSize;
constexpr uint32_t kLegacyShortfall = 4 * kBlockSize;

// Through the log sink: the game's thread that asked never writes to a stream itself.
void null_file_message() { Log.report(EASEL_LOG_WARNING, "Attempted to access null file"); }

// Repairs one copy pair from its valid copy and picks the current copy: the higher update
// counter, copy 1 on a tie.
template <typename Block>
int choose_copy(Block (&copies)[2]) {
  bool valid0 = copies[0].is_valid();
  bool valid1 = copies[1].is_valid();
  if (!valid0 && valid1) {
    copies[0] = copies[1];
  } else if (!valid1 && valid0) {
    copies[1] = copies[0];
  }
  // When one copy was valid the two are equal by now, so the tie picks copy 1. With neither valid
  // a copy is still picked, and status() reports the card broken.
  return copies[1].update_counter() >= copies[0].update_counter() ? 1 : 0;
}

} // namespace

CardRawFile::CardRawFile() {
  std::memset(header_.bytes, 0xFF, sizeof header_.bytes);
  for (int i = 0; i < 2; ++i) {
    dirs_[i].init();
    maps_[i].init(2048);
  }
}

CardRawFile::~CardRawFile() { close(); }

// [SECTION] Parsing and state

void CardRawFile::set_current(const char* game, const char* maker) {
  std::memset(header_.bytes, 0xFF, sizeof header_.bytes);
  set_game_code(game);
  set_maker_code(maker);
}

void CardRawFile::set_game_code(const char* game) {
  if (!game) {
    std::memset(game_, 0, sizeof game_);
  } else if (std::strlen(game) == 4) {
    // Copies the terminator too, so game_ stays a C string. A text of another length leaves the
    // former code in place.
    std::memcpy(game_, game, 5);
  }
}

void CardRawFile::set_maker_code(const char* maker) {
  if (!maker) {
    std::memset(maker_, 0, sizeof maker_);
  } else if (std::strlen(maker) == 2) {
    std::memcpy(maker_, maker, 3);
  }
}

std::optional<std::string> CardRawFile::game_code() const {
  return std::strlen(game_) == 4 ? std::optional<std::string>(game_) : std::nullopt;
}

std::optional<std::string> CardRawFile::maker_code() const {
  return std::strlen(maker_) == 2 ? std::optional<std::string>(maker_) : std::nullopt;
}

// Expects header_, dirs_ and maps_ to be loaded. The size field gives the block count: 128 Mbit at
// 16 blocks each makes 2048. Repairs made by choose_copy() do not set dirty_, so they stay in
// memory until the system blocks are next written.
int32_t CardRawFile::parse_blocks() {
  if (!valid_card_size(header_.size_mbit())) {
    return CARD_RESULT_BROKEN;
  }
  n_ = static_cast<uint16_t>(header_.size_mbit() * kBlocksPerMbit);
  curDir_ = choose_copy(dirs_);
  curMap_ = choose_copy(maps_);
  parsed_ = true;
  return CARD_RESULT_READY;
}

int32_t CardRawFile::parse() {
  if (parsed_) {
    return CARD_RESULT_READY;
  }
  if (!file_.is_usable()) {
    return CARD_RESULT_NOCARD;
  }
  // The size field decides where every block lies: it must name a card size, and the image must
  // hold exactly that many blocks.
  if (!valid_card_size(header_.size_mbit()) ||
      file_.size() != uint64_t{header_.size_mbit()} * kBlocksPerMbit * kBlockSize) {
    return CARD_RESULT_BROKEN;
  }
  return parse_blocks();
}

// Clearing dirty_ and rereading the five system blocks makes a second open a rollback, which
// reload() relies on. True means the blocks could be read; whether they form a card is for parse()
// and status() to say.
bool CardRawFile::open(const stdfs::path& path) {
  dirty_ = false;
  parsed_ = false;
  path_ = path;
  file_ = CardFile(path, false);
  if (!file_.is_usable() || !file_.read_at(header_.bytes, kBlockSize, 0) ||
      !file_.read_at(&dirs_[0], kBlockSize, kDir0) || !file_.read_at(&dirs_[1], kBlockSize, kDir1) ||
      !file_.read_at(&maps_[0], kBlockSize, kMap0) || !file_.read_at(&maps_[1], kBlockSize, kMap1)) {
    return false;
  }
  legacy_repair();
  return true;
}

// Extends an image that is exactly four blocks short, for instance 2044 blocks under a header that
// says 2048. The gap is filled only when the metadata is valid and the map shows blocks 2044 to
// 2047 free (link 0), since a save reaching into them would lack its data.
void CardRawFile::legacy_repair() {
  const uint16_t sizeMbit = header_.size_mbit();
  if (!valid_card_size(sizeMbit)) {
    return;
  }
  const uint32_t n = uint32_t{sizeMbit} * kBlocksPerMbit;
  const uint64_t full = uint64_t{n} * kBlockSize;
  if (file_.size() != full - kLegacyShortfall) {
    return;
  }
  // Parsed here without the file-size check; the next operation parses again with it.
  struct Unparse {
    bool& parsed;
    ~Unparse() { parsed = false; }
  } unparse{parsed_};
  // parse_blocks() sets parsed_, so the parse() inside status() returns at once instead of
  // rejecting the short file. Unparse clears the flag on every way out.
  if (parse_blocks() != CARD_RESULT_READY || status() != CARD_RESULT_READY) {
    Log.report(EASEL_LOG_WARNING, "Not repairing legacy raw card image with invalid metadata: {}",
               display_path(path_));
    return;
  }
  for (uint32_t b = n - 4; b < n; ++b) {
    if (map().link(static_cast<uint16_t>(b)) != 0) {
      Log.report(EASEL_LOG_WARNING, "Not repairing legacy raw card image because missing block {} is allocated: {}",
                 b, display_path(path_));
      return;
    }
  }
  std::vector<uint8_t> fill(kLegacyShortfall, 0xFF);
  if (file_.write_at(fill.data(), fill.size(), static_cast<int64_t>(full - kLegacyShortfall))) {
    Log.report(EASEL_LOG_INFO, "Repaired legacy raw card image: {}", display_path(path_));
  } else {
    Log.report(EASEL_LOG_ERROR, "Failed to repair legacy raw card image: {}", display_path(path_));
  }
}

// Drops the changes held in memory and returns to what the file holds. A handle of a file created
// since the last successful write may then name a free entry.
void CardRawFile::reload() { open(path_); }

// commit() works from dirty_ and the blocks in memory, so clearing parsed_ first does not hinder
// it. file_ is dropped last because a failed commit opens the file again through reload().
void CardRawFile::close() {
  parsed_ = false;
  if (file_.is_usable()) {
    commit();
    file_ = CardFile();
  }
}

int32_t CardRawFile::status() {
  if (!file_.is_usable()) {
    return CARD_RESULT_NOCARD;
  }
  if (int32_t r = parse(); r != CARD_RESULT_READY) {
    return r;
  }
  // parse() looks at sizes and does not refuse invalid blocks, so validity is judged here. One
  // valid copy of each pair is enough, as choose_copy() has put it over the damaged one.
  bool ok = header_.is_valid() && (dirs_[0].is_valid() || dirs_[1].is_valid()) &&
            (maps_[0].is_valid() || maps_[1].is_valid());
  return ok ? CARD_RESULT_READY : CARD_RESULT_BROKEN;
}

CardProbeResult CardRawFile::probe(const stdfs::path& path) {
  std::error_code ec;
  uint64_t size = stdfs::file_size(path, ec);
  if (ec) {
    return {};
  }
  // Judged by the file size alone: 16777216 bytes / (16 * 8192) gives 128 Mbit. The contents are
  // not looked at, so status() may still refuse the card.
  return {CARD_RESULT_READY, static_cast<int32_t>(size / (kBlocksPerMbit * kBlockSize)), kBlockSize};
}

void CardRawFile::serial(uint64_t& out) {
  out = 0;
  if (parse() != CARD_RESULT_READY) {
    return;
  }
  for (int i = 0; i < 4; ++i) {
    out ^= load_be64(header_.bytes + 8 * i);
  }
}

void CardRawFile::checksums(uint16_t& sum, uint16_t& inverse) {
  sum = inverse = 0;
  if (parse() == CARD_RESULT_READY) {
    sum = header_.checksum();
    inverse = header_.checksum_inverse();
  }
}

void CardRawFile::free_space(int32_t& bytes, int32_t& files) {
  bytes = files = 0;
  if (parse() == CARD_RESULT_READY) {
    bytes = static_cast<int32_t>(uint32_t{map().free_blocks()} * kBlockSize);
    files = dir().count_free_entries();
  }
}

uint16_t CardRawFile::encoding(uint16_t& out) {
  out = parse() == CARD_RESULT_READY ? header_.encoding() : 0;
  return out;
}

bool CardRawFile::entry_ok(int32_t index) const {
  return index >= 0 && index < kDirEntries && !dirs_[curDir_].entries[index].is_free();
}

// [SECTION] Directory changes

void CardRawFile::rewrite(const CardDirectory& workDir, const CardBlockMap& workMap) {
  // The new state goes over the copy not in use, so the former state survives as the other copy.
  // With copy 1 current at counter 7, copy 0 takes the new blocks with counter 8 and becomes
  // current; once written, the higher counter makes choose_copy() prefer it on loading. The file
  // is not touched before write() or commit().
  const int nextDir = 1 - curDir_;
  const uint16_t dirCounter = dirs_[curDir_].update_counter();
  dirs_[nextDir] = workDir;
  dirs_[nextDir].set_update_counter(static_cast<uint16_t>(dirCounter + 1));
  dirs_[nextDir].update_checksum();
  curDir_ = nextDir;

  const int nextMap = 1 - curMap_;
  const uint16_t mapCounter = maps_[curMap_].update_counter();
  maps_[nextMap] = workMap;
  maps_[nextMap].set_update_counter(static_cast<uint16_t>(mapCounter + 1));
  maps_[nextMap].update_checksum();
  curMap_ = nextMap;
  dirty_ = true;
}

void CardRawFile::delete_entry(int index) {
  CardDirectory workDir = dir();
  CardBlockMap workMap = map();
  CardDirEntry& e = workDir.entries[index];
  if (!e.is_free()) {
    // Reads the first block from the entry, so it must come before clear(). For a free entry it is
    // skipped, as a stale block number could release the chain of another save.
    workMap.release_chain(e.first_block(), n_);
  }
  e.clear();
  rewrite(workDir, workMap);
}

// Takes any used entry, whatever game it belongs to. The handle is reset after the parse, so on a
// card that cannot be parsed it keeps its former value.
int32_t CardRawFile::open_file_by_index(uint32_t index, CardFileHandle& handle) {
  if (int32_t r = parse(); r != CARD_RESULT_READY) {
    return r;
  }
  handle = {-1, 0};
  if (index >= static_cast<uint32_t>(kDirEntries) || !entry_ok(static_cast<int32_t>(index))) {
    return CARD_RESULT_NOFILE;
  }
  handle = {static_cast<int32_t>(index), 0};
  return CARD_RESULT_READY;
}

int32_t CardRawFile::open_file(const char* name, CardFileHandle& handle) {
  if (int32_t r = parse(); r != CARD_RESULT_READY) {
    return r;
  }
  handle = {-1, 0};
  int i = name ? dir().find_entry(game_, maker_, name) : -1;
  if (i < 0) {
    return CARD_RESULT_NOFILE;
  }
  handle = {i, 0};
  return CARD_RESULT_READY;
}

// The requests are checked in a fixed order: size, name, duplicate, space, directory entry. The
// work is then done on copies, so a failed insertion or allocation leaves the card as it was. The
// new file exists in memory only until a write() or commit(), and its blocks are not cleared.
int32_t CardRawFile::create_file(const char* name, uint32_t size, CardFileHandle& handle) {
  if (int32_t r = parse(); r != CARD_RESULT_READY) {
    return r;
  }
  handle = {-1, 0};
  if (size == 0 || size % kBlockSize != 0) {
    return CARD_RESULT_FATAL_ERROR;
  }
  if (!name || std::strlen(name) > kNameMax) {
    return CARD_RESULT_NAMETOOLONG;
  }
  if (dir().find_entry(game_, maker_, name) >= 0) {
    return CARD_RESULT_EXIST;
  }
  const uint32_t blocks = size / kBlockSize;
  if (map().free_blocks() < blocks) {
    return CARD_RESULT_INSSPACE;
  }
  if (!dir().has_free_entry()) {
    return CARD_RESULT_NOENT;
  }
  CardDirectory workDir = dir();
  CardBlockMap workMap = map();
  CardDirEntry* e = workDir.insert_entry(game_, maker_, name);
  uint16_t first = workMap.allocate_chain(static_cast<uint16_t>(blocks), n_);
  if (!e || first == kChainEnd) {
    return CARD_RESULT_FATAL_ERROR;
  }
  e->set_time(static_cast<uint32_t>(card_time()));
  e->set_first_block(first);
  e->set_block_count(static_cast<uint16_t>(blocks));
  handle = {workDir.index_of(e), 0};
  rewrite(workDir, workMap);
  return CARD_RESULT_READY;
}

// No open state is kept per file, so closing just rewinds the handle; its index still names the
// file.
int32_t CardRawFile::close_file(CardFileHandle& handle) {
  handle.offset = 0;
  return CARD_RESULT_READY;
}

int32_t CardRawFile::delete_file_by_index(uint32_t index) {
  if (int32_t r = parse(); r != CARD_RESULT_READY) {
    return r;
  }
  if (index >= static_cast<uint32_t>(kDirEntries)) {
    return CARD_RESULT_NOFILE;
  }
  delete_entry(static_cast<int>(index));
  return CARD_RESULT_READY;
}

int32_t CardRawFile::delete_file(const char* name) {
  if (int32_t r = parse(); r != CARD_RESULT_READY) {
    return r;
  }
  int i = name ? dir().find_entry(game_, maker_, name) : -1;
  if (i < 0) {
    return CARD_RESULT_NOFILE;
  }
  delete_entry(i);
  return CARD_RESULT_READY;
}

int32_t CardRawFile::delete_open_file(CardFileHandle& handle) {
  if (handle.index == -1) {
    null_file_message();
    return CARD_RESULT_NOFILE;
  }
  // An index past the directory would name memory behind it.
  if (handle.index < 0 || handle.index >= kDirEntries) {
    return CARD_RESULT_NOFILE;
  }
  if (int32_t r = parse(); r != CARD_RESULT_READY) {
    return r;
  }
  delete_entry(handle.index);
  return CARD_RESULT_READY;
}

// Renaming a file to the name it already has answers EXIST, since the search for the new name
// finds the file itself.
int32_t CardRawFile::rename_file(const char* oldName, const char* newName) {
  if (int32_t r = parse(); r != CARD_RESULT_READY) {
    return r;
  }
  if (!newName || std::strlen(newName) > kNameMax) {
    return CARD_RESULT_NAMETOOLONG;
  }
  int i = oldName ? dir().find_entry(game_, maker_, oldName) : -1;
  if (i < 0) {
    return CARD_RESULT_NOFILE;
  }
  if (dir().find_entry(game_, maker_, newName) >= 0) {
    return CARD_RESULT_EXIST;
  }
  CardDirectory workDir = dir();
  workDir.entries[i].set_name(newName);
  rewrite(workDir, map());
  return CARD_RESULT_READY;
}

void CardRawFile::seek(CardFileHandle& handle, uint32_t offset, int32_t whence) {
  if (handle.index == -1) {
    null_file_message();
    return;
  }
  if (handle.index < 0 || handle.index >= kDirEntries) {
    return;
  }
  switch (whence) {
  case 0:
    handle.offset = static_cast<int32_t>(offset);
    break;
  case 1:
    // Unsigned addition lets a negative step arrive as a large value: 8192 plus 0xFFFFF000 wraps
    // to 4096. The result is not checked here; the range test comes with the next transfer, in
    // check_transfer().
    handle.offset = static_cast<int32_t>(static_cast<uint32_t>(handle.offset) + offset);
    break;
  case 2:
    // Counts back from the end: 3 blocks and an offset of 512 give 24576 - 512 = 24064.
    handle.offset =
        static_cast<int32_t>(uint32_t{dir().entries[handle.index].block_count()} * kBlockSize - offset);
    break;
  default:
    break;
  }
}

int32_t CardRawFile::get_status_by_index(uint32_t index, CARDStat& stat) {
  if (int32_t r = parse(); r != CARD_RESULT_READY) {
    return r;
  }
  if (index >= static_cast<uint32_t>(kDirEntries) || !entry_ok(static_cast<int32_t>(index))) {
    return CARD_RESULT_NOFILE;
  }
  fill_status(dir().entries[index], stat);
  return CARD_RESULT_READY;
}

int32_t CardRawFile::get_status(const CardFileHandle& handle, CARDStat& stat) {
  if (handle.index == -1) {
    null_file_message();
    return CARD_RESULT_NOFILE;
  }
  // Another negative index turns into a huge unsigned one, -2 into 4294967294, and fails the range
  // test as NOFILE.
  return get_status_by_index(static_cast<uint32_t>(handle.index), stat);
}

int32_t CardRawFile::set_status_by_index(uint32_t index, const CARDStat& stat) {
  if (int32_t r = parse(); r != CARD_RESULT_READY) {
    return r;
  }
  if (index >= static_cast<uint32_t>(kDirEntries) || !entry_ok(static_cast<int32_t>(index))) {
    return CARD_RESULT_NOFILE;
  }
  CardDirectory workDir = dir();
  apply_status(stat, workDir.entries[index]);
  rewrite(workDir, map());
  return CARD_RESULT_READY;
}

int32_t CardRawFile::set_status(const CardFileHandle& handle, const CARDStat& stat) {
  if (handle.index == -1) {
    null_file_message();
    return CARD_RESULT_NOFILE;
  }
  return set_status_by_index(static_cast<uint32_t>(handle.index), stat);
}

CardFileHandle CardRawFile::first_file() {
  int i = dir().next_used_entry(0, game_, maker_);
  return {i, 0};
}

CardFileHandle CardRawFile::next_file(const CardFileHandle& handle) {
  if (handle.index == -1) {
    null_file_message();
    return {};
  }
  return {dir().next_used_entry(handle.index + 1, game_, maker_), 0};
}

std::optional<std::array<char, 32>> CardRawFile::file_name(const CardFileHandle& handle) {
  if (handle.index == -1) {
    null_file_message();
    return std::nullopt;
  }
  if (handle.index < 0 || handle.index >= kDirEntries) {
    return std::nullopt;
  }
  std::array<char, 32> name{};
  // Copies the 32 bytes of the field as stored; a name that uses all of them has no terminator, so
  // callers must bound their reads.
  std::memcpy(name.data(), dir().entries[handle.index].file_name(), name.size());
  return name;
}

std::optional<uint8_t> CardRawFile::permission(const CardFileHandle& handle) {
  if (!entry_ok(handle.index)) {
    return std::nullopt;
  }
  return dir().entries[handle.index].permission();
}

void CardRawFile::set_permission(const CardFileHandle& handle, uint8_t bits, bool on) {
  if (!entry_ok(handle.index)) {
    return;
  }
  CardDirEntry& e = dir().entries[handle.index];
  e.set_permission(static_cast<uint8_t>(on ? e.permission() | bits : e.permission() & ~bits));
}

// [SECTION] Data along chains

int32_t CardRawFile::check_transfer(const CardFileHandle& handle, int32_t length) {
  if (int32_t r = parse(); r != CARD_RESULT_READY) {
    return r;
  }
  if (handle.index == -1) {
    null_file_message();
    return CARD_RESULT_NOFILE;
  }
  if (!entry_ok(handle.index)) {
    return CARD_RESULT_NOFILE;
  }
  // The length comes from the directory entry, not from the chain, so read() and write() still
  // test each block they reach.
  const int64_t fileBytes = int64_t{dir().entries[handle.index].block_count()} * kBlockSize;
  return transfer_in_range(handle.offset, length, fileBytes) ? CARD_RESULT_READY : CARD_RESULT_LIMIT;
}

// Walks the chain from the block that holds the offset. Offset 8000 with length 400 takes 192
// bytes from the file's first block, then 208 from the start of the next. The handle moves only
// when the whole length was read; after a failure the buffer may be partly filled.
int32_t CardRawFile::read(CardFileHandle& handle, void* buffer, int32_t length) {
  if (int32_t r = check_transfer(handle, length); r != CARD_RESULT_READY) {
    return r;
  }
  const CardDirEntry& e = dir().entries[handle.index];
  if (length == 0) {
    return CARD_RESULT_READY;
  }
  uint16_t block = map().follow(e.first_block(), static_cast<uint32_t>(handle.offset) / kBlockSize, n_);
  uint32_t p = static_cast<uint32_t>(handle.offset) % kBlockSize;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t remaining = static_cast<uint32_t>(length);
  while (remaining > 0) {
    if (!is_data_block(block, n_)) {
      return CARD_RESULT_NOFILE;
    }
    uint32_t piece = std::min(remaining, kBlockSize - p);
    if (!file_.read_at(out, piece, int64_t{block} * kBlockSize + p)) {
      return CARD_RESULT_FATAL_ERROR;
    }
    out += piece;
    remaining -= piece;
    p += piece;
    // The link is followed only while bytes remain, so a transfer that ends exactly at a block's
    // end does not step past the chain.
    if (p == kBlockSize && remaining > 0) {
      block = map().link(block);
      p = 0;
    }
  }
  handle.offset += length;
  return CARD_RESULT_READY;
}

// Walks the chain as read() does, but puts the data into the atomic writer's output, which takes
// effect at its commit. A failure during the transfer reloads the card, which also discards
// pending directory changes, such as the creation of the very file being written.
int32_t CardRawFile::write(CardFileHandle& handle, const void* data, int32_t length) {
  if (int32_t r = check_transfer(handle, length); r != CARD_RESULT_READY) {
    return r;
  }
  const CardDirEntry e = dir().entries[handle.index];
  easel::fs::AtomicFileWriter w = easel::fs::AtomicFileWriter::open(path_, easel::fs::AtomicFileWriter::CopyExisting);
  if (!w.is_open()) {
    if (dirty_) {
      reload();
    }
    return CARD_RESULT_IOERROR;
  }
  uint16_t block = map().follow(e.first_block(), static_cast<uint32_t>(handle.offset) / kBlockSize, n_);
  uint32_t p = static_cast<uint32_t>(handle.offset) % kBlockSize;
  const auto* in = static_cast<const uint8_t*>(data);
  uint32_t remaining = static_cast<uint32_t>(length);
  while (remaining > 0) {
    if (!is_data_block(block, n_)) {
      w.abort();
      reload();
      return CARD_RESULT_BROKEN;
    }
    uint32_t piece = std::min(remaining, kBlockSize - p);
    if (!easel::fs::write_at(w.stream(), uint64_t{block} * kBlockSize + p, in, piece)) {
      w.abort();
      reload();
      return CARD_RESULT_IOERROR;
    }
    in += piece;
    remaining -= piece;
    p += piece;
    if (p == kBlockSize && remaining > 0) {
      block = map().link(block);
      p = 0;
    }
  }
  // Pending system blocks go into the same commit as the data, so a new file's entry, chain and
  // contents appear together. A zero length also gets here and writes what is pending.
  if ((dirty_ && !write_system_blocks(w.stream())) || !w.commit()) {
    reload();
    return CARD_RESULT_IOERROR;
  }
  dirty_ = false;
  handle.offset += length;
  return CARD_RESULT_READY;
}

// [SECTION] Write-back and format

bool CardRawFile::write_system_blocks(SDL_IOStream* s) {
  // Checksums are brought up to date on copies; the blocks in memory stay as they are.
  CardDirectory d0 = dirs_[0];
  CardDirectory d1 = dirs_[1];
  CardBlockMap m0 = maps_[0];
  CardBlockMap m1 = maps_[1];
  d0.update_checksum();
  d1.update_checksum();
  m0.update_checksum();
  m1.update_checksum();
  // Both copies of each pair are written, not just the current one, so the previous state stays on
  // the card as the fallback. The first failure ends the sequence, and the callers then do not
  // commit.
  return easel::fs::write_at(s, 0, header_.bytes, kBlockSize) && easel::fs::write_at(s, kDir0, &d0, kBlockSize) &&
         easel::fs::write_at(s, kMap0, &m0, kBlockSize) && easel::fs::write_at(s, kDir1, &d1, kBlockSize) &&
         easel::fs::write_at(s, kMap1, &m1, kBlockSize);
}

// After a failure the pending changes are gone and dirty_ is clear, so a second call answers ready
// with nothing to write; the caller has to make the changes again.
int32_t CardRawFile::commit() {
  if (!dirty_) {
    return CARD_RESULT_READY;
  }
  easel::fs::AtomicFileWriter w = easel::fs::AtomicFileWriter::open(path_, easel::fs::AtomicFileWriter::CopyExisting);
  if (w.is_open() && write_system_blocks(w.stream()) && w.commit()) {
    dirty_ = false;
    return CARD_RESULT_READY;
  }
  reload();
  return CARD_RESULT_IOERROR;
}

int32_t CardRawFile::format(int32_t slot, uint16_t sizeMbit, uint16_t encoding) {
  if (!valid_card_size(sizeMbit)) {
    return CARD_RESULT_FATAL_ERROR;
  }
  std::memset(header_.bytes, 0xFF, sizeof header_.bytes);
  const uint64_t t = card_time();
  header_.set_format_time(t);
  static constexpr char kSlotIds[2][13] = {"QELTRA_SLOTA", "QELTRA_SLOTB"};
  const char* slotId = kSlotIds[slot == 1 ? 1 : 0];
  uint64_t x = t;
  for (int i = 0; i < 12; ++i) {
    // Each serial byte is a character of the slot text plus the low 8 bits of a number sequence
    // seeded with the format time, so the serial depends on both slot and time. The second step
    // keeps 15 bits as the state for the next byte.
    x = (x * 1103515245u + 12345u) >> 16;
    header_.serial()[i] = static_cast<uint8_t>(static_cast<uint8_t>(slotId[i]) + x);
    x = ((x * 1103515245u + 12345u) >> 16) & 0x7FFF;
  }
  header_.set_counter_bias(-192);
  header_.set_language(0);
  store_be32(header_.bytes + 28, 0);
  store_be16(header_.bytes + 32, 0);
  header_.set_size_mbit(sizeMbit);
  header_.set_encoding(encoding);
  header_.update_checksum();
  n_ = static_cast<uint16_t>(sizeMbit * kBlocksPerMbit);
  for (int i = 0; i < 2; ++i) {
    dirs_[i].init();
    maps_[i].init(n_);
  }
  curDir_ = 1;
  curMap_ = 1;
  dirty_ = false;

  easel::fs::AtomicFileWriter w = easel::fs::AtomicFileWriter::open(path_, easel::fs::AtomicFileWriter::Empty);
  bool ok = w.is_open() && write_system_blocks(w.stream());
  std::vector<uint8_t> erased(kBlockSize, 0xFF);
  // Fills blocks 5 to 2047 of a 2048-block card, because parse() demands the full length that the
  // size field states.
  for (uint32_t b = kSystemBlocks; ok && b < n_; ++b) {
    ok = easel::fs::write_at(w.stream(), uint64_t{b} * kBlockSize, erased.data(), erased.size());
  }
  if (!ok || !w.commit()) {
    reload();
    return CARD_RESULT_IOERROR;
  }
  file_ = CardFile(path_, false);
  parsed_ = false;
  parse();
  return file_.is_usable() ? CARD_RESULT_READY : CARD_RESULT_IOERROR;
}

// [SECTION] .gci export and import

size_t CardRawFile::export_gci(const char* name, uint8_t* buffer, size_t capacity) {
  // Without a buffer, or with one too small, nothing is copied and the needed size comes back, so
  // the caller must compare the answer with its capacity. For 3 blocks it is 64 + 24576 = 24640.
  // Zero means no usable save or a failed read.
  CardFileHandle h;
  if (!name || open_file(name, h) != CARD_RESULT_READY || !entry_ok(h.index)) {
    return 0;
  }
  const CardDirEntry e = dir().entries[h.index];
  if (n_ <= kSystemBlocks || e.block_count() == 0 || e.block_count() > n_ - kSystemBlocks) {
    return 0;
  }
  const size_t size = kGciHeaderSize + size_t{e.block_count()} * kBlockSize;
  if (!buffer || capacity < size) {
    return size;
  }
  // The entry goes out as it stands, first block included; that number has a meaning on this card
  // alone, and import_gci() replaces it.
  std::memcpy(buffer, e.bytes, kGciHeaderSize);
  seek(h, 0, 0);
  if (read(h, buffer + kGciHeaderSize, static_cast<int32_t>(size - kGciHeaderSize)) != CARD_RESULT_READY) {
    return 0;
  }
  return size;
}

// Checks the data, deletes the old save if allowed, creates a file and puts the given entry over
// the new one. These steps stay in memory until write(), so a failure before it leaves the old
// save in the image. The current game and maker codes become those of the save and stay so
// afterwards.
bool CardRawFile::import_gci(const uint8_t* data, size_t length, bool replace) {
  if (!data || length <= kGciHeaderSize || (length - kGciHeaderSize) % kBlockSize != 0) {
    return false;
  }
  CardDirEntry in{};
  std::memcpy(in.bytes, data, kGciHeaderSize);
  const size_t blocks = (length - kGciHeaderSize) / kBlockSize;
  auto hasZero = [](const uint8_t* p, size_t k) { return std::memchr(p, 0, k) != nullptr; };
  // A zero inside a code would shorten the C string, and the setters would then keep the former
  // code and file the save under the wrong game. The count must match too: 24640 bytes hold 3
  // blocks.
  if (blocks != in.block_count() || hasZero(in.game_code(), 4) || hasZero(in.maker_code(), 2) || in.name().empty()) {
    return false;
  }
  char game[5] = {};
  char maker[3] = {};
  std::memcpy(game, in.game_code(), 4);
  std::memcpy(maker, in.maker_code(), 2);
  set_game_code(game);
  set_maker_code(maker);
  const std::string name(in.name());

  CardFileHandle h;
  int32_t r = open_file(name.c_str(), h);
  if (r == CARD_RESULT_READY) {
    // The old save's blocks count as free, and this is settled before the deletion: with 2 free
    // and 3 in the old save, 4 blocks fit, while 6 are refused with the old save untouched.
    if (!replace || uint32_t{map().free_blocks()} + dir().entries[h.index].block_count() < blocks) {
      return false;
    }
    delete_open_file(h);
  } else if (r != CARD_RESULT_NOFILE) {
    return false;
  }
  if (create_file(name.c_str(), static_cast<uint32_t>(length - kGciHeaderSize), h) != CARD_RESULT_READY) {
    reload();
    return false;
  }
  CardDirectory workDir = dir();
  CardDirEntry* created = workDir.entry_at(h.index);
  if (!created || created->is_free()) {
    reload();
    return false;
  }
  // The given entry carries the first block from the card it came from. The chain just allocated
  // must be kept instead, or the data would go to blocks of other files. The remaining fields, the
  // time included, come from the .gci data.
  const uint16_t first = created->first_block();
  *created = in;
  created->set_first_block(first);
  created->set_block_count(static_cast<uint16_t>(blocks));
  rewrite(workDir, map());
  h.offset = 0;
  // write() stores data, entry and map together, and has already reloaded the card when it fails.
  // The commit() after it finds nothing pending.
  if (write(h, data + kGciHeaderSize, static_cast<int32_t>(length - kGciHeaderSize)) != CARD_RESULT_READY) {
    return false;
  }
  return commit() == CARD_RESULT_READY;
}

} // namespace easel::card
