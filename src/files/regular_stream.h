// SDL file streams on regular files opened by open_regular: a named pipe or a device is refused by what
// it is, never waited on.
#pragma once

struct SDL_IOStream;

namespace easel::fs {

/// SDL_IOFromFile's modes ("rb", "r+b", "w+b", "wb+x", "ab", ...) on a regular file; null on failure with
/// SDL's error text naming the file and why ("PATH is a named pipe, not a regular file").
SDL_IOStream* open_stream(const char* path, const char* mode);

/// A buffered stream on `fd`, which it owns from here on (closed also on failure); `mode` as fdopen's.
SDL_IOStream* stream_from_fd(int fd, const char* mode);

} // namespace easel::fs
