// Byte sources of image files: a file opened by path, or a caller's stream callbacks.
#include "nod/nod_internal.h"

#include "files/regular_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace nod {

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

namespace {

[[noreturn]] void truncated(uint64_t offset, size_t length, uint64_t size) {
  damaged("the image file is truncated: " + std::to_string(length) + " bytes at offset " + hex(offset) +
          " lie past its end (" + std::to_string(size) + " bytes)");
}

class FileSource final : public Source {
public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  uint64_t size() const override { return size_; }

  void readAt(uint64_t offset, void* out, size_t length) override {
    if (offset > size_ || length > size_ - offset)
      truncated(offset, length, size_);
    auto* p = static_cast<uint8_t*>(out);
    while (length) {
      ssize_t n = ::pread(fd_, p, length, off_t(offset));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        fail(NOD_RESULT_ERR_IO, std::string("cannot read the image file: ") + std::strerror(errno));
      if (n == 0)
        fail(NOD_RESULT_ERR_IO, "the image file ended early while reading at " + hex(offset));
      p += n;
      offset += uint64_t(n);
      length -= size_t(n);
    }
  }

private:
  int fd_;
  uint64_t size_;
};

// Calls into the caller's stream one at a time: its callbacks need not be thread-safe.
class StreamSource final : public Source {
public:
  explicit StreamSource(const NodDiscStream& s) : s_(s) {}
  ~StreamSource() override {
    if (s_.close)
      s_.close(s_.user_data);
  }
  void init() {
    int64_t len = s_.stream_len ? s_.stream_len(s_.user_data) : -1;
    if (len < 0)
      fail(NOD_RESULT_ERR_IO, "the image stream has no known length");
    size_ = uint64_t(len);
  }
  uint64_t size() const override { return size_; }

  void readAt(uint64_t offset, void* out, size_t length) override {
    if (offset > size_ || length > size_ - offset)
      truncated(offset, length, size_);
    std::lock_guard lock(mutex_);
    auto* p = static_cast<uint8_t*>(out);
    while (length) {
      int64_t n = s_.read_at(s_.user_data, offset, p, length);
      if (n < 0)
        fail(NOD_RESULT_ERR_IO, "the image stream failed to read at " + hex(offset));
      if (n == 0)
        fail(NOD_RESULT_ERR_IO, "the image stream ended early while reading at " + hex(offset));
      if (uint64_t(n) > length)
        n = int64_t(length);
      p += n;
      offset += uint64_t(n);
      length -= size_t(n);
    }
  }

private:
  NodDiscStream s_;
  uint64_t size_ = 0;
  std::mutex mutex_;
};

[[noreturn]] void cannotOpen(const char* path, int error) {
  fail(NOD_RESULT_ERR_IO, std::string("cannot open ") + path + ": " + std::strerror(error));
}

} // namespace

std::unique_ptr<Source> openFileSource(const char* path) {
  // A named pipe would wait for a writer and a device may block or act on being opened: both are refused
  // by what they are.
  const easel::fs::OpenResult r = easel::fs::open_regular(path, O_RDONLY);
  if (r.kind != 0)
    fail(NOD_RESULT_ERR_IO, std::string(path) + " is " + easel::fs::kind_name(r.kind) + ", not a disc image file");
  if (!r)
    cannotOpen(path, r.error);
  struct stat st {};
  if (::fstat(r.fd, &st) != 0) {
    const int error = errno;
    ::close(r.fd);
    cannotOpen(path, error);
  }
  return std::make_unique<FileSource>(r.fd, uint64_t(st.st_size));
}

std::unique_ptr<Source> openStreamSource(const NodDiscStream& stream) {
  // The source owns the stream from here on: its destructor closes it, also on failure.
  auto s = std::make_unique<StreamSource>(stream);
  if (!stream.read_at)
    fail(NOD_RESULT_ERR_ARGUMENT, "the image stream has no read function");
  s->init();
  return s;
}

} // namespace nod
