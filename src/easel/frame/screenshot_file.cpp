// Screenshot files: the PPM written through a temporary file created new, and the count of screenshots lost.
#include "easel/frame/screenshot_file.h"

#include "easel/log.h"
#include "files/fs.h"

#include <SDL3/SDL_error.h>

#include <atomic>
#include <cstdio>

namespace easel::screenshot {
namespace {

constexpr LogModule Log{"easel"};

std::atomic<uint64_t> g_lost{0};

} // namespace

bool write_ppm(const std::string& path, uint32_t width, uint32_t height, std::span<const uint8_t> rgb) {
  char header[48];
  const int n = std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", width, height);
  const size_t total = static_cast<size_t>(n) + rgb.size();
  fs::AtomicFileWriter out = fs::AtomicFileWriter::open(path, fs::AtomicFileWriter::Empty);
  if (!out.is_open()) {
    // Asked for by a person or a tool: say why nothing appeared.
    Log.report(EASEL_LOG_WARNING, "Screenshot could not be written: cannot open {}: {} ({} bytes lost)", path,
               SDL_GetError(), total);
    count_lost();
    return false;
  }
  const std::string tmp = out.temp_path();
  bool replaced = false;
  // The commit writes what the stream still holds, then renames.
  if (fs::write_exact(out.stream(), header, static_cast<size_t>(n)) &&
      fs::write_exact(out.stream(), rgb.data(), rgb.size()) && out.commit(&replaced)) {
    if (replaced) Log.report(EASEL_LOG_WARNING, "Screenshot {} replaced an earlier file of that name", path);
    return true;
  }
  const std::string why = SDL_GetError();
  out.abort();
  Log.report(EASEL_LOG_WARNING, "Screenshot could not be written to {}: writing {} failed: {} ({} bytes lost)", path,
             tmp, why, total);
  count_lost();
  return false;
}

uint64_t lost() { return g_lost.load(); }

void count_lost() { g_lost++; }

} // namespace easel::screenshot
