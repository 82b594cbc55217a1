// A memory card kept as a folder of .gci files, one per save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "easel/card/card_file.h"
#include "easel/card/icard.h"

namespace easel::card {

// One save file of the folder; its index in the record list is its file number.
struct GciRecord {
  CardDirEntry entry{};  // as in the file's first 64 bytes
  uint64_t size = 0;     // the .gci file's size, header included
  std::string name;      // file name inside the folder
  bool open = false;
  bool deleted = false;  // keeps its place so later numbers do not move; reused by the next create
  bool dirty = false;    // status fields changed in memory, not yet written
};

// A save of the current game in the folder that the card passes over for its file name alone (renamed,
// or ending ".GCI"): whole and of these codes, it would be read under the name the rule gives it.
struct MisnamedSave {
  std::string file;    // its file name in the folder, UTF-8
  std::string needed;  // the name the card reads it under
  bool needed_taken;   // a file of that name is in the folder already
};

// The folder behaves as a 128-megabit card: 2043 data blocks and 127 directory entries.
class CardGciFolder final : public ICard {
public:
  static constexpr int32_t kCapacityBytes = 2043 * static_cast<int32_t>(kBlockSize);

  CardGciFolder() = default;
  CardGciFolder(CardGciFolder&&) = default;
  CardGciFolder& operator=(CardGciFolder&&) = default;

  void set_current(const char* game, const char* maker) override;
  int32_t open_file_by_index(uint32_t index, CardFileHandle& handle) override;
  int32_t open_file(const char* name, CardFileHandle& handle) override;
  int32_t create_file(const char* name, uint32_t size, CardFileHandle& handle) override;
  int32_t close_file(CardFileHandle& handle) override;
  int32_t delete_file_by_index(uint32_t index) override;
  int32_t delete_file(const char* name) override;
  int32_t delete_open_file(CardFileHandle& handle) override;
  int32_t rename_file(const char* oldName, const char* newName) override;
  int32_t write(CardFileHandle& handle, const void* data, int32_t length) override;
  int32_t read(CardFileHandle& handle, void* buffer, int32_t length) override;
  void seek(CardFileHandle& handle, uint32_t offset, int32_t whence) override;
  int32_t get_status_by_index(uint32_t index, CARDStat& stat) override;
  int32_t get_status(const CardFileHandle& handle, CARDStat& stat) override;
  int32_t set_status_by_index(uint32_t index, const CARDStat& stat) override;
  int32_t set_status(const CardFileHandle& handle, const CARDStat& stat) override;
  void set_game_code(const char* game) override;
  std::optional<std::string> game_code() const override;
  void set_maker_code(const char* maker) override;
  std::optional<std::string> maker_code() const override;
  void serial(uint64_t& out) override { out = 0; }
  void checksums(uint16_t& sum, uint16_t& inverse) override { sum = inverse = 0; }
  void free_space(int32_t& bytes, int32_t& files) override;
  uint16_t encoding(uint16_t& out) override { return out = encoding_; }
  int32_t format(int32_t slot, uint16_t sizeMbit, uint16_t encoding) override;
  int32_t commit() override;
  bool open(const std::filesystem::path& path) override;
  void close() override;
  // Always an empty path: the front end does not test a folder card's existence through it.
  const std::filesystem::path& path() const override;
  int32_t status() override { return status_; }
  CardProbeResult probe(const std::filesystem::path& path) override;

  const std::vector<GciRecord>& records() const { return records_; }
  // The current game's saves the last open passed over for their names, in listing order.
  const std::vector<MisnamedSave>& misnamed() const { return misnamed_; }

private:
  bool live(uint32_t index) const;
  bool is_open(const CardFileHandle& handle) const;
  int find_record(const char* name) const;
  // The save file of an open handle for length bytes at its offset, or the transfer's answer.
  int32_t transfer_file(const CardFileHandle& handle, int32_t length, CardFile& file) const;
  std::filesystem::path file_path(const std::string& name) const;
  // Moves a file of the folder into "_deleted", replacing one of that name there.
  bool move_to_deleted(const std::string& name) const;
  // Notes the file as misnamed when its entry is a whole save of the current codes.
  void note_if_misnamed(const std::string& file, const CardDirEntry& entry, uint64_t size);
  // The same for a file whose entry has not been read yet; one that cannot be read is no save to name.
  void note_misnamed_file(const std::filesystem::path& path, const std::string& file);

  std::vector<GciRecord> records_;
  std::filesystem::path folder_;
  int32_t status_ = CARD_RESULT_NOCARD;
  uint16_t encoding_ = 0;
  char game_[5] = {};
  char maker_[3] = {};
  // Canonically named .gci files the last open passed over, with the answer an open of that save
  // gets: -5 for a damaged or foreign file, -6 for a save beyond the 127 a card holds. A create of
  // one of these names moves the old file aside instead of failing.
  std::map<std::string, int32_t> skipped_;
  std::vector<MisnamedSave> misnamed_;
};

} // namespace easel::card
