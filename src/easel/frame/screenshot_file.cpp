// Screenshot files: the PPM written through a temporary file, and the count of screenshots lost.
#include "easel/frame/screenshot_file.h"

#include "easel/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace easel::screenshot {
namespace {

constexpr LogModule Log{"easel"};

std::atomic<uint64_t> g_lost{0};

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

} // namespace

bool write_ppm(const std::string& path, uint32_t width, uint32_t height, std::span<const uint8_t> rgb) {
  char header[48];
  const int n = std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", width, height);
  const size_t total = static_cast<size_t>(n) + rgb.size();
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    // Asked for by a person or a tool: say why nothing appeared.
    Log.report(EASEL_LOG_WARNING, "Screenshot could not be written: cannot open {}: {} ({} bytes lost)", tmp,
               std::strerror(errno), total);
    count_lost();
    return false;
  }
  const char* step = nullptr;
  int error = 0;
  if (!write_all(fd, reinterpret_cast<const uint8_t*>(header), static_cast<size_t>(n)) ||
      !write_all(fd, rgb.data(), rgb.size())) {
    step = "writing";
    error = errno;
  }
  if (::close(fd) != 0 && step == nullptr) {
    step = "writing";
    error = errno;
  }
  if (step == nullptr && ::rename(tmp.c_str(), path.c_str()) != 0) {
    step = "renaming";
    error = errno;
  }
  if (step == nullptr) return true;
  ::unlink(tmp.c_str());
  Log.report(EASEL_LOG_WARNING, "Screenshot could not be written to {}: {} {} failed: {} ({} bytes lost)", path,
             step, tmp, std::strerror(error), total);
  count_lost();
  return false;
}

uint64_t lost() { return g_lost.load(); }

void count_lost() { g_lost++; }

} // namespace easel::screenshot
