// A memory card kept as one raw image in the console's layout (header, two directories, two
// allocation tables, data blocks). Every change reaches the image through an atomic replacement.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "easel/card/card_file.h"
#include "easel/card/icard.h"

struct SDL_IOStream;

namespace easel::card {

class CardRawFile final : public ICard {
public:
  CardRawFile();
  ~CardRawFile() override;
  CardRawFile(CardRawFile&&) noexcept = default;
  CardRawFile& operator=(CardRawFile&&) noexcept = default;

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
  void serial(uint64_t& out) override;
  void checksums(uint16_t& sum, uint16_t& inverse) override;
  void free_space(int32_t& bytes, int32_t& files) override;
  uint16_t encoding(uint16_t& out) override;
  int32_t format(int32_t slot, uint16_t sizeMbit, uint16_t encoding) override;
  int32_t commit() override;
  bool open(const std::filesystem::path& path) override;
  void close() override;
  const std::filesystem::path& path() const override { return path_; }
  int32_t status() override;
  CardProbeResult probe(const std::filesystem::path& path) override;

  // Listing for the image tools (callers ask status() first): the first and next file of the
  // current codes, {-1, 0} when there is none.
  CardFileHandle first_file();
  CardFileHandle next_file(const CardFileHandle& handle);
  // The 32 name bytes of a handle's entry (not always NUL-terminated).
  std::optional<std::array<char, 32>> file_name(const CardFileHandle& handle);
  // A handle's position in its file.
  int32_t tell(const CardFileHandle& handle) const { return handle.offset; }
  // The permission byte of a handle's entry (0x04 public, 0x08 no copy, 0x10 no move); changed in
  // the current directory in place, without a rewrite.
  std::optional<uint8_t> permission(const CardFileHandle& handle);
  void set_permission(const CardFileHandle& handle, uint8_t bits, bool on);

  // The named file as .gci bytes: answers its size (writing only when capacity suffices), or 0.
  size_t export_gci(const char* name, uint8_t* buffer, size_t capacity);
  // Adds (or with replace, replaces) a save from .gci bytes; true when it is committed.
  bool import_gci(const uint8_t* data, size_t length, bool replace);

  uint16_t block_count() const { return n_; }
  int current_directory() const { return curDir_; }
  int current_table() const { return curMap_; }

private:
  int32_t parse();
  // The copy choice and the block count, without the file-size check (used by the repair).
  int32_t parse_blocks();
  void legacy_repair();
  bool entry_ok(int32_t index) const;
  // 0 when length bytes at the handle's offset lie in its file, else the answer of the transfer.
  int32_t check_transfer(const CardFileHandle& handle, int32_t length);
  // Applies changed working copies with the double-copy rule; the card becomes dirty.
  void rewrite(const CardDirectory& dir, const CardBlockMap& map);
  void delete_entry(int index);
  bool write_system_blocks(SDL_IOStream* stream);
  void reload();
  CardDirectory& dir() { return dirs_[curDir_]; }
  CardBlockMap& map() { return maps_[curMap_]; }

  CardHeader header_{};
  std::filesystem::path path_;
  CardFile file_;
  CardDirectory dirs_[2]{};
  CardBlockMap maps_[2]{};
  int curDir_ = 0;
  int curMap_ = 0;
  uint16_t n_ = 0;
  char game_[5] = {};
  char maker_[3] = {};
  bool dirty_ = false;
  bool parsed_ = false;
};

} // namespace easel::card
