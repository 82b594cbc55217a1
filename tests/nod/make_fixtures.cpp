// Makes every cached test image up front (run once before the tests that read them), and the fuzzer's seeds.
#include "fixtures.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  try {
    nodtest::baseIsoPath();
    nodtest::tinyIsoPath();
    // The tools are mostly start-up and single-threaded work: run a few at once.
    std::vector<std::future<std::string>> jobs;
    for (const nodtest::Conversion& c : nodtest::conversions())
      for (bool tiny : {false, true})
        jobs.push_back(std::async(std::launch::async, [&c, tiny] { return nodtest::convertedPath(c, tiny); }));
    for (auto& j : jobs)
      j.get();
    // Fuzzer corpus: the tiny image in every format.
    fs::path seeds = fs::path(nodtest::fixtureDir()) / "fuzz-seeds";
    fs::create_directories(seeds);
    fs::copy_file(nodtest::tinyIsoPath(), seeds / "tiny.iso", fs::copy_options::overwrite_existing);
    for (const nodtest::Conversion& c : nodtest::conversions())
      if (!c.name.ends_with(".ciso")) // wit's CISO of it holds a 2 MiB block: too big for a seed
        fs::copy_file(nodtest::convertedPath(c, true), seeds / c.name, fs::copy_options::overwrite_existing);
    // A CISO seed with 32 KiB blocks, built by hand: header, block map, the two blocks.
    std::vector<uint8_t> iso = nodtest::readFile(nodtest::tinyIsoPath());
    std::vector<uint8_t> ciso(0x8000, 0);
    std::memcpy(ciso.data(), "CISO", 4);
    ciso[5] = 0x80; // block size 0x8000, little-endian
    for (size_t b = 0; b < iso.size() / 0x8000; ++b)
      ciso[8 + b] = 1;
    ciso.insert(ciso.end(), iso.begin(), iso.end());
    std::ofstream(seeds / "tiny.ciso", std::ios::binary).write(reinterpret_cast<const char*>(ciso.data()), std::streamsize(ciso.size()));
    fs::create_directories(fs::path(nodtest::fixtureDir()) / "fuzz-work");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_fixtures: %s\n", e.what());
    return 1;
  }
  return 0;
}
