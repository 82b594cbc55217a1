// SDL streams over stdio files on descriptors from open_regular.
#include "files/regular_stream.h"

#include "files/regular_file.h"

#include <SDL3/SDL_error.h>
#include <SDL3/SDL_iostream.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace easel::fs {
namespace {

std::FILE* file_of(void* userdata) { return static_cast<std::FILE*>(userdata); }

// Measures by seeking to the end and back, so the stream's position is the same afterwards.
Sint64 SDLCALL size_of(void* userdata) {
  // Through the stream, so bytes still in its buffer count.
  std::FILE* f = file_of(userdata);
  const off_t at = ::ftello(f);
  if (at < 0 || ::fseeko(f, 0, SEEK_END) != 0) return SDL_SetError("%s", std::strerror(errno)), -1;
  const off_t end = ::ftello(f);
  // The seek back comes first in the condition, so the position is restored even when asking for
  // the end failed.
  if (::fseeko(f, at, SEEK_SET) != 0 || end < 0) return SDL_SetError("%s", std::strerror(errno)), -1;
  return end;
}

Sint64 SDLCALL seek(void* userdata, Sint64 offset, SDL_IOWhence whence) {
  const int how = whence == SDL_IO_SEEK_SET ? SEEK_SET : whence == SDL_IO_SEEK_CUR ? SEEK_CUR : SEEK_END;
  std::FILE* f = file_of(userdata);
  if (::fseeko(f, static_cast<off_t>(offset), how) != 0) return SDL_SetError("%s", std::strerror(errno)), -1;
  const off_t at = ::ftello(f);
  return at < 0 ? (SDL_SetError("%s", std::strerror(errno)), -1) : at;
}

// A short count alone does not tell the end of the file from a failure; ferror decides. A full
// read leaves `*status` untouched.
size_t SDLCALL read(void* userdata, void* ptr, size_t size, SDL_IOStatus* status) {
  std::FILE* f = file_of(userdata);
  const size_t n = std::fread(ptr, 1, size, f);
  if (n < size) {
    if (std::ferror(f)) {
      SDL_SetError("Error reading from file: %s", std::strerror(errno));
      *status = SDL_IO_STATUS_ERROR;
    } else {
      *status = SDL_IO_STATUS_EOF;
    }
  }
  return n;
}

// Bytes counted here may still sit in stdio's buffer, so a full disk may only show up in flush or
// close.
size_t SDLCALL write(void* userdata, const void* ptr, size_t size, SDL_IOStatus* status) {
  std::FILE* f = file_of(userdata);
  const size_t n = std::fwrite(ptr, 1, size, f);
  if (n < size) {
    SDL_SetError("Error writing to file: %s", std::strerror(errno));
    *status = SDL_IO_STATUS_ERROR;
  }
  return n;
}

bool SDLCALL flush(void* userdata, SDL_IOStatus* status) {
  if (std::fflush(file_of(userdata)) == 0) return true;
  *status = SDL_IO_STATUS_ERROR;
  return SDL_SetError("Error flushing file: %s", std::strerror(errno));
}

// fclose writes out what is still buffered and gives up the FILE even when it fails, so it must
// not be called again. SDL_SetError returns false, which serves as the result.
bool SDLCALL close(void* userdata) {
  if (std::fclose(file_of(userdata)) == 0) return true;
  return SDL_SetError("Error closing file: %s", std::strerror(errno));
}

} // namespace

SDL_IOStream* stream_from_fd(int fd, const char* mode) {
  // On failure fdopen_regular has already closed `fd`, and errno still holds the reason.
  std::FILE* f = fdopen_regular(fd, mode);
  if (f == nullptr) {
    SDL_SetError("%s", std::strerror(errno));
    return nullptr;
  }
  SDL_IOStreamInterface iface;
  // Sets the version field that SDL_OpenIO checks and clears the rest, so it must come before the
  // callbacks are filled in.
  SDL_INIT_INTERFACE(&iface);
  iface.size = size_of;
  iface.seek = seek;
  iface.read = read;
  iface.write = write;
  iface.flush = flush;
  iface.close = close;
  SDL_IOStream* stream = SDL_OpenIO(&iface, f);
  // No stream took over `f`, so it is closed here, and `fd` with it.
  if (stream == nullptr) std::fclose(f);
  return stream;
}

SDL_IOStream* open_stream(const char* path, const char* mode) {
  if (path == nullptr) return SDL_InvalidParamError("file"), nullptr;
  const int flags = open_flags(mode);
  if (flags < 0) return SDL_SetError("Unsupported file mode: %s", mode != nullptr ? mode : "(null)"), nullptr;
  // The flags carry out creation, truncation and 'x' at this point; stream_from_fd then needs
  // `mode` only for the kind of access.
  const OpenResult r = open_regular(path, flags);
  if (!r) {
    SDL_SetError("%s", open_failure(path, r).c_str());
    return nullptr;
  }
  return stream_from_fd(r.fd, mode);
}

} // namespace easel::fs
