// The folder card: reading the folder into records and keeping the .gci files in step with them.
#include "easel/card/gci_folder_card.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "easel/card/card_file.h"
#include "easel/card/card_log.h"
#include "easel/card/gci_name.h"
#include "files/fs.h"

namespace easel::card {

namespace stdfs = std::filesystem;

// Presents a folder of .gci files as one memory card. open() scans the folder into records that
// hold each save's 64-byte entry; later calls find a record by index or name and open its file for
// each access. A file is taken only if its name equals the one derived from the codes and save
// name in its header. Creates, renames, deletes and data writes reach the disk at once, while
// status changes wait in memory until commit(). Deleting only flags a record, so the other indexes
// held in handles stay valid.
std::string display_path(const stdfs::path& path) {
  try {
    return easel::fs::path_to_utf8(path);
  } catch (const std::exception&) {
    return path.string();
  }
}

namespace {

// Answers of a status query that mean "not there" rather than "cannot tell".
bool is_not_found(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::filename_too_long || ec == std::errc::invalid_argument;
}

// Unknown is kept apart from Missing so that callers refuse to use a name they could not check,
// instead of writing over whatever is there.
enum class PathState { Missing, Present, Unknown };

PathState inspect(const stdfs::path& path) {
  std::error_code ec;
  // Links are not followed, so even a dangling link counts as present and keeps its name occupied.
  stdfs::file_status st = stdfs::symlink_status(path, ec);
  if (ec) {
    return is_not_found(ec) ? PathState::Missing : PathState::Unknown;
  }
  return st.type() == stdfs::file_type::not_found ? PathState::Missing : PathState::Present;
}

std::string utf8_name(const stdfs::path& fileName) {
  // An empty result stands for a name that cannot be converted; the scan passes such files over.
  try {
    return easel::fs::path_to_utf8(fileName);
  } catch (const std::exception&) {
    return {};
  }
}

bool rename_path(const stdfs::path& from, const stdfs::path& to) {
  try {
    return SDL_RenamePath(easel::fs::path_to_utf8(from).c_str(), easel::fs::path_to_utf8(to).c_str());
  } catch (const std::exception& e) {
    // SDL_SetError() returns false, so a path that cannot be converted fails just as a refused
    // rename does, with its reason in SDL_GetError().
    return SDL_SetError("%s", e.what());
  }
}

bool remove_path(const stdfs::path& path) {
  try {
    return SDL_RemovePath(easel::fs::path_to_utf8(path).c_str());
  } catch (const std::exception& e) {
    return SDL_SetError("%s", e.what());
  }
}

// The extension ".gci" in another case (".GCI", ".Gci"): not the card's, but what a save copied in
// by hand may end in.
bool gci_extension_in_other_case(const stdfs::path& extension) {
  const std::string& e = extension.native();
  // Setting bit 0x20 lowers ASCII letters, 'G' (0x47) to 'g' (0x67), and leaves '.' (0x2E) as it
  // is. The exact spelling is excluded first, because that one is a regular card file.
  return e.size() == 4 && e != ".gci" &&
         std::equal(e.begin(), e.end(), ".gci", [](char a, char b) { return (a | 0x20) == b; });
}

// The size a .gci file of this entry has: its header and blockCount blocks.
bool size_matches(const CardDirEntry& entry, uint64_t size) {
  // An entry of 3 blocks needs 64 + 3 * 8192 = 24640 bytes. A count of 0 is refused, so a bare
  // header is no save.
  return entry.block_count() != 0 && size == kGciHeaderSize + uint64_t{entry.block_count()} * kBlockSize;
}

// The two failures are kept apart because the scan adds SDL's error text only for a file that did
// not open.
enum class HeaderRead { Ok, NotOpened, NotRead };

// The file's 64-byte entry and its size; a pipe or a device is not opened.
HeaderRead read_header(const stdfs::path& path, CardDirEntry& entry, uint64_t& size) {
  easel::fs::IoStream file = easel::fs::open(path, "rb");
  if (!file) {
    return HeaderRead::NotOpened;
  }
  if (!easel::fs::read_exact(file.get(), entry.bytes, sizeof entry.bytes)) {
    return HeaderRead::NotRead;
  }
  Sint64 s = SDL_GetIOSize(file.get());
  // An unknown size becomes 0, which size_matches() never accepts, so such a file is not taken as
  // a save.
  size = s < 0 ? 0 : static_cast<uint64_t>(s);
  return HeaderRead::Ok;
}

// The canonical file name of a save of the current codes, or empty.
std::string save_file_name(const char* game, const char* maker, const char* name) {
  if (!name || !*name) {
    // A null or empty name gives an empty file name, which the callers answer with
    // CARD_RESULT_FATAL_ERROR.
    return {};
  }
  return gci_file_name(game, maker, name);
}

} // namespace

void CardGciFolder::set_current(const char* game, const char* maker) {
  // A code of the wrong length is ignored and the previous one stays. Set the codes before open(),
  // since misnamed files are judged by the codes current during the scan.
  set_game_code(game);
  set_maker_code(maker);
}

void CardGciFolder::set_game_code(const char* game) {
  if (game && std::strlen(game) == 4) {
    // Five bytes take the terminator along, which the strlen() in game_code() depends on.
    std::memcpy(game_, game, 5);
  }
}

void CardGciFolder::set_maker_code(const char* maker) {
  if (maker && std::strlen(maker) == 2) {
    std::memcpy(maker_, maker, 3);
  }
}

std::optional<std::string> CardGciFolder::game_code() const {
  return std::strlen(game_) == 4 ? std::optional<std::string>(game_) : std::nullopt;
}

std::optional<std::string> CardGciFolder::maker_code() const {
  return std::strlen(maker_) == 2 ? std::optional<std::string>(maker_) : std::nullopt;
}

const stdfs::path& CardGciFolder::path() const {
  // The card's folder is not reported here. The empty path is static because the caller receives a
  // reference that must outlive the call.
  static const stdfs::path empty;
  return empty;
}

bool CardGciFolder::live(uint32_t index) const {
  // The status comes first, so once a failure has set it to an error, every record and every
  // handle counts as gone.
  return status_ == CARD_RESULT_READY && index < records_.size() && !records_[index].deleted;
}

bool CardGciFolder::is_open(const CardFileHandle& h) const {
  // The open flag belongs to the record, not to the handle: two handles on one save share it, and
  // closing either closes both.
  return h.index >= 0 && live(static_cast<uint32_t>(h.index)) && records_[h.index].open;
}

stdfs::path CardGciFolder::file_path(const std::string& name) const { return folder_ / stdfs::path(name); }

int CardGciFolder::find_record(const char* name) const {
  if (!name || std::strlen(name) > kNameMax) {
    return -1;
  }
  std::string_view wanted(name);
  for (size_t i = 0; i < records_.size(); ++i) {
    const GciRecord& r = records_[i];
    // Only saves of the current codes are found by name. Those of other games are in the records
    // too, but can be reached only by index.
    if (live(static_cast<uint32_t>(i)) && std::memcmp(r.entry.game_code(), game_, 4) == 0 &&
        std::memcmp(r.entry.maker_code(), maker_, 2) == 0 && r.entry.name() == wanted) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool CardGciFolder::move_to_deleted(const std::string& name) const {
  // The folder's name has no .gci extension and the scan does not descend, so saves moved here do
  // not come back as records.
  stdfs::path bin = folder_ / "_deleted";
  return easel::fs::create_directories(bin) && rename_path(file_path(name), bin / stdfs::path(name));
}

// [SECTION] Opening the folder

bool CardGciFolder::open(const stdfs::path& path) {
  // Emptied before anything can fail, so a failed open shows nothing of the folder opened before.
  records_.clear();
  skipped_.clear();
  misnamed_.clear();
  status_ = CARD_RESULT_NOCARD;
  // Kept even when the open fails, because format() creates the folder named here.
  folder_ = path;

  std::error_code ec;
  stdfs::file_status st = stdfs::status(path, ec);
  if (ec) {
    if (!is_not_found(ec)) {
      Log.report(EASEL_LOG_WARNING, "Failed to inspect GCI folder '{}': {}", display_path(path), ec.message());
    }
    return false;
  }
  if (!stdfs::is_directory(st)) {
    return false;
  }

  // The folder exists from here on, so a failure now means an I/O error and no longer a missing
  // card.
  status_ = CARD_RESULT_IOERROR;
  stdfs::directory_iterator it(path, ec);
  if (ec) {
    Log.report(EASEL_LOG_WARNING, "Failed to enumerate GCI folder '{}': {}", display_path(path), ec.message());
    return false;
  }
  // Collected apart from records_, which stays empty if the scan breaks off.
  std::vector<GciRecord> found;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    const stdfs::path& entryPath = it->path();
    std::string fileName = utf8_name(entryPath.filename());
    if (entryPath.extension() != ".gci") {
      if (!fileName.empty() && gci_extension_in_other_case(entryPath.extension())) {
        note_misnamed_file(entryPath, fileName);
      }
      continue;
    }
    if (fileName.empty() || !is_gci_file_name(fileName)) {
      Log.report(EASEL_LOG_DEBUG, "Ignoring GCI file with a noncanonical filename: '{}'", display_path(entryPath));
      if (!fileName.empty()) {
        note_misnamed_file(entryPath, fileName);
      }
      continue;
    }
    // From here on a file that cannot be taken is skipped on its own: one damaged save must not
    // take the other saves of the card with it.
    std::error_code entryEc;
    stdfs::file_status es = stdfs::status(entryPath, entryEc);
    if (entryEc) {
      Log.report(EASEL_LOG_WARNING, "Failed to inspect GCI folder entry '{}': {}", display_path(entryPath),
                 entryEc.message());
      // The value stored here is what open_file() later returns for this name.
      skipped_[fileName] = CARD_RESULT_IOERROR;
      continue;
    }
    // Tested before the header is read, so a pipe cannot stall the scan at this point. Such an
    // entry gets no skipped_ mark; open_file() then finds the name occupied and reports an I/O
    // error.
    if (!stdfs::is_regular_file(es)) {
      continue;
    }
    CardDirEntry entry{};
    uint64_t size = 0;
    if (HeaderRead r = read_header(entryPath, entry, size); r != HeaderRead::Ok) {
      if (r == HeaderRead::NotOpened) {
        Log.report(EASEL_LOG_WARNING, "Failed to open GCI file '{}': {}", display_path(entryPath), SDL_GetError());
      } else {
        Log.report(EASEL_LOG_WARNING, "Failed to read GCI file '{}'", display_path(entryPath));
      }
      skipped_[fileName] = CARD_RESULT_IOERROR;
      continue;
    }
    std::string identity = gci_file_name(std::string_view(reinterpret_cast<const char*>(entry.game_code()), 4),
                                         std::string_view(reinterpret_cast<const char*>(entry.maker_code()), 2),
                                         entry.name());
    // The header decides who a save belongs to. A file renamed by hand to another canonical name
    // is left out, or it would answer to a name that its header contradicts.
    if (identity != fileName) {
      Log.report(EASEL_LOG_DEBUG, "Ignoring GCI file whose filename does not match its CARD identity: '{}'",
                 display_path(entryPath));
      skipped_[fileName] = CARD_RESULT_IOERROR;
      note_if_misnamed(fileName, entry, size);
      continue;
    }
    if (!size_matches(entry, size)) {
      Log.report(EASEL_LOG_WARNING, "Invalid GCI file size: '{}'", display_path(entryPath));
      skipped_[fileName] = CARD_RESULT_IOERROR;
      continue;
    }
    // Directory order is unspecified, so which saves are surplus can differ between scans. The
    // BROKEN mark tells them from damaged files.
    if (found.size() >= static_cast<size_t>(kDirEntries)) {
      Log.report(EASEL_LOG_WARNING, "More than {} saves in GCI folder; skipping '{}'", kDirEntries,
                 display_path(entryPath));
      skipped_[fileName] = CARD_RESULT_BROKEN;
      continue;
    }
    found.push_back({entry, size, fileName, false, false, false});
  }
  // A partial list would make existing saves look absent and their names free, so an error while
  // stepping fails the whole open.
  if (ec) {
    Log.report(EASEL_LOG_WARNING, "Failed to continue enumerating GCI folder '{}': {}", display_path(path),
               ec.message());
    skipped_.clear();
    misnamed_.clear();
    return false;
  }
  for (MisnamedSave& m : misnamed_) {
    // Done after the scan, once all misnamed files are known. A name that cannot be checked counts
    // as taken.
    m.needed_taken = inspect(file_path(m.needed)) != PathState::Missing;
  }
  records_ = std::move(found);
  status_ = CARD_RESULT_READY;
  return true;
}

void CardGciFolder::note_misnamed_file(const stdfs::path& path, const std::string& file) {
  CardDirEntry entry{};
  uint64_t size = 0;
  if (read_header(path, entry, size) == HeaderRead::Ok) {
    note_if_misnamed(file, entry, size);
  }
}

void CardGciFolder::note_if_misnamed(const std::string& file, const CardDirEntry& entry, uint64_t size) {
  // Only a file that would be a complete save of the current game under its proper name is noted.
  // Foreign saves and wrong sizes are dropped without a message.
  if (std::memcmp(entry.game_code(), game_, 4) != 0 || std::memcmp(entry.maker_code(), maker_, 2) != 0 ||
      !size_matches(entry, size)) {
    return;
  }
  std::string needed = gci_file_name(std::string_view(game_, 4), std::string_view(maker_, 2), entry.name());
  if (!needed.empty() && needed != file) {
    misnamed_.push_back({file, std::move(needed), false});
  }
}

void CardGciFolder::close() {
  // Nothing is written here: status changes that were not committed are lost.
  records_.clear();
  skipped_.clear();
  misnamed_.clear();
  folder_.clear();
  status_ = CARD_RESULT_NOCARD;
}

CardProbeResult CardGciFolder::probe(const stdfs::path& path) {
  std::error_code ec;
  if (stdfs::is_directory(stdfs::status(path, ec)) && !ec) {
    // A folder has no card size of its own, so an existing one is reported as the largest valid
    // size, 128 Mbit.
    return {CARD_RESULT_READY, 128, kBlockSize};
  }
  return {};
}

int32_t CardGciFolder::format(int32_t, uint16_t, uint16_t encoding) {
  encoding_ = encoding;
  // Needs the path from an earlier open(). It only makes sure that the folder exists: files
  // already in it are not removed, and the requested size is ignored.
  if (folder_.empty() || !easel::fs::create_directories(folder_)) {
    return CARD_RESULT_IOERROR;
  }
  status_ = CARD_RESULT_READY;
  return CARD_RESULT_READY;
}

void CardGciFolder::free_space(int32_t& bytes, int32_t& files) {
  // 64 bits wide because a folder may hold more than a card: 127 entries of 65535 blocks come to
  // about 68 GB. The result is held at 0 when the capacity is exceeded.
  int64_t used = 0;
  int32_t count = 0;
  for (const GciRecord& r : records_) {
    if (!r.deleted) {
      used += int64_t{r.entry.block_count()} * kBlockSize;
      ++count;
    }
  }
  bytes = static_cast<int32_t>(std::max<int64_t>(0, kCapacityBytes - used));
  files = std::max(0, kDirEntries - count);
}

// [SECTION] Files

int32_t CardGciFolder::open_file_by_index(uint32_t index, CardFileHandle& handle) {
  if (status_ != CARD_RESULT_READY) {
    return status_;
  }
  if (!live(index)) {
    return CARD_RESULT_NOFILE;
  }
  handle = {static_cast<int32_t>(index), 0};
  records_[index].open = true;
  return CARD_RESULT_READY;
}

int32_t CardGciFolder::open_file(const char* name, CardFileHandle& handle) {
  if (status_ != CARD_RESULT_READY) {
    return status_;
  }
  if (int i = find_record(name); i >= 0) {
    return open_file_by_index(static_cast<uint32_t>(i), handle);
  }
  std::string fileName = save_file_name(game_, maker_, name);
  if (fileName.empty()) {
    return CARD_RESULT_FATAL_ERROR;
  }
  // A file the last open passed over answers for itself (damaged: -5, surplus: -6); the rest of
  // the card stays usable, and a create of the name moves the old file aside.
  if (auto skipped = skipped_.find(fileName); skipped != skipped_.end()) {
    if (skipped->second == CARD_RESULT_BROKEN) {
      Log.report(EASEL_LOG_ERROR, "GCI file '{}' is beyond the {} saves a card holds", fileName, kDirEntries);
    } else {
      Log.report(EASEL_LOG_ERROR, "GCI path '{}' is occupied by a file that does not match its CARD identity",
                 fileName);
    }
    return skipped->second;
  }
  // No record and no skipped mark, so the disk is asked: something may have appeared since the
  // scan, or the name may belong to something other than a regular file. NOFILE is given only when
  // the path is known to be missing.
  switch (inspect(file_path(fileName))) {
  case PathState::Missing:
    return CARD_RESULT_NOFILE;
  case PathState::Unknown:
    return CARD_RESULT_IOERROR;
  case PathState::Present:
    break;
  }
  Log.report(EASEL_LOG_ERROR, "GCI path '{}' is occupied by a file that does not match its CARD identity",
             fileName);
  return CARD_RESULT_IOERROR;
}

int32_t CardGciFolder::create_file(const char* name, uint32_t size, CardFileHandle& handle) {
  if (status_ != CARD_RESULT_READY) {
    return status_;
  }
  if (!name || std::strlen(name) > kNameMax) {
    return CARD_RESULT_NAMETOOLONG;
  }
  // Only whole blocks are accepted: 8192 and 16384 pass, 0 and 10000 do not.
  if (size == 0 || size % kBlockSize != 0) {
    return CARD_RESULT_FATAL_ERROR;
  }
  if (find_record(name) >= 0) {
    return CARD_RESULT_EXIST;
  }
  int32_t freeBytes = 0;
  int32_t freeFiles = 0;
  free_space(freeBytes, freeFiles);
  if (freeFiles < 1) {
    return CARD_RESULT_NOENT;
  }
  // free_space() never returns a negative count, so the cast keeps its value.
  if (static_cast<uint32_t>(freeBytes) < size) {
    return CARD_RESULT_INSSPACE;
  }
  std::string fileName = save_file_name(game_, maker_, name);
  if (fileName.empty()) {
    return CARD_RESULT_FATAL_ERROR;
  }
  switch (inspect(file_path(fileName))) {
  case PathState::Missing:
    break;
  case PathState::Unknown:
    return CARD_RESULT_IOERROR;
  case PathState::Present:
    // Only a file that the scan rejected may be moved aside. Any other occupant is unknown to the
    // card and is left in place.
    if (!skipped_.count(fileName)) {
      return CARD_RESULT_EXIST;
    }
    // The damaged file is kept in "_deleted", where deleted saves go.
    if (!move_to_deleted(fileName)) {
      return CARD_RESULT_IOERROR;
    }
    Log.report(EASEL_LOG_WARNING, "Moved the unreadable save '{}' to _deleted before creating it anew", fileName);
    skipped_.erase(fileName);
    break;
  }

  CardDirEntry entry = CardDirEntry::from_name(name);
  std::memcpy(entry.game_code(), game_, 4);
  std::memcpy(entry.maker_code(), maker_, 2);
  entry.set_time(static_cast<uint32_t>(card_time()));
  entry.set_block_count(static_cast<uint16_t>(size / kBlockSize));
  // A folder has no allocation table, so every new save simply names the first data block as its
  // start.
  entry.set_first_block(kSystemBlocks);
  entry.set_permission(0x04);
  // All ones mean no icon address, which makes fill_status() report no banner or icon offsets
  // until the game sets a status.
  entry.set_icon_addr(0xFFFFFFFF);
  entry.set_comment_addr(0xFFFFFFFF);
  entry.set_icon_speed(1);

  // The file gets its full length at once, 8256 bytes for one block. The next scan compares
  // exactly this size, and reads before the first write return zeros.
  std::vector<uint8_t> bytes(kGciHeaderSize + size, 0);
  std::memcpy(bytes.data(), entry.bytes, kGciHeaderSize);
  // Written before any record is added or replaced, so a failed write leaves the list as it was.
  if (!easel::fs::write_file_bytes(file_path(fileName), bytes)) {
    return CARD_RESULT_IOERROR;
  }
  GciRecord record{entry, kGciHeaderSize + size, fileName, true, false, false};
  // Reusing a deleted slot keeps the list from growing, but a handle still holding that index now
  // refers to the new save.
  auto reuse = std::find_if(records_.begin(), records_.end(), [](const GciRecord& r) { return r.deleted; });
  size_t index;
  if (reuse != records_.end()) {
    index = static_cast<size_t>(reuse - records_.begin());
    *reuse = std::move(record);
  } else {
    index = records_.size();
    records_.push_back(std::move(record));
  }
  handle = {static_cast<int32_t>(index), 0};
  return CARD_RESULT_READY;
}

int32_t CardGciFolder::close_file(CardFileHandle& handle) {
  if (!is_open(handle)) {
    return CARD_RESULT_NOFILE;
  }
  // The handle keeps its index and offset; it is the cleared flag that makes later transfers fail.
  records_[handle.index].open = false;
  return CARD_RESULT_READY;
}

int32_t CardGciFolder::delete_file_by_index(uint32_t index) {
  if (status_ != CARD_RESULT_READY) {
    return status_;
  }
  if (!live(index)) {
    return CARD_RESULT_NOFILE;
  }
  GciRecord& r = records_[index];
  // The file moves first, so a save whose move fails stays live with its flags unchanged.
  if (!move_to_deleted(r.name)) {
    return CARD_RESULT_IOERROR;
  }
  r.deleted = true;
  r.open = false;
  r.dirty = false;
  return CARD_RESULT_READY;
}

int32_t CardGciFolder::delete_file(const char* name) {
  if (status_ != CARD_RESULT_READY) {
    return status_;
  }
  int i = find_record(name);
  return i < 0 ? CARD_RESULT_NOFILE : delete_file_by_index(static_cast<uint32_t>(i));
}

int32_t CardGciFolder::delete_open_file(CardFileHandle& handle) {
  if (handle.index < 0) {
    return CARD_RESULT_NOFILE;
  }
  // The open flag is not tested: any handle whose index names a live record will do.
  return delete_file_by_index(static_cast<uint32_t>(handle.index));
}

int32_t CardGciFolder::rename_file(const char* oldName, const char* newName) {
  if (status_ != CARD_RESULT_READY) {
    return status_;
  }
  if (!newName || std::strlen(newName) > kNameMax) {
    return CARD_RESULT_NAMETOOLONG;
  }
  int i = find_record(oldName);
  if (i < 0) {
    return CARD_RESULT_NOFILE;
  }
  // This also catches a rename to the save's own name, which answers EXIST.
  if (find_record(newName) >= 0) {
    return CARD_RESULT_EXIST;
  }
  std::string newFile = save_file_name(game_, maker_, newName);
  if (newFile.empty()) {
    return CARD_RESULT_FATAL_ERROR;
  }
  GciRecord& r = records_[i];
  const stdfs::path oldPath = file_path(r.name);
  const stdfs::path newPath = file_path(newFile);
  // Two save names may lead to the same file name; the file is then rewritten in place, with no
  // check for an occupant and no removal.
  const bool moves = oldPath != newPath;
  if (moves) {
    switch (inspect(newPath)) {
    case PathState::Missing:
      break;
    case PathState::Present:
      return CARD_RESULT_EXIST;
    case PathState::Unknown:
      return CARD_RESULT_IOERROR;
    }
  }
  std::optional<std::vector<uint8_t>> data = easel::fs::read_file(oldPath);
  // A length that differs from the record means the file changed behind the card's back, so it is
  // not copied.
  if (!data || data->size() != r.size) {
    return CARD_RESULT_IOERROR;
  }
  CardDirEntry entry = r.entry;
  entry.set_name(newName);
  // The entry comes from memory, so status changes still waiting for commit() are written along
  // with the new name. That is why the dirty flag can be cleared below.
  std::memcpy(data->data(), entry.bytes, kGciHeaderSize);
  if (!easel::fs::write_file_bytes(newPath, *data)) {
    return CARD_RESULT_IOERROR;
  }
  if (moves && !remove_path(oldPath)) {
    // The new copy is withdrawn so that the save does not exist twice. If that fails as well, both
    // files remain and the card is put into the error state, which stops further access through
    // the records.
    if (!remove_path(newPath)) {
      status_ = CARD_RESULT_IOERROR;
    }
    return CARD_RESULT_IOERROR;
  }
  r.entry = entry;
  r.name = newFile;
  r.dirty = false;
  return CARD_RESULT_READY;
}

// [SECTION] Data

int32_t CardGciFolder::transfer_file(const CardFileHandle& handle, int32_t length, CardFile& file) const {
  if (!is_open(handle)) {
    return CARD_RESULT_NOCARD;
  }
  const GciRecord& r = records_[handle.index];
  // The limit is the data without its header. For a file of 8256 bytes, offset 8000 with length
  // 192 ends exactly at 8192 and passes; length 193 gives LIMIT.
  if (!transfer_in_range(handle.offset, length, static_cast<int64_t>(r.size) - static_cast<int64_t>(kGciHeaderSize))) {
    return CARD_RESULT_LIMIT;
  }
  file = CardFile(file_path(r.name), false);
  return file.is_usable() ? CARD_RESULT_READY : CARD_RESULT_NOFILE;
}

int32_t CardGciFolder::read(CardFileHandle& handle, void* buffer, int32_t length) {
  CardFile file;
  if (int32_t r = transfer_file(handle, length, file); r != CARD_RESULT_READY) {
    return r;
  }
  // Data offset 0 lies at byte 64 of the file. The handle's offset is not advanced, so consecutive
  // reads need a seek between them.
  return file.read_at(buffer, static_cast<size_t>(length), int64_t{kGciHeaderSize} + handle.offset)
             ? CARD_RESULT_READY
             : CARD_RESULT_IOERROR;
}

int32_t CardGciFolder::write(CardFileHandle& handle, const void* data, int32_t length) {
  CardFile file;
  if (int32_t r = transfer_file(handle, length, file); r != CARD_RESULT_READY) {
    return r;
  }
  // Each call replaces the whole file through a copy, so many small writes cost far more than one
  // large one. The header is carried over from the disk, and a waiting status change stays
  // waiting.
  return file.write_at(data, static_cast<size_t>(length), int64_t{kGciHeaderSize} + handle.offset)
             ? CARD_RESULT_READY
             : CARD_RESULT_IOERROR;
}

void CardGciFolder::seek(CardFileHandle& handle, uint32_t offset, int32_t whence) {
  if (!is_open(handle)) {
    return;
  }
  // The parameter is unsigned but carries signed distances. The result is not clamped here;
  // transfer_file() refuses a bad position when data is moved.
  const auto off = static_cast<int32_t>(offset);
  switch (whence) {
  case 0:
    handle.offset = off;
    break;
  case 1:
    // Added as unsigned, where wrapping is defined: 100 plus 0xFFFFFFF0 gives 84, a step of 16
    // back.
    handle.offset = static_cast<int32_t>(static_cast<uint32_t>(handle.offset) + offset);
    break;
  case 2:
    // Counts backwards from the end of the data: with 8192 data bytes an offset of 192 gives
    // position 8000.
    handle.offset = static_cast<int32_t>(records_[handle.index].size - kGciHeaderSize - offset);
    break;
  default:
    break;
  }
}

// [SECTION] Status

int32_t CardGciFolder::get_status_by_index(uint32_t index, CARDStat& stat) {
  // The save need not be open. A card that is not ready also answers NOFILE here, not its own
  // status.
  if (!live(index)) {
    return CARD_RESULT_NOFILE;
  }
  fill_status(records_[index].entry, stat);
  return CARD_RESULT_READY;
}

int32_t CardGciFolder::get_status(const CardFileHandle& handle, CARDStat& stat) {
  return handle.index < 0 ? CARD_RESULT_NOFILE : get_status_by_index(static_cast<uint32_t>(handle.index), stat);
}

int32_t CardGciFolder::set_status_by_index(uint32_t index, const CARDStat& stat) {
  if (!live(index)) {
    return CARD_RESULT_NOFILE;
  }
  apply_status(stat, records_[index].entry);
  // The file still has the old header. Only commit() or a rename writes the new one, and closing
  // the save does not.
  records_[index].dirty = true;
  return CARD_RESULT_READY;
}

int32_t CardGciFolder::set_status(const CardFileHandle& handle, const CARDStat& stat) {
  return handle.index < 0 ? CARD_RESULT_NOFILE : set_status_by_index(static_cast<uint32_t>(handle.index), stat);
}

int32_t CardGciFolder::commit() {
  if (status_ != CARD_RESULT_READY) {
    return status_;
  }
  for (GciRecord& r : records_) {
    if (r.deleted || !r.dirty) {
      continue;
    }
    CardFile file(file_path(r.name), false);
    // Only the 64 header bytes are replaced; the save's data comes from the copy of the existing
    // file.
    if (file.is_usable() && file.write_at(r.entry.bytes, kGciHeaderSize, 0)) {
      r.dirty = false;
      continue;
    }
    // The change is dropped so memory keeps matching the file, and the caller hears of it. A save
    // that can still be read (a read-only file) keeps the card usable.
    CardDirEntry onDisk{};
    easel::fs::IoStream readBack = easel::fs::open(file_path(r.name), "rb");
    if (readBack && easel::fs::read_exact(readBack.get(), onDisk.bytes, kGciHeaderSize)) {
      r.entry = onDisk;
      r.dirty = false;
    } else {
      // Neither written nor read back, so memory can no longer be matched to the disk. The error
      // status makes live() refuse every record from now on.
      status_ = CARD_RESULT_IOERROR;
    }
    // Stops at the first failure. Dirty records further on keep their flag, and a later commit()
    // tries them again if the card is still ready.
    return CARD_RESULT_IOERROR;
  }
  return CARD_RESULT_READY;
}

} // namespace easel::card
