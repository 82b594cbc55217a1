// The interface of one memory card, whatever keeps it (a folder of .gci files or a raw image).
//
// Calling order the front end keeps: construct, set_current, open (or open, format, close, open
// for a new card); a data write is preceded by seek and followed by commit; close then open
// remounts. Results are CARD result codes (card_format.h) unless said otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "easel/card/card_format.h"

namespace easel::card {

class ICard {
public:
  virtual ~ICard() = default;
  // Prepares the object for a game: its 4-character game and 2-character maker code.
  virtual void set_current(const char* game, const char* maker) = 0;
  // Opens the file at an index; the handle becomes {index, 0}.
  virtual int32_t open_file_by_index(uint32_t index, CardFileHandle& handle) = 0;
  // Opens the current game's file of that name.
  virtual int32_t open_file(const char* name, CardFileHandle& handle) = 0;
  // Creates and opens a file of size bytes (a non-zero multiple of 8192).
  virtual int32_t create_file(const char* name, uint32_t size, CardFileHandle& handle) = 0;
  virtual int32_t close_file(CardFileHandle& handle) = 0;
  virtual int32_t delete_file_by_index(uint32_t index) = 0;
  virtual int32_t delete_file(const char* name) = 0;
  virtual int32_t delete_open_file(CardFileHandle& handle) = 0;
  virtual int32_t rename_file(const char* oldName, const char* newName) = 0;
  // Writes or reads length bytes at the handle's offset; a negative length is out of range.
  virtual int32_t write(CardFileHandle& handle, const void* data, int32_t length) = 0;
  virtual int32_t read(CardFileHandle& handle, void* buffer, int32_t length) = 0;
  // whence 0: offset; 1: handle offset + offset; 2: file length - offset; else unchanged.
  virtual void seek(CardFileHandle& handle, uint32_t offset, int32_t whence) = 0;
  virtual int32_t get_status_by_index(uint32_t index, CARDStat& stat) = 0;
  virtual int32_t get_status(const CardFileHandle& handle, CARDStat& stat) = 0;
  // Takes the banner format, icon address, icon format and speed and comment address.
  virtual int32_t set_status_by_index(uint32_t index, const CARDStat& stat) = 0;
  virtual int32_t set_status(const CardFileHandle& handle, const CARDStat& stat) = 0;
  virtual void set_game_code(const char* game) = 0;
  virtual std::optional<std::string> game_code() const = 0;
  virtual void set_maker_code(const char* maker) = 0;
  virtual std::optional<std::string> maker_code() const = 0;
  virtual void serial(uint64_t& out) = 0;
  virtual void checksums(uint16_t& sum, uint16_t& inverse) = 0;
  // Free bytes and free directory entries.
  virtual void free_space(int32_t& bytes, int32_t& files) = 0;
  virtual uint16_t encoding(uint16_t& out) = 0;
  // Makes an empty card.
  virtual int32_t format(int32_t slot, uint16_t sizeMbit, uint16_t encoding) = 0;
  // Writes changes still pending.
  virtual int32_t commit() = 0;
  // Loads the card stored at the path.
  virtual bool open(const std::filesystem::path& path) = 0;
  // Writes pending changes (raw kind) and forgets the card.
  virtual void close() = 0;
  virtual const std::filesystem::path& path() const = 0;
  virtual int32_t status() = 0;
  // Whether a card exists at the path, its size and sector size.
  virtual CardProbeResult probe(const std::filesystem::path& path) = 0;
};

} // namespace easel::card
