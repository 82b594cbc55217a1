// A file or folder by its device and inode: what a path or descriptor names at the moment it is asked.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>

namespace easel::fs {

using FileId = std::pair<dev_t, ino_t>;

/// The identity a stat call described.
inline FileId file_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }

/// The identity of what an open descriptor names; none when fstat fails.
inline std::optional<FileId> file_id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return file_id(st);
}

/// The identity of what a path names now, links followed; none when stat fails.
inline std::optional<FileId> file_id_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_id(st);
}

}  // namespace easel::fs
