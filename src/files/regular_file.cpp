// Regular files opened without waiting: looked at, opened non-blocking, checked on the descriptor.
#include "files/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace easel::fs {
namespace {

// Error values of this category are the S_IFMT bits of what was found.
class NotRegularCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int kind) const override {
    return std::string("it is ") + kind_name(static_cast<mode_t>(kind)) + ", not a regular file";
  }
};

// A single shared instance, since error categories are compared by address: two objects of this
// class would make equal errors differ.
const NotRegularCategory& not_regular_category() {
  static const NotRegularCategory category;
  return category;
}

// Only the S_IFMT bits are kept, so a caller can compare `kind` with S_IFDIR directly. `error`
// stays 0, which is how open_error and open_failure tell a refusal from a failed call.
OpenResult refused(mode_t mode) {
  OpenResult r;
  r.kind = mode & S_IFMT;
  return r;
}

OpenResult failed(int error) {
  OpenResult r;
  r.error = error;
  return r;
}

// `error` is a copy taken before the call, so a close that changes errno cannot hide the first
// failure.
OpenResult failed_closing(int fd, int error) {
  ::close(fd);
  return failed(error);
}

} // namespace

OpenResult open_regular_at(int dir, const char* name, int flags, mode_t create_mode) {
  // The look must judge the same object that openat would open: the target of a link, or under
  // O_NOFOLLOW the link itself.
  const bool follow = (flags & O_NOFOLLOW) == 0;
  // O_CREAT|O_EXCL never opens what is there, so there is nothing to look at first.
  const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  struct stat st {};
  if (!exclusive) {
    // A missing name is only acceptable with O_CREAT, which is about to make it; without O_CREAT,
    // ENOENT is returned here.
    if (::fstatat(dir, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) return refused(st.st_mode);
    } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
      return failed(errno);
    }
  }
  int fd;
  do {
    fd = ::openat(dir, name, (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, create_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved because the second look below may overwrite errno.
    const int error = errno;
    // Swapped since the look: a pipe without a reader and a socket answer ENXIO, a link under O_NOFOLLOW
    // ELOOP. Said by what they are.
    if (!exclusive && ::fstatat(dir, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return refused(st.st_mode);
    }
    return failed(error);
  }
  // Asked of the descriptor, so the answer is about the file really opened, whatever the name
  // points at by now.
  if (::fstat(fd, &st) != 0) return failed_closing(fd, errno);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused(st.st_mode);
  }
  // Truncated only once it is known to be a regular file.
  if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    return failed_closing(fd, errno);
  }
  if ((flags & O_NONBLOCK) == 0) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is taken out. Setting 0 would also drop O_APPEND for mode "a".
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return failed_closing(fd, errno);
  }
  OpenResult r;
  r.fd = fd;
  return r;
}

// Success is `kind` and `error` both 0. Nothing is opened here, so `why->fd` stays -1 and `why`
// tests false even when the answer is true.
bool regular_or_missing(const char* path, OpenResult* why) {
  struct stat st {};
  OpenResult r;
  if (::stat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) r = refused(st.st_mode);
  } else if (errno != ENOENT) {
    r = failed(errno);
  }
  if (why != nullptr) *why = r;
  return r.kind == 0 && r.error == 0;
}

// The names carry their article because the callers put them straight after "is".
const char* kind_name(mode_t kind) {
  switch (kind & S_IFMT) {
  case S_IFDIR: return "a folder";
  case S_IFIFO: return "a named pipe";
  case S_IFSOCK: return "a socket";
  case S_IFCHR: return "a character device";
  case S_IFBLK: return "a block device";
  case S_IFLNK: return "a symbolic link";
  default: return "an unknown kind of file";
  }
}

