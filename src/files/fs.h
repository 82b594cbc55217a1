// File helpers over SDL I/O streams: exact reads and writes, whole files and atomic replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct SDL_IOStream;

namespace easel::fs {

/// Closes an SDL stream (SDL_CloseIO); the deleter of IoStream. Returns the close's success.
bool close(SDL_IOStream* stream);

struct IoStreamCloser {
  void operator()(SDL_IOStream* stream) const { close(stream); }
};
/// An owning stream handle; empty when the open failed.
using IoStream = std::unique_ptr<SDL_IOStream, IoStreamCloser>;

/// The path as UTF-8 text; throws std::range_error when it is not valid UTF-8.
std::string path_to_utf8(const std::filesystem::path& path);
/// A path from UTF-8 text; throws std::range_error on invalid UTF-8.
std::filesystem::path utf8_to_path(const char* text, size_t len);
inline std::filesystem::path utf8_to_path(std::string_view text) { return utf8_to_path(text.data(), text.size()); }

/// SDL_IOFromFile on the path; empty on failure (SDL's error text). Conversion errors propagate.
IoStream open(const std::filesystem::path& path, const char* mode);

/// True when exactly `len` bytes were read.
bool read_exact(SDL_IOStream* stream, void* dst, size_t len);
/// True when exactly `len` bytes were written.
bool write_exact(SDL_IOStream* stream, const void* src, size_t len);
/// Seeks to `offset` from the start, then read_exact.
bool read_at(SDL_IOStream* stream, uint64_t offset, void* dst, size_t len);
/// Seeks to `offset` from the start, then write_exact.
bool write_at(SDL_IOStream* stream, uint64_t offset, const void* src, size_t len);

/// The whole file; absent on failure, empty for an empty file. A file of more than `limit` bytes is refused
/// unread, SDL's error naming it with its size and the limit.
std::optional<std::vector<uint8_t>> read_file(const std::filesystem::path& path, uint64_t limit = UINT64_MAX);
/// True when the folder exists afterwards; parents are made too. An empty path is true.
bool create_directories(const std::filesystem::path& path);
/// Writes the file in place (not atomic), making its folder first.
bool write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);
/// Writes the file through an AtomicFileWriter: the old contents stay until the new are complete.
bool write_file_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);

/// Writes a temporary file beside the destination and moves it over the destination on commit.
class AtomicFileWriter {
public:
  /// How the temporary file starts.
  enum CopyMode : int {
    Empty = 0,           ///< empty
    CopyIfExists = 1,    ///< a copy of the destination when it exists
    CopyExisting = 2,    ///< a copy of the destination, which must exist
  };

  AtomicFileWriter() = default;
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  /// A writer on a fresh temporary file (created new, never through a link); closed (no stream) on failure,
  /// also when the destination is a pipe or a device, which is never replaced.
  static AtomicFileWriter open(const std::filesystem::path& destination, int copy_mode);

  /// Flushes, closes and renames over the destination; on failure removes the temporary file. `replaced`
  /// (when given) tells whether a file of the destination's name was there and is replaced.
  bool commit(bool* replaced = nullptr);
  /// Closes the stream and removes the temporary file.
  void abort();

  bool is_open() const { return stream_ != nullptr; }
  /// The temporary file's stream, at position 0 after open.
  SDL_IOStream* stream() const { return stream_.get(); }
  const std::string& temp_path() const { return temp_path_; }
  const std::string& destination() const { return destination_; }

private:
  IoStream stream_;
  std::string temp_path_;
  std::string destination_;
};

} // namespace easel::fs
