// Dear ImGui's file functions (ini and log files) on SDL file streams of regular files only, so a named
// pipe of that name never holds a frame. Built into the ImGui library itself, which calls them.
#include "easel/imgui_config.h"
#include "easel/imgui_files.h"
#include "files/regular_file.h"
#include "files/regular_stream.h"

#include <SDL3/SDL_iostream.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace {

std::atomic<easel::imgui::FileFailureHook> g_failure_hook{nullptr};

using Transfer = size_t (*)(SDL_IOStream*, void*, size_t);

// Moves size * count bytes in as many calls as it takes; whole items done, or count when all arrived.
unsigned long long transfer(void* data, unsigned long long size, unsigned long long count, ImFileHandle file,
                            Transfer step) {
  if (data == nullptr || file == nullptr) return 0;
  const unsigned long long total = size * count;
  if (size == 0 || total == 0 || total / size != count) return 0;
  unsigned long long done = 0;
  auto* bytes = static_cast<uint8_t*>(data);
  while (done < total) {
    const size_t n = step(static_cast<SDL_IOStream*>(file), bytes + done, static_cast<size_t>(total - done));
    if (n == 0) break;
    done += n;
  }
  return done == total ? count : done / size;
}

size_t read_step(SDL_IOStream* io, void* p, size_t n) { return SDL_ReadIO(io, p, n); }
size_t write_step(SDL_IOStream* io, void* p, size_t n) { return SDL_WriteIO(io, p, n); }

} // namespace

namespace easel::imgui {

void set_file_failure_hook(FileFailureHook hook) { g_failure_hook.store(hook); }

} // namespace easel::imgui

ImFileHandle ImFileOpen(const char* filename, const char* mode) {
  if (filename == nullptr || mode == nullptr) return nullptr;
  const int flags = easel::fs::open_flags(mode);
  if (flags < 0) return nullptr;
  const easel::fs::OpenResult r = easel::fs::open_regular(filename, flags);
  if (!r) {
    // A missing ini file is the first start's, not worth a word.
    const easel::imgui::FileFailureHook hook = g_failure_hook.load();
    if (hook != nullptr && (r.kind != 0 || r.error != ENOENT)) hook(easel::fs::open_failure(filename, r).c_str());
    return nullptr;
  }
  return easel::fs::stream_from_fd(r.fd, mode);
}

bool ImFileClose(ImFileHandle file) { return file == nullptr || SDL_CloseIO(static_cast<SDL_IOStream*>(file)); }

unsigned long long ImFileGetSize(ImFileHandle file) {
  if (file == nullptr) return ~0ull;
  const Sint64 size = SDL_GetIOSize(static_cast<SDL_IOStream*>(file));
  return size < 0 ? ~0ull : static_cast<unsigned long long>(size);
}

unsigned long long ImFileRead(void* data, unsigned long long size, unsigned long long count, ImFileHandle file) {
  return transfer(data, size, count, file, read_step);
}

unsigned long long ImFileWrite(const void* data, unsigned long long size, unsigned long long count,
                               ImFileHandle file) {
  return transfer(const_cast<void*>(data), size, count, file, write_step);
}