// Letters after the first count in whatever order they come, and those other than '+' and 'x' are
// ignored. "wb+x" becomes O_RDWR | O_CREAT | O_TRUNC | O_EXCL, while 'r' takes no notice of 'x'.
int open_flags(const char* mode) {
  if (mode == nullptr) return -1;
  bool plus = false;
  int extra = 0;
  for (const char* c = mode + 1; *c != '\0'; ++c) {
    if (*c == '+') plus = true;
    if (*c == 'x') extra |= O_EXCL;
  }
  switch (mode[0]) {
  case 'r': return plus ? O_RDWR : O_RDONLY;
  case 'w': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | extra;
  case 'a': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND | extra;
  default: return -1;
  }
}

std::FILE* fopen_regular(const char* path, const char* mode, OpenResult* why) {
  OpenResult r;
  const int flags = open_flags(mode);
  if (flags < 0) {
    r.error = EINVAL;
  } else {
    r = open_regular(path, flags);
  }
  if (why != nullptr) *why = r;
  if (!r) {
    // A refusal for kind has no errno of its own, so it is reported as EINVAL.
    errno = r.error != 0 ? r.error : EINVAL;
    return nullptr;
  }
  std::FILE* f = fdopen_regular(r.fd, mode);
  // fdopen_regular has closed the descriptor by now, so `why` must not go on showing it as open.
  // On success `why->fd` is the stream's own descriptor and is closed by fclose.
  if (f == nullptr && why != nullptr) *why = failed(errno);
  return f;
}

std::FILE* fdopen_regular(int fd, const char* mode) {
  // "wb+x" is cut down to "w+" and "rb" to "r"; a null or empty mode reads as "r".
  const char fd_mode[3] = {mode != nullptr && mode[0] != '\0' ? mode[0] : 'r',
                           mode != nullptr && std::strchr(mode, '+') != nullptr ? '+' : '\0', '\0'};
  std::FILE* f = ::fdopen(fd, fd_mode);
  if (f == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return f;
}

std::error_code open_error(const OpenResult& result) {
  // `kind` is tested before `error`, which is 0 for a refusal and would read as no error at all.
  if (result.kind == S_IFDIR) return {EISDIR, std::generic_category()};
  if (result.kind != 0) return {static_cast<int>(result.kind), not_regular_category()};
  return {result.error, std::generic_category()};
}

std::string open_failure(const std::string& path, const OpenResult& result) {
  if (result.kind != 0) return path + " is " + kind_name(result.kind) + ", not a regular file";
  return path + ": " + std::strerror(result.error);
}

bool read_regular(const char* path, std::string& out, std::error_code& ec, uint64_t limit, OpenResult* why) {
  ec.clear();
  const OpenResult opened = open_regular(path, O_RDONLY);
  // After the return `why->fd` only tells that the open worked: the descriptor is closed before
  // this function ends.
  if (why) *why = opened;
  if (!opened) {
    ec = open_error(opened);
    return false;
  }
  const auto last_error = [] { return std::error_code(errno, std::generic_category()); };
  struct stat st {};
  if (::fstat(opened.fd, &st) != 0)
    ec = last_error();
  else if (static_cast<uint64_t>(st.st_size) > limit)
    ec = std::make_error_code(std::errc::file_too_large);
  std::string text;
  if (!ec) {
    // The size is only a hint for the allocation; the loop reads until end of file, whatever fstat
    // said.
    text.reserve(static_cast<size_t>(st.st_size));
    char block[65536];
    for (;;) {
      const ssize_t n = ::read(opened.fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ec = last_error();
        break;
      }
      if (n == 0) break;
      // A file that grew past the limit while being read is refused just the same.
      if (static_cast<uint64_t>(n) > limit - text.size()) {
        ec = std::make_error_code(std::errc::file_too_large);
        break;
      }
      text.append(block, static_cast<size_t>(n));
    }
  }
  ::close(opened.fd);
  if (ec) return false;
  // `out` is assigned only here, so a failed read leaves the caller's string as it was.
  out = std::move(text);
  return true;
}

} // namespace easel::fs
