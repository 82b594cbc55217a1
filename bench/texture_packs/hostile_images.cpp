// Figures of hostile pack images: time and added peak memory of loading PNG files whose legal 8192 x 8192
// header sits over a long file of no image data, a real 8192 x 8192 PNG for comparison (alone, with its 13
// mip files, and four such chains at once on four loader workers), and DDS files of 16384 x 16384 on a
// device that takes that size.
#include "easel/replacement/engine_state.h"
#include "easel/textures/dds.h"
#include "easel/textures/png.h"
#include "easel/textures/texture_format.h"
#include "support/png_header.h"

#include <zlib.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void put32le(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 32-bit RGBA DDS header of one level, or of a full chain.
std::vector<uint8_t> dds_header(uint32_t side, bool chain) {
  std::vector<uint8_t> b(128, 0);
  const uint32_t mips = chain ? 32 - static_cast<uint32_t>(__builtin_clz(side)) : 1;
  put32le(b, 0, 0x20534444);
  put32le(b, 4, 124);
  put32le(b, 8, 0x1007 | (chain ? 0x20000 : 0));
  put32le(b, 12, side);
  put32le(b, 16, side);
  put32le(b, 28, mips);
  put32le(b, 76, 32);
  put32le(b, 80, 0x41);
  put32le(b, 88, 32);
  put32le(b, 92, 0x000000FF);
  put32le(b, 96, 0x0000FF00);
  put32le(b, 100, 0x00FF0000);
  put32le(b, 104, 0xFF000000);
  put32le(b, 108, chain ? 0x401008 : 0x1000);
  return b;
}

// The head written, the rest of `length` left sparse.
fs::path sparse_file(const fs::path& path, const std::vector<uint8_t>& head, uint64_t length) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head.data()), head.size());
  fs::resize_file(path, length);
  return path;
}

long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

long resident_kib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Loads the file as a pack's replacement is loaded and prints the time and what the peak rose by.
void measure(const char* what, const fs::path& path) {
  const long before = resident_kib();
  std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
  const auto start = std::chrono::steady_clock::now();
  const bool loaded = easel::texture::load_replacement_file(path).has_value();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("hostile image %-58s %8.1f ms, peak +%7.1f MB, %s\n", what, ms, double(peak_kib() - before) / 1024.0,
              loaded ? "loaded" : "refused");
  std::fflush(stdout);
}

// The separate mip files of a square PNG, each level a plain grey.
void write_mips(const fs::path& base, uint32_t side) {
  for (uint32_t n = 1; side >> n != 0; n++) {
    const uint32_t s = side >> n;
    const std::vector<uint8_t> pixels(size_t{s} * s * 4, 0x80);
    easel::gfx::png::save_png(base.parent_path() / (base.stem().native() + "_mip" + std::to_string(n) + ".png"), s, s,
                              pixels);
  }
}

// Four such chains requested at once from a pack, on four loader workers: what they cost together until
// the frame that uploads them takes them.
void four_at_once(const fs::path& dir, const fs::path& base) {
  const fs::path pack = dir / "four";
  fs::create_directories(pack);
  const std::string stem = base.stem().native();
  std::vector<std::string> names;
  for (const char* id : {"a", "b", "c", "d"}) {
    const std::string own = "tex1_8192x8192_" + std::string(id) + "_6";
    names.push_back(own);
    for (uint32_t n = 0; n <= 13; n++) {
      const std::string suffix = n == 0 ? ".png" : "_mip" + std::to_string(n) + ".png";
      fs::create_hard_link(dir / (stem + suffix), pack / (own + suffix));
    }
  }
  easel::texture::set_worker_count(4);
  const std::vector<easel::texture::RegistrationHandle> handles = easel::texture::load_replacement_directory(pack, 1);
  easel::gx::TexMapSlot t = easel::gx::default_tex_map_slot();
  const long before = resident_kib();
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto start = std::chrono::steady_clock::now();
  for (const easel::texture::RegistrationHandle& h : handles) easel::texture::lookup_by_content(t, h.key);
  bool all = true;
  for (const easel::texture::RegistrationHandle& h : handles) all = easel::texture::wait_for_completions(h.id, 1, 600000) && all;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const double mb = double(peak_kib() - before) / 1024.0;
  std::printf("hostile image %-58s %8.1f ms, peak +%7.1f MB (%.1f MB each), %s\n",
              "four such chains at once on 4 loader workers", ms, mb, mb / 4, all ? "loaded" : "NOT all loaded");
  std::fflush(stdout);
  easel::texture::shutdown();
  easel::texture::set_worker_count(0);
}

} // namespace

// Each case's own time and peak, the loads one at a time on this thread.
void hostile_images(const fs::path& dir) {
  fs::create_directories(dir);
  std::printf("hostile images: PNG decoded as the file is read; images held to %llu bytes (PNG) and %llu (DDS)\n",
              static_cast<unsigned long long>(easel::gfx::png::kMaxDecodedBytes),
              static_cast<unsigned long long>(easel::gfx::kMaxDdsBytes));
  measure("PNG 8192^2 8-bit header over 318 MB of zeros",
          sparse_file(dir / "tex1_8192x8192_1_6.png", tktest::pngHeader(8192, 8, 0), 318000000));
  measure("PNG 8192^2 16-bit interlaced header over 1.2 GB of zeros",
          sparse_file(dir / "tex1_8192x8192_2_6.png", tktest::pngHeader(8192, 16, 1), 1200000000));
  {
    // A text chunk that claims 200 MB of the file: refused from its header, never read whole.
    std::vector<uint8_t> head = tktest::pngHeader(8192, 8, 0);
    const uint32_t length = 200000000;
    for (int i = 3; i >= 0; i--) head.push_back(static_cast<uint8_t>(length >> (8 * i)));
    for (const char c : std::string("tEXtComment")) head.push_back(static_cast<uint8_t>(c));
    head.push_back(0);
    measure("PNG 8192^2 header, a text chunk of 200 MB (210 MB sparse)",
            sparse_file(dir / "tex1_8192x8192_7_6.png", head, uint64_t{210} << 20));
  }
  {
    // A valid image of that size, for the one decode buffer it needs.
    std::vector<uint8_t> pixels(size_t{8192} * 8192 * 4, 0x80);
    easel::gfx::png::save_png(dir / "tex1_8192x8192_3_6.png", 8192, 8192, pixels);
  }
  measure("PNG 8192^2 8-bit, a valid image (one 256 MiB decode)", dir / "tex1_8192x8192_3_6.png");
  write_mips(dir / "tex1_8192x8192_3_6.png", 8192);
  measure("PNG 8192^2 8-bit with its 13 mip files (one 341 MiB chain)", dir / "tex1_8192x8192_3_6.png");
  four_at_once(dir, dir / "tex1_8192x8192_3_6.png");
  easel::gfx::testing::set_max_texture_dimension(16384);
  measure("DDS 16384^2 RGBA8 full chain, 1.33 GiB sparse (device 16384)",
          sparse_file(dir / "tex1_16384x16384_4_6.dds", dds_header(16384, true), 128 + 1431655764));
  measure("DDS 16384^2 RGBA8 one level, 1 GiB sparse (device 16384)",
          sparse_file(dir / "tex1_16384x16384_5_6.dds", dds_header(16384, false), 128 + (uint64_t{1} << 30)));
  easel::gfx::testing::set_max_texture_dimension(0);
  fs::remove_all(dir);
}
