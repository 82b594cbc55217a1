// The disc reader's file-system table: the game partition's files merged with overlay files.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {

/// Callbacks that serve overlay files instead of the disc.
struct EaselDvdOverlayCallbacks {
  /// Opens the file registered with `user` and `size`; null for failure.
  void* (*open)(uint64_t user, uint32_t size);
  void (*close)(void* handle);
  int64_t (*read)(void* handle, void* buffer, uint64_t length);
  /// whence 0 means from the start; returns the new position, negative on error.
  int64_t (*seek)(void* handle, int64_t offset, int32_t whence);
};

/// One overlay file: absolute path ("/" first), the value handed to `open`, and its size.
struct EaselDvdOverlayFile {
  const char* path;
  uint64_t user;
  uint64_t size;
};

/// Installs the overlay callbacks (copied).
void easel_dvd_overlay_callbacks(const EaselDvdOverlayCallbacks* callbacks);
/// Replaces the overlay files and rebuilds the table; `entryNums` (optional) receives each item's
/// entry number, -1 for an item that was refused.
bool easel_dvd_overlay_files(const EaselDvdOverlayFile* items, uint32_t count, int32_t* entryNums);
/// Number of entries of the disc's own table, root included.
uint32_t easel_dvd_disc_entry_count(void);

} // extern "C"

namespace easel::dvd {

/// One file or directory; a directory at index d holds exactly the entries d + 1 .. sizeOrNext - 1.
struct FstEntry {
  std::string name;
  uint8_t isDir = 0;
  uint32_t parent = 0;
  /// A file's size in bytes, or a directory's index one past its last descendant.
  uint32_t sizeOrNext = 0;
  uint64_t overlayUser = 0;
  uint8_t isOverlay = 0;
  int32_t entryNum = -1;
};

/// The table and what lookups need of it; guarded by `mutex`.
struct FstTable {
  std::mutex mutex;
  std::vector<FstEntry> entries;
  /// Entry number to table index, -1 where no entry has that number.
  std::vector<int32_t> byEntryNum;
  uint32_t currentDir = 0;
  std::string currentPath = "/";
  uint32_t discEntryCount = 0;
};

/// The process-wide table.
FstTable& fst();

/// Rebuilds the table from the open partition and the overlay files; false without a partition.
bool rebuild_fst();

namespace impl {

/// A node of the temporary tree made during a rebuild.
struct IterateNode {
  std::string name;
  uint8_t isDir = 0;
  int32_t entryNum = -1;
  /// File size; for a disc directory its end index; 0 for a directory made for an overlay.
  uint32_t value = 0;
  uint64_t overlayUser = 0;
  uint8_t isOverlay = 0;
  std::vector<std::shared_ptr<IterateNode>> children;
};

} // namespace impl

/// Table index of the direct child `name` of directory `dir` (exact, case-sensitive), or -1.
/// Caller holds the table mutex.
int32_t find_child(const FstTable& table, uint32_t dir, const char* name, size_t length);
/// Absolute path of a table entry, "/" last for a directory. Caller holds the table mutex.
std::string entry_path(const FstTable& table, int64_t index);
/// Table index of an entry number, or -1. Caller holds the table mutex.
int32_t table_index(const FstTable& table, int32_t entryNum);
/// Resolves a path to an entry number, or -1. Caller holds the table mutex.
int32_t resolve_path(const FstTable& table, const char* path);

} // namespace easel::dvd
