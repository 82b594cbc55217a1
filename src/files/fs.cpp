// File helpers over SDL I/O streams.
#include "files/fs.h"

#include "files/regular_file.h"
#include "files/regular_stream.h"

#include <SDL3/SDL.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace easel::fs {
namespace {

// Reads and writes exact byte counts or whole files through SDL streams, and replaces files by
// filling a temporary one beside the destination and renaming it into place. Paths are checked as
// UTF-8 on the way in; the whole-file helpers turn the resulting exception into a failed return
// with SDL's error text. An AtomicFileWriter is opened, written through stream() and then
// committed, and one destroyed before that takes its temporary file with it. Cleanup calls can
// overwrite SDL's error, so several failure paths copy the text first and restore it after. This
// counter is shared by all writers, keeping their temporary names apart.
std::atomic<uint64_t> g_temp_counter{0};

// The lead byte gives the number of continuation bytes and the first payload bits; each
// continuation byte then adds six bits to cp.
bool valid_utf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      // The bounds test comes first, so a sequence cut off at the end of the text is refused
      // without reading past n.
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Indexed by extra: the smallest code point that needs that many continuation bytes. C0 80
    // decodes to 0, below 0x80, and is refused as overlong; surrogates and values above 0x10FFFF
    // are refused too.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// The text up to the last separator, without the separators before it, never cutting into the root.
std::string parent_of(const std::string& path) {
  size_t pos = path.find_last_of("/\\");
  if (pos == std::string::npos) {
    return {};
  }
  // Skips a run of separators: for "a//b" pos is 2, end drops to 1 and the parent is "a".
  size_t end = pos;
  while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) {
    --end;
  }
  if (end == 0) {
    return path.substr(0, 1); // the root folder itself
  }
  if (end == 2 && path[1] == ':') {
    return path.substr(0, 3); // "C:\": keep the drive's root
  }
  return path.substr(0, end);
}

// Re-sets an error text after cleanup calls that may have replaced it.
void restore_error(const std::string& text) {
  // An empty text leaves SDL's current error as it is. The "%s" keeps percent signs in the text
  // from being read as a format.
  if (!text.empty()) {
    SDL_SetError("%s", text.c_str());
  }
}

} // namespace

bool close(SDL_IOStream* stream) { return stream == nullptr || SDL_CloseIO(stream); }

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(s.data()), s.size())) {
    throw std::range_error("path is not valid UTF-8");
  }
  return s;
}

std::filesystem::path utf8_to_path(const char* text, size_t len) {
  if (len > 0 && text == nullptr) {
    throw std::range_error("no text");
  }
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(text), len)) {
    throw std::range_error("invalid UTF-8");
  }
  return std::filesystem::path(std::string(text, len));
}

IoStream open(const std::filesystem::path& path, const char* mode) {
  // path_to_utf8 may throw here, so callers either catch or have already converted the same path.
  return IoStream(open_stream(path_to_utf8(path).c_str(), mode));
}

bool read_exact(SDL_IOStream* stream, void* dst, size_t len) {
  if (stream == nullptr) {
    return SDL_InvalidParamError("stream");
  }
  if (dst == nullptr && len > 0) {
    return SDL_InvalidParamError("dst");
  }
  auto* p = static_cast<uint8_t*>(dst);
  size_t done = 0;
  while (done < len) {
    // A read may deliver less than asked, so the loop continues from done. Zero means end of file
    // or an error; bytes already read stay in dst.
    size_t n = SDL_ReadIO(stream, p + done, len - done);
    if (n == 0) {
      return false;
    }
    done += n;
  }
  return true;
}

bool write_exact(SDL_IOStream* stream, const void* src, size_t len) {
  if (stream == nullptr) {
    return SDL_InvalidParamError("stream");
  }
  if (src == nullptr && len > 0) {
    return SDL_InvalidParamError("src");
  }
  const auto* p = static_cast<const uint8_t*>(src);
  size_t done = 0;
  while (done < len) {
    size_t n = SDL_WriteIO(stream, p + done, len - done);
    if (n == 0) {
      return false;
    }
    done += n;
  }
  return true;
}

bool read_at(SDL_IOStream* stream, uint64_t offset, void* dst, size_t len) {
  // SDL takes a signed offset; 2^63 or more would turn negative in the cast below.
  if (offset >= (uint64_t{1} << 63)) {
    return SDL_SetError("Read offset is too large");
  }
  if (SDL_SeekIO(stream, static_cast<Sint64>(offset), SDL_IO_SEEK_SET) != static_cast<Sint64>(offset)) {
    return false;
  }
  return read_exact(stream, dst, len);
}

