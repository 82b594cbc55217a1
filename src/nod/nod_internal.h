// Internal types of the disc-image reader: errors, byte sources and decoded-image readers.
#pragma once

#include "nod/nod.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace nod {

// Failure inside the library; the C entry points turn it into a result code and the error text.
class Error : public std::runtime_error {
public:
  Error(NodResult code, const std::string& what) : std::runtime_error(what), code_(code) {}
  NodResult code() const { return code_; }

private:
  NodResult code_;
};

[[noreturn]] inline void fail(NodResult code, const std::string& what) { throw Error(code, what); }
[[noreturn]] inline void damaged(const std::string& what) { throw Error(NOD_RESULT_ERR_FORMAT, what); }

std::string hex(uint64_t v);

inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline uint64_t le64(const uint8_t* p) { return uint64_t(le32(p + 4)) << 32 | le32(p); }

// The bytes of the image file as stored. Thread-safe.
class Source {
public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly `length` bytes at `offset`; throws when the file is shorter or cannot be read.
  virtual void readAt(uint64_t offset, void* out, size_t length) = 0;
};

std::unique_ptr<Source> openFileSource(const char* path);
std::unique_ptr<Source> openStreamSource(const NodDiscStream& stream);

// The decoded disc image. Thread-safe.
class Reader {
public:
  virtual ~Reader() = default;
  virtual const char* formatName() const = 0;
  virtual uint64_t size() const = 0;
  // Reads decoded bytes; the range must lie inside size(). Throws on damage.
  virtual void read(uint64_t offset, uint8_t* out, size_t length) = 0;
  // For formats that store no image size: grows size() to `size`, at most to kMaxDiscSize (reads past
  // stored data give zeros).
  virtual void extendSize(uint64_t size) {}
};

// Chooses the format from the file's first bytes.
std::unique_ptr<Reader> openReader(std::unique_ptr<Source> source);

std::unique_ptr<Reader> makeIsoReader(std::unique_ptr<Source> source);
std::unique_ptr<Reader> makeCisoReader(std::unique_ptr<Source> source);
std::unique_ptr<Reader> makeGczReader(std::unique_ptr<Source> source);
std::unique_ptr<Reader> makeWiaReader(std::unique_ptr<Source> source);

// Largest decoded block (chunk, group) accepted; larger sizes are treated as damage.
constexpr uint64_t kMaxBlockSize = 64ull << 20;
// Largest image accepted (far above the 1.4 GB of a GameCube disc; offsets stay sane).
constexpr uint64_t kMaxImageSize = 16ull << 30;
// Size of a full GameCube disc: formats that store no image size grow no further than this.
constexpr uint64_t kMaxDiscSize = 1459978240;

} // namespace nod
