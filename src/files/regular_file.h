// Opening a file only when it is a regular file, without ever waiting on a named pipe or a device.
// Below the disc reader, the ImGui file functions, the graphics layer and the shell, which all open the
// player's files through it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

namespace easel::fs {

/// What open_regular found: an open descriptor, the error of the failed call, or the kind of a path
/// that is no regular file.
struct OpenResult {
  int fd = -1;     ///< open when >= 0
  int error = 0;   ///< errno of the failed call; 0 when the path was refused for its kind
  mode_t kind = 0; ///< S_IFMT bits of what the path is when it was refused for that
  explicit operator bool() const { return fd >= 0; }
};

/// open(2) of a regular file: the path is looked at first (a device may act on being opened), opened with
/// O_NONBLOCK (a pipe swapped in since the look does not wait), checked again on the descriptor, and only
/// then truncated (O_TRUNC) and put back to blocking mode unless `flags` asks for O_NONBLOCK. O_CLOEXEC
/// and O_NOCTTY are added. With O_NOFOLLOW a link is refused as a link. Async-signal-safe: no allocation.
OpenResult open_regular_at(int dir, const char* name, int flags, mode_t create_mode = 0666);
inline OpenResult open_regular(const char* path, int flags, mode_t create_mode = 0666) {
  return open_regular_at(AT_FDCWD, path, flags, create_mode);
}

/// Whether `path` (links followed) is a regular file or is not there at all, for files that a library opens
/// itself (SQLite): `why` names what it is otherwise.
bool regular_or_missing(const char* path, OpenResult* why = nullptr);

/// What a file of this kind is called in a refusal: "a named pipe", "a folder", "a symbolic link", ...
const char* kind_name(mode_t kind);

/// The open flags of an fopen mode ("r", "rb", "w+b", "a", "wb+x", ...); -1 for a mode it does not know.
int open_flags(const char* mode);

/// fopen through open_regular; null on failure, with errno set and `why` (when given) filled.
std::FILE* fopen_regular(const char* path, const char* mode, OpenResult* why = nullptr);

/// A stdio file on a descriptor from open_regular opened with open_flags(mode): only the access of `mode`
/// is passed on, as the descriptor already has what 'x' and the truncation asked for. Null with errno set
/// on failure, the descriptor then closed.
std::FILE* fdopen_regular(int fd, const char* mode);

/// The failure as an error code: errno's (EISDIR for a folder), or one of the "not a regular file"
/// category whose message names the kind ("it is a named pipe, not a regular file").
std::error_code open_error(const OpenResult& result);

/// The failure in a sentence naming the file: "PATH is a named pipe, not a regular file" or "PATH: error".
std::string open_failure(const std::string& path, const OpenResult& result);

/// The whole of a regular file opened through open_regular, within `limit` bytes: a larger file, or one
/// that grows past the limit while it is read, fails with std::errc::file_too_large, unread or dropped.
/// `why` (when given) receives the open's result: a failure with `why->fd < 0` is the open's.
bool read_regular(const char* path, std::string& out, std::error_code& ec, uint64_t limit = UINT64_MAX,
                  OpenResult* why = nullptr);

} // namespace easel::fs