bool write_at(SDL_IOStream* stream, uint64_t offset, const void* src, size_t len) {
  if (offset >= (uint64_t{1} << 63)) {
    return SDL_SetError("Write offset is too large");
  }
  if (SDL_SeekIO(stream, static_cast<Sint64>(offset), SDL_IO_SEEK_SET) != static_cast<Sint64>(offset)) {
    return false;
  }
  return write_exact(stream, src, len);
}

std::optional<std::vector<uint8_t>> read_file(const std::filesystem::path& path, uint64_t limit) {
  try {
    IoStream s = open(path, "rb");
    if (!s) {
      return std::nullopt;
    }
    Sint64 size = SDL_GetIOSize(s.get());
    // Must precede the unsigned cast below, where -1 would look like a huge file over the limit.
    if (size < 0) {
      return std::nullopt;
    }
    if (static_cast<uint64_t>(size) > limit) {
      SDL_SetError("%s is %llu bytes, over the limit of %llu bytes", path_to_utf8(path).c_str(),
                   static_cast<unsigned long long>(size), static_cast<unsigned long long>(limit));
      return std::nullopt;
    }
    std::vector<uint8_t> data(static_cast<size_t>(size), 0);
    // A file that shrank since its size was taken fails here; bytes appended since then are not
    // read.
    if (!read_exact(s.get(), data.data(), data.size())) {
      return std::nullopt;
    }
    return data;
  } catch (const std::exception& e) {
    SDL_SetError("Failed to read file: %s", e.what());
    return std::nullopt;
  }
}

bool create_directories(const std::filesystem::path& path) {
  // parent_of gives an empty path for a bare name such as "a.txt", which needs no folder made.
  if (path.empty()) {
    return true;
  }
  std::string utf8;
  try {
    utf8 = path_to_utf8(path);
  } catch (const std::exception& e) {
    return SDL_SetError("Failed to encode directory path: %s", e.what());
  }
  return SDL_CreateDirectory(utf8.c_str());
}

bool write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  try {
    // The fs:: qualifier is needed: an unqualified call would also find
    // std::filesystem::create_directories through the argument's type and be ambiguous.
    if (!fs::create_directories(utf8_to_path(parent_of(path_to_utf8(path))))) {
      return false;
    }
    IoStream s = open(path, "wb");
    if (!s) {
      return false;
    }
    if (!write_exact(s.get(), bytes.data(), bytes.size())) {
      std::string kept = SDL_GetError();
      s.reset();
      restore_error(kept);
      return false;
    }
    // Closed by hand because the last buffered bytes may fail only at this point, and the handle's
    // deleter would drop that result.
    return close(s.release());
  } catch (const std::exception& e) {
    return SDL_SetError("Failed to write file: %s", e.what());
  }
}

