// A card's file on disk: opened for each access and closed after it, written only by atomic
// replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace easel::card {

class CardFile {
public:
  CardFile() = default;
  // Usable when the path is not empty and the file opens for reading and writing ("r+b"; with
  // create set, "w+b", which makes or empties it).
  CardFile(std::filesystem::path path, bool create);
  CardFile(CardFile&& other) noexcept;
  CardFile& operator=(CardFile&& other) noexcept;
  CardFile(const CardFile&) = delete;
  CardFile& operator=(const CardFile&) = delete;

  bool is_usable() const { return usable_ && !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  // Exactly size bytes at offset; false for a negative offset or an unusable record.
  bool read_at(void* buffer, size_t size, int64_t offset) const;
  // Writes exactly size bytes at offset into a copy of the file and moves the copy over it; the
  // file is unchanged on failure.
  bool write_at(const void* data, size_t size, int64_t offset) const;
  // The file's size, 0 when it cannot be had.
  uint64_t size() const;
  // Removes the file; on success the record becomes empty.
  bool remove();

private:
  std::filesystem::path path_;
  bool usable_ = false;
};

} // namespace easel::card
