// Makes every cached test image up front (run once before the tests that read them), and the fuzzer's seeds.
#include "fixtures.h"

#include <cstdio>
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
    // A CISO seed with 32 KiB blocks.
    auto put = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
      std::ofstream(seeds / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    put("tiny.ciso", tktest::wrapCiso(nodtest::readFile(nodtest::tinyIsoPath()), 0x8000));
    // Hand-made tables for the disc layer's table: deep nesting, a wide folder, both.
    tktest::GcmOptions base = nodtest::tinyImage();
    put("deep.iso", tktest::buildShapedGcm(base, 5000, 1, 64));
    put("wide.iso", tktest::buildShapedGcm(base, 0, 4000, 64));
    put("deep-wide.iso", tktest::buildShapedGcm(base, 300, 300, 64));
    fs::create_directories(fs::path(nodtest::fixtureDir()) / "fuzz-work");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_fixtures: %s\n", e.what());
    return 1;
  }
  return 0;
}