bool write_file_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  AtomicFileWriter w = AtomicFileWriter::open(path, AtomicFileWriter::Empty);
  if (!w.is_open() || !write_exact(w.stream(), bytes.data(), bytes.size())) {
    return false;
  }
  return w.commit();
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : stream_(std::move(other.stream_)), temp_path_(std::move(other.temp_path_)),
      destination_(std::move(other.destination_)) {
  // A moved-from string has an unspecified value. Left uncleared, the old writer's destructor
  // could delete the temporary file that now belongs to the new one.
  other.temp_path_.clear();
  other.destination_.clear();
}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
  if (this != &other) {
    // Drops this writer's own unfinished file before taking over the other's. The self-check
    // matters because abort would otherwise delete the file being moved.
    abort();
    stream_ = std::move(other.stream_);
    temp_path_ = std::move(other.temp_path_);
    destination_ = std::move(other.destination_);
    other.temp_path_.clear();
    other.destination_.clear();
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { abort(); }

AtomicFileWriter AtomicFileWriter::open(const std::filesystem::path& destination, int copy_mode) {
  AtomicFileWriter w;
  std::string dest;
  try {
    dest = path_to_utf8(destination);
  } catch (const std::exception& e) {
    SDL_SetError("Failed to encode path: %s", e.what());
    return w;
  }
  if (!fs::create_directories(utf8_to_path(parent_of(dest)))) {
    return w;
  }
  // A pipe or a device of that name is not replaced (a folder refuses the rename itself).
  if (struct stat st {}; ::stat(dest.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    SDL_SetError("%s is %s, not a regular file", dest.c_str(), kind_name(st.st_mode));
    return w;
  }
  w.destination_ = dest;

  for (int attempt = 0; attempt < 32 && !w.stream_; ++attempt) {
    // Random bits fill the upper half and the counter the lower: random 1 and counter 5 give
    // 4294967301, hence "a.txt.tmp-4294967301". Any failed open, not just a name already taken,
    // leads to another try with a new number.
    uint64_t n = (uint64_t{SDL_rand_bits()} << 32) ^ g_temp_counter.fetch_add(1);
    std::string temp = dest + ".tmp-" + std::to_string(n);
    // "x": the file must not exist yet (not even as a link), so two writers never share a temporary file.
    if (SDL_IOStream* s = open_stream(temp.c_str(), "wb+x")) {
      w.stream_.reset(s);
      // Recorded only once the file was created here, so abort cannot remove a file that another
      // writer owns.
      w.temp_path_ = temp;
    }
  }
  if (!w.stream_) {
    w.destination_.clear();
    return w;
  }

  if (copy_mode == CopyIfExists || copy_mode == CopyExisting) {
    bool present = false;
    struct stat st {};
    if (::stat(dest.c_str(), &st) == 0) {
      present = true;
    } else if (errno != ENOENT) {
      // Whether the destination exists is unknown here, so opening fails instead of starting
      // empty. The text is taken before abort, whose calls may change errno.
      std::string why = std::strerror(errno);
      w.abort();
      SDL_SetError("Failed to inspect destination: %s", why.c_str());
      return w;
    }
    // With CopyExisting a missing destination still gets here, and the failed open below then
    // makes the writer fail.
    if (copy_mode == CopyExisting || present) {
      bool ok = false;
      if (IoStream src = fs::open(destination, "rb")) {
        uint8_t buf[65536];
        ok = true;
        for (;;) {
          size_t n = SDL_ReadIO(src.get(), buf, sizeof buf);
          if (n == 0) {
            break;
          }
          if (!write_exact(w.stream_.get(), buf, n)) {
            ok = false;
            break;
          }
        }
        // A zero read can also mean an error, so only an end-of-file status counts as a full copy.
        // The rewind makes the caller's writes overlay the copy from its start; whatever they
        // don't reach stays.
        ok = ok && SDL_GetIOStatus(src.get()) == SDL_IO_STATUS_EOF &&
             SDL_SeekIO(w.stream_.get(), 0, SDL_IO_SEEK_SET) == 0;
      }
      if (!ok) {
        std::string kept = SDL_GetError();
        w.abort();
        restore_error(kept);
        return w;
      }
    }
  }
  return w;
}

bool AtomicFileWriter::commit(bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  if (!stream_) {
    return SDL_SetError("Atomic file writer is not open");
  }
  std::string kept;
  bool flushed = SDL_FlushIO(stream_.get());
  if (!flushed) {
    kept = SDL_GetError();
  }
  // The stream is closed even after a failed flush, and before the rename, so buffered data is in
  // the file by the time it takes the destination's name.
  bool closed = SDL_CloseIO(stream_.release());
  if (flushed && closed) {
    if (replaced != nullptr) {
      // Moved without replacing first, so a replacement is known for sure.
      if (::renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, destination_.c_str(), RENAME_NOREPLACE) == 0) {
        temp_path_.clear();
        destination_.clear();
        return true;
      }
      // EEXIST proves the name is taken. EINVAL or ENOSYS means the no-replace flag is
      // unsupported, so lstat decides, counting even a dangling link as present.
      struct stat st {};
      *replaced = errno == EEXIST || ((errno == EINVAL || errno == ENOSYS) && ::lstat(destination_.c_str(), &st) == 0);
    }
    // The replacing rename, used when the caller didn't ask about replacement or when the attempt
    // above failed for whatever reason.
    if (SDL_RenamePath(temp_path_.c_str(), destination_.c_str())) {
      temp_path_.clear();
      destination_.clear();
      return true;
    }
    kept = SDL_GetError();
  } else if (!closed && kept.empty()) {
    kept = SDL_GetError();
  }
  // Takes back the guess made above, since the rename did not happen.
  if (replaced != nullptr) *replaced = false;
  abort();
  restore_error(kept);
  return false;
}

void AtomicFileWriter::abort() {
  // After a successful commit the stream and both paths are empty, so the destructor's call does
  // nothing.
  stream_.reset();
  if (!temp_path_.empty()) {
    SDL_RemovePath(temp_path_.c_str());
  }
  temp_path_.clear();
  destination_.clear();
}

} // namespace easel::fs
