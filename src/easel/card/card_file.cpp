// The card file record: per-access opens and atomic writes.
#include "easel/card/card_file.h"

#include <SDL3/SDL.h>

#include "files/fs.h"

namespace easel::card {

// A record here is a path and a flag that the constructor sets by one trial open, whose stream is
// closed again at once. Reads and writes check the flag, then open the file anew, so no stream
// outlives a call. Moving from a record or removing its file clears both path and flag; after that
// reads and writes return false and the size is 0.
CardFile::CardFile(std::filesystem::path path, bool create) : path_(std::move(path)) {
  if (path_.empty()) {
    return;
  }
  try {
    usable_ = easel::fs::open(path_, create ? "w+b" : "r+b") != nullptr;
  } catch (const std::exception& e) {
    SDL_SetError("%s", e.what());
  }
}

CardFile::CardFile(CardFile&& other) noexcept : path_(std::move(other.path_)), usable_(other.usable_) {
  // A moved-from path has an unspecified value, so it is cleared by hand.
  other.path_.clear();
  other.usable_ = false;
}

CardFile& CardFile::operator=(CardFile&& other) noexcept {
  if (this != &other) {
    path_ = std::move(other.path_);
    usable_ = other.usable_;
    other.path_.clear();
    other.usable_ = false;
  }
  return *this;
}

bool CardFile::read_at(void* buffer, size_t size, int64_t offset) const {
  if (offset < 0 || !is_usable()) {
    return false;
  }
  try {
    easel::fs::IoStream s = easel::fs::open(path_, "rb");
    return s && easel::fs::read_at(s.get(), static_cast<uint64_t>(offset), buffer, size);
  } catch (const std::exception& e) {
    return SDL_SetError("%s", e.what());
  }
}

bool CardFile::write_at(const void* data, size_t size, int64_t offset) const {
  if (offset < 0 || !is_usable()) {
    return false;
  }
  // Only size bytes change, so the copy must start with the old contents or the rest would be
  // lost.
  easel::fs::AtomicFileWriter w = easel::fs::AtomicFileWriter::open(path_, easel::fs::AtomicFileWriter::CopyExisting);
  // The writer's destructor removes the temporary file on every failure path.
  return w.is_open() && easel::fs::write_at(w.stream(), static_cast<uint64_t>(offset), data, size) && w.commit();
}

uint64_t CardFile::size() const {
  SDL_PathInfo info{};
  try {
    if (!path_.empty() && SDL_GetPathInfo(easel::fs::path_to_utf8(path_).c_str(), &info)) {
      return info.size;
    }
  } catch (const std::exception& e) {
    SDL_SetError("%s", e.what());
  }
  return 0;
}

bool CardFile::remove() {
  try {
    if (path_.empty() || !SDL_RemovePath(easel::fs::path_to_utf8(path_).c_str())) {
      return false;
    }
  } catch (const std::exception& e) {
    return SDL_SetError("%s", e.what());
  }
  // Reached only after the removal succeeded; a failed one keeps the path for another try.
  path_.clear();
  usable_ = false;
  return true;
}

} // namespace easel::card
